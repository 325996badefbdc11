// DNS reference binding reads the resolver fields of profiles from the internet: it must never crash,
// and whatever it binds must be stored and read back as the same references. The first line of the
// input is the source's DNS listener, the rest the resolver fields.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal/mihomo/compose/dns_bindings.h"
#include "internal/yaml/yaml_node.h"

using namespace nimbrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nl = in.find('\n');
  if (nl == std::string_view::npos) return 0;
  mihomo::dnsSourceMetadata record;
  record.Version = 1;
  record.Enabled = true;
  record.Listen = std::string(in.substr(0, nl));
  auto bound = mihomo::bindDNSReferences(in.substr(nl + 1), record);
  if (!bound.ok()) return 0;
  auto root = yaml::mappingNode({yaml::stringNode("dns"), yaml::mappingNode({})});
  yaml::setPreparedField(root, mihomo::kDNSBindingsKey, mihomo::dnsReferencesYAML(bound->references));
  auto text = yaml::encodeYAMLNode(root);
  if (!text.ok()) return 0;
  auto back = mihomo::DNSReferenceBindings(*text);
  if (!back.ok() || *back != bound->references) {
    std::fprintf(stderr, "stored bindings do not read back: %s\n%s", back.ok() ? "" : back.error().Message().c_str(),
                 text->c_str());
    std::abort();
  }
  if (!yaml::decodeSingleYAMLMapping(bound->fields).ok()) {
    std::fprintf(stderr, "bound fields do not read back:\n%s", bound->fields.c_str());
    std::abort();
  }
  return 0;
}
