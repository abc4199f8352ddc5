// The number, truth, value, conversion and date cards, with the three helpers the list and
// record cards share: whether a value is empty, the reading of date texts and the
// conversion of a value to another type.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <locale.h>

#include <re2/re2.h>

#include "base/format.h"
#include "base/strings.h"
#include "blueprint/engine/internal.h"
#include "blueprint/patterns.h"

namespace quillmere::blueprint::engine::detail {
namespace {

using Outs = Result<std::vector<Value>>;

// A Date is whole seconds plus a count of nanoseconds below this number; Shift restores that range
// after each change.
constexpr int64_t kNanos = 1000000000;
// The seconds between 0001-01-01 and 1970-01-01, the two origins of dates.
constexpr int64_t kYear1ToUnix = 62135596800;
// Dates stay within about ±146 billion years of 1970, so that every count of seconds,
// shifted or subtracted, fits 64 bits.
constexpr int64_t kMaxUnixSeconds = int64_t{1} << 62;

quillmere::Error Plain(std::string msg) { return quillmere::Error::New(std::move(msg)); }

// The offending text of a message: its first 40 code points, quoted and escaped.
std::string Quoted(std::string_view s) { return Sprintf("%q", strings::TruncateRunes(s, 40)); }

// Reads a whole text as a floating-point literal in the C locale: an optional sign, digits
// with an optional point and exponent, or a hexadecimal literal with its binary exponent.
// Infinite, undefined and out-of-range values are refused; a value too small to hold reads
// as 0 or the nearest subnormal.
std::optional<double> ReadFloat(const std::string& s) {
  if (s.empty()) return std::nullopt;
  std::string_view digits = s;
  if (digits.front() == '+' || digits.front() == '-') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  const char c = digits.front();
  if (!((c >= '0' && c <= '9') || c == '.')) return std::nullopt;  // no inf, nan or spaces
  // strtod would take "0x1F" as well, but a hexadecimal literal needs its exponent here: "0x1Fp0"
  // reads as 31 and "0x1F" is refused.
  if (digits.size() > 1 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X') &&
      digits.find_first_of("pP") == std::string_view::npos) {
    return std::nullopt;
  }
  // Created on first use and kept for the life of the process. With it the decimal sign is a point
  // even when the process runs under a locale that writes a comma.
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
  char* end = nullptr;
  errno = 0;
  double d = strtod_l(s.c_str(), &end, c_locale);
  // The whole text must have been used: "12abc" stops at "a" and is refused, and so is a text with
  // a zero byte inside.
  if (end != s.c_str() + s.size()) return std::nullopt;
  // An overflow such as "1e999" comes back as infinity and is refused here.
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

// Catches results that left the range of a double, such as 1e308 times 10, before they reach
// another card.
Result<double> Finite(double d) {
  if (!std::isfinite(d)) return Fail(Plain("the result is not a number"));
  return d;
}

Outs NumberMathBody(Run& r, const CNode& card, std::vector<Value>& in);
// The list of names sets the order in which the body finds its inputs: in[0] is "a" and in[1] is
// "b". The other cards that go through Compute follow the same pattern, so the names and the
// indexes must change together.
Outs NumberMath(Run& r, Frame& f, const CNode& card) { return Compute(r, f, card, {"a", "b"}, &NumberMathBody); }
[[gnu::noinline]] Outs NumberMathBody(Run&, const CNode& card, std::vector<Value>& in) {
  const double a = AsNumber(in[0]), b = AsNumber(in[1]);
  const std::string op = card.cfg.Str("op");
  double out = 0;
  if (op == "add") {
    out = a + b;
  } else if (op == "sub") {
    out = a - b;
  } else if (op == "mul") {
    out = a * b;
  } else if (op == "div" || op == "mod") {
    // The test also catches negative zero, which compares equal to 0.
    if (b == 0) return Fail(Plain("division by zero"));
    // The remainder takes the sign of the dividend: -7 mod 3 is -1, not 2.
    out = op == "div" ? a / b : std::fmod(a, b);
  } else if (op == "min") {
    out = std::min(a, b);
  } else if (op == "max") {
    out = std::max(a, b);
  }
  return std::vector<Value>{TRY(Finite(out))};
}

Outs NumberRoundBody(Run& r, const CNode& card, std::vector<Value>& in);
Outs NumberRound(Run& r, Frame& f, const CNode& card) { return Compute(r, f, card, {"a"}, &NumberRoundBody); }
[[gnu::noinline]] Outs NumberRoundBody(Run&, const CNode& card, std::vector<Value>& in) {
  const double a = AsNumber(in[0]);
  const std::string op = card.cfg.Str("op");
  // Any operation other than floor, ceil and abs rounds to the nearest whole number, halves going
  // away from zero: 2.5 gives 3 and -2.5 gives -3.
  double out = op == "floor" ? std::floor(a) : op == "ceil" ? std::ceil(a) : op == "abs" ? std::fabs(a) : std::round(a);
  return std::vector<Value>{out};
}

Outs NumberCompareBody(Run& r, const CNode& card, std::vector<Value>& in);
Outs NumberCompare(Run& r, Frame& f, const CNode& card) { return Compute(r, f, card, {"a", "b"}, &NumberCompareBody); }
[[gnu::noinline]] Outs NumberCompareBody(Run&, const CNode& card, std::vector<Value>& in) {
  const double a = AsNumber(in[0]), b = AsNumber(in[1]);
  const std::string op = card.cfg.Str("op");
  // The comparison is exact, so 0.1 + 0.2 is not "eq" to 0.3. An unknown operation answers false.
  bool out = op == "eq" ? a == b : op == "ne" ? a != b : op == "lt" ? a < b : op == "le" ? a <= b
           : op == "gt" ? a > b : op == "ge" ? a >= b : false;
  return std::vector<Value>{out};
}

Outs NumberParseBody(Run& r, const CNode& card, std::vector<Value>& in);
Outs NumberParse(Run& r, Frame& f, const CNode& card) { return Compute(r, f, card, {"text"}, &NumberParseBody); }
[[gnu::noinline]] Outs NumberParseBody(Run&, const CNode&, std::vector<Value>& in) {
  std::string text = AsText(in[0]);
  // A decimal comma is accepted: "3,5" reads as 3.5. A comma is never a thousands separator, so
  // "1,234.5" turns into "1.234.5" and is not a number.
  std::replace(text.begin(), text.end(), ',', '.');
  std::optional<double> d = ReadFloat(TrimSpace(text));
  // An unreadable text is an answer here, not a failure: the card gives 0 and false, where Convert
  // would stop with an error.
  if (!d) return std::vector<Value>{0.0, false};
  return std::vector<Value>{*d, true};
}

std::string Fixed(double d, int decimals) {
  // The largest double has 309 digits before the point, so 400 characters leave room for a sign,
  // the point and the few decimals asked for here.
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed, decimals);
  if (ec != std::errc()) return "";
  return std::string(buf, end);
}

Outs NumberFormatBody(Run& r, const CNode& card, std::vector<Value>& in);
Outs NumberFormat(Run& r, Frame& f, const CNode& card) { return Compute(r, f, card, {"number"}, &NumberFormatBody); }
[[gnu::noinline]] Outs NumberFormatBody(Run& r, const CNode& card, std::vector<Value>& in) {
  const double d = AsNumber(in[0]);
  const std::string style = card.cfg.Str("style");
  std::string out;
  if (style == "integer") {
    // Rounding first sends halves away from zero: 2.5 gives "3". Formatting 2.5 directly with no
    // decimals would give "2", the even neighbour.
    out = Fixed(std::round(d), 0);
  } else if (style == "fixed1" || style == "fixed2") {
    out = Fixed(d, style == "fixed1" ? 1 : 2);
  } else if (style == "percent") {
    // The number is a ratio: 0.256 is written as 26 percent.
    out = Fixed(std::round(d * 100), 0);
    std::string locale = r.locale;
    for (char& c : locale) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // French writes a narrow no-break space before the sign. The locale was lowered above, so "FR"
    // and "fr-CA" both match.
    out += locale.starts_with("fr") ? "\u202F%" : "%";
  } else if (style == "duration") {
    // The number counts milliseconds, and a negative one is shown as 0:00. For example, 5025000
    // gives 1 hour, 23 minutes and 45 seconds, written "1:23:45", while 65000 gives "1:05".
    int64_t ms = std::max<int64_t>(Whole(d), 0);
    int64_t h = ms / 3600000, m = ms / 60000 % 60, s = ms / 1000 % 60;
    out = h >= 1 ? Sprintf("%d:%02d:%02d", h, m, s) : Sprintf("%d:%02d", m, s);
  } else {
    out = NumberText(d);
  }
  return std::vector<Value>{std::move(out)};
}

// "b" is read only when "a" leaves the answer open.
Outs BoolLogic(Run& r, Frame& f, const CNode& card) {
  const bool a = AsBool(TRY(r.Arg(f, card, "a")));
  const std::string op = card.cfg.Str("op");
  // These two early returns leave "b" unread, so an error in computing it cannot fail the card
  // when "a" alone decides.
  if (op == "or" && a) return std::vector<Value>{true};
  if (op == "and" && !a) return std::vector<Value>{false};
  const bool b = AsBool(TRY(r.Arg(f, card, "b")));
  // At this point "or" has a false "a" and "and" has a true one, so in both cases the answer is
  // simply "b".
  return std::vector<Value>{op == "xor" ? a != b : b};
}

Outs BoolNot(Run& r, Frame& f, const CNode& card) {
  return std::vector<Value>{!AsBool(TRY(r.Arg(f, card, "a")))};
}

// Only the chosen input is computed.
Outs ValueSelect(Run& r, Frame& f, const CNode& card) {
  const bool c = AsBool(TRY(r.Arg(f, card, "condition")));
  return std::vector<Value>{TRY(r.Arg(f, card, c ? "if_true" : "if_false"))};
}

Outs ValueIsEmpty(Run& r, Frame& f, const CNode& card) {
  return std::vector<Value>{Empty(TRY(r.Arg(f, card, "value")))};
}

Outs ConvertToBody(Run& r, const CNode& card, std::vector<Value>& in);
Outs ConvertTo(Run& r, Frame& f, const CNode& card) { return Compute(r, f, card, {"value"}, &ConvertToBody); }
[[gnu::noinline]] Outs ConvertToBody(Run&, const CNode& card, std::vector<Value>& in) {
  return std::vector<Value>{TRY(Convert(in[0], card.cfg.Str("to")))};
}

// The moment comes from the run, not from a fresh reading of the clock.
Outs DateNow(Run& r, Frame&, const CNode&) { return std::vector<Value>{DateOf(r.now)}; }

Outs DateParseBody(Run& r, const CNode& card, std::vector<Value>& in);
Outs DateParse(Run& r, Frame& f, const CNode& card) { return Compute(r, f, card, {"text"}, &DateParseBody); }
[[gnu::noinline]] Outs DateParseBody(Run&, const CNode&, std::vector<Value>& in) {
  std::optional<Date> d = ParseDateText(AsText(in[0]));
  // As with number.parse, a text that fits no form gives an empty date and false instead of an
  // error.
  if (!d) return std::vector<Value>{Date{}, false};
  return std::vector<Value>{*d, true};
}

// Days since 1970-01-01 of a civil date, and back (proleptic Gregorian calendar).
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // The year is counted from March, so January and February belong to the year before and the leap
  // day falls at the very end.
  y -= m <= 2;
  // Rounds down for negative years too: year -1 belongs to era -1, where plain division would give
  // 0.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // With March as month 0, (153 * month + 2) / 5 gives the days before each month: 0, 31, 61, 92
  // and so on.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
  // For 1970-01-01 the year is 1969, the era 4 and doe 135080, so 584388 + 135080 - 719468 gives
  // 0.
  return era * 146097 + doe - 719468;
}

struct Civil {
  int64_t year;
  int month, day;
};

// The inverse of DaysFromCivil, with the same eras and the same year starting in March; the two
// must keep the same constants.
Civil CivilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Takes out the leap days before dividing by 365. On the last day of an era, 146096 - 100 + 4 -
  // 1 is 145999, which gives year 399; without the correction it would give 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  // Months 0 to 9 are March to December, and 10 and 11 are January and February, which is why the
  // year grows by one again when m is at most 2.
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return Civil{yoe + era * 400 + (m <= 2), m, d};
}

