// osascript: only the administrator form the desktop's uninstaller uses, `-e 'do shell script
// "<command>" with administrator privileges'`. State section "osascript": {"administrator":
// "approve" or "cancel"} is the user's answer to the password dialog. Approved, the command runs
// with /bin/sh and its failure is reported as osascript does; cancelled, the dialog's "(-128)".
#include "internal/process/command.h"
#include "testing/simmac/simmac.h"
#include "testing/simmac/state.h"
#include "testing/textmatch/text_match.h"

namespace nimbrel::simmac {
namespace {

void Defaults(Json& state) {
  if (!state.contains("osascript")) state["osascript"] = {{"administrator", "approve"}};
}

int Osascript(Invocation& inv) {
  const auto& a = inv.args;
  std::optional<std::vector<std::string>> m;
  if (a.size() == 2 && a[0] == "-e") {
    m = textmatch::Match(a[1], R"re(^do shell script "(.*)" with administrator privileges$)re");
  }
  if (!m) {
    inv.err = "usage: osascript [-l language] [-e script] [-i] [-s {ehso}] [programfile] [argument ...]\n";
    return 1;
  }
  if (Section(inv.state, "osascript").value("administrator", "approve") != "approve") {
    inv.err = "0:112: execution error: User canceled. (-128)\n";
    return 1;
  }
  process::Exec exec;
  exec.name = "/bin/sh";
  exec.args = {"-c", (*m)[1]};
  std::string out, err;
  exec.stdout_buffer = &out;
  exec.stderr_buffer = &err;
  base::Status st = process::RunExec(base::Background(), exec);
  inv.out = out;
  if (!st.ok()) {
    const auto* exit = base::As<process::ExitStatus>(st.error());
    while (!err.empty() && err.back() == '\n') err.pop_back();
    inv.err = "0:112: execution error: " + err + " (" + std::to_string(exit ? exit->code : 1) + ")\n";
    return 1;
  }
  return 0;
}

}  // namespace
SIMMAC_COMMAND("osascript", "/usr/bin/osascript", Osascript);
SIMMAC_DEFAULTS(Defaults);
}  // namespace nimbrel::simmac
