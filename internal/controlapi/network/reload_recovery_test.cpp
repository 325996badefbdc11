#include "internal/controlapi/network/reload_recovery.h"

#include <unistd.h>

#include <filesystem>

#include <gmock/gmock.h>

#include "internal/base/files.h"
#include "internal/config/sample_test_util.h"

namespace nimbrel::controlapi {
namespace {

namespace fs = std::filesystem;

gateway::Status statusOf(std::string_view word) {
  gateway::Status s;
  if (word == "running") {
    s.Gateway = "running";
    s.RuntimeState = "active";
    s.TUN = "disabled";
    s.IPv4Takeover = "ready";
  } else if (word == "stopped") {
    s.Gateway = "stopped";
    s.RuntimeState = "none";
  } else if (word == "degraded") {
    s.Gateway = "running";
    s.RuntimeState = "active";
    s.TUN = "disabled";
    s.IPv4Takeover = "failed";
  }
  return s;
}

TEST(RecordReloadRecoveryFailure, TheNoteFollowsTheFinalGatewayHealth) {
  char tmpl[] = "/tmp/nimbrel-reloadrec-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  auto written = config::testing::WriteSampleGatewayFolder(dir);
  ASSERT_TRUE(written) << written.error().Message();
  auto store = NewStore(dir + "/store");
  ASSERT_TRUE(store->Ensure());

  std::string word;
  reloadRecoveryServer s{store.get(), dir + "/config.yaml",
                         [&](const base::Context&, const config::Config&) -> base::Result<gateway::Status> {
                           if (word == "error") return base::New("no answer");
                           return statusOf(word);
                         }};
  const base::Error validationErr = gateway::NewReloadError("validation", base::New("bad"));
  struct Case {
    std::string name, topology, status;
    base::Error err;
    std::optional<ConfigurationRollback> rollback;
    bool stateFile;
    std::string wantNote;  // empty: nothing recorded
    std::string wantStage;
  };
  ConfigurationRollback ready{true, false, "running", true}, unready{true, false, "running", false};
  std::vector<Case> cases = {
      {"another topology", "same_lan", "running", validationErr, {}, false, "", "prepared"},
      {"stop phase", "same_wifi_dhcp", "running", gateway::NewReloadError("stop", base::New("bad")), {}, false,
       "gateway reload stop failed; cleanup must be completed", "prepared"},
      {"running, no rollback", "same_wifi_dhcp", "running", validationErr, {}, false,
       "gateway reload failed; running gateway health confirmed", "prepared"},
      {"running, previous ready", "same_wifi_dhcp", "running", validationErr, ready, false,
       "previous config and healthy gateway restored", "prepared"},
      {"running, previous unconfirmed", "same_wifi_dhcp", "running", validationErr, unready, false,
       "previous applied configuration is unconfirmed", "prepared"},
      {"stopped", "same_wifi_dhcp", "stopped", validationErr, {}, false, "gateway reload failed after services stopped",
       "router_dhcp_disabled_confirmed"},
      {"stopped, but a state record on disk", "same_wifi_dhcp", "stopped", validationErr, {}, true,
       "final gateway health is unconfirmed", "prepared"},
      {"degraded", "same_wifi_dhcp", "degraded", validationErr, {}, false, "degraded runtime remains", "prepared"},
      {"status unreadable", "same_wifi_dhcp", "error", validationErr, {}, false, "final gateway health is unconfirmed",
       "prepared"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecoveryState before;
    before.SchemaVersion = 1;
    before.Stage = "prepared";
    before.RecoveryNotes = "earlier";
    ASSERT_TRUE(store->SaveRecovery(before));
    if (c.stateFile) ASSERT_TRUE(base::WriteFileAtomic(dir + "/runtime/state.json", "{}", 0600));
    else fs::remove(dir + "/runtime/state.json");
    word = c.status;
    recordReloadRecoveryFailure(s, c.topology, c.err, c.rollback);
    auto after = store->Recovery();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->Stage, c.wantStage);
    if (c.wantNote.empty()) {
      EXPECT_EQ(after->RecoveryNotes, "earlier");
      EXPECT_FALSE(after->Required);
      continue;
    }
    EXPECT_TRUE(after->Required);
    EXPECT_EQ(after->Topology, c.topology);
    EXPECT_THAT(after->RecoveryNotes, ::testing::StartsWith("earlier; gateway reload "));
    EXPECT_THAT(after->RecoveryNotes, ::testing::HasSubstr(c.wantNote));
    EXPECT_THAT(after->RecoveryNotes, ::testing::EndsWith(": " + c.err.Message()));
  }
  // A record that does not read is left as it is, not replaced by one without its snapshot.
  ASSERT_TRUE(base::WriteFileAtomic(dir + "/store/recovery.json", "{not json", 0600));
  word = "running";
  recordReloadRecoveryFailure(s, "same_wifi_dhcp", validationErr, std::nullopt);
  EXPECT_EQ(base::ReadFile(dir + "/store/recovery.json").value_or(""), "{not json");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace nimbrel::controlapi
