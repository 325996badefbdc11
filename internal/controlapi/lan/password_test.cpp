// The management password's rules and stored form, against vectors made by the argon2 tool of
// Debian's "argon2" package:
//   printf '%s' 'correct horse battery' | argon2 nimbrelsalt16byt -id -t 2 -k 19456 -p 1 -l 32 -e
//   printf '%s' 'пароль-密码-🔒🔒' | argon2 saltsaltsaltsalt -id -t 2 -k 19456 -p 1 -l 32 -e
//   printf '%s' 'correct horse battery' | argon2 nimbrelsalt16byt -id -t 2 -k 4096 -p 1 -l 32 -e
#include <gtest/gtest.h>

#include "internal/controlapi/lan/password.h"

namespace nimbrel::controlapi {
namespace {

constexpr std::string_view kVector =
    "$argon2id$v=19$m=19456,t=2,p=1$bmltYnJlbHNhbHQxNmJ5dA$LEotfzNOknpkycWhZzBxWExvK9KJ4wEqSM8breqkU+E";
constexpr std::string_view kUnicodeVector =
    "$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHRzYWx0c2FsdA$/nPuOZAqjiGJT1mD1ZZZkvoHMmd60/XL46l6pZLude8";
// A true hash of the same password, made with less memory.
constexpr std::string_view kOtherMemory =
    "$argon2id$v=19$m=4096,t=2,p=1$bmltYnJlbHNhbHQxNmJ5dA$9VAnRciZZj1jLcbyntjqamf1Aws0LwUuj/wcn+ZMllc";

TEST(LANPasswordTest, RulesCountCodePoints) {
  std::string fourByte;
  for (int i = 0; i < 12; ++i) fourByte += "🔒";
  struct Case {
    std::string password;
    bool valid;
  } cases[] = {
      {std::string(11, 'a'), false},
      {std::string(12, 'a'), true},
      {fourByte, true},                        // 48 bytes, 12 characters
      {fourByte.substr(0, 44), false},         // 11 characters
      {std::string(128, 'a'), true},
      {std::string(129, 'a'), false},
      {std::string(100, 'a') + "\xff" + std::string(11, 'a'), false},  // not UTF-8
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(validLANPassword(c.password), c.valid) << c.password.size();
}

TEST(LANPasswordTest, VerifiesVectorsOfTheArgon2Tool) {
  EXPECT_TRUE(verifyLANPassword(kVector, "correct horse battery"));
  EXPECT_FALSE(verifyLANPassword(kVector, "correct horse batterz"));
  EXPECT_TRUE(verifyLANPassword(kUnicodeVector, "пароль-密码-🔒🔒"));
  EXPECT_FALSE(verifyLANPassword("", "correct horse battery"));
}

TEST(LANPasswordTest, HashesAreSaltedAndVerify) {
  auto a = hashLANPassword("correct horse battery");
  auto b = hashLANPassword("correct horse battery");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->size(), 97u);
  EXPECT_EQ(b->size(), 97u);
  EXPECT_TRUE(a->starts_with("$argon2id$v=19$m=19456,t=2,p=1$"));
  EXPECT_TRUE(verifyLANPassword(*a, "correct horse battery"));
  EXPECT_TRUE(verifyLANPassword(*b, "correct horse battery"));
  EXPECT_FALSE(verifyLANPassword(*a, "correct horse battery!"));

  auto bad = hashLANPassword("short");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "password must contain 12 to 128 characters");
}

TEST(LANPasswordTest, OnlyTheExactFormIsWellFormed) {
  std::string key = std::string(kVector.substr(kVector.rfind('$') + 1));
  std::string salt = "bmltYnJlbHNhbHQxNmJ5dA";
  const std::string prefix = "$argon2id$v=19$m=19456,t=2,p=1$";
  EXPECT_TRUE(parseLANPassword(kVector).ok);
  std::string cases[] = {
      std::string(kOtherMemory),                                 // other memory parameter
      "$argon2i$v=19$m=19456,t=2,p=1$" + salt + "$" + key,       // other variant
      "$argon2id$v=19$m=19456,t=3,p=1$" + salt + "$" + key,      // other passes
      prefix + salt + "==$" + key,                               // padded
      prefix + salt + "$" + key + "=",                           // padded key
      prefix + salt.substr(1) + "$" + key,                       // 15-byte salt
      prefix + salt + "$" + key.substr(1),                       // short key
      prefix + salt + "$" + key + "$",                           // three parts
      prefix + salt + "$" + key.substr(0, 42) + "-",             // URL alphabet
      prefix + salt + "$ " + key.substr(1),                      // white space
      prefix + salt + key,                                       // no separator
  };
  for (const std::string& c : cases) {
    EXPECT_FALSE(parseLANPassword(c).ok) << c;
    EXPECT_FALSE(verifyLANPassword(c, "correct horse battery")) << c;
  }
  auto p = parseLANPassword(kVector);
  EXPECT_EQ(p.salt, "nimbrelsalt16byt");
  EXPECT_EQ(p.key.size(), 32u);
}

}  // namespace
}  // namespace nimbrel::controlapi
