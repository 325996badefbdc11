/*
 * Works out which candidates a device's selector may offer when some targets are not available,
 * and reads and writes the records involved as JSON. Resolver indexes the available targets once;
 * Resolve then filters the candidates of one slot and looks up the recorded selection under the
 * name from DeviceGroupName. A null resolution switches the filtering off. The outcome is a member
 * list, an adjustment that tells what was changed, or both.
 */
#include "internal/device/resolution.h"

#include "internal/device/json_read.h"

namespace nimbrel::device {

// Also the key into Selections: device "tv" and slot "r1" give "device/tv/r1". The 8 reserved
// bytes are "device/" and the second slash.
std::string DeviceGroupName(std::string_view device_id, std::string_view slot) {
  std::string out;
  out.reserve(8 + device_id.size() + slot.size());
  out += "device/";
  out += device_id;
  out += '/';
  out += slot;
  return out;
}

bool isBuiltinTarget(std::string_view target) {
  // Upper-casing as Unicode does: two non-ASCII letters turn into ASCII ones (dotless i, long s).
  std::string upper;
  upper.reserve(target.size());
  for (size_t i = 0; i < target.size(); ++i) {
    auto c = static_cast<unsigned char>(target[i]);
    // Both bytes of the letter are consumed, hence the extra step. The length test keeps a cut-off
    // sequence at the end from being read past.
    if (c == 0xC4 && i + 1 < target.size() && static_cast<unsigned char>(target[i + 1]) == 0xB1) {
      upper.push_back('I');
      ++i;
    } else if (c == 0xC5 && i + 1 < target.size() && static_cast<unsigned char>(target[i + 1]) == 0xBF) {
      upper.push_back('S');
      ++i;
    } else {
      upper.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : static_cast<char>(c));
    }
  }
  return upper == "DIRECT" || upper == "REJECT" || upper == "REJECT-DROP" || upper == "REJECT-TINYGIF";
}

// Keeps the pointer, so the resolution must outlive this object.
Resolver::Resolver(const PolicyResolution* resolution) : resolution_(resolution) {
  if (resolution_ == nullptr) return;
  available_.reserve(resolution_->AvailableTargets.size());
  for (const std::string& t : resolution_->AvailableTargets) available_.insert(t);
}

bool Resolver::Available(std::string_view target) const {
  if (resolution_ == nullptr) return true;
  if (isBuiltinTarget(target)) return true;
  return available_.contains(target);
}

// With candidates A, B, C, B missing and C recorded, the members are C, A. With B recorded, there
// are no members and the rule is skipped.
SelectorResolution Resolver::Resolve(std::string_view device_id, std::string_view slot,
                                     const std::vector<std::string>& candidates) const {
  SelectorResolution out;
  if (resolution_ == nullptr) {
    out.members = candidates;
    return out;
  }
  std::vector<std::string> available;
  List<std::string> missing;
  for (const std::string& c : candidates) {
    if (Available(c)) {
      available.push_back(c);
    } else {
      missing.push_back(c);
    }
  }
  // Nothing is missing, so the order stays and no selection is looked up. Empty candidates also
  // leave here, so there is at least one below.
  if (missing.empty()) {
    out.members = candidates;
    return out;
  }
  std::string recorded;
  if (auto it = resolution_->Selections.find(DeviceGroupName(device_id, slot)); it != resolution_->Selections.end()) {
    recorded = it->second;
  }
  // Without a record it matters whether none was made or they could not be read. In the second
  // case the first candidate would be a guess.
  bool unknown = recorded.empty() && resolution_->SelectionsUnavailable;
  // The first candidate counts as selected unless the record names another one that is still a
  // candidate.
  std::string selected = candidates.empty() ? std::string() : candidates.front();
  for (const std::string& c : candidates) {
    if (!recorded.empty() && c == recorded) {
      selected = recorded;
      break;
    }
  }
  PolicyAdjustment adj{std::string(slot), std::string(kEffectFilterCandidates), std::move(missing), selected};
  bool selected_available = false;
  for (const std::string& c : available) {
    if (c == selected) selected_available = true;
  }
  // A missing selection is not replaced by another available candidate, as that would move traffic
  // to a target nobody chose. The members stay empty; the default slot falls back to the global
  // choice, other slots skip their rule.
  if (available.empty() || unknown || !selected_available) {
    adj.Effect = slot == kDefaultSlot ? kEffectInheritGlobal : kEffectSkipRule;
    out.adjustment = std::move(adj);
    return out;
  }
  // The selected target goes first, the rest keep their order.
  out.members.reserve(available.size());
  out.members.push_back(selected);
  for (const std::string& c : available) {
    if (c != selected) out.members.push_back(c);
  }
  out.adjustment = std::move(adj);
  return out;
}

// Same answer as Resolver::Available, by a linear search that needs no index.
bool targetAvailable(const PolicyResolution* resolution, std::string_view target) {
  if (resolution == nullptr) return true;
  if (isBuiltinTarget(target)) return true;
  for (const std::string& t : resolution->AvailableTargets) {
    if (t == target) return true;
  }
  return false;
}

// Indexes the targets on each call, so a Resolver is cheaper for many slots.
SelectorResolution resolveSelector(const PolicyResolution* resolution, std::string_view device_id,
                                   std::string_view slot, const std::vector<std::string>& candidates) {
  return Resolver(resolution).Resolve(device_id, slot, candidates);
}

base::Json ToJson(const PolicyResolution& r) {
  base::Json out = base::Json::object();
  // Null and empty lists are written differently, so the distinction survives a round trip.
  if (r.AvailableTargets.IsNull()) {
    out["available_targets"] = nullptr;
  } else {
    out["available_targets"] = base::Json::array();
    for (const std::string& t : r.AvailableTargets) out["available_targets"].push_back(t);
  }
  if (!r.Selections.empty()) {
    base::Json sel = base::Json::object();
    for (const auto& [k, v] : r.Selections) sel[k] = v;
    out["selections"] = std::move(sel);
  }
  if (r.SelectionsUnavailable) out["selections_unavailable"] = true;
  return out;
}

base::Json ToJson(const PolicyAdjustment& a) {
  base::Json out = base::Json::object();
  out["slot"] = a.Slot;
  out["effect"] = a.Effect;
  if (a.MissingTargets.IsNull()) {
    out["missing_targets"] = nullptr;
  } else {
    out["missing_targets"] = base::Json::array();
    for (const std::string& t : a.MissingTargets) out["missing_targets"].push_back(t);
  }
  if (!a.Selected.empty()) out["selected"] = a.Selected;
  return out;
}

// Fields that ToJson leaves out keep their defaults in r.
base::Result<PolicyResolution> PolicyResolutionFromJson(const base::Json& doc) {
  namespace jr = jsonread;
  PolicyResolution r;
  NIMBREL_TRY(jr::Object(
      doc, "resolution", false,
      {
          {"available_targets",
           [&](const base::Json& x, const std::string& p) { return jr::Array(x, r.AvailableTargets, p, jr::StringElem); }},
          {"selections", [&](const base::Json& x, const std::string& p) { return jr::StringMap(x, r.Selections, p); }},
          {"selections_unavailable",
           [&](const base::Json& x, const std::string& p) { return jr::Bool(x, r.SelectionsUnavailable, p); }},
      }));
  return r;
}

}  // namespace nimbrel::device
