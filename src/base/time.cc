/*
 * Turns durations and points in time into text and back, and converts times to and from whole
 * milliseconds and seconds. Values are counted in nanoseconds, so the parsers carry range checks
 * beside their arithmetic. ParseDuration sums number and unit pairs as an unsigned magnitude and
 * applies the sign last, while FormatDuration peels units off from the smallest up. The RFC 3339
 * writers share Format and differ only in zone and fraction digits; ParseRFC3339 reads fixed
 * positions up to the seconds, then an optional fraction and a required zone.
 */
#include "base/time.h"

#include <cstring>
#include <ctime>
#include <limits>

namespace quillmere {

namespace {

Error InvalidDuration(std::string_view s) { return Errorf("time: invalid duration %q", s); }

// Adds the digits at the front of s into v; returns false on overflow.
bool LeadingInt(std::string_view& s, uint64_t& v) {
  size_t i = 0;
  v = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // Tested before the multiplication so that it cannot wrap. The largest value let through is
    // 2^63, one more than int64_t holds.
    if (v > (std::numeric_limits<uint64_t>::max() >> 1) / 10) return false;
    v = v * 10 + static_cast<uint64_t>(s[i] - '0');
    if (v > (uint64_t{1} << 63)) return false;
  }
  s.remove_prefix(i);
  return true;
}

}  // namespace

Result<Duration> ParseDuration(std::string_view orig) {
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number allowed without a unit; as the sign is already gone, "+0" and "-0" pass
  // too.
  if (s == "0") return Duration(0);
  if (s.empty()) return Fail(InvalidDuration(orig));
  // The magnitude in nanoseconds. "1m30s" adds 60000000000 and then 30000000000.
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return Fail(InvalidDuration(orig));
    uint64_t v = 0;
    size_t before = s.size();
    if (!LeadingInt(s, v)) return Fail(InvalidDuration(orig));
    bool pre = before != s.size();
    uint64_t frac = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t i = 0;
      for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        // The digit is still consumed, but frac and scale both stay as they are, so their ratio
        // keeps its value.
        if (frac > (std::numeric_limits<uint64_t>::max() >> 1) / 10) continue;  // extra digits are dropped
        frac = frac * 10 + static_cast<uint64_t>(s[i] - '0');
        scale *= 10;
      }
      post = i > 0;
      s.remove_prefix(i);
    }
    // Digits are needed on at least one side of the point: ".5s" and "5.s" are read, ".s" is
    // refused.
    if (!pre && !post) return Fail(InvalidDuration(orig));
    // The unit runs up to the next digit or point, which is where the next number begins.
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    if (u == 0) return Fail(Errorf("time: missing unit in duration %q", orig));
    std::string_view unit = s.substr(0, u);
    s.remove_prefix(u);
    uint64_t mult;
    // Microseconds have three spellings: plain "us", and the micro sign and the Greek letter mu,
    // which look alike but are different characters.
    if (unit == "ns") mult = 1;
    else if (unit == "us" || unit == "\u00b5s" || unit == "\u03bcs") mult = 1000;
    else if (unit == "ms") mult = 1000000;
    else if (unit == "s") mult = 1000000000ULL;
    else if (unit == "m") mult = 60ULL * 1000000000ULL;
    else if (unit == "h") mult = 3600ULL * 1000000000ULL;
    else return Fail(Errorf("time: unknown unit %q in duration %q", unit, orig));
    // Dividing the limit avoids a product that could wrap. For hours the quotient is 2562047, so
    // 2562048h is refused.
    if (v > (uint64_t{1} << 63) / mult) return Fail(InvalidDuration(orig));
    v *= mult;
    if (frac > 0) {
      // For "1.5s", frac is 5 and scale is 10, which adds 5 * (1000000000 / 10) = 500000000. Parts
      // of a nanosecond are cut off, not rounded.
      v += static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(mult) / scale));
      if (v > (uint64_t{1} << 63)) return Fail(InvalidDuration(orig));
    }
    total += v;
    if (total > (uint64_t{1} << 63)) return Fail(InvalidDuration(orig));
  }
  if (neg) return Duration(-static_cast<int64_t>(total));
  // The checks above admit 2^63, which does not fit a positive int64_t.
  if (total > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return Fail(InvalidDuration(orig));
  return Duration(static_cast<int64_t>(total));
}

namespace {
// Writes v / 10^prec with the fraction's trailing zeros removed.
std::string FracText(uint64_t v, int prec, uint64_t& rest) {
  std::string frac;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) frac.insert(frac.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) frac.insert(frac.begin(), '.');
  rest = v;
  return frac;
}
}  // namespace