// A count of units since 1970 as a decimal integer, exact whatever its size.
std::string Decimal(__int128 v) {
  if (v == 0) return "0";
  bool neg = v < 0;
  // The lowest value of the type has no positive counterpart, so one is added before negating and
  // again after the cast to unsigned.
  unsigned __int128 u = neg ? static_cast<unsigned __int128>(-(v + 1)) + 1 : static_cast<unsigned __int128>(v);
  std::string out;
  // Digits come out lowest first and the sign is pushed last; reading the text backwards puts both
  // in order.
  while (u > 0) {
    out.push_back(static_cast<char>('0' + static_cast<int>(u % 10)));
    u /= 10;
  }
  if (neg) out.push_back('-');
  return std::string(out.rbegin(), out.rend());
}

Outs DateFormatBody(Run& r, const CNode& card, std::vector<Value>& in);
Outs DateFormat(Run& r, Frame& f, const CNode& card) { return Compute(r, f, card, {"date"}, &DateFormatBody); }
[[gnu::noinline]] Outs DateFormatBody(Run&, const CNode& card, std::vector<Value>& in) {
  const Date* given = std::get_if<Date>(&in[0]);
  // A value that is not a date counts as the empty Date instead of failing the card.
  const Date d = given != nullptr ? *given : Date{};
  const std::string format = card.cfg.Str("format");
  const int64_t unix_s = d.UnixSeconds();
  int64_t days = unix_s / 86400, rem = unix_s % 86400;
  // Division truncates towards zero, so moments before 1970 need a correction: -1 second starts as
  // day 0 with remainder -1 and becomes day -1 with 86399, that is 23:59:59 on 1969-12-31.
  if (rem < 0) {
    rem += 86400;
    days--;
  }
  const Civil c = CivilFromDays(days);
  const std::string date = Sprintf("%04d-%02d-%02d", c.year, c.month, c.day);
  const std::string hm = Sprintf("%02d:%02d", rem / 3600, rem / 60 % 60);
  std::string out;
  if (format == "date") {
    out = date;
  } else if (format == "datetime") {
    out = date + " " + hm;
  } else if (format == "time") {
    out = hm;
  } else if (format == "unix_s") {
    out = Decimal(unix_s);
  } else if (format == "unix_ms") {
    // Seconds may reach 2^62, and their count in nanoseconds exceeds 64 bits. Rounding down
    // matters before 1970: -1500000 nanoseconds gives -2 milliseconds, not -1.
    const __int128 ns = static_cast<__int128>(unix_s) * kNanos + d.nanos;
    out = Decimal(ns / 1000000 - (ns % 1000000 < 0 ? 1 : 0));  // whole milliseconds, rounded down
  } else if (format == "unix_ns") {
    out = Decimal(static_cast<__int128>(unix_s) * kNanos + d.nanos);
  } else {
    // Any other format gives the RFC 3339 form in UTC, such as "2024-03-01T08:05:09Z"; the
    // fraction of a second is dropped.
    out = date + "T" + hm + Sprintf(":%02dZ", rem % 60);
  }
  return std::vector<Value>{std::move(out)};
}

