/*
 * Checks how errors chain and how Result carries them. The first test builds wraps and joins, then
 * looks through them with Is and As. The second sends numbers through Half and Quarter, which hand
 * a failure up by the try macros, and reads back the value or the text.
 */
#include "internal/base/error.h"

#include <gtest/gtest.h>

#include "internal/base/result.h"

namespace nimbrel::base {
namespace {

struct Payload {
  std::string stage;
};

TEST(Error, WrapJoinIsAndAs) {
  const Error sentinel = New("another gateway lifecycle operation is already running");
  Error wrapped = Wrap(Wrap(sentinel, "stop"), "gateway");
  EXPECT_EQ(wrapped.Message(), "gateway: stop: another gateway lifecycle operation is already running");
  EXPECT_TRUE(Is(wrapped, sentinel));
  EXPECT_FALSE(Is(wrapped, New(sentinel.Message()))) << "sentinels compare by identity, not text";

  EXPECT_FALSE(Join({Error(), Error()}));
  Error one = Join({Error(), sentinel});
  EXPECT_EQ(one.Message(), sentinel.Message());
  EXPECT_TRUE(Is(one, sentinel)) << "a join of one error still unwraps to it";
  Error two = Join({New("a"), Error(), New("b")});
  EXPECT_EQ(two.Message(), "a\nb");

  Error typed = Wrap(WithPayload("mihomo api not ready", Payload{"api"}), "start mihomo");
  // As has to pass the plain "x", enter the second cause of the join and unwrap it once to reach
  // the payload.
  ASSERT_NE(As<Payload>(Join({New("x"), typed})), nullptr);
  EXPECT_EQ(As<Payload>(typed)->stage, "api");
  EXPECT_EQ(As<Payload>(sentinel), nullptr);
  EXPECT_FALSE(Wrap(Error(), "nothing"));
}

Result<int> Half(int v) {
  if (v % 2) return Errorf("{} is odd", v);
  return v / 2;
}

Result<int> Quarter(int v) {
  // 5 fails here and gains the prefix; 6 gives 3, which fails in the second Half and keeps its
  // text as it was.
  int h = NIMBREL_TRY_WRAP(Half(v), "quarter");
  return NIMBREL_TRY(Half(h));
}

TEST(Result, ValueErrorAndPropagation) {
  EXPECT_EQ(*Quarter(8), 2);
  EXPECT_EQ(Quarter(6).error().Message(), "3 is odd");
  EXPECT_EQ(Quarter(5).error().Message(), "quarter: 5 is odd");
  Status ok;
  EXPECT_TRUE(ok.ok());
  Status bad = New("x");
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(Half(3).value_or(-1), -1);
}

}  // namespace
}  // namespace nimbrel::base
