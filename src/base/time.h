// Durations and times in the forms the system reads and writes.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/format.h"
#include "base/result.h"

namespace quillmere {

using Clock = std::chrono::system_clock;
using Time = std::chrono::time_point<Clock, std::chrono::nanoseconds>;
using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Reads a duration: one or more decimal numbers, each with an optional fraction and a unit
// among ns, us (µs), ms, s, m and h, with an optional leading sign ("90s", "1m30s", "2.5m");
// a bare "0" is a duration too.
Result<Duration> ParseDuration(std::string_view s);
// Compact unit form: "15s", "1m30s", "1.5s", "250ms", "0s".
std::string FormatDuration(Duration d);

Time Now();
// Whole milliseconds since the Unix epoch (the database's time columns).
int64_t UnixMilli(Time t);
Time FromUnixMilli(int64_t ms);
int64_t UnixSeconds(Time t);
// The zero time: the Unix epoch here, as the database stores it.
inline bool IsZero(Time t) { return t.time_since_epoch().count() == 0; }
Time TruncateToMillis(Time t);

// RFC 3339 in UTC with the fraction of seconds trimmed of trailing zeros (dropped when
// zero): "2026-12-17T18:57:05.12Z".
std::string FormatRFC3339(Time t);
// RFC 3339 with exactly three fraction digits, in UTC ("2026-12-17T18:57:05.120Z").
std::string FormatRFC3339Millis(Time t);
// RFC 3339 with the local offset and trimmed nanoseconds ("Z" when local time is UTC).
std::string FormatRFC3339Local(Time t);
// RFC 3339 with the local offset and exactly three fraction digits.
std::string FormatRFC3339LocalMillis(Time t);
// Reads RFC 3339 with or without fraction, with "Z" or an offset.
Result<Time> ParseRFC3339(std::string_view s);

}  // namespace quillmere
