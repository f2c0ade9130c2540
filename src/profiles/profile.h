#pragma once

// Configuration profiles as the management platform publishes them, and the order in which their
// patches are applied on this endpoint: least specific first (global, partner, dynamic group,
// client, site, endpoint), so that the more specific profile's patch comes later and wins; older
// profiles first within one level.

#include <array>
#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "base/seam.h"
#include "base/time.h"
#include "store/records.h"

namespace tarvex::profiles {

// A UUID, read from and printed in its standard text form (8-4-4-4-12 hexadecimal digits,
// printed in lower case). The default value is the all-zero UUID.
class Uuid {
 public:
  Uuid() = default;
  // Only the 36-character form with dashes; either letter case.
  static Result<Uuid> Parse(std::string_view text);

  std::string String() const;
  bool IsZero() const;

  friend bool operator==(const Uuid& a, const Uuid& b) = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};
};

// JSON: a string in the standard form; null leaves the value as it was.
Error TarvexFromJson(const nlohmann::json& j, Uuid& id);
void TarvexFormat(std::string& out, const Uuid& id, Verb verb);

// A date-time read from RFC 3339 text ("2024-05-01T10:20:30.5Z", "...+02:00"); an absent key or
// JSON null leaves the zero time, which orders before every other time.
struct DateTime {
  Time value;
};

Error TarvexFromJson(const nlohmann::json& j, DateTime& t);
void TarvexFormat(std::string& out, const DateTime& t, Verb verb);

// Whether `a` is strictly before `b`; the zero time is the earliest of all.
bool Before(const Time& a, const Time& b);

// Where a profile applies. A field is set when its text is not empty; there is no endpoint when
// EndpointID is absent or the all-zero UUID.
struct ExtendedEndpointID {
  std::string PartnerID;
  std::string ClientID;
  std::string SiteID;
  std::optional<Uuid> EndpointID;
  std::string DynamicGroupID;

  // Partner, client and site set, and an endpoint.
  bool IsEndpointLevel() const;
  // Partner, client and site set, no endpoint.
  bool IsSiteLevel() const;
  // Partner and client set, no site, no endpoint.
  bool IsClientLevel() const;
  // Partner and dynamic group set, no client, no site, no endpoint.
  bool IsDGLevel() const;
  // Partner set, no client, no site, no endpoint; the dynamic group is not looked at.
  bool IsPartnerLevel() const;

  template <class Self, class V>
  static void Fields(Self& s, V&& v) {
    v("PartnerID", "partnerID", s.PartnerID);
    v("ClientID", "clientID", s.ClientID);
    v("SiteID", "siteID", s.SiteID);
    v("EndpointID", "endpointID", s.EndpointID);
    v("DynamicGroupID", "dynamicGroupID", s.DynamicGroupID);
  }
};

// The name the layout goes by where its level is examined.
using EndpointMeta = ExtendedEndpointID;

// One patch of a profile.
struct Delta {
  std::string PackageName;
  std::string Type;
  std::string FileName;
  std::string MinSupportedVersion;
  std::string MaxSupportedVersion;
  std::string Operation;
  // The JSON Patch document exactly as the profile holds it (numbers keep their written form);
  // empty when the key is absent or null. Filled by ParseProfile from the text itself, not by
  // the binding, hence the "-" key.
  std::string Patch;

  template <class Self, class V>
  static void Fields(Self& s, V&& v) {
    v("PackageName", "packageName", s.PackageName);
    v("Type", "packageType", s.Type);
    v("FileName", "fileName", s.FileName);
    v("MinSupportedVersion", "minSupportedVersion", s.MinSupportedVersion);
    v("MaxSupportedVersion", "maxSupportedVersion", s.MaxSupportedVersion);
    v("Operation", "operation", s.Operation);
    v("Patch", "-", s.Patch);
  }
};

struct Profile {
  // Never read from the profile text, so every parsed profile counts as global.
  std::string PartnerID;
  Uuid ID;
  std::string Description;
  std::string FeatureName;
  std::string Tag;
  std::vector<ExtendedEndpointID> Targets;
  std::string Condition;
  std::vector<Delta> Deltas;
  std::string ConfigurationTemplate;
  DateTime CreatedTime;
  std::string CreatedBy;
  DateTime ModifiedTime;
  std::string ModifiedBy;

  // PartnerID empty or "GLOBAL" in any letter case.
  bool IsGlobal() const;

  template <class Self, class V>
  static void Fields(Self& s, V&& v) {
    v("PartnerID", "-", s.PartnerID);
    v("ID", "id", s.ID);
    v("Description", "description", s.Description);
    v("FeatureName", "featureName", s.FeatureName);
    v("Tag", "tag", s.Tag);
    v("Targets", "targets", s.Targets);
    v("Condition", "condition", s.Condition);
    v("Deltas", "configurations", s.Deltas);
    v("ConfigurationTemplate", "configurationTemplate", s.ConfigurationTemplate);
    v("CreatedTime", "createdTime", s.CreatedTime);
    v("CreatedBy", "createdBy", s.CreatedBy);
    v("ModifiedTime", "modifiedTime", s.ModifiedTime);
    v("ModifiedBy", "modifiedBy", s.ModifiedBy);
  }
};

inline constexpr std::string_view kProfileSuccess = "SUCCESS";
inline constexpr std::string_view kProfileFailure = "FAILURE";

// The outcome of one profile during a run.
struct ProfileStatus {
  std::string ProfileID;
  std::string Status;
  std::string ErrorMessage;

  template <class Self, class V>
  static void Fields(Self& s, V&& v) {
    v("ProfileID", "profileID", s.ProfileID);
    v("Status", "status", s.Status);
    v("ErrorMessage", "errorMessage", s.ErrorMessage);
  }
};

// Outcomes by profile identifier (the record's ProfileID).
using ProfileStatusMap = std::map<std::string, ProfileStatus>;

using ProfileRecord = store::ProfileInstallationStatuses;

// Decodes a record's ProfileDetails. The text must be exactly one JSON object (nothing may
// follow it); a malformed "id" or date-time, or a value of the wrong kind, fails the whole
// profile.
extern Seam<Result<Profile>(const ProfileRecord& record)> ParseProfile;

// The most specific of `targets`: the first endpoint-level one, else the last of the highest
// level found; an empty EndpointMeta (no level at all) when none has a level.
EndpointMeta getTheMostSpecificTarget(const std::vector<ExtendedEndpointID>& targets);

// Orders records by their ModifiedTime, the zero time first.
struct ProfilesByID {
  bool operator()(const ProfileRecord& a, const ProfileRecord& b) const {
    return Before(a.ModifiedTime, b.ModifiedTime);
  }
};

// The records in application order: global, partner, dynamic group, client, site, endpoint,
// each level by ascending modification time, records of equal times in their given order.
// Fills each returned record's ModifiedTime. A record whose profile cannot be parsed is left out
// and gets "FAILURE" with "ErrUnmarshling, reason : <error>" in `statuses`; a profile that is
// neither targeted nor global is left out without a word.
std::vector<ProfileRecord> SortProfilesForEndpoint(std::vector<ProfileRecord> records,
                                                   ProfileStatusMap& statuses);

}  // namespace tarvex::profiles
