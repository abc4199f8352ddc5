/*
 * Checks how blueprint values are read, converted and shown. Literals written as JSON text are
 * parsed against a declared type, and their exact error texts are compared as well as their
 * values. Further tests take values to JSON and back, and cover zero values, dates, the choice of
 * a language and the size limit of configured text. Secrets run through several of them: a literal
 * secret is still plain text, while a SecretValue refuses to become JSON and prints as a mask.
 */
#include "blueprint/values.h"

#include <gtest/gtest.h>

#include <sstream>

#include "base/format.h"
#include "blueprint/outcomes.h"
#include "platform/logging/logger.h"

namespace quillmere::blueprint {
namespace {

using nlohmann::json;

using Lit = testing::Outcome<Value>;

// A case holds the raw literal, then either the value wanted or nullopt with the error text. The
// type's name labels the whole group.
void CheckLiterals(const Type& type, const std::vector<Lit>& cases) {
  testing::CheckOutcomes(type.String(), cases, [&](const std::string& raw) { return ParseLiteral(type, raw); });
}

// Shared by the text literals and ParseI18n, which answer with the same words.
const std::string kI18nMsg = "a text is expected, or one per language: {\"fr\": \"…\", \"en\": \"…\"}";

TEST(ParseLiteral, Text) {
  // The quoted letter takes 3 bytes, so the spaces bring the literal to exactly kMaxLiteral. One
  // more space is refused below, which shows that the limit counts the raw text, padding included.
  std::string padded = "\"a\"" + std::string(kMaxLiteral - 3, ' ');
  std::string seventeen = "{";
  // The keys run from aa to qq, 17 distinct codes of two lower-case letters, so only their number
  // can be the reason for the refusal.
  for (char c = 'a'; c < 'a' + 17; c++) seventeen += Sprintf("%s\"%c%c\": \"x\"", c == 'a' ? "" : ",", c, c);
  seventeen += "}";
  // Spaces may follow the value, but a second value may not. A badly formed language code has an
  // error of its own; a wrong shape, an empty object or too many languages give the general one.
  CheckLiterals(kText, {
                           {R"("bonjour")", Value(std::string("bonjour"))},
                           {padded, Value(std::string("a"))},
                           {padded + " ", std::nullopt, "literal over 16384 bytes"},
                           {"null", Value(std::string())},
                           {R"({"fr": "Bonjour", "en": "Hello"})", Value(I18n{{"fr", "Bonjour"}, {"en", "Hello"}})},
                           {"{}", std::nullopt, kI18nMsg},
                           {seventeen, std::nullopt, kI18nMsg},
                           {R"({"fr": 1})", std::nullopt, kI18nMsg},
                           {R"({"FR": "x"})", std::nullopt, R"(language "FR": two lower-case letters)"},
                           {"12", std::nullopt, kI18nMsg},
                           {R"("a" "b")", std::nullopt, kI18nMsg},
                       });
}

// null stands for the zero value of a secret, a number or a bool, but is refused for a date or an
// item, which must be written out.
TEST(ParseLiteral, ScalarTypes) {
  CheckLiterals(kSecret, {
                             {R"("hunter2")", Value(std::string("hunter2"))},  // plain text until run time
                             {"null", Value(std::string())},
                             {R"({"fr": "x"})", std::nullopt, "a text is expected"},
                         });
  // 1e400 is beyond the range of a double and is refused rather than read as infinity. A number in
  // quotes is not converted.
  CheckLiterals(kNumber, {
                             {" 12.5 ", Value(12.5)},
                             {"-3", Value(-3.0)},
                             {"null", Value(0.0)},
                             {R"("12")", std::nullopt, "a number is expected"},
                             {"1e400", std::nullopt, "a number is expected"},
                             {"1 2", std::nullopt, "a number is expected"},
                         });
  CheckLiterals(kBool, {
                           {"true", Value(true)},
                           {"null", Value(false)},
                           {"1", std::nullopt, "a true or false is expected"},
                       });
  const std::string date_msg = "a date is expected, as 2026-11-08T12:00:00Z";
  // The offset is applied: 13:00 at +02:00 equals 11:00 UTC. The time and the zone are both
  // required, and the day must exist, so 30 February fails.
  CheckLiterals(kDate, {
                           {R"("2026-11-08T13:00:00.250+02:00")", Value(*ParseDate("2026-11-08T11:00:00.25Z"))},
                           {R"("2026-11-08T12:00:00Z")", Value(Date::FromUnix(1794139200))},
                           {R"("2026-11-08")", std::nullopt, date_msg},
                           {R"("2026-02-30T12:00:00Z")", std::nullopt, date_msg},
                           {R"("2026-11-08T12:00:00")", std::nullopt, date_msg},
                           {"null", std::nullopt, date_msg},
                       });
  const std::string item_msg = "a catalogue id is expected (itm_…)";
  // The accepted id has 26 characters after itm_. The refused ones differ by a single trait: lower
  // case, a final U, which is outside the alphabet, or 25 characters.
  CheckLiterals(kItem, {
                           {R"("itm_0123456789ABCDEFGHJKMNPQRS")", Value(ItemID{"itm_0123456789ABCDEFGHJKMNPQRS"})},
                           {R"("itm_0123456789abcdefghjkmnpqrs")", std::nullopt, item_msg},
                           {R"("itm_0123456789ABCDEFGHJKMNPQRU")", std::nullopt, item_msg},
                           {R"("itm_0123456789ABCDEFGHJKMNPQR")", std::nullopt, item_msg},
                           {"null", std::nullopt, item_msg},
                       });
}

// Element numbers start at 0 and each level of nesting adds its own prefix, so the 3 in [[], ["a",
// 3]] is reported as element 1 of element 1.
TEST(ParseLiteral, Lists) {
  CheckLiterals(ListOf(kNumber), {
                                     {"[1, 2]", Value(List{1.0, 2.0})},
                                     {"null", Value(List{})},
                                     {"[1, \"two\"]", std::nullopt, "element 1: a number is expected"},
                                     {"{}", std::nullopt, "a list is expected"},
                                 });
  CheckLiterals(Type("list<list<text>>"), {
                                              {R"([["a"], []])", Value(List{List{std::string("a")}, List{}})},
                                              {R"([[], ["a", 3]])", std::nullopt, "element 1: element 1: " + kI18nMsg},
                                          });
  // A list of blocks can be written only when empty: no element is then parsed, while [[]] fails
  // at its first one.
  CheckLiterals(ListOf(kBlocks), {
                                     {"[]", Value(List{})},
                                     {"[[]]", std::nullopt, "element 0: blocks are built by the interface cards, not written"},
                                 });
}

TEST(ParseLiteral, JSONRecordAnyAndTheRest) {
  // Unlike a text or a number, a record is read up to the end of its first JSON value and the
  // words after it are ignored.
  CheckLiterals(kRecord, {
                             {R"({"a": {"b": 1}} trailing words)", Value(Rec{{"a", Rec{{"b", 1.0}}}})},
                             {"[1]", std::nullopt, "an object is expected"},
                             {"null", std::nullopt, "an object is expected"},
                             {"{oops", std::nullopt, "not JSON"},
                         });
  // Here null is a value, the one that holds nothing, whereas empty text is not JSON at all.
  CheckLiterals(kAny, {
                          {R"([{"a": 1}])", Value(List{Rec{{"a", 1.0}}})},
                          {"null", Value()},
                          {"", std::nullopt, "not JSON"},
                      });
  CheckLiterals(kJSON, {
                           {R"([{"a": 1}])", Value(JSONValue{json::parse(R"([{"a": 1.0}])")})},
                           {"null", Value(JSONValue{})},
                           {"nope", std::nullopt, "not JSON"},
                       });
  CheckLiterals(kBlocks, {{"[]", std::nullopt, "blocks are built by the interface cards, not written"}});
  // Both literals are well-formed JSON; the refusal comes from the type, since T is not yet bound
  // and list<> names no element.
  CheckLiterals(kT, {{"1", std::nullopt, "no literal for type T"}});
  CheckLiterals(Type("list<>"), {{"[]", std::nullopt, "no literal for type list<>"}});
}

// Every number becomes a double, so large integers lose precision instead of failing:
// 9007199254740993 is 2^53 + 1 and comes back as 2^53. Text after the first value is ignored.
TEST(DecodeJSON, NumbersBecomeFloats) {
  json j = DecodeJSON(R"({"a": [1, 9007199254740993, 123456789012345678901234567890]} rest)").value();
  EXPECT_TRUE(j["a"][0].is_number_float());
  EXPECT_EQ(j["a"][1].get<double>(), 9007199254740992.0);
  EXPECT_EQ(j["a"][2].get<double>(), 1.2345678901234568e29);
  EXPECT_EQ(DecodeJSON("").error().Message(), "not JSON");
  EXPECT_EQ(DecodeJSON("  ").error().Message(), "not JSON");
}

TEST(Values, FromJSONAndToJSON) {
  json data = json::parse(R"({"list": [1, "two", null, {"t": true}], "date": "2026-11-08T12:00:00Z"})");
  Value v = FromJSON(data);
  const Rec& r = std::get<Rec>(v);
  EXPECT_TRUE(std::holds_alternative<std::string>(r.at("date")));  // a date written as text stays a text
  EXPECT_TRUE(r.at("list") == Value(List{1.0, std::string("two"), Value(), Rec{{"t", true}}}));
  // The 1 went in as an integer and comes out as a float; the comparison still holds because
  // nlohmann::json compares numbers by value across the two kinds.
  EXPECT_EQ(ToJSON(v).value(), data);

  // One field for each kind that plain JSON does not give back by itself. The date loses the
  // trailing zeros of its fraction, .500 becoming .5.
  Rec all{{"date", *ParseDate("2026-11-08T11:00:00.500Z")},
          {"item", ItemID{"itm_0123456789ABCDEFGHJKMNPQRS"}},
          {"i18n", I18n{{"fr", "a"}}},
          {"json", JSONValue{json::parse(R"({"x": [1.5]})")}},
          {"blocks", BlockList{json{{"type", "text"}}}},
          {"nothing", Value()}};
  EXPECT_EQ(ToJSON(all).value(), json::parse(R"({"date": "2026-11-08T11:00:00.5Z", "item": "itm_0123456789ABCDEFGHJKMNPQRS",
      "i18n": {"fr": "a"}, "json": {"x": [1.5]}, "blocks": [{"type": "text"}], "nothing": null})"));

  // The secret sits in a list inside a record inside another, so the refusal must come up from any
  // depth and fail the whole conversion.
  Rec hiding{{"outer", Rec{{"inner", List{SecretValue("pw")}}}}};
  Result<json> out = ToJSON(hiding);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().Message(), "a secret cannot be written out");
}

// The zero of a secret is a SecretValue, not the plain text that a null literal gives. Types
// without a zero of their own, unknown names included, give nothing.
TEST(Values, Zero) {
  EXPECT_TRUE(Zero(kText) == Value(std::string()));
  EXPECT_TRUE(Zero(kNumber) == Value(0.0));
  EXPECT_TRUE(Zero(kBool) == Value(false));
  EXPECT_TRUE(Zero(kItem) == Value(ItemID{}));
  EXPECT_TRUE(Zero(kJSON) == Value(JSONValue{}));
  EXPECT_TRUE(Zero(kRecord) == Value(Rec{}));
  EXPECT_TRUE(Zero(kSecret) == Value(SecretValue()));
  EXPECT_TRUE(Zero(kBlocks) == Value(BlockList{}));
  EXPECT_TRUE(Zero("list<number>") == Value(List{}));
  for (const char* t : {"any", "T", "nonsense"}) EXPECT_TRUE(Zero(t).IsNothing()) << t;
  // The zero date is the first instant of year 1, not of 1970.
  EXPECT_EQ(ToJSON(Zero(kDate)).value(), json("0001-01-01T00:00:00Z"));
}

// Seconds are counted from year 1, so both ends of the four-digit years fit, which 64-bit
// nanoseconds from 1970 could not hold. A negative offset is added back: 00:30 at -01:30 is 02:00
// UTC.
TEST(Dates, BeyondTheNanosecondClock) {
  EXPECT_EQ(ParseDate("0001-01-01T00:00:00Z")->seconds, 0);
  EXPECT_EQ(ParseDate("9999-12-31T23:59:59.999999999Z")->String(), "9999-12-31T23:59:59.999999999Z");
  EXPECT_EQ(ParseDate("1600-03-01T00:30:00-01:30")->String(), "1600-03-01T02:00:00Z");
  EXPECT_EQ(ParseDate("2026-11-08T12:00:00.120000Z")->String(), "2026-11-08T12:00:00.12Z");
  // In turn: hour 24, a point without digits, a one-digit offset hour, a space for the T, text
  // after the zone, and a time with neither seconds nor zone.
  for (const char* bad : {"2026-11-08T24:00:00Z", "2026-11-08T12:00:00.Z", "2026-11-08T12:00:00+2:00",
                          "2026-11-08 12:00:00Z", "2026-11-08T12:00:00Zjunk", "2026-11-08T12:00"})
    EXPECT_FALSE(ParseDate(bad).has_value()) << bad;
}

// The asked language matches whatever its case or region, so fr_FR finds fr. Without a match
// English comes next, then a language that is there: de is chosen over it, although written
// second. An empty I18n gives empty text.
TEST(I18n, Pick) {
  I18n fr_en{{"fr", "Bonjour"}, {"en", "Hello"}};
  EXPECT_EQ(fr_en.Pick("PT-br"), "Hello");
  EXPECT_EQ(fr_en.Pick("fr_FR"), "Bonjour");
  EXPECT_EQ((I18n{{"fr", "Bonjour"}}.Pick("de")), "Bonjour");
  EXPECT_EQ((I18n{{"it", "Ciao"}, {"de", "Hallo"}}.Pick("PT-br")), "Hallo");
  EXPECT_EQ(I18n{}.Pick("fr"), "");
}

// Stricter than a text literal: a plain text is refused here, though the message still offers one.
TEST(ParseI18n, Cases) {
  EXPECT_EQ(ParseI18n(R"({"fr": "a", "en": "b"})").value().size(), 2u);
  EXPECT_EQ(ParseI18n(R"("plain")").error().Message(), kI18nMsg);
  EXPECT_EQ(ParseI18n(R"({"eng": "b"})").error().Message(), R"(language "eng": two lower-case letters)");
}

// The limit counts the text without its quotes: 2000 letters pass although the raw literal is 2002
// bytes long.
TEST(ConfigText, Limits) {
  EXPECT_EQ(ConfigText(R"("x")").value(), "x");
  EXPECT_EQ(ConfigText("\"" + std::string(2000, 'a') + "\"").value().size(), 2000u);
  EXPECT_EQ(ConfigText("\"" + std::string(2001, 'a') + "\"").error().Message(), "2000 bytes at most");
  EXPECT_EQ(ConfigText("12").error().Message(), "a text is expected");
}

// Reveal is the way to the plain text; formatting, streaming and logging each show the mask.
TEST(SecretValue, NeverPrints) {
  SecretValue s("hunter2");
  EXPECT_EQ(s.Reveal(), "hunter2");
  EXPECT_EQ(Sprintf("%v %s", s, s), "•••• ••••");
  std::ostringstream os;
  os << s;
  EXPECT_EQ(os.str(), "••••");
  std::ostringstream lines;
  logging::Logger log = logging::NewWith(logging::StreamSink(lines), "json", nullptr, nullptr);
  log.Info("blueprint: test", logging::Any("value", s));
  // Finding the mask first proves that the field was logged, so the missing plain text below
  // cannot be due to an empty line.
  EXPECT_NE(lines.str().find("••••"), std::string::npos) << lines.str();
  EXPECT_EQ(lines.str().find("hunter2"), std::string::npos);
  // Checked when compiling: building a json straight from a secret must not be possible, which
  // leaves ToJSON and its run-time refusal.
  static_assert(!std::is_constructible_v<json, const SecretValue&>, "a secret has no JSON form");
}

}  // namespace
}  // namespace quillmere::blueprint
