/*
 * Turns printf-style format strings and type-tagged arguments into text. Format copies literal
 * runs, reads each directive into a Spec, takes the next argument and renders it by its type; the
 * result then goes through Pad, the one place where the width is applied. A directive without a
 * verb or an argument does not fail the call but leaves a marker in the output, so a message is
 * still produced. Quote serves the %q verb and also stands alone for other callers.
 */
#include "base/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "base/strings.h"

namespace quillmere {

std::string Quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    strings::Rune r = strings::DecodeRune(s.substr(i));
    // A genuine U+FFFD in the text takes three bytes, so size 1 marks a byte that is not valid
    // UTF-8. It is written alone, 0xFF as \xff, and decoding resumes at the next byte.
    if (r.rune == strings::kRuneError && r.size == 1) {
      auto b = static_cast<uint8_t>(s[i]);
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 15];
      i += 1;
      continue;
    }
    i += r.size;
    char32_t c = r.rune;
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      continue;
    }
    if (strings::IsPrint(c)) {
      strings::AppendRune(out, c);
      continue;
    }
    // Each continue moves on to the next rune; default leaves the switch for the numeric escapes.
    switch (c) {
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else if (c < 0x10000) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(c >> shift) & 15];
    } else {
      out += "\\U";
      for (int shift = 28; shift >= 0; shift -= 4) out += kHex[(c >> shift) & 15];
    }
  }
  out += '"';
  return out;
}

