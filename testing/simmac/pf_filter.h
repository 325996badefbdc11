// pf's filter rules made real inside the rig: the anchors a Mac's pf would evaluate become netfilter
// tables in the rig's gateway namespace, so what the product's anchor blocks is really blocked there.
//
// Only rule forms whose meaning netfilter can say exactly are translated; an anchor holding any
// other filter rule enforces nothing at all (the rules are still recorded and listed), because part
// of an anchor can mean something its whole does not. Nat rules are recorded, never enforced.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "testing/simmac/simmac.h"

namespace nimbrel::simmac {

// The nft table definition (`table inet NAME { ... }`) doing what the rules do in pf, in order:
// quick rules decide at their first match, otherwise the last matching rule does, and a packet of a
// connection pf already keeps state for passes without being looked at. nullopt when a rule has a
// form that is not translated.
std::optional<std::string> NftTable(const std::string& name, const std::vector<std::string>& rules);

// The tables the pf section asks for, keyed by table name: none while pf is disabled; one per
// anchor below "com.apple/" (the only ones the Mac's main ruleset evaluates) whose filter rules all
// translate.
std::map<std::string, std::string> WantedNftTables(const Json& pf);

// Inside the rig's own gateway namespace, replaces the namespace's pf tables with `wanted` in one
// transaction; elsewhere does nothing. "" on success, else nft's complaint.
std::string ApplyNftTables(const std::map<std::string, std::string>& wanted);

}  // namespace nimbrel::simmac
