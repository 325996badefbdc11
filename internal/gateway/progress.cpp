#include "internal/gateway/gateway.h"

namespace nimbrel::gateway {
namespace {

// The context key of the reporter; a type of its own so nothing else can collide with it.
struct progressContextKey {
  ProgressFunc fn;
};

}  // namespace

base::Json Progress::ToJson() const {
  base::Json j = base::Json::object();
  if (!Phase.empty()) j["phase"] = Phase;
  if (!Notice.empty()) j["notice"] = Notice;
  return j;
}

Context WithProgress(const Context& ctx, ProgressFunc reporter) {
  return ctx.With(progressContextKey{std::move(reporter)});
}

const ProgressFunc* ProgressReporter(const Context& ctx) {
  const progressContextKey* key = ctx.Value<progressContextKey>();
  if (key == nullptr || !key->fn) return nullptr;
  return &key->fn;
}

void ReportProgress(const Context& ctx, std::string_view phase) {
  if (const ProgressFunc* fn = ProgressReporter(ctx)) (*fn)(Progress{.Phase = std::string(phase), .Notice = {}});
}

void reportNotice(const Context& ctx, std::string_view notice) {
  if (const ProgressFunc* fn = ProgressReporter(ctx)) (*fn)(Progress{.Phase = {}, .Notice = std::string(notice)});
}

}  // namespace nimbrel::gateway
