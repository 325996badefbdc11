/*
 * Turns a LAN management password into a stored Argon2id string and checks passwords against it.
 * Hashing validates the password, draws a random salt, derives a key and writes prefix, salt and
 * key as text. Verifying parses that text, derives a key again with the stored salt and compares
 * the two. Both directions share the same cost constants and derivation, and nothing here keeps
 * state between calls.
 */
#include "internal/controlapi/lan/password.h"

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "internal/base/text.h"

namespace nimbrel::controlapi {
namespace {

// Must agree with the cost constants below. Parsing wants this exact text, so changing the costs
// makes every hash stored earlier unreadable.
constexpr std::string_view kPrefix = "$argon2id$v=19$m=19456,t=2,p=1$";
constexpr uint32_t kPasses = 2;
constexpr uint32_t kMemoryKiB = 19456;
constexpr uint32_t kLanes = 1;
constexpr size_t kSaltLen = 16;
constexpr size_t kKeyLen = 32;

std::string encodeRaw(std::string_view bytes) {
  // EVP_EncodeBlock writes padded base64 plus a NUL, hence the extra byte. For a 16-byte salt the
  // buffer is 25 bytes, 24 characters are returned, and dropping two '=' leaves 22.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

// Unpadded standard base64 of exactly `want` bytes; anything else (padding, white space, other
// alphabets) is refused, since OpenSSL's decoder alone would accept some of it.
bool decodeRaw(std::string_view text, size_t want, std::string& out) {
  // 16 bytes need (64 + 2) / 3 = 22 characters and 32 bytes need (128 + 2) / 3 = 43.
  if (text.size() != (want * 4 + 2) / 3) return false;
  for (char c : text) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (!ok) return false;
  }
  std::string padded(text);
  while (padded.size() % 4 != 0) padded.push_back('=');
  // Sized for the padded text: 22 characters are padded to 24 and decode to 18 bytes, of which the
  // first 16 are kept.
  std::string buf(padded.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(buf.data()),
                          reinterpret_cast<const unsigned char*>(padded.data()), static_cast<int>(padded.size()));
  if (n < 0) return false;
  // EVP_DecodeBlock counts the padding as zero bytes.
  buf.resize(want);
  out = std::move(buf);
  return true;
}

base::Result<std::string> deriveKey(std::string_view password, std::string_view salt) {
  std::string key(kKeyLen, '\0');
  int rc = argon2id_hash_raw(kPasses, kMemoryKiB, kLanes, password.data(), password.size(), salt.data(), salt.size(),
                             key.data(), key.size());
  if (rc != ARGON2_OK) return base::Errorf("argon2id: {}", argon2_error_message(rc));
  return key;
}

}  // namespace

bool validLANPassword(std::string_view password) {
  if (!base::ValidUTF8(password)) return false;
  size_t points = 0;
  // Counts code points by skipping continuation bytes, so "é" is two bytes but one character. This
  // holds only because the text was found to be valid UTF-8 above.
  for (unsigned char c : password)
    if ((c & 0xC0) != 0x80) ++points;
  return points >= 12 && points <= 128;
}

base::Result<std::string> hashLANPassword(std::string_view password) {
  if (!validLANPassword(password)) return base::New(std::string(kLANPasswordRule));
  std::string salt(kSaltLen, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(salt.data()), static_cast<int>(salt.size())) != 1)
    return base::New("read random salt: random source failed");
  std::string key = NIMBREL_TRY(deriveKey(password, salt));
  std::string out(kPrefix);
  out += encodeRaw(salt);
  out += '$';
  out += encodeRaw(key);
  OPENSSL_cleanse(key.data(), key.size());
  return out;
}

// `ok` is set last; after a failure the salt may already be filled in, so callers must look at
// `ok` first.
parsedLANPassword parseLANPassword(std::string_view encoded) {
  parsedLANPassword p;
  if (!encoded.starts_with(kPrefix)) return p;
  std::string_view rest = encoded.substr(kPrefix.size());
  size_t dollar = rest.find('$');
  // Exactly one '$' may follow the prefix, the one between salt and key.
  if (dollar == std::string_view::npos || rest.find('$', dollar + 1) != std::string_view::npos) return p;
  if (!decodeRaw(rest.substr(0, dollar), kSaltLen, p.salt)) return p;
  if (!decodeRaw(rest.substr(dollar + 1), kKeyLen, p.key)) return p;
  p.ok = true;
  return p;
}

bool verifyLANPassword(std::string_view encoded, std::string_view password) {
  parsedLANPassword stored = parseLANPassword(encoded);
  // An unreadable hash or a password outside the length rule fails here, before the costly
  // derivation.
  if (!stored.ok || !validLANPassword(password)) return false;
  auto key = deriveKey(password, stored.salt);
  // CRYPTO_memcmp reads the same number of bytes from both sides, so the lengths must be equal
  // first. Its running time does not depend on where the keys differ.
  if (!key || key->size() != stored.key.size()) return false;
  bool same = CRYPTO_memcmp(key->data(), stored.key.data(), key->size()) == 0;
  OPENSSL_cleanse(key->data(), key->size());
  return same;
}

}  // namespace nimbrel::controlapi
