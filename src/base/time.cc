/*
 * Converts between instants and their written forms. The text parsers fill a Parts with wall-clock
 * fields and pass it with the zone offset to build, which checks ranges and yields the instant;
 * Julian days skip Parts and check their own range. Printing goes the other way: split makes a
 * Parts in the time's own zone, and dateTime, fraction and zoneOffset write it out. ParseDatabase
 * tries the strict parser first and then looser forms.
 */
#include "base/time.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/format.h"

namespace tarvex {

namespace {

using std::chrono::days;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// The defaults spell 0001-01-01 00:00:00, which split returns for an unset time and build turns
// back into one.
struct Parts {
  int year = 1, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  long long nanos = 0;
};

// The wall clock of `t` in its own zone.
Parts split(const Time& t) {
  Parts p;
  if (t.IsZero()) return p;
  auto tp = t.point() + seconds{t.Offset()};
  // Floor, not truncation, keeps the time of day from going negative before 1970: one second
  // before the epoch is 1969-12-31 with 86399 seconds left, so 23:59:59.
  auto dayPoint = std::chrono::floor<days>(tp);
  std::chrono::year_month_day ymd{dayPoint};
  auto rest = tp - dayPoint;
  p.year = static_cast<int>(ymd.year());
  p.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
  p.day = static_cast<int>(static_cast<unsigned>(ymd.day()));
  long long ns = rest.count();
  p.hour = static_cast<int>(ns / 3'600'000'000'000LL);
  p.minute = static_cast<int>(ns / 60'000'000'000LL % 60);
  p.second = static_cast<int>(ns / 1'000'000'000LL % 60);
  p.nanos = ns % 1'000'000'000LL;
  return p;
}

// ".5", ".123456789" or nothing: trailing zeros dropped.
std::string fraction(long long nanos) {
  if (nanos == 0) return "";
  char buf[16];
  std::snprintf(buf, sizeof buf, ".%09lld", nanos);
  // Some digit is not zero here, so the stripping stops before it reaches the point: 500000000
  // goes from ".500000000" to ".5".
  std::string s(buf);
  while (s.back() == '0') s.pop_back();
  return s;
}

// "+hh:mm" (RFC 3339, `colon`) or "+hhmm"; seconds of an offset are not shown.
std::string zoneOffset(int offsetSeconds, bool colon) {
  char buf[16];
  // The sign is taken off first so that it is printed once: -5400 seconds are 90 minutes, written
  // "-01:30".
  int minutes = (offsetSeconds < 0 ? -offsetSeconds : offsetSeconds) / 60;
  std::snprintf(buf, sizeof buf, colon ? "%c%02d:%02d" : "%c%02d%02d",
                offsetSeconds < 0 ? '-' : '+', minutes / 60, minutes % 60);
  return buf;
}

std::string dateTime(const Parts& p, char sep) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d%c%02d:%02d:%02d", p.year, p.month, p.day, sep,
                p.hour, p.minute, p.second);
  return buf;
}

bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  // Callers may pass a position past the end and simply get false. `out` is written only on
  // success.
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

// A zone offset's hours and minutes as RFC 3339 has them (00-23, 00-59): a time kept in a zone
// beyond that would print an offset no reader takes back.
bool offsetInRange(int hours, int minutes) { return hours <= 23 && minutes <= 59; }

// The offset only shifts the instant: 12:00 at +02:00 becomes 10:00 UTC. It is not stored in the
// result, so a caller that wants it kept must call InZone.
Result<Time> build(const Parts& p, int offsetSeconds) {
  using namespace std::chrono;
  // Must come before the range check: a signed 64-bit count of nanoseconds reaches only about 292
  // years either side of 1970, so year 1 cannot be held as an instant.
  if (p.year == 1 && p.month == 1 && p.day == 1 && p.hour == 0 && p.minute == 0 &&
      p.second == 0 && p.nanos == 0 && offsetSeconds == 0) {
    return Time();  // the zero time, which the agent core writes for an unset time
  }
  year_month_day ymd{year{p.year}, month{static_cast<unsigned>(p.month)},
                     day{static_cast<unsigned>(p.day)}};
  // ok() refuses dates such as 30 February. Second 60 is let through for leap seconds and rolls
  // over, so 23:59:60 becomes midnight of the next day.
  if (!ymd.ok() || p.hour > 23 || p.minute > 59 || p.second > 60) {
    return Error("parsing time: value out of range");
  }
  // Worked out in whole seconds, so the range can be checked before the conversion to nanoseconds,
  // which could overflow.
  const sys_seconds secs = sys_days{ymd} + hours{p.hour} + minutes{p.minute} +
                           seconds{p.second} - seconds{offsetSeconds};
  if (secs.time_since_epoch().count() < Time::kMinUnixSeconds ||
      secs.time_since_epoch().count() >= Time::kEndUnixSeconds) {
    return Error("parsing time: year out of range");
  }
  return Time(Time::Point(duration_cast<nanoseconds>(secs.time_since_epoch())) +
              nanoseconds{p.nanos});
}

}  // namespace

Time Time::InZone(int offsetSeconds) const {
  Time t = *this;
  // The instant stays the same and only the displayed wall clock moves. An unset time takes no
  // offset.
  if (set_) t.offset_ = offsetSeconds;
  return t;
}

std::string Time::Rfc3339() const {
  Parts p = split(*this);
  return dateTime(p, 'T') + fraction(p.nanos) + (offset_ == 0 ? "Z" : zoneOffset(offset_, true));
}

std::string Time::String() const {
  Parts p = split(*this);
  // A zone other than UTC has no name here, so its offset is written twice, as in "+0200 +0200".
  std::string zone =
      offset_ == 0 ? "+0000 UTC" : zoneOffset(offset_, false) + " " + zoneOffset(offset_, false);
  return dateTime(p, ' ') + fraction(p.nanos) + " " + zone;
}

std::string Time::SqlText() const {
  // Going to UTC first makes the texts sort in time order: '+' comes before '.' and the digits, so
  // "05+00:00" sorts before "05.5+00:00".
  Parts p = split(InZone(0));
  return dateTime(p, ' ') + fraction(p.nanos) + "+00:00";
}

Result<Time> Time::Parse(std::string_view s) {
  auto fail = [&] { return Error(Format("parsing time %q: cannot parse as RFC 3339", s)); };
  Parts p;
  // The length test stands before the first s[...], and || stops at the first failure, so no index
  // runs past the end.
  if (!digits(s, 0, 4, p.year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, p.month) ||
      s[7] != '-' || !digits(s, 8, 2, p.day) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') ||
      !digits(s, 11, 2, p.hour) || s[13] != ':' || !digits(s, 14, 2, p.minute) || s[16] != ':' ||
      !digits(s, 17, 2, p.second)) {
    return fail();
  }
  size_t i = 19;
  if (i < s.size() && (s[i] == '.' || s[i] == ',')) {
    ++i;
    // The first digit is worth 100,000,000 ns, so ".5" gives 500,000,000. After nine digits the
    // scale is 0, and further digits are read but dropped.
    long long scale = 100'000'000;
    size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (scale > 0) p.nanos += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return fail();
  }
  // Stays 0, meaning UTC, when the text ends without an offset.
  int offset = 0;
  if (i < s.size() && s[i] == ' ') ++i;  // "2006-01-02 15:04:05 +0000" style
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int sign = s[i] == '-' ? -1 : 1;
    int hh = 0, mm = 0;
    if (!digits(s, i + 1, 2, hh)) return fail();
    size_t j = i + 3;
    // The colon is optional: "-01:30" and "-0130" both give -5400 seconds.
    if (j < s.size() && s[j] == ':') ++j;
    if (!digits(s, j, 2, mm) || !offsetInRange(hh, mm)) return fail();
    offset = sign * (hh * 3600 + mm * 60);
    i = j + 2;
  } else if (i != s.size()) {
    return fail();
  }
  if (i < s.size()) {
    // A zone name after the offset ("+0000 UTC") carries nothing more.
    std::string_view rest = s.substr(i);
    if (rest.empty() || rest[0] != ' ') return fail();
  }
  return build(p, offset);
}

