// The gateway configuration file ("config.yaml"): a line format of its own that looks like a flat
// two-level YAML document but is not parsed as YAML. One level of "section:" lines, each followed by
// "key: value" lines; "#" comments outside quotes; values optionally in single or double quotes, where
// a double-quoted value takes Go's backslash escapes, so everything Render writes reads back unchanged.
//
// LoadEditable reads without validating; Render writes every key of a Config in a fixed layout.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/result.h"
#include "internal/config/config.h"

namespace nimbrel::config {

// Longest line, with its line end, that the reader accepts.
inline constexpr size_t kMaxLineBytes = 64 * 1024;

// Default() with every key line of the file applied in order, then the four file-relative paths
// (mihomo.profile, device_policy.file, tailscale.auth_key_file, tailscale.state_dir) resolved against
// the folder of the configuration file made absolute. Errors name the path as given and the line.
base::Result<Config> LoadEditable(const std::string& path);

// The same reading over text in memory; `path` names the file in messages and anchors the
// file-relative paths.
base::Result<Config> ParseEditable(std::string_view text, std::string_view path);

// The file text of a Config: 12 sections, 71 keys, 94 lines; text and list values double-quoted
// with Go's %q escapes. Fails, naming the key, for a value whose line would be longer than the
// reader accepts (escaping can make it up to four times as long as the value), so that what it
// returns always reads back.
base::Result<std::string> Render(const Config& cfg);

// Unicode lower case as the reader applies it to the keys it lower-cases (invalid UTF-8 bytes become
// U+FFFD).
std::string ToLowerUnicode(std::string_view s);

// Trims Unicode white space at both ends.
std::string_view TrimUnicodeSpace(std::string_view s);

}  // namespace nimbrel::config
