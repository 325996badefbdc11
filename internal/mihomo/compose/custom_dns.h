// The custom DNS document: the user's own "hosts" entries and sixteen resolver and filtering fields
// of "dns", laid over an imported profile's DNS when a profile is applied. This file holds the
// document, its strict checks with their messages, its normalised form and digest, the domain-name
// rules that every custom DNS operation shares, and the reading of the document back out of a
// composed profile (custom_dns_compose.cpp composes; custom_dns_checks.cpp ties a composed profile to
// the gateway configuration).
//
// Input is bounded: at most 2 MiB of text in and out, 200000 nodes visited while copying (alias
// expansions included) and 64 levels of nesting, so no document can make the checks run away.
// Pure functions; the checks work on their own copy of the tree.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/result.h"
#include "internal/yaml/yaml_node.h"

namespace nimbrel::mihomo {

inline constexpr size_t kCustomDNSMaxBytes = size_t{2} << 20;
inline constexpr int64_t kCustomDNSNodeBudget = 200000;
inline constexpr int kCustomDNSMaxDepth = 64;
inline constexpr std::string_view kCustomDNSRecordKey = "x-nimbrel-custom-dns";

struct CustomDNSDocument {
  int64_t SchemaVersion = 0;
  bool Enabled = false;
  std::string YAML;

  friend bool operator==(const CustomDNSDocument&, const CustomDNSDocument&) = default;
};

// Schema version 1, disabled, "hosts: {}\ndns: {}\n": what stands in where no document exists.
CustomDNSDocument EmptyCustomDNSDocument();

// JSON keys "schema_version", "enabled", "yaml".
base::Json CustomDNSDocumentToJson(const CustomDNSDocument& doc);
base::Result<CustomDNSDocument> CustomDNSDocumentFromJson(const base::Json& j);

// Checks and normalises a document; on failure only the error counts.
base::Result<CustomDNSDocument> NormalizeCustomDNS(const CustomDNSDocument& doc);

// Lowercase hex SHA-256 of the document's compact JSON when enabled; "" when disabled.
std::string CustomDNSDigest(const CustomDNSDocument& doc);

// The document recorded in a composed profile, normalised; the empty document without a record.
base::Result<CustomDNSDocument> CustomDNSFromProfile(std::string_view profile);

// Checks YAML text and returns its checked, normalised top-level mapping.
base::Result<yaml::YAMLNodePtr> parseCustomDNS(std::string_view bytes);

// The value of the first plain-string key of a mapping, aliases followed; null when none.
yaml::YAMLNodePtr customValue(const yaml::YAMLNodePtr& node, std::string_view key);

// A domain pattern ("+.", "." prefixes and whole-label "*" allowed) or a domain name, lower-cased
// without its trailing dot.
base::Result<std::string> normalizeCustomDomain(std::string_view value, bool pattern);

base::Status validateCustomFilterRule(std::string_view value);
base::Result<std::string> validateCustomResolver(std::string_view value);

// Internal steps, exposed for the other custom DNS files and the tests.
base::Result<yaml::YAMLNodePtr> customNode(const yaml::YAMLNodePtr& node, std::set<const yaml::YAMLNode*>& path,
                                     int64_t& budget, int depth);
base::Status normalizeCustomKeys(const yaml::YAMLNodePtr& mapping, std::string_view field);
base::Status validateCustomHosts(const yaml::YAMLNodePtr& hosts);
base::Status validateCustomDNSFields(const yaml::YAMLNodePtr& dns);
using customItemCheck = std::function<base::Result<std::string>(std::string_view)>;
base::Status customStrings(const yaml::YAMLNodePtr& node, std::string_view field, bool singleAllowed,
                           const customItemCheck& check);

// "%s (line %d): %s", the shape of every located custom DNS message.
base::Error customError(std::string_view field, int line, std::string_view message);

}  // namespace nimbrel::mihomo
