/*
 * Builds errors as shared immutable nodes and searches them. New, Wrap, WrapWithMessage and Join
 * all end in Make, which allocates a fresh node; copies share it, so its address is the error's
 * identity. Wrapped errors are kept as causes, and Is walks these depth first.
 */
#include "internal/base/error.h"

namespace nimbrel::base {
namespace {
// Message and Causes return references, so a nil error needs objects that outlive the call.
const std::string kEmpty;
const std::vector<Error> kNoCauses;
}  // namespace

const std::string& Error::Message() const { return node_ ? node_->message : kEmpty; }

const std::vector<Error>& Error::Causes() const { return node_ ? node_->causes : kNoCauses; }

Error Error::Make(std::string message, std::vector<Error> causes, std::any payload) {
  Error e;
  e.node_ = std::make_shared<const Node>(Node{std::move(message), std::move(causes), std::move(payload)});
  return e;
}

Error New(std::string message) { return Error::Make(std::move(message)); }

Error Wrap(const Error& cause, std::string_view prefix) {
  if (!cause) return {};
  std::string msg;
  msg.reserve(prefix.size() + 2 + cause.Message().size());
  msg.append(prefix).append(": ").append(cause.Message());
  return Error::Make(std::move(msg), {cause});
}

Error WrapWithMessage(const Error& cause, std::string message) {
  if (!cause) return New(std::move(message));
  return Error::Make(std::move(message), {cause});
}

Error Join(const std::vector<Error>& errors) {
  std::vector<Error> kept;
  std::string msg;
  for (const Error& e : errors) {
    if (!e) continue;
    // Tests kept, not msg, so an error with an empty text still gets its own line.
    if (!kept.empty()) msg.push_back('\n');
    msg.append(e.Message());
    kept.push_back(e);
  }
  if (kept.empty()) return {};
  return Error::Make(std::move(msg), std::move(kept));
}

Error Join(std::initializer_list<Error> errors) { return Join(std::vector<Error>(errors)); }

bool Is(const Error& err, const Error& target) {
  // Nil matches only nil; without this, two nil nodes would need a case of their own below.
  if (!err || !target) return err.IsNil() && target.IsNil();
  if (err.SameAs(target)) return true;
  for (const Error& c : err.Causes()) {
    if (Is(c, target)) return true;
  }
  return false;
}

}  // namespace nimbrel::base
