// The nimbrel-control-smoke test program: it refuses the user's real store folder, and on an
// isolated one it is the control service with the fixture answers added.
#include <stdlib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "internal/base/files.h"
#include "internal/controlapi/server/http_test_client.h"
#include "internal/process/command.h"

namespace nimbrel::desktopsmoke {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using controlapi::testing::Fetch;
using controlapi::testing::Reply;
using ::testing::HasSubstr;

// NIMBREL_BINARY_DIR must be set, as a std::string cannot be built from a null pointer.
std::string binary() {
  return std::string(std::getenv("NIMBREL_BINARY_DIR")) + "/testing/desktopsmoke/nimbrel-control-smoke";
}

class SmokeProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "nimbrel-control-smoke-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string dir_;
};

// Covers a run without --store and one that names the default folder with a trailing slash. Both
// must end before serving, otherwise RunExec would not return.
TEST_F(SmokeProgram, RefusesAStoreThatIsNotIsolated) {
  std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--config", dir_ + "/c.yaml"},
        std::vector<std::string>{"--config", dir_ + "/c.yaml", "--store", home + "/Library/Application Support/Nimbrel/"}}) {
    std::string err;
    process::Exec exec;
    exec.name = binary();
    exec.args = args;
    exec.stderr_buffer = &err;
    base::Status st = process::RunExec(base::Background(), exec);
    ASSERT_FALSE(st.ok()) << args.back();
    // Status 2 is what the configure callback returns when the store check fails.
    EXPECT_THAT(st.error().Message(), HasSubstr("exit status 2")) << args.back();
    // The exact match also shows that nothing else was written to stderr.
    EXPECT_EQ(err, "desktop smoke fixtures require an isolated --store\n") << args.back();
  }
}

TEST_F(SmokeProgram, ServesTheFixtureBesideTheControlService) {
  uint16_t port = controlapi::testing::FreePort();
  std::string url = "http://127.0.0.1:" + std::to_string(port);
  std::string store = dir_ + "/store";
  auto [ctx, cancel] = base::WithCancel(base::Background());
  process::Exec exec;
  exec.name = binary();
  exec.args = {"--config", dir_ + "/c.yaml", "--addr", "127.0.0.1:" + std::to_string(port), "--store", store};
  // RunExec blocks until the program ends, hence the thread. It uses exec by reference, so the
  // join below must come before exec goes out of scope.
  std::thread program([&exec, ctx = ctx] { (void)process::RunExec(ctx, exec); });

  // The listener opens a moment after the token is written.
  Reply login, operations;
  // Polls up to 200 times with 50 ms pauses, about 10 s plus the time of the requests. A missing
  // token or a failed connection means another try; a reply with an error status ends the loop and
  // fails below.
  for (int i = 0; i < 200; ++i) {
    auto token = base::ReadFile(store + "/control-token");
    if (token.ok()) {
      login = Fetch({"GET", url + "/api/v1/desktop-smoke/login", {"Authorization: Bearer " + *token}});
      operations = Fetch({"GET", url + "/api/v1/operations", {"Authorization: Bearer " + *token}});
      if (login.error.empty()) break;
    }
    std::this_thread::sleep_for(50ms);
  }
  // Cancelling comes first because the service does not exit by itself and join would wait
  // forever. Both come before the checks, so the program is gone whatever they find.
  cancel();
  program.join();
  EXPECT_EQ(login.status, 200) << login.error;
  EXPECT_EQ(login.body, "{\"state\":\"disabled\"}\n");
  // An ordinary control route answers too, so the fixture routes did not displace the service's
  // own.
  EXPECT_EQ(operations.status, 200);
}

}  // namespace
}  // namespace nimbrel::desktopsmoke
