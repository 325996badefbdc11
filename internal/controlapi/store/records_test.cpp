#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "internal/controlapi/store/operation.h"

namespace nimbrel::controlapi {
namespace {

using base::Json;

base::Time At(int64_t seconds, int64_t nanos = 0) {
  return base::Time(std::chrono::seconds(seconds)) + std::chrono::nanoseconds(nanos);
}

TEST(Operation, ValidIDs) {
  struct Case {
    std::string id;
    bool valid;
  };
  const Case cases[] = {
      {"a", true},          {std::string(128, '9'), true}, {"AZaz09-_", true},   {"", false},
      {std::string(129, 'a'), false}, {"a.b", false},      {"a/b", false},        {"a b", false},
      {"caf\xc3\xa9", false}, {"..", false},               {std::string("a\0b", 3), false},
  };
  for (const Case& c : cases) EXPECT_EQ(validOperationID(c.id), c.valid) << c.id;
}

TEST(Operation, NewOperationIsRunningAndWaitingForTheHelper) {
  base::Time before = base::Now();
  Operation op = newOperation("abc", "reload");
  EXPECT_EQ(op.SchemaVersion, 1);
  EXPECT_EQ(op.ID, "abc");
  EXPECT_EQ(op.Kind, "reload");
  EXPECT_EQ(op.State, "running");
  EXPECT_EQ(op.Phase, "waiting_helper");
  EXPECT_GE(op.CreatedAt, before);
  EXPECT_EQ(op.UpdatedAt, op.CreatedAt);
  EXPECT_EQ(op.PhaseStartedAt, op.CreatedAt);
  EXPECT_TRUE(op.Error.empty());
  EXPECT_TRUE(op.Notices.empty());
}

TEST(Operation, JsonKeysInOrderWithEmptyOnesLeftOut) {
  Operation op;
  op.SchemaVersion = 1;
  op.ID = "id1";
  op.Kind = "start";
  op.State = "running";
  op.PhaseStartedAt = At(1'767'225'600, 500'000'000);
  op.CreatedAt = At(1'767'225'600);
  op.UpdatedAt = At(1'767'225'601, 123);
  EXPECT_EQ(base::Marshal(ToJson(op)),
            R"({"schema_version":1,"id":"id1","kind":"start","state":"running",)"
            R"("phase_started_at":"2026-01-01T00:00:00.5Z","created_at":"2026-01-01T00:00:00Z",)"
            R"("updated_at":"2026-01-01T00:00:01.000000123Z"})");
  op.State = "failed";
  op.Error = "helper <down>";
  op.Phase = "starting_mihomo";
  op.Notices = {"n1", "n2"};
  EXPECT_EQ(base::Marshal(ToJson(op)),
            R"({"schema_version":1,"id":"id1","kind":"start","state":"failed","error":"helper \u003cdown\u003e",)"
            R"("phase":"starting_mihomo","phase_started_at":"2026-01-01T00:00:00.5Z","notices":["n1","n2"],)"
            R"("created_at":"2026-01-01T00:00:00Z","updated_at":"2026-01-01T00:00:01.000000123Z"})");
  Operation back;
  ASSERT_TRUE(FromJson(ToJson(op), back));
  EXPECT_EQ(back, op);
}

TEST(Operation, DecodingStoredRecords) {
  struct Case {
    const char* name;
    const char* json;
    const char* error;  // nullptr: decodes
  };
  const Case cases[] = {
      {"unknown keys and null ignored", R"({"id":"x","extra":1,"error":null})", nullptr},
      {"keys match without letter case", R"({"ID":"x"})", nullptr},
      {"wrong kind names the field", R"({"id":"x","state":5})",
       "json: cannot unmarshal number into Go struct field Operation.state of type string"},
      {"bad time", R"({"id":"x","updated_at":"yesterday"})",
       "parsing time \"yesterday\": cannot parse as RFC 3339"},
      {"time outside the clock's range", R"({"id":"x","updated_at":"0200-01-01T00:00:00Z"})",
       "parsing time \"0200-01-01T00:00:00Z\": year out of range"},
      {"not an object", R"([1])", "json: cannot unmarshal array into Go value of type controlapi.Operation"},
  };
  for (const Case& c : cases) {
    Operation op;
    auto st = FromJson(Json::parse(c.json), op);
    if (!c.error) {
      ASSERT_TRUE(st) << c.name << ": " << st.error().Message();
      EXPECT_EQ(op.ID, "x") << c.name;
      continue;
    }
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Message(), c.error) << c.name;
  }
  // Go's zero time round-trips.
  Operation zero;
  ASSERT_TRUE(FromJson(Json::parse(R"({"created_at":"0001-01-01T00:00:00Z"})"), zero));
  EXPECT_TRUE(base::IsZeroTime(zero.CreatedAt));
  EXPECT_EQ(ToJson(zero)["created_at"], "0001-01-01T00:00:00Z");
}

}  // namespace
}  // namespace nimbrel::controlapi
