#include "profiles/profile.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "json/bind.h"
#include "jsonpatch/raw_json.h"

namespace tarvex::profiles {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// RFC 3339 itself, narrower than Time::Parse (which also takes a blank for the "T", a blank
// before the zone and the database's text form): date "T" time, an optional fraction, then "Z"
// or a numeric offset with a colon, and nothing after it.
bool isRfc3339(std::string_view s) {
  static constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:dd";
  if (s.size() < kShape.size()) return false;
  for (size_t i = 0; i < kShape.size(); ++i) {
    if (kShape[i] == 'd' ? !isDigit(s[i]) : s[i] != kShape[i]) return false;
  }
  size_t i = kShape.size();
  if (i < s.size() && s[i] == '.') {
    size_t start = ++i;
    while (i < s.size() && isDigit(s[i])) ++i;
    if (i == start) return false;
  }
  std::string_view zone = s.substr(i);
  if (zone == "Z") return true;
  return zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && isDigit(zone[1]) &&
         isDigit(zone[2]) && zone[3] == ':' && isDigit(zone[4]) && isDigit(zone[5]);
}

// The value the binding would decode into a field with JSON key `name`, as raw text: keys match
// without regard to case (no other key of Profile or Delta folds to the names asked for here); a
// key given twice counts with its last value; of different spellings the binding visits the
// sorted keys in turn and a null leaves the field alone, so the last non-null one wins.
std::optional<std::string_view> boundMember(std::string_view object, std::string_view name) {
  std::map<std::string, std::string_view> lastByKey;
  jsonpatch::raw::MemberReader members(object);
  std::string_view key, value;
  while (members.Next(key, value)) {
    std::string decoded;
    jsonpatch::raw::DecodeString(key, decoded);
    if (EqualFoldAscii(decoded, name)) {
      lastByKey[decoded] = jsonpatch::raw::Trim(value);
    }
  }
  for (auto it = lastByKey.rbegin(); it != lastByKey.rend(); ++it) {
    if (it->second != "null") return it->second;
  }
  return std::nullopt;
}

// Copies each delta's "patch" value, exactly as written, from the profile text the binding has
// already decoded successfully (so `text` is one valid value and `deltas` matches its list). That
// value may be null, which decodes as an empty profile: there is nothing to look into then, and
// the member reader must only ever see an object.
void fillPatches(std::string_view text, std::vector<Delta>& deltas) {
  std::string_view profile = jsonpatch::raw::Trim(text);
  if (!jsonpatch::raw::IsObject(profile)) return;
  std::optional<std::string_view> list = boundMember(profile, "configurations");
  if (!list || !jsonpatch::raw::IsArray(*list)) return;
  jsonpatch::raw::ElementReader elements(*list);
  std::string_view element;
  for (size_t i = 0; i < deltas.size() && elements.Next(element); ++i) {
    element = jsonpatch::raw::Trim(element);
    if (!jsonpatch::raw::IsObject(element)) continue;
    if (std::optional<std::string_view> patch = boundMember(element, "patch")) {
      deltas[i].Patch = std::string(*patch);
    }
  }
}

Result<Profile> parseProfile(const ProfileRecord& record) {
  const std::string& text = record.ProfileDetails;
  // The whole text, not only its first value: a profile with anything after it is malformed.
  if (Error e = jsonpatch::raw::Validate(text); e) return e;
  Result<json::Json> parsed = json::ParseFirstValue(text);
  if (!parsed) return parsed.error();
  Profile profile;
  if (Error e = json::Decode(*parsed, profile); e) return e;
  fillPatches(text, profile.Deltas);
  return profile;
}

}  // namespace

Result<Uuid> Uuid::Parse(std::string_view text) {
  if (text.size() != 36) return Error(Format("invalid UUID length: %d", text.size()));
  Uuid id;
  size_t out = 0;
  for (size_t i = 0; i < text.size();) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return Error("invalid UUID format");
      ++i;
      continue;
    }
    int hi = hexValue(text[i]);
    int lo = hexValue(text[i + 1]);
    if (hi < 0 || lo < 0) return Error("invalid UUID format");
    id.bytes_[out++] = static_cast<std::uint8_t>(hi << 4 | lo);
    i += 2;
  }
  return id;
}

std::string Uuid::String() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < bytes_.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kDigits[bytes_[i] >> 4];
    out += kDigits[bytes_[i] & 0xf];
  }
  return out;
}

bool Uuid::IsZero() const {
  return std::all_of(bytes_.begin(), bytes_.end(), [](std::uint8_t b) { return b == 0; });
}

Error TarvexFromJson(const nlohmann::json& j, Uuid& id) {
  if (j.is_null()) return Error();
  if (!j.is_string()) return json::binddetail::TypeError(j, "", "UUID");
  Result<Uuid> parsed = Uuid::Parse(j.get_ref<const std::string&>());
  if (!parsed) return parsed.error();
  id = *parsed;
  return Error();
}

