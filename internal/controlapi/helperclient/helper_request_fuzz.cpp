// The helper's request decoder takes bytes from any member of the socket's group: it must never
// crash; what it accepts must survive its own encoding; and the scan that finds the end of the first
// value must find the same end whether the bytes arrive at once or in pieces.
#include <cstdint>
#include <cstdlib>

#include "internal/controlapi/helperclient/helper_protocol.h"

using namespace nimbrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  auto whole = controlapi::FirstJsonValueEnd(in, true);
  controlapi::JsonScanState st;
  std::optional<size_t> pieces;
  std::string buf;
  for (size_t i = 0; i < in.size() && !pieces; i += 7) {
    buf.append(in.substr(i, 7));
    pieces = controlapi::ScanJsonValue(buf, false, st);
  }
  if (!pieces) pieces = controlapi::ScanJsonValue(buf, true, st);
  if (whole != pieces) std::abort();

  auto req = controlapi::DecodeHelperRequest(in);
  if (!req) return 0;
  std::string once = base::EncodeLine(controlapi::ToJson(*req));
  auto again = controlapi::DecodeHelperRequest(once);
  if (!again || base::EncodeLine(controlapi::ToJson(*again)) != once) std::abort();
  return 0;
}