Result<Time> Time::FromJulianDay(double day) {
  // 2440587.5 is 1970-01-01 00:00 UTC. The day is kept to the millisecond, as SQLite keeps it;
  // the range is checked on the rounded value, which is what the time holds.
  const double secondsSinceEpoch = (day - 2440587.5) * 86400.0;
  const auto fail = [&] { return Error(Format("parsing time: Julian day %v out of range", day)); };
  if (!(secondsSinceEpoch > 2.0 * kMinUnixSeconds && secondsSinceEpoch < 2.0 * kEndUnixSeconds)) {
    return fail();  // also NaN; the product below cannot overflow
  }
  const long long ms = std::llround(secondsSinceEpoch * 1e3);
  if (ms < kMinUnixSeconds * 1000 || ms >= kEndUnixSeconds * 1000) return fail();
  return Time(Point(nanoseconds(ms * 1'000'000LL)));
}

Result<Time> Time::ParseDatabase(std::string_view text) {
  // The forms below are those Parse refuses, such as a date alone, a time alone, a time without
  // seconds or a day number.
  if (Result<Time> strict = Parse(text); strict.ok()) return strict;
  auto fail = [&] {
    return Error(Format("parsing time %q: not a date or time the database understands", text));
  };
  std::string_view s = text;
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  if (s.empty()) return fail();

  // A Julian day number: digits with at most one point, nothing else.
  if (s.find_first_not_of("0123456789.") == std::string_view::npos &&
      s.find(':') == std::string_view::npos && s.find('.') == s.rfind('.') && s.front() != '.') {
    // Digits alone are a day number, so "2024" is day 2024 and not a year.
    if (s.size() > 18) return fail();
    // std::strtod needs a closing zero, which a view does not promise, hence the copy.
    return FromJulianDay(std::strtod(std::string(s).c_str(), nullptr));
  }

  Parts p;
  std::size_t i = 0;
  // The length test guards the two index reads and the one at s[10] after it.
  bool hasDate = s.size() >= 10 && s[4] == '-' && s[7] == '-';
  if (hasDate) {
    if (!digits(s, 0, 4, p.year) || !digits(s, 5, 2, p.month) || !digits(s, 8, 2, p.day)) {
      return fail();
    }
    i = 10;
    // A date alone means midnight UTC.
    if (i == s.size()) return build(p, 0);
    if (s[i] != 'T' && s[i] != 't' && s[i] != ' ') return fail();
    while (i < s.size() && (s[i] == ' ' || s[i] == 'T' || s[i] == 't')) ++i;
  } else {
    // Month and day keep their default of 1, so "15:04" alone means 2000-01-01 15:04.
    p.year = 2000;
  }
  if (!digits(s, i, 2, p.hour) || i + 2 >= s.size() || s[i + 2] != ':' ||
      !digits(s, i + 3, 2, p.minute)) {
    return fail();
  }
  i += 5;
  // Seconds may be missing, and a fraction is accepted only after them.
  if (i < s.size() && s[i] == ':') {
    if (!digits(s, i + 1, 2, p.second)) return fail();
    i += 3;
    if (i < s.size() && s[i] == '.') {
      ++i;
      long long scale = 100'000'000;
      const std::size_t start = i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        if (scale > 0) p.nanos += (s[i] - '0') * scale;
        scale /= 10;
        ++i;
      }
      if (i == start) return fail();
    }
  }
  while (i < s.size() && s[i] == ' ') ++i;
  int offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int hh = 0, mm = 0;
    std::size_t j = i + 3;
    if (!digits(s, i + 1, 2, hh)) return fail();
    if (j < s.size() && s[j] == ':') ++j;
    if (!digits(s, j, 2, mm) || !offsetInRange(hh, mm)) return fail();
    offset = (s[i] == '-' ? -1 : 1) * (hh * 3600 + mm * 60);
    i = j + 2;
  }
  // Nothing may follow the offset here; a text with a zone name after it gets through only by way
  // of Parse.
  if (i != s.size()) return fail();
  return build(p, offset);
}

