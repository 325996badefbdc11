// The helper's request decoder takes bytes from any member of the socket's group: it must never
// crash; what it accepts must survive its own encoding; and the scan that finds the end of the first
// value must find the same end whether the bytes arrive at once or in pieces of any size, since the
// socket hands them over as they come.
#include <cstdint>
#include <cstdlib>

#include "internal/controlapi/helperclient/helper_protocol.h"

using namespace nimbrel;

namespace {

std::optional<size_t> ScanInPieces(std::string_view in, size_t piece) {
  controlapi::JsonScanState st;
  std::string buf;
  for (size_t i = 0; i < in.size(); i += piece) {
    buf.append(in.substr(i, piece));
    if (auto end = controlapi::ScanJsonValue(buf, false, st)) return end;
  }
  return controlapi::ScanJsonValue(buf, true, st);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  auto whole = controlapi::FirstJsonValueEnd(in, true);
  // Single bytes, a few odd sizes that cut tokens and escapes at every place, and a size the
  // input chooses, so the fuzzer can line a cut up with what it builds.
  const size_t chosen = size ? 1 + data[size - 1] % 61 : 1;
  for (size_t piece : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{64}, chosen}) {
    if (ScanInPieces(in, piece) != whole) std::abort();
  }

  auto req = controlapi::DecodeHelperRequest(in);
  if (!req) return 0;
  std::string once = base::EncodeLine(controlapi::ToJson(*req));
  auto again = controlapi::DecodeHelperRequest(once);
  if (!again || base::EncodeLine(controlapi::ToJson(*again)) != once) std::abort();
  return 0;
}