int64_t UnitNanos(std::string_view unit) {
  if (unit == "minutes") return 60 * kNanos;
  if (unit == "hours") return 3600 * kNanos;
  if (unit == "days") return 86400 * kNanos;
  // Seconds are the default, for an unknown or missing unit as well.
  return kNanos;
}

// A date shifted by a signed count of nanoseconds.
Date Shift(const Date& d, int64_t ns) {
  // The quotient and the remainder both carry the sign of ns, so a single carry below is enough.
  // Moving 10.2 s by -1.5 s gives 9 s and -300000000 ns, which is set right as 8 s and 700000000
  // ns.
  int64_t secs = d.seconds + ns / kNanos;
  int64_t nanos = d.nanos + ns % kNanos;
  if (nanos < 0) {
    nanos += kNanos;
    secs--;
  } else if (nanos >= kNanos) {
    nanos -= kNanos;
    secs++;
  }
  return Date{secs, static_cast<int32_t>(nanos)};
}

Outs DateAddBody(Run& r, const CNode& card, std::vector<Value>& in);
Outs DateAdd(Run& r, Frame& f, const CNode& card) { return Compute(r, f, card, {"date", "amount"}, &DateAddBody); }
[[gnu::noinline]] Outs DateAddBody(Run&, const CNode& card, std::vector<Value>& in) {
  const Date* given = std::get_if<Date>(&in[0]);
  const Date d = given != nullptr ? *given : Date{};
  // The shift is a signed 64-bit count of nanoseconds: beyond about 292 years it has no
  // value, and a wrapped count would move the date somewhere else.
  const double shift = std::trunc(AsNumber(in[1]) * static_cast<double>(UnitNanos(card.cfg.Str("unit"))));
  // Written as a negation so that an undefined number is refused too. The bound lies just under
  // 2^63, which keeps the cast to int64_t below well defined.
  if (!(std::fabs(shift) < 9.2e18)) return Fail(Plain("a shift of more than 292 years"));
  Date out = Shift(d, static_cast<int64_t>(shift));
  if (std::abs(out.UnixSeconds()) > kMaxUnixSeconds) return Fail(Plain("a date out of range"));
  return std::vector<Value>{out};
}

