// Feeds arbitrary profile texts to the profile reader and the ordering of profiles for this
// endpoint. The input is split at each empty line ("\n\n") into the details of one profile
// record each. Whatever the platform published:
//  - a profile that reads keeps each patch exactly as the binding sees it (the raw text copy
//    and the decoded document agree), and its identifier and times print back to themselves;
//  - the ordering returns every readable profile once, records each unreadable one as a
//    failure, and puts them least specific first, older first within a level.
// The bytes are also read directly as a UUID and as a date-time.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/ascii.h"
#include "base/time.h"
#include "profiles/profile.h"

namespace {

using namespace tarvex::profiles;
using Json = nlohmann::json;

std::vector<std::string> split(std::string_view s) {
  std::vector<std::string> out;
  for (;;) {
    std::size_t at = s.find("\n\n");
    out.emplace_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 2);
  }
}

int rank(const EndpointMeta& m) {
  if (m.IsEndpointLevel()) return 5;
  if (m.IsSiteLevel()) return 4;
  if (m.IsClientLevel()) return 3;
  if (m.IsDGLevel()) return 2;
  if (m.IsPartnerLevel()) return 1;
  return 0;
}

// The member the binding decodes into a field named `name`: keys compared without regard to
// case, visited in the document's (sorted) order, a null leaving the field alone.
const Json* bound(const Json& object, std::string_view name) {
  const Json* found = nullptr;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (tarvex::EqualFoldAscii(it.key(), name) && !it->is_null()) found = &*it;
  }
  return found;
}

void checkPatches(const std::string& text, const Profile& profile) {
  Json doc = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) __builtin_trap();
  // null reads as an empty profile; anything else that reads is an object.
  const Json* list = doc.is_object() ? bound(doc, "configurations") : nullptr;
  if (!doc.is_object() && !doc.is_null()) __builtin_trap();
  if (!list) {
    if (!profile.Deltas.empty()) __builtin_trap();
    return;
  }
  if (!list->is_array() || list->size() != profile.Deltas.size()) __builtin_trap();
  for (std::size_t i = 0; i < profile.Deltas.size(); ++i) {
    const Json& element = (*list)[i];
    const Json* patch = element.is_object() ? bound(element, "patch") : nullptr;
    const std::string& raw = profile.Deltas[i].Patch;
    if (!patch) {
      if (!raw.empty()) __builtin_trap();
      continue;
    }
    Json copy = Json::parse(raw, nullptr, /*allow_exceptions=*/false);
    if (copy.is_discarded() || copy != *patch) __builtin_trap();
  }
}

void checkTime(const tarvex::Time& t) {
  tarvex::Result<tarvex::Time> again = tarvex::Time::Parse(t.Rfc3339());
  if (!again.ok() || !(*again == t)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  if (tarvex::Result<Uuid> id = Uuid::Parse(input); id.ok()) {
    if (id->String() != tarvex::AsciiLower(input)) __builtin_trap();
  }
  if (tarvex::Result<tarvex::Time> t = tarvex::Time::Parse(input); t.ok()) checkTime(*t);

  std::vector<ProfileRecord> records;
  std::set<std::string> readable;
  for (const std::string& details : split(input)) {
    ProfileRecord record;
    record.ProfileID = "p" + std::to_string(records.size());
    record.ProfileDetails = details;
    if (tarvex::Result<Profile> p = ParseProfile(record); p.ok()) {
      checkPatches(details, *p);
      checkTime(p->ModifiedTime.value);
      checkTime(p->CreatedTime.value);
      tarvex::Result<Uuid> id = Uuid::Parse(p->ID.String());
      if (!id.ok() || !(*id == p->ID)) __builtin_trap();
      // Every target's level is the one the most specific target stands for, or a lower one.
      int best = rank(getTheMostSpecificTarget(p->Targets));
      for (const auto& t : p->Targets) {
        if (rank(t) > best) __builtin_trap();
      }
      readable.insert(record.ProfileID);
    }
    records.push_back(std::move(record));
  }

  ProfileStatusMap statuses;
  std::vector<ProfileRecord> ordered = SortProfilesForEndpoint(records, statuses);
  // Every profile counts as global when nothing targets it, so none is dropped without a word.
  if (ordered.size() != readable.size() || statuses.size() + readable.size() != records.size()) {
    __builtin_trap();
  }
  for (const auto& [id, status] : statuses) {
    if (readable.count(id) || status.Status != kProfileFailure ||
        !status.ErrorMessage.starts_with("ErrUnmarshling, reason : ")) {
      __builtin_trap();
    }
  }
  int lastRank = -1;
  const tarvex::Time* lastTime = nullptr;
  for (const ProfileRecord& r : ordered) {
    if (!readable.count(r.ProfileID)) __builtin_trap();
    std::size_t index = std::stoul(r.ProfileID.substr(1));
    if (records[index].ProfileDetails != r.ProfileDetails) __builtin_trap();
    tarvex::Result<Profile> p = ParseProfile(r);
    if (!p.ok() || !(p->ModifiedTime.value == r.ModifiedTime)) __builtin_trap();
    int level = rank(getTheMostSpecificTarget(p->Targets));
    if (level < lastRank) __builtin_trap();
    if (level == lastRank && Before(r.ModifiedTime, *lastTime)) __builtin_trap();
    lastRank = level;
    lastTime = &r.ModifiedTime;
  }
  return 0;
}
