// The login item: whether the desktop opens itself when the user logs in. Manager keeps the state
// the views show and changes it through a Provider (the native login-item calls of the installed
// application, or none for any other copy). Failures never surface as errors: they travel in the
// snapshot, and the state always reflects the provider's answer after the attempt. Every reading
// advances the sequence, so the views can tell a fresh answer from an old one.
//
// One mutex serialises readings and changes; the provider is called with it held.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "internal/base/json.h"
#include "internal/base/result.h"

namespace nimbrel::desktop::loginitem {

// The five state words.
inline constexpr const char* kEnabled = "enabled";
inline constexpr const char* kApproval = "approval";  // the system waits for the user's approval
inline constexpr const char* kDisabled = "disabled";
inline constexpr const char* kNotFound = "not_found";
inline constexpr const char* kUnavailable = "unavailable";

class Provider {
 public:
  virtual ~Provider() = default;
  // One of the five state words; anything else reads as "unavailable".
  virtual std::string Status() = 0;
  // No error on success; otherwise an error whose text is shown to the user.
  virtual base::Status SetEnabled(bool enabled) = 0;
};

struct Snapshot {
  std::string state;
  uint64_t sequence = 0;
  bool failed = false;
  std::string error;
};
// {"state", "sequence", "failed", "error" (left out when empty)}
base::Json ToJson(const Snapshot& s);

class Manager {
 public:
  // `provider` may be null: not the installed application.
  explicit Manager(std::shared_ptr<Provider> provider);

  loginitem::Snapshot Snapshot();
  loginitem::Snapshot SetEnabled(bool enabled);

 private:
  loginitem::Snapshot read();

  std::mutex mu_;
  std::shared_ptr<Provider> provider_;
  loginitem::Snapshot snapshot_;
};

// A provider that keeps the state in memory, for platforms without login items and for tests.
class FakeProvider : public Provider {
 public:
  explicit FakeProvider(std::string state = kDisabled) : state_(std::move(state)) {}
  std::string Status() override;
  base::Status SetEnabled(bool enabled) override;

  // The state SetEnabled(true) moves to ("enabled", or "approval" as a system asking the user).
  std::string enable_to = kEnabled;
  // When set, SetEnabled fails with this text and changes nothing.
  std::string fail_with;
  int calls = 0;
  void set_state(std::string s);

 private:
  std::mutex mu_;
  std::string state_;
};

}  // namespace nimbrel::desktop::loginitem