Outs DateDiffBody(Run& r, const CNode& card, std::vector<Value>& in);
Outs DateDiff(Run& r, Frame& f, const CNode& card) { return Compute(r, f, card, {"from", "to"}, &DateDiffBody); }
[[gnu::noinline]] Outs DateDiffBody(Run&, const CNode& card, std::vector<Value>& in) {
  const Date* a = std::get_if<Date>(&in[0]);
  const Date* b = std::get_if<Date>(&in[1]);
  const Date from = a != nullptr ? *a : Date{}, to = b != nullptr ? *b : Date{};
  // The 128-bit type holds the product whatever the two dates are. The nanosecond difference may
  // be negative: from 1.9 s to 3.1 s it is 2000000000 - 800000000, or 1.2 s.
  __int128 ns = (static_cast<__int128>(to.seconds) - from.seconds) * kNanos + (to.nanos - from.nanos);
  ns = std::clamp<__int128>(ns, INT64_MIN, INT64_MAX);  // held at the bounds of the count
  // The result is positive when "to" is the later date and keeps its fraction: 90 minutes counted
  // in hours is 1.5.
  const double amount = static_cast<double>(static_cast<int64_t>(ns)) / static_cast<double>(UnitNanos(card.cfg.Str("unit")));
  return std::vector<Value>{amount};
}

