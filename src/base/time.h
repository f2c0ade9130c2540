#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tarvex {

// A point in time with nanosecond precision, or the zero time (0001-01-01 00:00:00 UTC), which is
// what a record holds before a time is set. A time may keep the fixed zone offset it was written
// with; it then prints its wall clock in that zone. Equality compares the instants only.
class Time {
 public:
  using Clock = std::chrono::system_clock;
  using Point = std::chrono::sys_time<std::chrono::nanoseconds>;

  // The instants a time read from outside may hold, in seconds since 1970: from 1678-01-01
  // 00:00:00 UTC up to, not including, 2262-01-01 00:00:00 UTC. Nanoseconds in 64 bits reach a
  // few months further each way, but a time that close to their ends could not be printed (its
  // day, or its wall clock in another zone, would not fit). Every reader refuses times outside
  // this range rather than wrapping them, so whatever was read can be written and read back.
  static constexpr std::int64_t kMinUnixSeconds = -9'214'560'000;
  static constexpr std::int64_t kEndUnixSeconds = 9'214'646'400;

  Time() = default;  // the zero time
  explicit Time(Point p) : set_(true), point_(p) {}

  bool IsZero() const { return !set_; }
  Point point() const { return point_; }
  // Seconds east of UTC of the zone the time prints in; 0 is UTC.
  int Offset() const { return offset_; }
  // The same instant, printed in the fixed zone `offsetSeconds` east of UTC. The zero time stays
  // the zero time.
  Time InZone(int offsetSeconds) const;

  // "2006-01-02T15:04:05.999999999Z", or "...-07:00" in a zone other than UTC: fractional digits
  // only as needed; zero time included.
  std::string Rfc3339() const;
  // "2006-01-02 15:04:05.999999999 +0000 UTC", the default printed form; a zone other than UTC
  // has no name, so its offset stands in for it: "... -0700 -0700".
  std::string String() const;
  // "2006-01-02 15:04:05.999999999+00:00", the text form the status database stores: always UTC.
  std::string SqlText() const;

  // Accepts RFC 3339 ("T" or a blank between date and time, "Z" or a numeric offset, any
  // fraction) and the database text form; offsets are folded into UTC.
  static Result<Time> Parse(std::string_view text);
  // Every text form SQLite's own date functions take, for times another program wrote into the
  // database: the forms Parse takes, a date alone ("2024-05-01"), minutes without seconds
  // ("2024-05-01 10:20", "2024-05-01T10:20"), a time alone ("10:20:30.5", on 2000-01-01), each
  // with or without "Z" or a "+HH:MM" offset, surrounding blanks ignored, and a Julian day number
  // ("2460431.5"). SQLite's "now" is refused: a stored row never means the time it is read.
  static Result<Time> ParseDatabase(std::string_view text);
  // The time a Julian day number stands for (SQLite's julianday() values).
  static Result<Time> FromJulianDay(double day);
  // RFC 1123 with a numeric zone: "Mon, 02 Jan 2006 15:04:05 -0700". The zone is kept.
  static Result<Time> ParseRfc1123Z(std::string_view text);

  friend bool operator==(const Time& a, const Time& b) {
    return a.set_ == b.set_ && (!a.set_ || a.point_ == b.point_);
  }

 private:
  bool set_ = false;
  Point point_{};
  int offset_ = 0;
};

void TarvexFormat(std::string& out, const Time& t, Verb verb);

}  // namespace tarvex
