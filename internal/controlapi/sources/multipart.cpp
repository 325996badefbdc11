#include "internal/controlapi/sources/multipart.h"

#include "internal/base/text.h"

namespace nimbrel::controlapi {
namespace {

// The parameter of a header value such as `form-data; name="file"; filename="a.yaml"`.
std::optional<std::string> headerParam(std::string_view value, std::string_view key) {
  size_t i = value.find(';');
  while (i != std::string_view::npos && i < value.size()) {
    ++i;
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    size_t eq = value.find('=', i);
    if (eq == std::string_view::npos) return std::nullopt;
    std::string_view k = base::TrimSpace(value.substr(i, eq - i));
    size_t j = eq + 1;
    std::string v;
    if (j < value.size() && value[j] == '"') {
      ++j;
      while (j < value.size() && value[j] != '"') {
        if (value[j] == '\\' && j + 1 < value.size()) ++j;
        v.push_back(value[j++]);
      }
      if (j >= value.size()) return std::nullopt;  // unterminated quote
      ++j;
      i = value.find(';', j);
    } else {
      size_t end = value.find(';', j);
      v = std::string(base::TrimSpace(value.substr(j, end == std::string_view::npos ? std::string_view::npos : end - j)));
      i = end;
    }
    if (base::EqualFoldASCII(k, key)) return v;
  }
  return std::nullopt;
}

}  // namespace

std::string multipartForm::Value(std::string_view name) const {
  for (const multipartPart& p : parts)
    if (!p.filename && p.name == name) return std::string(p.data);
  return "";
}

const multipartPart* multipartForm::File(std::string_view name) const {
  for (const multipartPart& p : parts)
    if (p.filename && p.name == name) return &p;
  return nullptr;
}

base::Result<multipartForm> parseMultipartForm(std::string_view contentType, std::string_view body) {
  auto boundary = headerParam(contentType, "boundary");
  if (!boundary || boundary->empty() || boundary->size() > 70) return base::New("no multipart boundary param in Content-Type");
  std::string delim = "--" + *boundary;
  multipartForm form;
  size_t pos = body.find(delim);
  if (pos == std::string_view::npos) return base::New("multipart: NextPart: EOF");
  pos += delim.size();
  for (;;) {
    if (body.substr(pos, 2) == "--") return form;  // closing delimiter
    // Transport padding, then the line break that ends the delimiter line.
    while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
    if (body.substr(pos, 2) != "\r\n") return base::New("multipart: NextPart: malformed delimiter line");
    pos += 2;
    size_t headEnd = body.find("\r\n\r\n", pos);
    // A part without headers starts with the blank line at once.
    if (body.substr(pos, 2) == "\r\n") headEnd = pos - 2;
    if (headEnd == std::string_view::npos) return base::New("multipart: NextPart: EOF");
    multipartPart part;
    bool named = false;
    std::string_view head = headEnd + 2 > pos ? body.substr(pos, headEnd + 2 - pos) : std::string_view{};
    for (const std::string& line : base::SplitLines(head)) {
      std::string_view l = base::TrimSpace(line);
      if (l.empty()) continue;
      size_t colon = l.find(':');
      if (colon == std::string_view::npos) return base::New("multipart: NextPart: malformed MIME header line");
      if (!base::EqualFoldASCII(base::TrimSpace(l.substr(0, colon)), "content-disposition")) continue;
      std::string_view value = base::TrimSpace(l.substr(colon + 1));
      if (auto n = headerParam(value, "name")) {
        part.name = *n;
        named = true;
      }
      // A part whose file name is empty is a plain value, as browsers send an empty file input; the
      // name never carries a folder.
      if (auto f = headerParam(value, "filename"); f && !f->empty()) part.filename = base::BaseName(*f);
    }
    size_t dataStart = headEnd + 4;
    size_t next = body.find("\r\n" + delim, dataStart);
    if (next == std::string_view::npos) return base::New("multipart: NextPart: EOF");
    part.data = body.substr(dataStart, next - dataStart);
    if (named) form.parts.push_back(std::move(part));
    pos = next + 2 + delim.size();
  }
}

}  // namespace nimbrel::controlapi