namespace fmt_detail {
namespace {

// One parsed directive; -1 in width or precision means not given.
struct Spec {
  bool minus = false, plus = false, zero = false, space = false, sharp = false;
  int width = -1;
  int precision = -1;
  char verb = 'v';
};

// Measures body in runes, not bytes, so that text beyond ASCII lines up; the step of at least 1
// keeps the count moving. Left alignment wins over zero fill, and zeros are for numbers only.
void Pad(std::string& out, std::string_view body, const Spec& spec, bool numeric) {
  int n = 0;
  for (size_t i = 0; i < body.size();) {
    i += std::max<size_t>(1, strings::DecodeRune(body.substr(i)).size);
    ++n;
  }
  if (spec.width <= n) {
    out += body;
    return;
  }
  size_t fill = static_cast<size_t>(spec.width - n);
  if (spec.minus) {
    out += body;
    out.append(fill, ' ');
  } else if (spec.zero && numeric) {
    // Zeros go after the sign.
    size_t sign = (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) ? 1 : 0;
    // For %05d of -42, n is 3 and fill is 2, and the parts join to "-0042".
    out += body.substr(0, sign);
    out.append(fill, '0');
    out += body.substr(sign);
  } else {
    out.append(fill, ' ');
    out += body;
  }
}

std::string Hex(std::string_view bytes, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Takes sign and magnitude apart so that the lowest int64_t has a form too. Precision is a minimum
// count of digits and leaves the sign out: %.3d of -7 gives "-007".
std::string Integer(bool negative, uint64_t magnitude, const Spec& spec) {
  int base = 10;
  bool upper = false;
  if (spec.verb == 'x') base = 16;
  if (spec.verb == 'X') base = 16, upper = true;
  if (spec.verb == 'o') base = 8;
  if (spec.verb == 'b') base = 2;
  // Room for the 64 digits of a full uint64_t in binary.
  char buf[72];
  auto res = std::to_chars(buf, buf + sizeof buf, magnitude, base);
  std::string digits(buf, res.ptr);
  if (upper)
    for (char& c : digits) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (spec.precision >= 0 && static_cast<int>(digits.size()) < spec.precision)
    digits.insert(0, static_cast<size_t>(spec.precision) - digits.size(), '0');
  std::string prefix;
  if (negative) prefix = "-";
  else if (spec.plus) prefix = "+";
  else if (spec.space) prefix = " ";
  if (spec.sharp && base == 16) prefix += upper ? "0X" : "0x";
  return prefix + digits;
}

// The shortest text that reads back as v, in the %g style: exponent form when the exponent
// is below -4 or at least 21.
std::string ShortestFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // The scientific form is made first to read the exponent from it: 100000 gives "1e+05", so exp
  // is 5 and the fixed form "100000" is returned.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  size_t e = sci.find('e');
  int exp = std::stoi(sci.substr(e + 1));
  if (exp < -4 || exp >= 21) {
    // Go writes at least two exponent digits: 1e+21, 1e-05.
    std::string mant = sci.substr(0, e);
    char sign = exp < 0 ? '-' : '+';
    int a = std::abs(exp);
    std::string digits = std::to_string(a);
    if (digits.size() < 2) digits.insert(0, "0");
    return mant + "e" + sign + digits;
  }
  res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

std::string Float(double v, const Spec& spec) {
  std::string body;
  if (spec.verb == 'v' || (spec.verb == 'g' && spec.precision < 0)) {
    body = ShortestFloat(v);
  } else {
    char f[16];
    char verb = spec.verb == 's' || spec.verb == 'd' ? 'g' : spec.verb;
    // The doubled percent leaves one for the second snprintf: for precision 2 and verb f, the
    // buffer holds "%.2f" and 3.14159 becomes "3.14".
    std::snprintf(f, sizeof f, "%%.%d%c", spec.precision < 0 ? 6 : spec.precision, verb);
    char buf[512];
    std::snprintf(buf, sizeof buf, f, v);
    body = buf;
  }
  // Positive infinity already has its sign from ShortestFloat, hence the test for '+'.
  if (spec.plus && !body.empty() && body[0] != '-' && body[0] != '+') body.insert(0, "+");
  return body;
}

}  // namespace

std::string Format(std::string_view format, std::span<Arg> args, std::vector<Error>* wrapped) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  // Counts the arguments used so far, by verbs and by '*' alike, so "%*d" takes the width first
  // and then the number.
  size_t next = 0;
  size_t i = 0;
  while (i < format.size()) {
    char c = format[i];
    if (c != '%') {
      size_t j = format.find('%', i);
      if (j == std::string_view::npos) j = format.size();
      out += format.substr(i, j - i);
      i = j;
      continue;
    }
    ++i;
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Spec spec;
    // A leading 0 is taken as a flag here, so %08.3f sets zero, then width 8, then precision 3.
    for (; i < format.size(); ++i) {
      char f = format[i];
      if (f == '-') spec.minus = true;
      else if (f == '+') spec.plus = true;
      else if (f == '0') spec.zero = true;
      else if (f == ' ') spec.space = true;
      else if (f == '#') spec.sharp = true;
      else break;
    }
    auto number = [&](int& into) {
      if (i < format.size() && format[i] == '*') {
        ++i;
        if (next < args.size()) {
          const Arg& a = args[next++];
          into = static_cast<int>(a.type == Arg::Type::kUint ? static_cast<int64_t>(a.u) : a.i);
          // A negative '*' width means left alignment: -5 becomes minus with width 5. Comparing
          // addresses tells width from precision.
          if (into < 0 && &into == &spec.width) spec.minus = true, into = -into;
        }
        return;
      }
      int v = -1;
      while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
        v = (v < 0 ? 0 : v * 10) + (format[i] - '0');
        ++i;
      }
      into = v;
    };
    number(spec.width);
    if (i < format.size() && format[i] == '.') {
      ++i;
      number(spec.precision);
      // A dot with no digits means precision 0, so %.f of 2.7 prints "3".
      if (spec.precision < 0) spec.precision = 0;
    }
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    spec.verb = format[i++];
    if (spec.verb == '%') {
      out += '%';
      continue;
    }
    // The scan goes on after the marker: "%d" with no argument left gives "%!d(MISSING)".
    if (next >= args.size()) {
      out += "%!";
      out += spec.verb;
      out += "(MISSING)";
      continue;
    }
    Arg& a = args[next++];
    std::string body;
    bool numeric = false;
    switch (a.type) {
      case Arg::Type::kInt:
      case Arg::Type::kUint: {
        // The magnitude below is negated as unsigned, which avoids signed overflow at the lowest
        // int64_t; its magnitude, 2^63, fits uint64_t.
        bool neg = a.type == Arg::Type::kInt && a.i < 0;
        uint64_t mag = a.type == Arg::Type::kUint ? a.u
                       : neg ? static_cast<uint64_t>(0) - static_cast<uint64_t>(a.i)
                             : static_cast<uint64_t>(a.i);
        if (spec.verb == 'q' || spec.verb == 's') {
          body = neg ? "-" + std::to_string(mag) : std::to_string(mag);
          if (spec.verb == 'q') body = Quote(body);
        } else if (spec.verb == 'f' || spec.verb == 'g' || spec.verb == 'e') {
          body = Float(neg ? -static_cast<double>(mag) : static_cast<double>(mag), spec);
          numeric = true;
        } else {
          body = Integer(neg, mag, spec);
          numeric = true;
        }
        break;
      }
      case Arg::Type::kDouble:
        body = Float(a.d, spec);
        numeric = true;
        break;
      case Arg::Type::kBool:
        body = a.b ? "true" : "false";
        break;
      case Arg::Type::kDuration:
        // %d prints the count of nanoseconds: 1.5 s gives 1500000000.
        if (spec.verb == 'd') {
          body = Integer(a.i < 0, a.i < 0 ? static_cast<uint64_t>(0) - static_cast<uint64_t>(a.i) : a.i, spec);
          numeric = true;
        } else {
          body = FormatDuration(Duration(a.i));
          if (spec.verb == 'q') body = Quote(body);
        }
        break;
      case Arg::Type::kString:
      case Arg::Type::kError: {
        std::string_view text;
        if (a.type == Arg::Type::kError) {
          if (a.err->IsNone()) {
            text = "<nil>";
          } else {
            text = a.err->Message();
            // Sprintf passes no list, so %w gives just the text there; an empty error prints
            // "<nil>" and is not collected.
            if (spec.verb == 'w' && wrapped) wrapped->push_back(*a.err);
          }
        } else {
          text = a.owned.empty() ? a.s : std::string_view(a.owned);
        }
        // Cutting comes before quoting, so %.3q of abcdef gives "abc" with both quotes in place.
        if (spec.precision >= 0) text = strings::TruncateUTF8(text, static_cast<size_t>(spec.precision));
        if (spec.verb == 'q') body = Quote(text);
        else if (spec.verb == 'x') body = Hex(text, false);
        else if (spec.verb == 'X') body = Hex(text, true);
        else body = std::string(text);
        break;
      }
    }
    Pad(out, body, spec, numeric);
  }
  if (next < args.size()) {
    out += "%!(EXTRA)";
  }
  return out;
}

}  // namespace fmt_detail
}  // namespace quillmere