// --- Date texts ---

// Reads the text against one form, written with these letters: W weekday, D day of two
// digits, d day of one or two, M month name, Y year of four digits, m month of two
// digits, H hours of two digits, h hours of one or two, i minutes, s seconds (with an
// optional fraction), z a numeric zone (+0100), Z a zone name, R the zone of RFC 3339 (Z
// or +01:00); any other character stands for itself.
class Form {
 public:
  // The object keeps a view, so the text must outlive it. Reading fills the fields as it goes,
  // even when it fails, so each object serves for one form only.
  explicit Form(std::string_view text) : s_(text) {}

  std::optional<Date> Read(std::string_view layout) {
    for (char c : layout) {
      bool ok = true;
      switch (c) {
        // The weekday must be a known name, but its index is thrown away: the date comes from the
        // day, month and year alone.
        case 'W': ok = Name(kWeekdays, nullptr); break;
        case 'M': ok = Name(kMonths, &month_); break;
        case 'D': ok = Digits(2, 2, day_); break;
        case 'd': ok = Digits(1, 2, day_); break;
        case 'Y': ok = Digits(4, 4, year_); break;
        case 'm': ok = Digits(2, 2, month_); break;
        case 'H': ok = Digits(2, 2, hour_); break;
        case 'h': ok = Digits(1, 2, hour_); break;
        case 'i': ok = Digits(2, 2, min_); break;
        case 's': ok = Digits(2, 2, sec_) && Fraction(); break;
        case 'z': ok = NumericZone(false); break;
        case 'R': ok = Literal('Z') || NumericZone(true); break;
        case 'Z': ok = ZoneName(); break;
        default: ok = Literal(c); break;
      }
      if (!ok) return std::nullopt;
    }
    // Text left over means another form, so "2024-03-01 8:05:00" does not pass as a bare date.
    if (at_ != s_.size()) return std::nullopt;
    // Ranges are tested once everything is read, because the day's limit needs the month and year,
    // which may come later in the text. The month is tested before DaysIn, which uses it as an
    // index. A second of 60 is refused.
    if (month_ < 1 || month_ > 12 || day_ < 1 || day_ > DaysIn(year_, month_) || hour_ > 23 || min_ > 59 ||
        sec_ > 59) {
      return std::nullopt;
    }
    // The zone's offset is subtracted to reach UTC: 12:00 at +0100 is 11:00 UTC.
    const int64_t unix_s = DaysFromCivil(year_, static_cast<int>(month_), static_cast<int>(day_)) * 86400 +
                         hour_ * 3600 + min_ * 60 + sec_ - offset_;
    return Date::FromUnix(unix_s, nanos_);
  }

