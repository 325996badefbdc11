// Imported profiles come from the internet: the reader must never crash or run away, and a profile it
// accepts must render its kept sections as text that it accepts again with the same inventory and
// writes again unchanged.
// Composing it with an overlay while reading must give what composing the whole tree gives.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "internal/mihomo/compose/imported_profile.h"
#include "internal/mihomo/compose/profile_overlay_compose.h"

using namespace nimbrel;

namespace {

// One overlay that only adds, one that replaces and patches what the seeds name.
const std::vector<mihomo::ProfileOverlayDocument>& Overlays() {
  static const std::vector<mihomo::ProfileOverlayDocument> overlays = [] {
    std::vector<mihomo::ProfileOverlayDocument> out;
    for (const char* text : {
             "schema-version: 1\nenabled: true\n"
             "rules: {prepend: [\"DOMAIN,x.example,DIRECT\"], append-before-match: [\"GEOIP,CN,DIRECT\"]}\n"
             "proxies: {add: [{name: extra, type: direct}]}\n"
             "proxy-groups: {add: [{name: extra-group, type: select, proxies: [extra]}]}\n"
             "dns: {merge: {respect-rules: true}, append: {fallback: [9.9.9.9]}}\n",
             "schema-version: 1\nenabled: true\nproxies: {replace: [{name: a, type: direct}]}\n"
             "proxy-groups: {patch: [{name: G, append-proxies: [DIRECT]}]}\n"
             "rule-providers: {add: {r2: {type: file, behavior: domain, path: ./r2.yaml}}}\n",
         }) {
      auto d = mihomo::ParseProfileOverlay(text);
      if (!d.ok()) std::abort();
      out.push_back(*d);
    }
    return out;
  }();
  return overlays;
}

std::string WithoutCommentOrBlankLines(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl == std::string_view::npos ? text.size() : nl + 1);
    text.remove_prefix(line.size());
    size_t first = line.find_first_not_of(" \n");
    if (first != std::string_view::npos && line[first] != '#') out.append(line);
  }
  return out;
}

void CheckComposition(std::string_view in) {
  for (const auto& overlay : Overlays()) {
    auto streamed = mihomo::ComposeProfileOverlayStreaming(in, overlay);
    if (!streamed.ok()) continue;
    auto whole = mihomo::ComposeProfileOverlayWholeTree(in, overlay);
    if (!whole.ok()) {
      std::fprintf(stderr, "composed while reading, refused whole: %s\n", whole.error().Message().c_str());
      std::abort();
    }
    const auto& a = streamed->Inspection;
    const auto& b = whole->Inspection;
    if (streamed->ProfileYAML != whole->ProfileYAML || streamed->Digest != whole->Digest || a.Proxies != b.Proxies ||
        a.ProxyProviders != b.ProxyProviders || a.ProxyGroups != b.ProxyGroups || a.RuleProviders != b.RuleProviders ||
        a.RuleCount != b.RuleCount || a.TerminalMatch != b.TerminalMatch || a.Warnings != b.Warnings) {
      std::fprintf(stderr, "composed while reading:\n%s\n---\nwhole:\n%s", streamed->ProfileYAML.c_str(),
                   whole->ProfileYAML.c_str());
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto profile = mihomo::parseImportedProfile(in);
  if (!profile.ok()) return 0;
  auto sections = mihomo::renderImportedProfileSections(*profile);
  if (!sections.ok()) std::abort();
  auto again = mihomo::parseImportedProfile(*sections);
  if (!again.ok()) {
    std::fprintf(stderr, "kept sections do not read back: %s\n---\n%s", again.error().Message().c_str(),
                 sections->c_str());
    std::abort();
  }
  if (again->inventory.targets != profile->inventory.targets ||
      again->inventory.ruleProviderNames != profile->inventory.ruleProviderNames ||
      again->inventory.proxyProviderNames != profile->inventory.proxyProviderNames) {
    std::abort();
  }
  // What was kept and written, read again, is written the same. Comment and blank lines are left out
  // of the comparison: those above the first kept section read back as the document's, not kept.
  auto rewritten = mihomo::renderImportedProfileSections(*again);
  if (!rewritten.ok() || WithoutCommentOrBlankLines(*rewritten) != WithoutCommentOrBlankLines(*sections)) {
    std::fprintf(stderr, "kept sections are written differently when read again:\n%s\n---\n%s", sections->c_str(),
                 rewritten.ok() ? rewritten->c_str() : rewritten.error().Message().c_str());
    std::abort();
  }
  CheckComposition(in);
  return 0;
}
