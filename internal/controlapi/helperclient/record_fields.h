// The field lists (base/json_fields.h) of the records that the helper socket carries inside one
// another, so the request and response records can hold them as plain fields.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "internal/base/json_fields.h"
#include "internal/controlapi/helperclient/json_fields.h"
#include "internal/controlapi/helperclient/runners.h"

namespace nimbrel::controlapi {

namespace detail {

// Gives the encoder's text the Json return type that a field's write function has here; ReadBase64
// is its counterpart on the way in.
inline Json Base64Json(const std::string& bytes) { return EncodeBase64(bytes); }

}  // namespace detail

// The tag argument carries a type and no data, so overload resolution picks the field list without
// needing an instance of the record.
constexpr auto JsonFields(std::type_identity<PolicyWorkspaceRequest>) {
  using base::Field;
  using R = PolicyWorkspaceRequest;
  // `action` is written even when empty, while the other three are left out when they hold
  // nothing: a "read" request with no other values becomes {"action":"read"}.
  return base::RecordFields("controlapi.PolicyWorkspaceRequest",
                            Field("action", &R::Action),
                            Field("group", &R::Group).OmitEmpty(),
                            Field("policy", &R::Policy).OmitEmpty(),
                            Field("names", &R::Names).OmitEmpty());
}

constexpr auto JsonFields(std::type_identity<PolicyWorkspaceInput>) {
  using base::Field;
  using In = PolicyWorkspaceInput;
  // Source and overlay go through base64 because raw bytes need not be valid UTF-8, which JSON
  // text must be. Revision and expected state have no omission rule, so an empty string is still
  // written for them. The custom DNS document brings its own pair of conversion functions, and an
  // unset one is left out.
  return base::RecordFields(
      "controlapi.PolicyWorkspaceInput",
      Field("request", &In::Request).Object(),
      Field("revision", &In::Revision),
      Field("expected_gateway_state", &In::ExpectedGatewayState),
      Field("source", &In::Source, &detail::Base64Json, &detail::ReadBase64).OmitEmpty(),
      Field("overlay", &In::Overlay, &detail::Base64Json, &detail::ReadBase64).OmitEmpty(),
      base::RecordField("custom_dns", &In::CustomDNS, &mihomo::CustomDNSDocumentToJson,
                        &mihomo::CustomDNSDocumentFromJson)
          .Object()
          .OmitEmpty());
}

constexpr auto JsonFields(std::type_identity<PolicyWorkspaceResponse>) {
  using base::Field;
  using R = PolicyWorkspaceResponse;
  using Results = std::vector<mihomo::ProxyDelayResult>;
  // Groups and results need their own write and read functions: groups are passed on as raw JSON
  // with null replaced, results are converted element by element.
  return base::RecordFields(
      "controlapi.PolicyWorkspaceResponse",
      Field("schema_version", &R::SchemaVersion),
      Field("mode", &R::Mode),
      Field("revision", &R::Revision),
      // Never null: a response without groups still lists them as empty.
      Field(
          "groups", &R::Groups, [](const Json& groups) { return groups.is_null() ? Json::array() : groups; },
          [](base::RecordReader& in, std::string_view key, Json& groups) {
            // Without an array to copy, `groups` keeps its value, which in a fresh response is the
            // empty array set by the member's initializer.
            if (const Json* v = in.Array(key)) groups = *v;
          }),
      Field("health", &R::Health).Object(),
      // The delay results' JSON form belongs to the proxy core's client.
      Field(
          "results", &R::Results,
          [](const Results& results) {
            // Started explicitly as an array because a default-constructed Json is null; the
            // elements then keep the order of the vector.
            Json list = Json::array();
            for (const auto& x : results) list.push_back(mihomo::ToJson(x));
            return list;
          },
          [](base::RecordReader& in, std::string_view key, Results& results) {
            const Json* list = in.Array(key);
            if (!list) return;
            for (const Json& x : *list) {
              // Elements are appended, so `results` is expected to start empty. The first one that
              // fails to parse ends the loop and its error is kept in the reader; those before it
              // are already in the list.
              auto one = ProxyDelayResultFromJson(x);
              if (!one) return in.KeepError(one.error());
              results.push_back(std::move(*one));
            }
          })
          .OmitEmpty());
}

constexpr auto JsonFields(std::type_identity<CustomDNSPreview>) {
  using base::Field;
  using P = CustomDNSPreview;
  // No field is omitted when empty, so a preview without findings still carries its keys. The
  // three JSON-valued lists are marked as arrays because their C++ type alone would admit any JSON
  // value, unlike the string vectors.
  return base::RecordFields("controlapi.CustomDNSPreview",
                            Field("changes", &P::Changes).Array(),
                            Field("warnings", &P::Warnings),
                            Field("blockers", &P::Blockers),
                            Field("final_yaml", &P::FinalYAML),
                            Field("base_yaml", &P::BaseYAML),
                            Field("overlay_yaml", &P::OverlayYAML),
                            Field("custom_yaml", &P::CustomYAML),
                            Field("managed_changes", &P::ManagedChanges).Array(),
                            Field("mac_ready", &P::MacReady),
                            Field("downstream_ready", &P::DownstreamReady),
                            Field("dns_references", &P::DNSReferences).Array());
}

constexpr auto JsonFields(std::type_identity<ConfigurationRollback>) {
  using base::Field;
  using R = ConfigurationRollback;
  // False flags are written out too, so the receiver sees an explicit false for a step that was
  // not done.
  return base::RecordFields("controlapi.ConfigurationRollback",
                            Field("config_restored", &R::ConfigRestored),
                            Field("restart_attempted", &R::RestartAttempted),
                            Field("gateway_state", &R::GatewayState),
                            Field("previous_gateway_ready", &R::PreviousGatewayReady));
}

}  // namespace nimbrel::controlapi