void TarvexFormat(std::string& out, const Uuid& id, Verb verb) {
  if (verb.letter == 'q') {
    out += '"' + id.String() + '"';
    return;
  }
  out += id.String();
}

Error TarvexFromJson(const nlohmann::json& j, DateTime& t) {
  if (j.is_null()) return Error();
  if (!j.is_string()) return json::binddetail::TypeError(j, "", "date-time");
  const std::string& text = j.get_ref<const std::string&>();
  if (!isRfc3339(text)) {
    return Error(Format("parsing time %q: cannot parse as RFC 3339", text));
  }
  Result<Time> parsed = Time::Parse(text);
  if (!parsed) return parsed.error();
  t.value = *parsed;
  return Error();
}

void TarvexFormat(std::string& out, const DateTime& t, Verb verb) {
  TarvexFormat(out, t.value, verb);
}

bool Before(const Time& a, const Time& b) {
  if (b.IsZero()) return false;
  if (a.IsZero()) return true;
  return a.point() < b.point();
}

namespace {

bool hasEndpoint(const ExtendedEndpointID& m) { return m.EndpointID && !m.EndpointID->IsZero(); }

}  // namespace

bool ExtendedEndpointID::IsEndpointLevel() const {
  return !PartnerID.empty() && !ClientID.empty() && !SiteID.empty() && hasEndpoint(*this);
}

bool ExtendedEndpointID::IsSiteLevel() const {
  return !PartnerID.empty() && !ClientID.empty() && !SiteID.empty() && !hasEndpoint(*this);
}

bool ExtendedEndpointID::IsClientLevel() const {
  return !PartnerID.empty() && !ClientID.empty() && SiteID.empty() && !hasEndpoint(*this);
}

bool ExtendedEndpointID::IsDGLevel() const {
  return !PartnerID.empty() && ClientID.empty() && SiteID.empty() && !DynamicGroupID.empty() &&
         !hasEndpoint(*this);
}

bool ExtendedEndpointID::IsPartnerLevel() const {
  return !PartnerID.empty() && ClientID.empty() && SiteID.empty() && !hasEndpoint(*this);
}

bool Profile::IsGlobal() const { return PartnerID.empty() || EqualFoldAscii(PartnerID, "GLOBAL"); }

Seam<Result<Profile>(const ProfileRecord&)> ParseProfile(parseProfile);

EndpointMeta getTheMostSpecificTarget(const std::vector<ExtendedEndpointID>& targets) {
  EndpointMeta best;
  for (const ExtendedEndpointID& m : targets) {
    if (m.IsEndpointLevel()) return m;
    if (m.IsSiteLevel()) best = m;
    if (m.IsClientLevel() && !best.IsSiteLevel()) best = m;
    if (m.IsDGLevel() && !best.IsClientLevel() && !best.IsSiteLevel()) best = m;
    if (m.IsPartnerLevel() && !best.IsDGLevel() && !best.IsClientLevel() && !best.IsSiteLevel()) {
      best = m;
    }
  }
  return best;
}

std::vector<ProfileRecord> SortProfilesForEndpoint(std::vector<ProfileRecord> records,
                                                   ProfileStatusMap& statuses) {
  enum Rank { kGlobal, kPartner, kDynamicGroup, kClient, kSite, kEndpoint, kRanks };
  std::array<std::vector<ProfileRecord>, kRanks> byRank;
  for (ProfileRecord& record : records) {
    Result<Profile> profile = ParseProfile(record);
    if (!profile) {
      statuses[record.ProfileID] =
          ProfileStatus{record.ProfileID, std::string(kProfileFailure),
                        Format("ErrUnmarshling, reason : %v", profile.error().message())};
      continue;
    }
    record.ModifiedTime = profile->ModifiedTime.value;
    EndpointMeta target = getTheMostSpecificTarget(profile->Targets);
    Rank rank;
    if (target.IsEndpointLevel()) {
      rank = kEndpoint;
    } else if (target.IsSiteLevel()) {
      rank = kSite;
    } else if (target.IsClientLevel()) {
      rank = kClient;
    } else if (target.IsDGLevel()) {
      rank = kDynamicGroup;
    } else if (target.IsPartnerLevel()) {
      rank = kPartner;
    } else if (profile->IsGlobal()) {
      rank = kGlobal;
    } else {
      continue;
    }
    byRank[rank].push_back(std::move(record));
  }
  std::vector<ProfileRecord> ordered;
  for (auto& level : byRank) {
    // Stable: profiles modified at the same time keep the order the database gave them.
    std::stable_sort(level.begin(), level.end(), ProfilesByID{});
    for (ProfileRecord& record : level) ordered.push_back(std::move(record));
  }
  return ordered;
}

}  // namespace tarvex::profiles
