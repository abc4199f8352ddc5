/*
 * Turns literal text into graph values and values back into plain JSON. ParseLiteral reads the
 * text through Read and hands the data to FromParsed, which chooses the form by pin type and calls
 * itself for list elements; FromJSON does the untyped conversion behind record and any. ToJSON
 * goes the other way and gives up at the first secret. Dates are stored as seconds from year 1 and
 * shifted to the Unix epoch for calendar arithmetic.
 */
#include "blueprint/values.h"

#include <chrono>

#include "base/format.h"
#include "base/strings.h"
#include "blueprint/patterns.h"

namespace quillmere::blueprint {
namespace {

using nlohmann::json;

// Seconds from 0001-01-01T00:00:00Z to the Unix epoch.
constexpr int64_t kYear1ToUnix = 62135596800;

constexpr std::string_view kI18nExpected = "a text is expected, or one per language: {\"fr\": \"…\", \"en\": \"…\"}";

// Builds plain data with every number as a 64-bit float, as the lexer read it from its
// decimal text (integers too long for 64 bits are read as floats by the lexer itself).
class FloatDOM : public nlohmann::detail::json_sax_dom_parser<json> {
 public:
  // The false turns exceptions off: a syntax error only marks the parser as errored, and Read then
  // returns nullopt.
  explicit FloatDOM(json& root) : json_sax_dom_parser(root, false) {}
  // Integers beyond 2^53 may lose their last digits here: 9007199254740993 becomes
  // 9007199254740992.
  bool number_integer(number_integer_t v) { return number_float(static_cast<double>(v), {}); }
  bool number_unsigned(number_unsigned_t v) { return number_float(static_cast<double>(v), {}); }
};

// One JSON value read from text; strict: nothing but white space may follow it.
std::optional<json> Read(std::string_view text, bool strict) {
  json out;
  FloatDOM dom(out);
  // Without strict the parser stops after the first complete value, so {"a":1} followed by other
  // text still yields the object.
  bool ok = json::sax_parse(text, &dom, nlohmann::detail::input_format_t::json, strict);
  if (!ok || dom.is_errored()) return std::nullopt;
  return out;
}

std::string_view TrimJSONSpace(std::string_view s) {
  // Just the four characters JSON counts as white space; any other blank stays and makes the
  // reading fail.
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

bool IsLangCode(std::string_view k) { return RE2::FullMatch(k, FixedPatterns().language); }

Result<I18n> I18nOf(const json& j) {
  if (!j.is_object() || j.empty() || j.size() > 16) return Fail(quillmere::Error::New(std::string(kI18nExpected)));
  // All values are checked before any code, so {"FR": 1} gets the general message and {"FR": "x"}
  // the one about the language.
  for (const auto& [k, v] : j.items()) {
    if (!v.is_string()) return Fail(quillmere::Error::New(std::string(kI18nExpected)));
  }
  I18n out;
  for (const auto& [k, v] : j.items()) {
    if (!IsLangCode(k)) return Fail(Errorf("language %q: two lower-case letters", k));
    out[k] = v.get<std::string>();
  }
  return out;
}

bool IsItemID(std::string_view s) { return RE2::FullMatch(s, FixedPatterns().item); }

bool Supported(const Type& t) {
  static const Type kSupported[] = {kText, kSecret, kNumber, kBool, kDate, kItem, kJSON, kRecord, kAny, kBlocks};
  for (const Type& s : kSupported) {
    if (t == s) return true;
  }
  // A list passes whatever it holds; its element type is judged in FromParsed, when an element is
  // converted.
  return t.IsList();
}

// A null stands for the empty value of text, secret, number, bool and lists. Date, item and record
// refuse it, json keeps it as data and any turns it into nothing.
Result<Value> FromParsed(const Type& type, const json& j) {
  auto fail = [](std::string_view msg) { return Fail(quillmere::Error::New(std::string(msg))); };
  if (type == kText) {
    if (j.is_null()) return Value(std::string());
    if (j.is_string()) return Value(j.get<std::string>());
    return Value(TRY(I18nOf(j)));
  }
  if (type == kSecret) {
    if (j.is_null()) return Value(std::string());
    if (j.is_string()) return Value(j.get<std::string>());
    return fail("a text is expected");
  }
  if (type == kNumber) {
    if (j.is_null()) return Value(0.0);
    if (j.is_number()) return Value(j.get<double>());
    return fail("a number is expected");
  }
  if (type == kBool) {
    if (j.is_null()) return Value(false);
    if (j.is_boolean()) return Value(j.get<bool>());
    return fail("a true or false is expected");
  }
  if (type == kDate) {
    if (j.is_string()) {
      if (auto d = ParseDate(j.get_ref<const std::string&>())) return Value(*d);
    }
    return fail("a date is expected, as 2026-11-08T12:00:00Z");
  }
  if (type == kItem) {
    if (j.is_string() && IsItemID(j.get_ref<const std::string&>())) return Value(ItemID{j.get<std::string>()});
    return fail("a catalogue id is expected (itm_…)");
  }
  if (type == kJSON) return Value(JSONValue{j});
  if (type == kAny) return FromJSON(j);
  if (type == kRecord) {
    Value v = FromJSON(j);
    // FromJSON makes a Rec from objects alone, so this test also refuses null, arrays and plain
    // scalars.
    if (!std::holds_alternative<Rec>(v)) return fail("an object is expected");
    return v;
  }
  if (type == kBlocks) return fail("blocks are built by the interface cards, not written");
  if (type.IsList()) {
    if (j.is_null()) return Value(List{});
    if (!j.is_array()) return fail("a list is expected");
    Type elem = type.Elem();
    List out;
    out.reserve(j.size());
    for (size_t k = 0; k < j.size(); k++) {
      auto e = FromParsed(elem, j[k]);
      // Positions count from 0 and nested lists chain them: [[1],["a"]] read as list<list<number>>
      // gives "element 1: element 0: a number is expected". The first failure drops the whole
      // list.
      if (!e) return Fail(Errorf("element %d: %w", k, e.error()));
      out.push_back(std::move(*e));
    }
    return Value(std::move(out));
  }
  return Fail(Errorf("no literal for type %s", type.String()));
}

// What a type says of a literal that is not JSON at all.
std::string_view NotJSONMessage(const Type& type) {
  if (type == kText) return kI18nExpected;
  if (type == kSecret) return "a text is expected";
  if (type == kNumber) return "a number is expected";
  if (type == kBool) return "a true or false is expected";
  if (type == kDate) return "a date is expected, as 2026-11-08T12:00:00Z";
  if (type == kItem) return "a catalogue id is expected (itm_…)";
  if (type.IsList()) return "a list is expected";
  return "not JSON";
}

// Clears ok on failure but never sets it, so a run of calls can share one flag. The number
// returned means something only while ok is still true, since other characters are added in as
// well.
int Digits(std::string_view s, size_t pos, size_t len, bool& ok) {
  int v = 0;
  if (pos + len > s.size()) {
    ok = false;
    return 0;
  }
  for (size_t i = pos; i < pos + len; i++) {
    if (s[i] < '0' || s[i] > '9') ok = false;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

}  // namespace

std::string I18n::Pick(std::string_view locale) const {
  // Codes are stored in lower case, so the locale is lowered first: "EN-GB" becomes "en-gb", then
  // "en" once cut at the dash.
  std::string lang = strings::ToLower(locale);
  if (size_t dash = lang.find('-'); dash != std::string::npos) lang.resize(dash);
  if (size_t under = lang.find('_'); under != std::string::npos) lang.resize(under);
  for (const std::string& k : {lang, std::string("en"), std::string("fr")}) {
    if (auto it = find(k); it != end()) return it->second;
  }
  return empty() ? std::string() : begin()->second;
}

nlohmann::ordered_json I18nJSON(const I18n& t) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (const auto& [lang, text] : t) j[lang] = text;
  return j;
}

// The Unix epoch itself is stored as 62135596800 seconds. The nanos are taken as given, so the
// caller must keep them within 0 to 999,999,999.
Date Date::FromUnix(int64_t unix_seconds, int32_t nanos) { return Date{unix_seconds + kYear1ToUnix, nanos}; }

int64_t Date::UnixSeconds() const { return seconds - kYear1ToUnix; }

std::string Date::String() const {
  using namespace std::chrono;
  int64_t since_epoch = UnixSeconds();
  int64_t days = since_epoch / 86400, rem = since_epoch % 86400;
  // Division truncates toward zero, so instants before 1970 can leave a negative remainder. For
  // -1, day 0 and remainder -1 become day -1 and 86399, which prints as 1969-12-31T23:59:59Z.
  if (rem < 0) {
    rem += 86400;
    days--;
  }
  year_month_day ymd{sys_days{std::chrono::days{days}}};
  std::string out = Sprintf("%04d-%02d-%02dT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                            static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), rem / 3600,
                            rem / 60 % 60, rem % 60);
  if (nanos != 0) {
    // Padding to nine digits keeps the leading zeros: 5,000,000 nanoseconds give "005000000", then
    // ".005". The test for zero above ensures that the trimming loop stops at a digit.
    std::string frac = Sprintf("%09d", nanos);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out + "Z";
}

Result<Date> ParseDate(std::string_view s) {
  auto bad = [&] { return Fail(Errorf("date: cannot parse %q as RFC 3339", s)); };
  bool ok = true;
  int year = Digits(s, 0, 4, ok), mon = Digits(s, 5, 2, ok), day = Digits(s, 8, 2, ok);
  int hour = Digits(s, 11, 2, ok), min = Digits(s, 14, 2, ok), sec = Digits(s, 17, 2, ok);
  // Testing ok first keeps the indexing in bounds: the seconds end at position 18, so ok proves
  // there are at least 19 characters.
  if (!ok || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') return bad();
  // A leap second, written as 60, is refused, and so is hour 24.
  if (hour > 23 || min > 59 || sec > 59) return bad();
  using namespace std::chrono;
  year_month_day ymd{std::chrono::year(year), month(static_cast<unsigned>(mon)), std::chrono::day(static_cast<unsigned>(day))};
  // Catches days the month doesn't have, such as 2026-02-29.
  if (!ymd.ok()) return bad();
  size_t i = 19;
  int32_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    i++;
    int digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits after the ninth are consumed but dropped, so a longer fraction is cut, not rounded,
      // and nanos can't overflow.
      if (digits < 9) nanos = nanos * 10 + (s[i] - '0');
      digits++;
      i++;
    }
    if (digits == 0) return bad();
    // Scales short fractions up to nanoseconds: ".25" is read as 25 and multiplied by ten seven
    // times, giving 250,000,000.
    for (int d = digits; d < 9; d++) nanos *= 10;
  }
  int64_t offset = 0;
  if (i < s.size() && s[i] == 'Z') {
    i++;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh = Digits(s, i + 1, 2, ok), om = Digits(s, i + 4, 2, ok);
    // The minutes reach to i + 5, so once ok holds, the colon at i + 3 can be read.
    if (!ok || s[i + 3] != ':' || oh > 23 || om > 59) return bad();
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return bad();
  }
  // Anything left after the zone makes the date invalid, trailing white space included.
  if (i != s.size()) return bad();
  int64_t days = sys_days(ymd).time_since_epoch().count();
  // The offset is subtracted because local time runs ahead of UTC by that much: 12:00:00+01:00
  // loses 3600 seconds and becomes 11:00:00Z.
  return Date::FromUnix(days * 86400 + hour * 3600 + min * 60 + sec - offset, nanos);
}

Result<I18n> ParseI18n(std::string_view raw) {
  std::optional<json> j = Read(TrimJSONSpace(raw), true);
  if (!j) return Fail(quillmere::Error::New(std::string(kI18nExpected)));
  return I18nOf(*j);
}

Result<nlohmann::json> DecodeJSON(std::string_view raw) {
  std::optional<json> j = Read(raw, false);
  if (!j) return Fail(quillmere::Error::New("not JSON"));
  return std::move(*j);
}

Result<Value> ParseLiteral(const Type& type, std::string_view raw) {
  if (raw.size() > kMaxLiteral) return Fail(Errorf("literal over %d bytes", kMaxLiteral));
  std::string_view text = TrimJSONSpace(raw);
  // Comes before the reading, so a type without literals is reported as such even when the text is
  // not JSON.
  if (!Supported(type)) return Fail(Errorf("no literal for type %s", type.String()));
  // Blocks are refused whatever the text says; the null only serves to reach the message in
  // FromParsed.
  if (type == kBlocks) return FromParsed(type, nullptr);
  // json, record and any read the first JSON value and ignore what follows it.
  bool first_only = type == kJSON || type == kRecord || type == kAny;
  // "12 34" is therefore an error for a number, but reads as 12 for any.
  std::optional<json> j = Read(text, !first_only);
  if (!j) return Fail(quillmere::Error::New(std::string(NotJSONMessage(type))));
  return FromParsed(type, *j);
}

// Goes by the shape of the data alone: a text that looks like a date or a catalogue id stays a
// std::string, and an object keyed by languages becomes a Rec, not an I18n.
Value FromJSON(const nlohmann::json& data) {
  switch (data.type()) {
    case json::value_t::object: {
      Rec r;
      for (const auto& [k, v] : data.items()) r.emplace(k, FromJSON(v));
      return r;
    }
    case json::value_t::array: {
      List l;
      l.reserve(data.size());
      for (const json& v : data) l.push_back(FromJSON(v));
      return l;
    }
    case json::value_t::boolean: return data.get<bool>();
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: return data.get<double>();
    case json::value_t::string: return data.get<std::string>();
    default: return std::monostate{};
  }
}

// The pin type is lost on the way: dates and ids become texts, and an I18n becomes an object like
// a Rec. FromJSON can't restore them, so whoever reads the data back needs the type and
// FromParsed.
Result<nlohmann::json> ToJSON(const Value& v) {
  return std::visit(
      [](const auto& x) -> Result<json> {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, std::monostate>) {
          return json(nullptr);
        } else if constexpr (std::is_same_v<X, bool> || std::is_same_v<X, double> ||
                             std::is_same_v<X, std::string>) {
          return json(x);
        } else if constexpr (std::is_same_v<X, ItemID>) {
          return json(x.id);
        } else if constexpr (std::is_same_v<X, I18n>) {
          json o = json::object();
          for (const auto& [k, t] : x) o[k] = t;
          return o;
        } else if constexpr (std::is_same_v<X, Date>) {
          return json(x.String());
        } else if constexpr (std::is_same_v<X, JSONValue>) {
          return x.v;
        } else if constexpr (std::is_same_v<X, List>) {
          json a = json::array();
          // TRY leaves the visitor at the first element that fails and discards the array built so
          // far, so a secret at any depth fails the whole value.
          for (const Value& e : x) a.push_back(TRY(ToJSON(e)));
          return a;
        } else if constexpr (std::is_same_v<X, Rec>) {
          json o = json::object();
          for (const auto& [k, e] : x) o[k] = TRY(ToJSON(e));
          return o;
        } else if constexpr (std::is_same_v<X, BlockList>) {
          return json(static_cast<const std::vector<json>&>(x));
        } else {
          // A new alternative in Value without a branch of its own stops the build here, instead
          // of being taken for a secret.
          static_assert(std::is_same_v<X, SecretValue>);
          return Fail(quillmere::Error::New("a secret cannot be written out"));
        }
      },
      static_cast<const Value::variant&>(v));
}

Value Zero(const Type& type) {
  if (type == kText) return std::string();
  if (type == kNumber) return 0.0;
  if (type == kBool) return false;
  if (type == kDate) return Date{};
  if (type == kItem) return ItemID{};
  if (type == kJSON) return JSONValue{};
  if (type == kRecord) return Rec{};
  if (type == kSecret) return SecretValue{};
  if (type == kBlocks) return BlockList{};
  // The element type plays no part: list<number> and list<T> both give an empty List.
  if (type.IsList()) return List{};
  return std::monostate{};
}

Result<std::string> ConfigText(std::string_view raw) {
  std::optional<json> j = Read(TrimJSONSpace(raw), true);
  // Unlike a text literal, null and texts per language are refused here.
  if (!j || !j->is_string()) return Fail(quillmere::Error::New("a text is expected"));
  std::string s = j->get<std::string>();
  // Measures the decoded text, not the raw JSON: an é written as a six-character escape counts as
  // its 2 bytes in UTF-8.
  if (s.size() > kMaxConfigText) return Fail(quillmere::Error::New("2000 bytes at most"));
  return s;
}

}  // namespace quillmere::blueprint