Result<Time> Time::ParseRfc1123Z(std::string_view s) {
  // Mon, 02 Jan 2006 15:04:05 -0700
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  auto fail = [&] {
    return Error(Format("parsing time %q as \"Mon, 02 Jan 2006 15:04:05 -0700\": cannot parse", s));
  };
  // The fixed length of 31 keeps every index below in bounds. Of the weekday only its three places
  // count; its letters are not compared with the date.
  if (s.size() != 31 || s[3] != ',' || s[4] != ' ' || s[7] != ' ' || s[11] != ' ' ||
      s[16] != ' ' || s[19] != ':' || s[22] != ':' || s[25] != ' ') {
    return fail();
  }
  Parts p;
  // Parts starts at month 1, so 0 is set to mark a month name that was not found.
  p.month = 0;
  for (int m = 0; m < 12; ++m) {
    if (s.substr(8, 3) == kMonths[m]) p.month = m + 1;
  }
  int hh = 0, mm = 0;
  if (p.month == 0 || !digits(s, 5, 2, p.day) || !digits(s, 12, 4, p.year) ||
      !digits(s, 17, 2, p.hour) || !digits(s, 20, 2, p.minute) || !digits(s, 23, 2, p.second) ||
      (s[26] != '+' && s[26] != '-') || !digits(s, 27, 2, hh) || !digits(s, 29, 2, mm) ||
      !offsetInRange(hh, mm)) {
    return fail();
  }
  int offset = (s[26] == '-' ? -1 : 1) * (hh * 3600 + mm * 60);
  auto t = build(p, offset);
  if (!t.ok()) return t;
  // The sender's offset is kept, so the time prints back in the zone it was written in.
  return t->InZone(offset);
}

void TarvexFormat(std::string& out, const Time& t, Verb verb) {
  // String() yields nothing that needs escaping, so plain quotes are enough. Verbs other than %q
  // print the bare text.
  if (verb.letter == 'q') {
    out += '"' + t.String() + '"';
    return;
  }
  out += t.String();
}

}  // namespace tarvex