std::string FormatDuration(Duration d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  // Negated as unsigned, because the lowest int64_t has no positive counterpart.
  uint64_t u = neg ? static_cast<uint64_t>(0) - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out;
  // Below one second a single unit is used, chosen so that the whole part is not zero: 1500 ns has
  // prec 3 and gives "1.5µs".
  if (u < 1000000000ULL) {
    int prec;
    std::string unit;
    if (u < 1000) {
      prec = 0, unit = "ns";
    } else if (u < 1000000) {
      prec = 3, unit = "\u00b5s";
    } else {
      prec = 6, unit = "ms";
    }
    uint64_t rest;
    std::string frac = FracText(u, prec, rest);
    out = std::to_string(rest) + frac + unit;
  } else {
    uint64_t rest;
    std::string frac = FracText(u, 9, rest);
    uint64_t secs = rest % 60;
    rest /= 60;
    // Built from the right, each larger unit being put in front only if something is left for it.
    // 90 s leaves 30 seconds and 1 minute, "1m30s"; a full hour keeps its zeros, "1h0m0s".
    out = std::to_string(secs) + frac + "s";
    if (rest > 0) {
      uint64_t mins = rest % 60;
      rest /= 60;
      out = std::to_string(mins) + "m" + out;
      if (rest > 0) out = std::to_string(rest) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

Time Now() { return std::chrono::time_point_cast<nanoseconds>(Clock::now()); }

int64_t UnixMilli(Time t) {
  // floor rounds towards the past on both sides of the epoch: one nanosecond before it is -1 ms,
  // where a plain cast would give 0.
  return std::chrono::floor<milliseconds>(t.time_since_epoch()).count();
}

// ms must stay within about 9.2e12 of zero, since Time counts nanoseconds in 64 bits.
Time FromUnixMilli(int64_t ms) { return Time(milliseconds(ms)); }

int64_t UnixSeconds(Time t) { return std::chrono::floor<seconds>(t.time_since_epoch()).count(); }

Time TruncateToMillis(Time t) { return Time(std::chrono::floor<milliseconds>(t.time_since_epoch())); }

namespace {

std::string Format(Time t, bool local, int frac_digits /* -1: trimmed nanoseconds */) {
  int64_t ns = t.time_since_epoch().count();
  int64_t secs = ns / 1000000000;
  int64_t sub = ns % 1000000000;
  // Division rounds towards zero, so a time before the epoch leaves a negative remainder. For -1
  // ns this gives second -1 and 999999999 ns, which prints as 23:59:59.999999999 of the day
  // before.
  if (sub < 0) sub += 1000000000, secs -= 1;
  time_t tt = static_cast<time_t>(secs);
  struct tm tm {};
  if (local) localtime_r(&tt, &tm);
  else gmtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (frac_digits < 0) {
    if (sub != 0) {
      char f[16];
      std::snprintf(f, sizeof f, ".%09lld", static_cast<long long>(sub));
      std::string fs = f;
      while (fs.back() == '0') fs.pop_back();
      out += fs;
    }
  } else if (frac_digits > 0) {
    char f[16];
    std::snprintf(f, sizeof f, ".%09lld", static_cast<long long>(sub));
    // Digits are cut, not rounded, so the text never names a later time than t. The extra 1 is for
    // the point.
    out += std::string(f).substr(0, 1 + static_cast<size_t>(frac_digits));
  }
  long off = local ? tm.tm_gmtoff : 0;
  if (off == 0) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    // The sign is taken off first so that the divisions work on a positive number: -12600 seconds
    // gives "-03:30".
    long a = off < 0 ? -off : off;
    char o[32];
    std::snprintf(o, sizeof o, "%c%02ld:%02ld", sign, a / 3600, (a / 60) % 60);
    out += o;
  }
  return out;
}

}  // namespace

std::string FormatRFC3339(Time t) { return Format(t, false, -1); }
std::string FormatRFC3339Millis(Time t) { return Format(t, false, 3); }
std::string FormatRFC3339Local(Time t) { return Format(t, true, -1); }
std::string FormatRFC3339LocalMillis(Time t) { return Format(t, true, 3); }

Result<Time> ParseRFC3339(std::string_view s) {
  auto bad = [&] { return Fail(Errorf("time: cannot parse %q as RFC 3339", s)); };
  auto num = [&](size_t pos, size_t len, int& out) {
    if (pos + len > s.size()) return false;
    out = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int year, mon, day, hour, min, sec;
  // The order matters: the length is tested before any single character is looked at by index.
  if (!num(0, 4, year) || s.size() < 19 || s[4] != '-' || !num(5, 2, mon) || s[7] != '-' ||
      !num(8, 2, day) || (s[10] != 'T' && s[10] != 't') || !num(11, 2, hour) || s[13] != ':' ||
      !num(14, 2, min) || s[16] != ':' || !num(17, 2, sec))
    return bad();
  // Second 60 is let in for leap seconds and counts on into the next minute. Whether the month has
  // that day is checked further down by ymd.ok().
  if (mon < 1 || mon > 12 || day < 1 || day > 31 || hour > 23 || min > 59 || sec > 60) return bad();
  size_t i = 19;
  int64_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    int digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits after the ninth are read over without effect, since Time holds nothing finer than a
      // nanosecond.
      if (digits < 9) nanos = nanos * 10 + (s[i] - '0');
      ++digits;
      ++i;
    }
    if (digits == 0) return bad();
    // Scales a short fraction up to nanoseconds: ".12" gives 12, and seven more steps make it
    // 120000000.
    for (int d = digits; d < 9; ++d) nanos *= 10;
  }
  int64_t offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!num(i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !num(i + 4, 2, om)) return bad();
    // The offset is how far local time is ahead of UTC, so it is subtracted below: 12:00+02:00 is
    // 10:00 UTC.
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return bad();
  }
  if (i != s.size()) return bad();
  std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(mon)),
                                  std::chrono::day(static_cast<unsigned>(day))};
  if (!ymd.ok()) return bad();
  // Whole seconds first: a time outside what Time holds (about 1678 to 2262) is refused
  // rather than overflowing.
  int64_t secs = int64_t{std::chrono::sys_days(ymd).time_since_epoch().count()} * 86400 + hour * 3600 + min * 60 +
                 sec - offset;
  // One second is kept back so that adding up to 999999999 nanoseconds still fits.
  constexpr int64_t kMaxSecs = std::numeric_limits<int64_t>::max() / 1000000000 - 1;
  if (secs > kMaxSecs || secs < -kMaxSecs) return Fail(Errorf("time: %q is out of range", s));
  return Time(nanoseconds(secs * 1000000000 + nanos));
}

}  // namespace quillmere