 private:
  static constexpr std::string_view kWeekdays[] = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
  static constexpr std::string_view kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                 "jul", "aug", "sep", "oct", "nov", "dec"};

  static int DaysIn(int64_t y, int64_t m) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Century years are leap years only when 400 divides them: 2000 is one, 1900 is not.
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return m == 2 && leap ? 29 : kDays[m - 1];
  }
  bool Digit() const { return at_ < s_.size() && s_[at_] >= '0' && s_[at_] <= '9'; }
  bool Upper(size_t i) const { return i < s_.size() && s_[i] >= 'A' && s_[i] <= 'Z'; }
  bool Literal(char c) {
    if (at_ < s_.size() && s_[at_] == c) {
      at_++;
      return true;
    }
    return false;
  }
  bool Digits(int least, int most, int64_t& out) {
    int n = 0;
    out = 0;
    // Takes as many digits as allowed and leaves the rest for the next letter of the form. The
    // output is overwritten even when too few digits are found.
    while (n < most && Digit()) {
      out = out * 10 + (s_[at_++] - '0');
      n++;
    }
    return n >= least;
  }
  // Three letters of an English name, in any case.
  template <size_t N>
  bool Name(const std::string_view (&names)[N], int64_t* index) {
    // Exactly three letters are consumed, so a full name such as "Monday" leaves "day" behind and
    // the form fails at its next character.
    if (at_ + 3 > s_.size()) return false;
    std::string word(s_.substr(at_, 3));
    for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (size_t k = 0; k < N; k++) {
      if (names[k] == word) {
        // Positions count from 1, which makes them month numbers: "mar" gives 3.
        if (index != nullptr) *index = static_cast<int64_t>(k) + 1;
        at_ += 3;
        return true;
      }
    }
    return false;
  }
  // A fraction of a second after a point or a comma: one to nine digits.
  bool Fraction() {
    // Having no fraction is a success. A point without a digit after it is left unread, so the
    // form fails on it later.
    if (at_ + 1 >= s_.size() || (s_[at_] != '.' && s_[at_] != ',') || s_[at_ + 1] < '0' || s_[at_ + 1] > '9')
      return true;
    at_++;
    int n = 0;
    int64_t v = 0;
    while (Digit()) {
      if (++n > 9) return false;
      v = v * 10 + (s_[at_++] - '0');
    }
    // Scales the digits to nanoseconds: ".25" is read as 25 and multiplied by ten seven times,
    // giving 250000000.
    for (int k = n; k < 9; k++) v *= 10;
    nanos_ = static_cast<int32_t>(v);
    return true;
  }
  bool NumericZone(bool colon) {
    if (at_ >= s_.size() || (s_[at_] != '+' && s_[at_] != '-')) return false;
    const int sign = s_[at_++] == '-' ? -1 : 1;
    int64_t hh = 0, mm = 0;
    if (!Digits(2, 2, hh) || (colon && !Literal(':')) || !Digits(2, 2, mm) || hh > 24 || mm > 59) return false;
    // East of Greenwich is positive: "+0530" gives 5 * 3600 + 30 * 60 = 19800 seconds.
    offset_ = sign * (hh * 3600 + mm * 60);
    return true;
  }
  // A zone name is offset zero, but "GMT" followed by a signed number of hours.
  bool ZoneName() {
    std::string_view rest = s_.substr(at_);
    if (rest.starts_with("GMT")) {
      at_ += 3;
      if (at_ < s_.size() && (s_[at_] == '+' || s_[at_] == '-')) {
        const size_t back = at_;
        const int sign = s_[at_++] == '-' ? -1 : 1;
        int64_t hours = 0;
        // One or two digits are taken as whole hours: "GMT+2" gives 7200 seconds. With "GMT+0530"
        // the "30" stays unread and the form fails.
        if (Digits(1, 2, hours) && hours <= 23) {
          offset_ = sign * hours * 3600;
        } else {
          at_ = back;  // not an offset: what follows is left over, and the form fails
        }
      }
      return true;
    }
    // These two names hold a small letter, so the count of capitals below would not recognise
    // them.
    if (rest.starts_with("ChST") || rest.starts_with("MeST")) {
      at_ += 4;
      return true;
    }
    // Counting goes on to six so that a longer run of capitals is seen as too long, not cut to a
    // name of five.
    size_t n = 0;
    while (n < 6 && Upper(at_ + n)) n++;
    // Any three capitals are taken as a name; four or five must end in "T", as in "CEST", with
    // "WITA" as the exception. The offset stays zero.
    if (n == 3 || ((n == 4 || n == 5) && (s_[at_ + n - 1] == 'T' || rest.starts_with("WITA")))) {
      at_ += n;
      return true;
    }
    return false;
  }

  std::string_view s_;
  // The index of the next unread byte; a reader that succeeds moves it past what it took.
  size_t at_ = 0;
  // A form that omits a field leaves it at these values, which is how a bare date becomes midnight
  // UTC.
  int64_t year_ = 0, month_ = 1, day_ = 1, hour_ = 0, min_ = 0, sec_ = 0, offset_ = 0;
  int32_t nanos_ = 0;
};

}  // namespace

