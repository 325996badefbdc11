// The connections answer comes from the core's controller: whatever its bytes, the streaming read
// must give exactly what reading the answer's tree field by field gives, records or error text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/mihomo/api/api_request.h"
#include "internal/mihomo/api/connections_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nimbrel::mihomo;
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto stream = DecodeConnectionsBody(body);
  auto tree = DecodeAPIBody(body);
  if (!tree) {
    if (stream || stream.error().Message() != tree.error().Message()) std::abort();
    return 0;
  }
  auto fromTree = ConnectionsFromTree(*tree);
  if (stream.has_value() != fromTree.has_value()) std::abort();
  if (!stream) {
    if (stream.error().Message() != fromTree.error().Message()) std::abort();
    return 0;
  }
  if (!(*stream == *fromTree)) std::abort();
  // The noted members read from their places as from the text.
  for (const Connection& c : stream->Connections) {
    for (std::string_view key : ConnectionMetadata::kNoted) {
      nimbrel::base::Json t = c.Metadata.Tree();
      auto it = t.is_object() ? t.find(key) : t.end();
      std::string want = t.is_object() && it != t.end() && it->is_string() ? it->get<std::string>() : "";
      if (c.Metadata.String(key) != want) std::abort();
    }
  }
  return 0;
}
