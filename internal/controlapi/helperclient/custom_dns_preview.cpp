/*
 * Builds a preview of what a draft custom DNS document would do to the proxy configuration,
 * without saving it. previewCustomDNS checks and normalizes the draft, takes the lifecycle lock,
 * confirms the revision and makes a temporary folder; composeCustomDNSPreview then composes the
 * candidate there and collects the DNS sections, changes and warnings. Problems found while
 * composing end up as blockers inside the preview, while a failed request check, lock or revision
 * is returned as an error.
 */
#include "internal/controlapi/helperclient/custom_dns_preview.h"

#include <stdlib.h>

#include <filesystem>

#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/config/load.h"
#include "internal/controlapi/helperclient/control_config.h"
#include "internal/controlapi/helperclient/workspace_candidate.h"
#include "internal/mihomo/compose/custom_dns.h"
#include "internal/mihomo/compose/custom_dns_checks.h"
#include "internal/mihomo/compose/custom_dns_compose.h"
#include "internal/mihomo/compose/dns_bindings.h"
#include "internal/mihomo/compose/policy_sections.h"
#include "internal/mihomo/compose/renderer.h"
#include "internal/runtime/lock.h"

namespace nimbrel::controlapi {

namespace fs = std::filesystem;

namespace {

Json changesJson(const std::vector<mihomo::CustomDNSChange>& changes) {
  Json list = Json::array();
  for (const auto& c : changes) list.push_back(mihomo::CustomDNSChangeToJson(c));
  return list;
}

}  // namespace

CustomDNSPreview composeCustomDNSPreview(const config::Config& cfg, const PolicyWorkspaceInput& draft,
                                         const std::string& folder) {
  CustomDNSPreview p;
  const mihomo::CustomDNSDocument document = draft.CustomDNS.value_or(mihomo::EmptyCustomDNSDocument());
  p.CustomYAML = document.YAML;
  p.MacReady = cfg.ManageSystemDNS();
  const std::string upstream(base::TrimSpace(cfg.DNS.Upstream));
  p.DownstreamReady = upstream.empty() || cfg.DNS.Upstream == "127.0.0.1#1053";
  p.OverlayYAML = mihomo::CustomDNSProfileSection(draft.Overlay);

  mihomo::CustomDNSComposition composition;
  const std::string configPath = (fs::path(folder) / "config.yaml").string();
  auto built = materializeWorkspaceCandidate(configPath, cfg, draft, &composition);
  // The fields filled so far are still returned with the blocker, so the draft text can be shown
  // even when it does not compose.
  if (!built) {
    p.Blockers.push_back(built.error().Message());
    return p;
  }
  const config::Config& candidate = built->candidate;

  // The base comes from the built workspace when it has one. Otherwise a managed profile is
  // rendered from a copy with Tailscale off, and any other profile is read from disk only when
  // neither an overlay nor a custom DNS digest is recorded. If none of these yields text, BaseYAML
  // is left unset.
  if (built->base) {
    p.BaseYAML = mihomo::CustomDNSProfileSection(built->base->Source);
  } else if (cfg.Mihomo.ProfileMode == "managed") {
    config::Config managed = cfg;
    managed.Tailscale.Enabled = false;
    if (auto text = mihomo::RenderManagedBaseProfile(managed)) p.BaseYAML = mihomo::CustomDNSProfileSection(*text);
  } else if (cfg.Mihomo.ProfileOverlayDigest.empty() && cfg.Mihomo.ProfileCustomDNSDigest.empty()) {
    if (auto text = base::ReadFile(cfg.Mihomo.Profile)) p.BaseYAML = mihomo::CustomDNSProfileSection(*text);
  }

  p.Changes = changesJson(composition.Changes);
  p.Warnings = composition.Warnings;

  if (candidate.Mihomo.ProfileMode == "imported") {
    auto profile = base::ReadFile(candidate.Mihomo.Profile);
    if (!profile) {
      p.Blockers.push_back(profile.error().Message());
    } else {
      p.FinalYAML = mihomo::CustomDNSProfileSection(*profile);
      if (auto st = mihomo::ValidateCustomDNSCandidate(*profile, candidate); !st)
        p.Blockers.push_back(st.error().Message());
    }
  }

  auto rendered = mihomo::RenderConfig(candidate);
  if (rendered) {
    // The comparison must come before FinalYAML is overwritten: for an imported profile it still
    // holds the profile's own DNS section, so the result shows what RenderConfig changed on top.
    p.ManagedChanges = changesJson(mihomo::CustomDNSSectionChanges(p.FinalYAML, *rendered, "managed"));
    p.FinalYAML = mihomo::CustomDNSProfileSection(*rendered);
    auto refs = mihomo::DNSReferenceBindings(*rendered);
    if (refs) {
      for (const auto& ref : *refs) p.DNSReferences.push_back(ref.ToJson());
    } else {
      p.Blockers.push_back(refs.error().Message());
    }
  } else if (p.Blockers.empty()) {
    // A render failure is added only when nothing else blocks, so an unreadable profile yields its
    // own message and not a second one that follows from it.
    p.Blockers.push_back(rendered.error().Message());
  }

  if (document.Enabled && cfg.LocalSystemDNS.Resolvers.empty())
    p.Warnings.push_back(
        "system resolver snapshot is not yet available; startup may supplement private-domain policies from the "
        "captured system DNS");
  if (document.Enabled)
    p.Warnings.push_back("configuration preview only; actual Mac TUN and downstream DNS queries have not been tested");
  return p;
}

Result<CustomDNSPreview> previewCustomDNS(const Context& ctx, const std::string& configPath,
                                          const PolicyWorkspaceInput& draft) {
  if (!isBareReadRequest(draft.Request) || !draft.CustomDNS)
    return base::New("custom DNS preview requires a read-only draft snapshot");
  PolicyWorkspaceInput normalized = draft;
  normalized.CustomDNS = NIMBREL_TRY(mihomo::NormalizeCustomDNS(*draft.CustomDNS));
  config::Config cfg = NIMBREL_TRY(config::LoadRuntime(configPath));
  CustomDNSPreview preview;
  Status locked = runtime::WithLifecycleLock(cfg, [&]() -> Status {
    // The wait for the lock may be long, so a request cancelled meanwhile stops here before a
    // folder is made.
    if (auto err = ctx.Err()) return err;
    if (normalized.Revision.empty() || normalized.Revision != configRevision(configPath))
      return base::New("config revision conflict; refresh custom DNS preview");
    // mkdtemp replaces the X characters in place, so tmpl afterwards holds the real folder name
    // that the guard below removes.
    std::string tmpl = (fs::path(cfg.Runtime.Dir) / ".custom-dns-preview-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return base::PathError("mkdirtemp", tmpl, errno);
    // The destructor runs when the lambda returns, so the folder is removed while the lock is
    // still held. The error_code overload reports a failed removal without throwing out of the
    // destructor.
    struct RemoveOnReturn {
      std::string path;
      ~RemoveOnReturn() {
        std::error_code ec;
        fs::remove_all(path, ec);
      }
    } remove{tmpl};
    preview = composeCustomDNSPreview(cfg, normalized, tmpl);
    return {};
  });
  if (!locked) return locked.error();
  if (auto err = ctx.Err()) return err;
  return preview;
}

}  // namespace nimbrel::controlapi