std::string_view KindName(const Value& v) {
  if (std::holds_alternative<std::string>(v) || std::holds_alternative<I18n>(v)) return "text";
  if (std::holds_alternative<double>(v)) return "number";
  if (std::holds_alternative<bool>(v)) return "bool";
  if (std::holds_alternative<ItemID>(v)) return "item";
  if (std::holds_alternative<Date>(v)) return "date";
  if (std::holds_alternative<List>(v)) return "list";
  if (std::holds_alternative<Rec>(v)) return "record";
  if (std::holds_alternative<BlockList>(v)) return "blocks";
  // Whatever is left is called "json", the value that holds nothing included.
  return "json";
}

bool Empty(const Value& v) {
  return std::visit(
      [](const auto& x) -> bool {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, std::monostate>) {
          return true;
        } else if constexpr (std::is_same_v<X, std::string> || std::is_same_v<X, I18n> || std::is_same_v<X, Rec> ||
                             std::is_same_v<X, List> || std::is_same_v<X, BlockList>) {
          return x.empty();
        } else if constexpr (std::is_same_v<X, double>) {
          // Zero counts as empty, and so does false below, not just texts and collections without
          // content.
          return x == 0;
        } else if constexpr (std::is_same_v<X, bool>) {
          return !x;
        } else if constexpr (std::is_same_v<X, ItemID>) {
          return x.id.empty();
        } else if constexpr (std::is_same_v<X, Date>) {
          return x == Date{};
        } else if constexpr (std::is_same_v<X, JSONValue>) {
          // JSON is judged by the plain value it stands for, so a JSON 0 or an empty JSON text is
          // empty as well.
          return x.v.is_null() || Empty(FromJSON(x.v));
        } else {
          return false;  // a secret, whatever it holds
        }
      },
      static_cast<const Value::variant&>(v));
}

std::optional<Date> ParseDateText(std::string_view text) {
  static constexpr std::string_view kForms[] = {
      "Y-m-DTH:i:sR",       // RFC 3339
      "W, D M Y h:i:s z",   // RFC 1123 with a numeric zone
      "W, D M Y h:i:s Z",   // RFC 1123
      "W, d M Y h:i:s z",   // as above, a day of one digit allowed
      "W, d M Y h:i:s Z",   //
      "d M Y h:i:s z",      // without the weekday
      "Y-m-DTh:i:s",        // no zone: UTC
      "Y-m-D h:i:s",        //
      "Y-m-D",              // midnight UTC
  };
  // Kept in a local variable because each Form only views it.
  const std::string trimmed = TrimSpace(text);
  // Forms are tried in order and the first to match the whole text wins. Each try starts with a
  // new Form, so nothing read by a failed one carries over.
  for (std::string_view form : kForms) {
    if (std::optional<Date> d = Form(trimmed).Read(form)) return d;
  }
  return std::nullopt;
}

