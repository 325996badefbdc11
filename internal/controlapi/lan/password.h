// The LAN management password: its rules and its stored form.
//
// The stored form is Argon2id (version 19, 2 passes, 19456 KiB, 1 lane, 16-byte salt, 32-byte key)
// in the 97-character text "$argon2id$v=19$m=19456,t=2,p=1$<salt>$<key>" with unpadded standard
// base64. Only exactly these parameters are well formed, so a hash made with weaker settings never
// verifies. Each derivation takes about 19 MiB for its duration; callers bound how many run at once.
// All functions are safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace nimbrel::controlapi {

inline constexpr std::string_view kLANPasswordRule = "password must contain 12 to 128 characters";

// Valid UTF-8 of 12 to 128 code points.
bool validLANPassword(std::string_view password);

// A fresh salt and the stored form of the password; fails with kLANPasswordRule for an invalid one.
base::Result<std::string> hashLANPassword(std::string_view password);

struct parsedLANPassword {
  std::string salt;  // 16 bytes
  std::string key;   // 32 bytes
  bool ok = false;
};
parsedLANPassword parseLANPassword(std::string_view encoded);

// True only when `encoded` is well formed, the password valid and the derived key equal to the
// stored one (compared in constant time).
bool verifyLANPassword(std::string_view encoded, std::string_view password);

}  // namespace nimbrel::controlapi
