// multipart/form-data bodies (RFC 7578) as the source upload sends them: the boundary from the
// Content-Type, then each part's Content-Disposition name and file name and its bytes. Parts are
// views into the body; nothing is copied. Input is untrusted: every length is checked, a malformed
// body is an error, never a crash.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"

namespace nimbrel::controlapi {

struct multipartPart {
  std::string name;
  std::optional<std::string> filename;  // present for file parts
  std::string_view data;
};

struct multipartForm {
  std::vector<multipartPart> parts;
  // The first non-file value of that name; empty when absent.
  std::string Value(std::string_view name) const;
  // The first file part of that name.
  const multipartPart* File(std::string_view name) const;
};

// `body` must outlive the form.
base::Result<multipartForm> parseMultipartForm(std::string_view contentType, std::string_view body);

}  // namespace nimbrel::controlapi
