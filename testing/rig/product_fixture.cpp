/*
 * Builds a private installation for each test, starts the real helper and control service in it,
 * and takes it all down again. SetUp writes the tree and configuration, records the simulated
 * Mac's state as a baseline, sets the environment and only then starts the processes, which
 * inherit it. The members SetUp fills also tell TearDown how far it got, so a setup that stopped
 * halfway is still undone. The HTTP helpers need the port and token that StartControl stores.
 */
#include "testing/rig/product_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/files.h"
#include "internal/config/load.h"
#include "internal/controlapi/helperclient/unix_conn.h"
#include "internal/gateway/gateway.h"
#include "internal/mihomo/core/prepared.h"
#include "internal/process/child.h"
#include "testing/textmatch/text_match.h"

namespace nimbrel::rig {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using controlapi::testing::Fetch;
using controlapi::testing::Reply;

// The pattern walks lazily over lines indented by two spaces, so it cannot run into the next
// top-level section, and deeper keys of the same name do not match. With section "dhcp" and key
// "binary", "\ndhcp:\n  x: 1\n  binary: old" keeps all up to "binary: " and loses the rest of that
// line. The section needs a line before it.
void SetConfigValue(std::string& yaml, std::string_view section, std::string_view key, std::string_view value) {
  yaml = textmatch::Replace(yaml, "(\\n" + std::string(section) + ":\\n(?:  .*\\n)*?  " + std::string(key) + ": )[^\\n]*",
                            "$1" + std::string(value));
}

ProductFixture::ProductFixture(ProductOptions options) : options_(std::move(options)) {}

void ProductFixture::SetUp() {
  // root_ stays empty here, which makes TearDown do nothing as well.
  if (!InRig()) return;
  bin_ = std::getenv("NIMBREL_BINARY_DIR");
  std::string src = std::getenv("NIMBREL_SOURCE_DIR");
  std::string tmpl = "/run/nimbrel-" + options_.name + "-e2e-XXXXXX";
  // mkdtemp writes the chosen name over the X's in tmpl and creates the folder with mode 0700; the
  // chmod below opens it to other users such as nobody.
  const char* made = ::mkdtemp(tmpl.data());
  ASSERT_NE(made, nullptr) << tmpl << ": " << std::strerror(errno);
  root_ = made;
  ::chmod(root_.c_str(), 0755);

  if (options_.admin_group) {
    std::string group = base::ReadFile("/etc/group").value_or("") + "admin:x:4242:nobody\n";
    ASSERT_TRUE(base::WriteFileAtomic(root_ + "/group", group, 0644));
    // The bind mount covers /etc/group without changing the file beneath; TearDown must unmount
    // it, or the next test would append a second admin line to this copy.
    ASSERT_EQ(::mount((root_ + "/group").c_str(), "/etc/group", nullptr, MS_BIND, nullptr), 0);
  }

  // The installed tree: every file the helper acts on is root's and below the allowed root.
  for (std::string d : {"/bin", "/runtime", "/data"}) {
    fs::create_directories(root_ + d);
    ::chmod((root_ + d).c_str(), 0755);
  }
  std::string cfg = base::ReadFile(src + "/examples/config.example.yaml").value_or("");
  SetConfigValue(cfg, "dhcp", "binary", "\"" + root_ + "/bin/dnsmasq\"");
  SetConfigValue(cfg, "mihomo", "binary", "\"" + root_ + "/bin/mihomo\"");
  SetConfigValue(cfg, "mihomo", "config", "\"" + root_ + "/runtime/mihomo.yaml\"");
  SetConfigValue(cfg, "device_policy", "file", options_.device_policy ? "\"" + root_ + "/device-policy.json\"" : "\"\"");
  SetConfigValue(cfg, "runtime", "dir", "\"" + root_ + "/runtime\"");
  // Runs last so that a test can override the values set above.
  if (options_.edit_config) options_.edit_config(cfg);
  // A failed ASSERT in a callback leaves only the callback, so SetUp has to look for it and stop
  // by itself.
  if (HasFatalFailure()) return;
  config_ = root_ + "/config.yaml";
  ASSERT_TRUE(base::WriteFileAtomic(config_, cfg, 0644));
  // Given text wins over the sample file, and is written even when device_policy is false and the
  // configuration names no policy.
  if (!options_.device_policy_text.empty()) {
    ASSERT_TRUE(base::WriteFileAtomic(root_ + "/device-policy.json", options_.device_policy_text, 0644));
  } else if (options_.device_policy) {
    fs::copy_file(src + "/examples/device-policy.example.json", root_ + "/device-policy.json");
    ::chmod((root_ + "/device-policy.json").c_str(), 0644);
  }
  fs::copy_file(bin_ + "/testing/stubcore/mihomo", root_ + "/bin/mihomo");
  fs::copy_file("/usr/sbin/dnsmasq", root_ + "/bin/dnsmasq");
  for (std::string f : {"/bin/mihomo", "/bin/dnsmasq"}) ::chmod((root_ + f).c_str(), 0755);

  // Once per rig: the tests of one program share its network namespace.
  if (options_.sample_links) {
    // The old en0 must give up its name before the new veth pair can take it, and a link has to be
    // down to be renamed. The test for en7 skips all this once an earlier test has done it.
    Shell("ip link show en7 >/dev/null 2>&1 || { ip link set en0 down && ip link set en0 name en7 && "
          "ip link set en7 address 02:00:00:00:00:07 && ip link set en7 up && ip link add en0 type veth peer name wan0 && "
          "ip link set wan0 up && ip link set en0 address 02:00:00:00:00:01 && ip addr add 192.168.1.23/24 dev en0 && "
          "ip link set en0 up; }");
  }
  if (options_.prepare) options_.prepare();
  if (HasFatalFailure()) return;
  // Taken after prepare, so what the test itself set up belongs to the baseline and does not count
  // as the product's change.
  before_ = MacState();

  // Inherited by the helper and so by every core it starts.
  for (const auto& [name, value] : options_.env) ::setenv(name.c_str(), value.c_str(), 1);
  if (options_.stubcore_control) {
    // An empty object is in place before any core can look for its switches.
    StubcoreControl(base::Json::object());
    ::setenv("STUBCORE_CONTROL", StubcoreControlFile().c_str(), 1);
  }
  socket_ = root_ + "/sock/helper.sock";
  if (options_.start_helper) StartHelper();
  if (options_.start_control) StartControl();
}

void ProductFixture::TearDown() {
  if (root_.empty()) return;
  // The control service goes first, since it works through the helper. KillHelper leaves 0 in
  // helper_, which skips a helper already gone.
  if (control_ > 0) (void)process::StopPID(control_, 5s);
  if (helper_ > 0) (void)process::StopPID(helper_, 5s);
  // Network changes and cores can outlast the processes, so they are undone from the configuration
  // file, which must still exist at this point.
  if (!config_.empty()) {
    (void)gateway::StopConfig(base::Background(), config_);
    // A policy workspace's core outlives a helper that was stopped while holding it.
    if (auto cfg = config::LoadRuntime(config_)) (void)mihomo::StopPrepared(*cfg);
  }
  if (options_.stubcore_control) ::unsetenv("STUBCORE_CONTROL");
  for (const auto& [name, value] : options_.env) ::unsetenv(name.c_str());
  if (options_.admin_group) ::umount("/etc/group");
  std::error_code ec;
  // With an error code, a leftover that cannot be removed neither throws nor fails the test.
  fs::remove_all(root_, ec);
}

void ProductFixture::Shell(const std::string& cmd) { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; }

void ProductFixture::StartHelper() {
  std::vector<std::string> args = {"--socket", socket_, "--allowed-config-root", root_};
  args.insert(args.end(), options_.helper_flags.begin(), options_.helper_flags.end());
  auto pid = process::StartDetachedWithLog(root_ + "/helper.log", bin_ + "/cmd/nimbrel-helper/nimbrel-helper", args);
  ASSERT_TRUE(pid) << pid.error().Message();
  // Stored before the wait, so TearDown stops a helper that started but never answered.
  helper_ = *pid;
  bool up = false;
  // Up to 800 pauses of 25 ms, about 20 s, plus the time the connection attempts take.
  for (int i = 0; i < 800 && !up; ++i) {
    up = controlapi::UnixConn::Dial(base::Background(), socket_, 1s).ok();
    if (!up) std::this_thread::sleep_for(25ms);
  }
  ASSERT_TRUE(up) << ReadRoot("helper.log");
}

void ProductFixture::KillHelper(int sig) {
  ::kill(helper_, sig);
  for (int i = 0; i < 800 && process::IsAlive(helper_); ++i) std::this_thread::sleep_for(25ms);
  ASSERT_FALSE(process::IsAlive(helper_));
  // Cleared only once the process is gone: TearDown must not signal a number the system may reuse,
  // yet still gets to stop a helper that survived the signal.
  helper_ = 0;
}

void ProductFixture::StartControl() {
  // Each start picks a new port, so a URL built before a restart no longer fits.
  port_ = controlapi::testing::FreePort();
  // A restarted service writes it again once it serves.
  std::error_code ec;
  // The loop below takes this file as the sign of readiness; one left by an earlier run would end
  // the wait at once.
  fs::remove(root_ + "/store/control-endpoint.json", ec);
  auto pid = process::StartDetachedWithLog(
      root_ + "/control.log", bin_ + "/cmd/nimbrel-control/nimbrel-control",
      {"--config", config_, "--addr", "127.0.0.1:" + std::to_string(port_), "--store", root_ + "/store",
       "--helper-socket", socket_});
  ASSERT_TRUE(pid) << pid.error().Message();
  control_ = *pid;
  for (int i = 0; i < 800; ++i) {
    if (base::FileExists(root_ + "/store/control-endpoint.json")) break;
    std::this_thread::sleep_for(25ms);
  }
  auto token = base::ReadFile(root_ + "/store/control-token");
  ASSERT_TRUE(token) << ReadRoot("control.log");
  token_ = *token;
}

namespace {
base::Json ReadState(const std::string& path) {
  // Parsing without exceptions yields a discarded value for broken text, so both a missing and a
  // broken file come out as an empty object.
  base::Json j = base::Json::parse(base::ReadFile(path).value_or("{}"), nullptr, false);
  return j.is_discarded() ? base::Json::object() : j;
}
}  // namespace

base::Json ProductFixture::SimState() const { return ReadState(std::getenv("SIMMAC_STATE")); }

base::Json ProductFixture::MacState() const {
  base::Json j = base::Json::parse(base::ReadFile(std::getenv("SIMMAC_STATE")).value_or("{}"), nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    std::string cmd = SimmacBinary() + " --defaults >" + root_ + "/simmac-defaults.json";
    j = std::system(cmd.c_str()) == 0 ? ReadState(root_ + "/simmac-defaults.json") : base::Json::object();
  }
  // The call record grows with every command and faults are the test's own doing; left in, they
  // would spoil a comparison with before_.
  j.erase("calls");
  j.erase("faults");
  return j;
}

// `edit` runs with the lock held. It must not call SetSim or run a command that takes this lock: a
// second open of the lock file would wait for the first forever.
void ProductFixture::SetSim(const std::function<void(base::Json&)>& edit) {
  // Under the simulated Mac's own lock: a command the product runs meanwhile (the control service
  // polls) would otherwise write back the state it read before this change, and the change is lost.
  const std::string path = std::getenv("SIMMAC_STATE");
  int lock = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(lock, 0) << path << ".lock: " << std::strerror(errno);
  while (::flock(lock, LOCK_EX) != 0 && errno == EINTR) {
  }
  base::Json j = ReadState(path);
  edit(j);
  // The result is checked only after the lock is closed, because a failing ASSERT returns at once
  // and would leave it held.
  auto written = base::WriteFileAtomic(path, base::EncodeFile(j), 0644);
  ::close(lock);
  ASSERT_TRUE(written) << written.error().Message();
}

void ProductFixture::SetFaults(base::Json faults) {
  // Replaces the whole set of faults and keeps the rest of the state, so earlier faults have to be
  // passed again to stay.
  SetSim([&](base::Json& j) { j["faults"] = std::move(faults); });
}

void ProductFixture::StubcoreControl(const base::Json& switches) {
  ASSERT_TRUE(base::WriteFileAtomic(StubcoreControlFile(), base::Marshal(switches), 0644));
}

std::string ProductFixture::ReadRoot(std::string_view name) const {
  return base::ReadFile(root_ + "/" + std::string(name)).value_or("");
}

std::string ProductFixture::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<std::string> ProductFixture::auth() const { return {"Authorization: Bearer " + token_}; }

base::Json ProductFixture::getJSON(std::string_view path) {
  Reply r = Fetch({"GET", url(path), auth()});
  // EXPECT and not ASSERT, since ASSERT can only be used in functions returning void; the caller
  // still gets the decoded body of an error answer.
  EXPECT_EQ(r.status, 200) << path << ": " << r.body;
  auto doc = base::DecodeStrict(r.body);
  return doc ? *doc : base::Json();
}

Reply ProductFixture::post(std::string_view path, const std::string& key) {
  auto h = auth();
  h.push_back("Idempotency-Key: " + key);
  return Fetch({"POST", url(path), h});
}

base::Json ProductFixture::finished(const std::string& id) {
  // 2400 polls 100 ms apart allow about 240 s, besides the requests themselves. Any state other
  // than "running" ends the wait, a failed operation included, so the caller must check the
  // outcome.
  for (int i = 0; i < 2400; ++i) {
    base::Json op = getJSON("/api/v1/operations/" + id);
    if (op.value("state", "") != "running") return op;
    std::this_thread::sleep_for(100ms);
  }
  ADD_FAILURE() << "operation " << id << " did not finish\n" << ReadRoot("helper.log");
  return {};
}

}  // namespace nimbrel::rig
