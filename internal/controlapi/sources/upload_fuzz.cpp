// Upload bodies and import requests come from any local program: the multipart reader and the
// import request decoder must never crash or read outside the body, and every part they return
// must lie inside it.
#include <cstdint>
#include <cstdlib>

#include "internal/base/json.h"
#include "internal/controlapi/sources/multipart.h"
#include "internal/controlapi/sources/sources.h"

namespace {

void DecodeImportRequest(std::string_view body) {
  if (auto doc = nimbrel::base::DecodeStrict(body, 65536); doc.ok()) {
    nimbrel::controlapi::SourceImportRequest req;
    (void)DecodeRecord(*doc, req);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace controlapi = nimbrel::controlapi;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // The first line is the Content-Type, the rest the body.
  size_t nl = in.find('\n');
  std::string_view contentType = nl == std::string_view::npos ? in : in.substr(0, nl);
  std::string_view body = nl == std::string_view::npos ? std::string_view{} : in.substr(nl + 1);
  auto form = controlapi::parseMultipartForm(contentType, body);
  if (form.ok()) {
    for (const controlapi::multipartPart& p : form->parts) {
      if (p.data.data() < body.data() || p.data.data() + p.data.size() > body.data() + body.size()) std::abort();
    }
  }
  // An import request is a JSON body of its own; a seed that carries one after its Content-Type
  // line keeps the decoder within reach of every mutation that leaves the first line alone.
  DecodeImportRequest(in);
  if (nl != std::string_view::npos) DecodeImportRequest(body);
  (void)controlapi::redactURL(in);
  (void)controlapi::checkSourceURL(in);
  (void)controlapi::sourceAddressAllowed(in);
  return 0;
}