Result<Value> Convert(const Value& given, std::string_view target) {
  Value v = given;
  // JSON is unwrapped first, so the branches below deal with plain kinds, and an error names the
  // kind found inside. For the target "json" it is left whole and returned unchanged.
  if (const auto* j = std::get_if<JSONValue>(&given); j != nullptr && target != "json") v = FromJSON(j->v);
  auto cannot = [&] { return Fail(Plain(Sprintf("%s cannot become %s", KindName(v), target))); };
  if (target == "text") return Value(TextOf(v));
  if (target == "number") {
    if (const double* d = std::get_if<double>(&v)) return Value(*d);
    if (const bool* b = std::get_if<bool>(&v)) return Value(*b ? 1.0 : 0.0);
    // A date becomes whole Unix seconds, losing its nanoseconds; a number converted to a date is
    // read in the same unit.
    if (const Date* d = std::get_if<Date>(&v)) return Value(static_cast<double>(d->UnixSeconds()));
    if (const auto* s = std::get_if<std::string>(&v)) {
      // No comma is replaced here, so "3,5", which number.parse accepts, is an error.
      std::optional<double> d = ReadFloat(TrimSpace(*s));
      if (!d) return Fail(Plain(Quoted(*s) + " is not a number"));
      return Value(*d);
    }
    return cannot();
  }
  if (target == "bool") {
    if (const bool* b = std::get_if<bool>(&v)) return Value(*b);
    if (const double* d = std::get_if<double>(&v)) return Value(*d != 0);
    if (const auto* s = std::get_if<std::string>(&v)) {
      std::string word = TrimSpace(*s);
      for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // Blank text is false. A word outside these English and French lists is an error, so a
      // typing mistake does not silently become false.
      if (word.empty() || word == "0" || word == "no" || word == "non" || word == "false") return Value(false);
      if (word == "1" || word == "yes" || word == "oui" || word == "true") return Value(true);
      return Fail(Plain(Quoted(*s) + " is not true or false"));
    }
    return cannot();
  }
  if (target == "date") {
    if (const Date* d = std::get_if<Date>(&v)) return Value(*d);
    if (const double* n = std::get_if<double>(&v)) {
      const int64_t secs = Whole(*n);
      // Applies the same bound as date.add, so later shifts and differences start from a date
      // within range.
      if (std::abs(secs) > kMaxUnixSeconds) return Fail(Plain(Quoted(NumberText(*n)) + " is not a date"));
      return Value(Date::FromUnix(secs));
    }
    if (const auto* s = std::get_if<std::string>(&v)) {
      std::optional<Date> d = ParseDateText(*s);
      if (!d) return Fail(Plain(Quoted(*s) + " is not a date"));
      return Value(*d);
    }
    return cannot();
  }
  if (target == "item") {
    std::string text = TextOf(v);
    // The whole text must match the pattern, so a valid id with anything around it is refused.
    if (!RE2::FullMatch(text, FixedPatterns().item)) return Fail(Plain(Quoted(text) + " is not a catalogue id"));
    return Value(ItemID{std::move(text)});
  }
  if (target == "json") {
    if (std::holds_alternative<JSONValue>(v)) return v;
    return Value(JSONValue{TRY(ToJSON(v))});
  }
  // A record is only passed through, never built from another kind. Any target not handled above
  // ends in the same error.
  if (target == "record" && std::holds_alternative<Rec>(v)) return v;
  return cannot();
}

void AddNumberCards(PureTable& t) {
  t.emplace("number.math", &NumberMath);
  t.emplace("number.round", &NumberRound);
  t.emplace("number.compare", &NumberCompare);
  t.emplace("number.parse", &NumberParse);
  t.emplace("number.format", &NumberFormat);
  t.emplace("bool.logic", &BoolLogic);
  t.emplace("bool.not", &BoolNot);
  t.emplace("value.select", &ValueSelect);
  t.emplace("value.is_empty", &ValueIsEmpty);
  t.emplace("convert.to", &ConvertTo);
  t.emplace("date.now", &DateNow);
  t.emplace("date.parse", &DateParse);
  t.emplace("date.format", &DateFormat);
  t.emplace("date.add", &DateAdd);
  t.emplace("date.diff", &DateDiff);
}

}  // namespace quillmere::blueprint::engine::detail
