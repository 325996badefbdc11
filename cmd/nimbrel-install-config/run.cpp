/*
 * Parses the command line and hands the source configuration to one of three jobs: check it for
 * packaging, switch device policy on, or install it. The checks run in a fixed order: the source
 * is required first, the packaging check comes before the root test, and the two jobs that change
 * files come after it. Each failure ends the run with one message on err.
 */
#include "cmd/nimbrel-install-config/run.h"

#include <unistd.h>

#include "internal/base/flags.h"
#include "internal/base/text.h"
#include "internal/installconfig/installconfig.h"

namespace nimbrel::installcmd {

std::function<uid_t()> effectiveUID = [] { return ::geteuid(); };

namespace {

int fatal(std::ostream& err, const std::string& message) {
  err << message << "\n";
  return 1;
}

}  // namespace

int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  base::FlagSet flags("nimbrel-install-config");
  std::string source, root, output;
  bool validatePackageSource = false, enableDevicePolicy = false;
  flags.String("source", &source, "", "source gateway configuration");
  flags.String("root", &root, std::string(installconfig::kDefaultRoot), "installed root-owned data directory");
  flags.String("output", &output, "", "destination config; defaults to <root>/config.yaml");
  flags.Bool("validate-package-source", &validatePackageSource, false,
             "validate that a config is self-contained for packaging");
  flags.Bool("enable-device-policy", &enableDevicePolicy, false,
             "enable device policy in an existing installed configuration");
  // A code comes back when parsing already settled the run: 0 after -h, 2 for a bad option.
  if (auto code = flags.ParseForMain(args, err)) return *code;

  if (source.empty()) return fatal(err, "--source is required");

  if (validatePackageSource) {
    if (auto st = installconfig::ValidatePackageSource(source); !st) return fatal(err, st.error().Message());
    out << "package source is self-contained\n";
    return 0;
  }

  if (effectiveUID() != 0) return fatal(err, "nimbrel-install-config must run as root");

  if (enableDevicePolicy) {
    if (auto st = installconfig::EnableDevicePolicy(source); !st) return fatal(err, st.error().Message());
    return 0;
  }

  // With --root ./tree the default becomes tree/config.yaml, still relative; a given --output is
  // used untouched.
  if (output.empty()) output = base::JoinPath({root, "config.yaml"});
  auto cfg = installconfig::Prepare(source, root);
  if (!cfg) return fatal(err, cfg.error().Message());
  // The path is printed only once Write has succeeded.
  if (auto st = installconfig::Write(*cfg, output); !st) return fatal(err, st.error().Message());
  out << output << "\n";
  return 0;
}

}  // namespace nimbrel::installcmd
