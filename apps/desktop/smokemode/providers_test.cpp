/*
 * Runs the smoke-mode adapters through the real desktop classes that use them, against a test
 * control service with the smoke routes added. One JSON file in the service's store directory is
 * the link between test and service: tests write the wanted answers into it and read the recorded
 * calls back from it.
 */
#include "apps/desktop/smokemode/providers.h"

#include <gtest/gtest.h>

#include "apps/desktop/controlclient/control_service_test_util.h"
#include "internal/base/files.h"
#include "testing/desktopsmoke/desktopsmoke.h"

namespace nimbrel::desktop::smokemode {
namespace {

// The desktop's smoke-mode stand-ins against the control service in smoke mode.
class Smoke : public ::testing::Test {
 protected:
  // The client is built from the service's store directory, so the service is started first.
  void SetUp() override {
    service_.Start({}, desktopsmoke::AddDesktopSmokeRoutes);
    client_ = std::make_unique<controlclient::Client>(service_.StoreDir());
  }
  // Replaces the whole document, so keys from an earlier fixture are gone. A failed ASSERT here
  // leaves only this helper, not the test that called it.
  void fixture(std::string_view doc) {
    ASSERT_TRUE(base::WriteFileAtomic(service_.StoreDir() + "/" + desktopsmoke::kDesktopSmokeFile, doc, 0600).ok());
  }
  base::Json calls() {
    return (*base::DecodeStrict(*base::ReadFile(service_.StoreDir() + "/" + desktopsmoke::kDesktopSmokeFile)))["calls"];
  }

  testing::ControlService service_;
  // Declared after service_, so it is destroyed before the service it talks to.
  std::unique_ptr<controlclient::Client> client_;
};

TEST_F(Smoke, TheCoordinatorWakesThroughTheFixture) {
  // The status reader passed here can only fail, so Wake has to succeed without a readable gateway
  // status.
  servicelife::Coordinator c(501, "/Users/smoke", true, LifecycleRunner(*client_),
                             [](const base::Context&) -> base::Result<menustatus::Status> { return base::New("none"); });
  ASSERT_TRUE(c.Wake(base::Background()).ok());
  base::Json recorded = calls();
  // An ASSERT, because the lines below index both entries. The 501 given to the constructor must
  // reappear in the launchd target gui/501/.
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[0]["lifecycle"]["executable"], "/bin/launchctl");
  EXPECT_EQ(recorded[0]["lifecycle"]["arguments"], (base::Json{"print", "gui/501/com.nimbrel.control"}));
  EXPECT_EQ(recorded[1]["lifecycle"]["arguments"][0], "kickstart");

  // The fixture now makes the lifecycle request itself fail, which LifecycleRunner returns as an
  // error and the coordinator must report as ErrCommand.
  fixture(R"({"lifecycle_error":true})");
  servicelife::Coordinator failing(501, "/Users/smoke", true, LifecycleRunner(*client_), {});
  EXPECT_TRUE(base::Is(failing.Wake(base::Background()).error(), servicelife::ErrCommand()));
}

TEST_F(Smoke, TheLoginItemIsTheFixtures) {
  loginitem::Manager login(LoginProvider(*client_));
  EXPECT_EQ(login.Snapshot().state, "disabled");
  loginitem::Snapshot s = login.SetEnabled(true);
  EXPECT_FALSE(s.failed);
  EXPECT_EQ(s.state, "enabled");
  // With the service gone the read fails, and the provider turns that into a state rather than an
  // error.
  service_.Stop();
  EXPECT_EQ(login.Snapshot().state, "unavailable");
}

TEST_F(Smoke, UpdatesAndUninstallAnswerFromTheFixture) {
  fixture(R"({"release":{"tag_name":"v0.3.4","html_url":"https://github.test/r/releases/tag/v0.3.4","draft":false,
    "prerelease":false},"uninstall":"cancel"})");
  // The running version v0.3.3 is older than the fixture's v0.3.4, and the release link starts
  // with the prefix given here.
  updates::Checker checker("v0.3.3", ReleaseFetch(*client_), "https://github.test/r/releases/tag/");
  EXPECT_EQ(checker.Check(base::Background()).version, "v0.3.4");

  auto run = UninstallRun(*client_);
  EXPECT_TRUE(base::Is(run("keep-data").error(), uninstall::ErrCancelled()));
  fixture(R"({"uninstall":"success"})");
  EXPECT_TRUE(run("remove-all").ok());
  // An outcome the adapter does not know must count as a failure, not as success.
  fixture(R"({"uninstall":"exploded"})");
  EXPECT_TRUE(base::Is(run("remove-all").error(), uninstall::ErrFailed()));
}

}  // namespace
}  // namespace nimbrel::desktop::smokemode
