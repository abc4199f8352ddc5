// The number, truth, value, conversion and date cards, each computed by the engine inside a
// run, and the reading of date texts against GNU date's.
#include <gtest/gtest.h>

#include <cstdio>

#include "base/format.h"
#include "blueprint/engine/internal.h"
#include "blueprint/engine/rig.h"

namespace quillmere::blueprint::engine {
namespace {

using build::B;
using testing::CardCase;
using testing::Rig;
using testing::RunCardCases;

// Checks cards by running them in the engine and comparing their outputs, or the run's failure,
// with a text. A table row gives the card, its config and inputs, the output to read with its
// type, and what is wanted; an input such as "←j.json" takes the output of a helper card listed at
// the row's end. Beside the tables, date texts are compared with the system's date command,
// conversions that a graph cannot express are called directly, a surface is rendered to reach the
// locale, and failing helper cards show which inputs are computed.
TEST(NumberCards, Table) {
  // Arithmetic follows doubles, but a result that is infinite fails the run. mod takes the sign of
  // a, so -7 mod 3 is -1, and round sends halves away from zero: -0.5 gives -1 and 2.5 gives 3.
  // number.parse never fails the run for a bad text; it gives 0 with ok=false. It trims and takes
  // one comma as the decimal mark, so " 3,5 " is 3.5 but "1,234.5" is refused. Overflow is refused
  // while underflow is a valid 0. Hexadecimal needs its exponent: 0x1.8p1 is 1.5 * 2 = 3.
  const std::vector<CardCase> cases{
      {"add", "number.math", {{"op", "add"}}, {{"a", 0.1}, {"b", 0.2}}, "result", "number", "result=0.30000000000000004"},
      {"mod keeps the sign of a", "number.math", {{"op", "mod"}}, {{"a", -7}, {"b", 3}}, "result", "number", "result=-1"},
      {"mod of a fraction", "number.math", {{"op", "mod"}}, {{"a", 7.5}, {"b", -2}}, "result", "number", "result=1.5"},
      {"div by zero", "number.math", {{"op", "div"}}, {{"a", 1}, {"b", 0}}, "result", "number",
       "unavailable: x (number.math): division by zero"},
      {"mod by zero", "number.math", {{"op", "mod"}}, {{"a", 1}, {"b", 0}}, "result", "number",
       "unavailable: x (number.math): division by zero"},
      {"an infinite product", "number.math", {{"op", "mul"}}, {{"a", 1e308}, {"b", 10}}, "result", "number",
       "unavailable: x (number.math): the result is not a number"},
      {"min", "number.math", {{"op", "min"}}, {{"a", 2}, {"b", -3}}, "result", "number", "result=-3"},
      {"max", "number.math", {{"op", "max"}}, {{"a", 2}, {"b", -3}}, "result", "number", "result=2"},
      {"round 0.5", "number.round", {{"op", "round"}}, {{"a", 0.5}}, "result", "number", "result=1"},
      {"round -0.5", "number.round", {{"op", "round"}}, {{"a", -0.5}}, "result", "number", "result=-1"},
      {"round 2.5", "number.round", {{"op", "round"}}, {{"a", 2.5}}, "result", "number", "result=3"},
      {"floor", "number.round", {{"op", "floor"}}, {{"a", -1.5}}, "result", "number", "result=-2"},
      {"ceil", "number.round", {{"op", "ceil"}}, {{"a", 1.2}}, "result", "number", "result=2"},
      {"abs", "number.round", {{"op", "abs"}}, {{"a", -4}}, "result", "number", "result=4"},
      {"le", "number.compare", {{"op", "le"}}, {{"a", 2}, {"b", 2}}, "result", "bool", "result=true"},
      {"gt", "number.compare", {{"op", "gt"}}, {{"a", 2}, {"b", 2}}, "result", "bool", "result=false"},
      {"parse a comma", "number.parse", {}, {{"text", " 3,5 "}}, "number", "number", "number=3.5 ok=true"},
      {"parse 1e400", "number.parse", {}, {{"text", "1e400"}}, "number", "number", "number=0 ok=false"},
      {"parse NaN", "number.parse", {}, {{"text", "NaN"}}, "number", "number", "number=0 ok=false"},
      {"parse inf", "number.parse", {}, {{"text", "-inf"}}, "number", "number", "number=0 ok=false"},
      {"parse a hexadecimal float", "number.parse", {}, {{"text", "0x1.8p1"}}, "number", "number",
       "number=3 ok=true"},
      {"parse hex without exponent", "number.parse", {}, {{"text", "0x10"}}, "number", "number", "number=0 ok=false"},
      {"parse grouping", "number.parse", {}, {{"text", "1,234.5"}}, "number", "number", "number=0 ok=false"},
      {"parse nothing", "number.parse", {}, {{"text", "  "}}, "number", "number", "number=0 ok=false"},
      {"parse a tiny number", "number.parse", {}, {{"text", "1e-400"}}, "number", "number", "number=0 ok=true"},
      {"format plain", "number.format", {{"style", "plain"}}, {{"number", 1e21}}, "text", "text",
       R"(text="1000000000000000000000")"},
      {"format integer 2.5", "number.format", {{"style", "integer"}}, {{"number", 2.5}}, "text", "text",
       R"(text="3")"},
      {"format fixed2 of 2.5", "number.format", {{"style", "fixed2"}}, {{"number", 2.5}}, "text", "text",
       R"(text="2.50")"},
      {"format fixed1 from the binary value", "number.format", {{"style", "fixed1"}}, {{"number", 0.25}}, "text",
       "text", R"(text="0.2")"},
      {"format duration of minutes", "number.format", {{"style", "duration"}}, {{"number", 185000}}, "text", "text",
       R"(text="3:05")"},
      {"format duration of hours", "number.format", {{"style", "duration"}}, {{"number", 3723000}}, "text", "text",
       R"(text="1:02:03")"},
      {"format a negative duration", "number.format", {{"style", "duration"}}, {{"number", -5}}, "text", "text",
       R"(text="0:00")"},
      {"format percent (no locale)", "number.format", {{"style", "percent"}}, {{"number", 0.256}}, "text", "text",
       R"(text="26%")"},
      {"or", "bool.logic", {{"op", "or"}}, {{"a", false}, {"b", true}}, "result", "bool", "result=true"},
      {"xor", "bool.logic", {{"op", "xor"}}, {{"a", true}, {"b", true}}, "result", "bool", "result=false"},
      {"and", "bool.logic", {{"op", "and"}}, {{"a", true}, {"b", false}}, "result", "bool", "result=false"},
      {"not", "bool.not", {}, {{"a", false}}, "result", "bool", "result=true"},
      {"empty number", "value.is_empty", {}, {{"value", 0}}, "result", "bool", "result=true"},
      {"a space is not empty", "value.is_empty", {}, {{"value", " "}}, "result", "bool", "result=false"},
      {"parsed [] is empty", "value.is_empty", {}, {{"value", "←j.json"}}, "result", "bool", "result=true", {},
       {{"j", "json.parse", {}, {{"text", " [] "}}}}},
      {"parsed {\"a\":0} is not", "value.is_empty", {}, {{"value", "←j.json"}}, "result", "bool", "result=false", {},
       {{"j", "json.parse", {}, {{"text", R"({"a":0})"}}}}},
  };
  // Among the formats above, integer rounds 2.5 up to 3, yet fixed1 writes 0.25 as 0.2: that value
  // is exact in binary, and the tie goes to the even digit. Durations are in milliseconds: 3723000
  // is 3723 seconds, or 1 hour, 2 minutes and 3 seconds, and a negative one is held at 0:00. For
  // emptiness, the number 0 and a parsed [] are empty, but a single space is not, nor is an object
  // with one member, even if that member is 0.
  RunCardCases(cases);
}

TEST(ConvertCards, Table) {
  // Longer than the 40 characters a failure message quotes, so the row using it shows where the
  // quote is cut.
  const std::string sixty(60, 'z');
  // Unlike number.parse, convert.to fails the run when a text does not fit. The message quotes the
  // text if its content is at fault, as in "1,5" is not a number, and names the two types if the
  // kinds do not go together, as in list cannot become record. A comma is refused here though
  // number.parse takes it. Truth is read from French and English words, trimmed and in either
  // case; an empty text is false and a nonzero number, even 0.5, is true.
  const std::vector<CardCase> cases{
      {"number of a comma", "convert.to", {{"to", "number"}}, {{"value", "1,5"}}, "value", "number",
       R"(unavailable: x (convert.to): "1,5" is not a number)"},
      {"number of a spaced text", "convert.to", {{"to", "number"}}, {{"value", " 12.5 "}}, "value", "number",
       "value=12.5"},
      {"number of infinity", "convert.to", {{"to", "number"}}, {{"value", "1e999"}}, "value", "number",
       R"(unavailable: x (convert.to): "1e999" is not a number)"},
      {"number of true", "convert.to", {{"to", "number"}}, {{"value", true}}, "value", "number", "value=1"},
      {"number of JSON null", "convert.to", {{"to", "number"}}, {{"value", "←j.json"}}, "value", "number",
       "unavailable: x (convert.to): json cannot become number", {}, {{"j", "json.parse", {}, {{"text", "null"}}}}},
      {"number of a JSON number", "convert.to", {{"to", "number"}}, {{"value", "←j.json"}}, "value", "number",
       "value=4.5", {}, {{"j", "json.parse", {}, {{"text", "4.5"}}}}},
      {"bool of OUI", "convert.to", {{"to", "bool"}}, {{"value", " OUI "}}, "value", "bool", "value=true"},
      {"bool of non", "convert.to", {{"to", "bool"}}, {{"value", "Non"}}, "value", "bool", "value=false"},
      {"bool of nothing", "convert.to", {{"to", "bool"}}, {{"value", ""}}, "value", "bool", "value=false"},
      {"bool of maybe", "convert.to", {{"to", "bool"}}, {{"value", "maybe"}}, "value", "bool",
       R"(unavailable: x (convert.to): "maybe" is not true or false)"},
      {"bool of 0.5", "convert.to", {{"to", "bool"}}, {{"value", 0.5}}, "value", "bool", "value=true"},
      {"record of a list", "convert.to", {{"to", "record"}}, {{"value", "←l.list"}}, "value", "record",
       "unavailable: x (convert.to): list cannot become record", {},
       {{"l", "text.split", {}, {{"text", "a,b"}, {"separator", ","}}}}},
      {"record of a JSON object", "convert.to", {{"to", "record"}}, {{"value", "←j.json"}}, "value", "record",
       R"(value={"a":[1,"x"]})", {}, {{"j", "json.parse", {}, {{"text", R"({"a":[1,"x"]})"}}}}},
      {"item of 60 characters", "convert.to", {{"to", "item"}}, {{"value", sixty}}, "value", "item",
       "unavailable: x (convert.to): \"" + std::string(40, 'z') + "\" is not a catalogue id"},
      {"item", "convert.to", {{"to", "item"}}, {{"value", "itm_0123456789ABCDEFGHJKMNPQRS"}}, "value", "item",
       R"(value="itm_0123456789ABCDEFGHJKMNPQRS")"},
      {"item with an I", "convert.to", {{"to", "item"}}, {{"value", "itm_0123456789ABCDEFGHIKMNPQRS"}}, "value",
       "item", R"(unavailable: x (convert.to): "itm_0123456789ABCDEFGHIKMNPQRS" is not a catalogue id)"},
      {"date of a number", "convert.to", {{"to", "date"}}, {{"value", 1710007500.9}}, "value", "date",
       R"(value="2024-03-09T18:05:00Z")"},
      {"date of a text", "convert.to", {{"to", "date"}}, {{"value", "Sat, 9 Mar 2024 18:05:00 +0100"}}, "value",
       "date", R"(value="2024-03-09T17:05:00Z")"},
      {"date of a French date", "convert.to", {{"to", "date"}}, {{"value", "09/03/2024"}}, "value", "date",
       R"(unavailable: x (convert.to): "09/03/2024" is not a date)"},
      {"date of a huge number", "convert.to", {{"to", "date"}}, {{"value", 1e300}}, "value", "date",
       "unavailable: x (convert.to): \"" + detail::NumberText(1e300).substr(0, 40) + "\" is not a date"},
      {"number of a date", "convert.to", {{"to", "number"}}, {{"value", "←d.date"}}, "value", "number",
       "value=1710007500", {}, {{"d", "date.parse", {}, {{"text", "2024-03-09T18:05:00.75Z"}}}}},
      {"json of a list", "convert.to", {{"to", "json"}}, {{"value", "←l.list"}}, "value", "json", R"(value=["a","b"])",
       {}, {{"l", "text.split", {}, {{"text", "a,b"}, {"separator", ","}}}}},
      {"text of a record", "convert.to", {{"to", "text"}}, {{"value", "←j.json"}}, "value", "text",
       R"(value="{\"a\":1}")", {}, {{"j", "json.parse", {}, {{"text", R"({"a":1})"}}}}},
  };
  RunCardCases(cases);
}

TEST(DateCards, Table) {
  // A text that cannot be read gives the first instant of year 1 with ok=false, not a failed run.
  // The day-first form 09/03/2024 is refused, as are February 30 and a tenth digit of fraction,
  // finer than the nanoseconds a date holds. An offset is taken off to reach UTC: 18:05 at GMT+3
  // is 15:05. In GMT+30 one digit is read and the 0 is left over, which refuses the whole text.
  // Another zone name, such as CEST, is accepted but shifts nothing, so 18:05 stays 18:05 in UTC.
  const std::vector<CardCase> cases{
      {"parse a day", "date.parse", {}, {{"text", "2024-03-09"}}, "date", "date",
       R"(date="2024-03-09T00:00:00Z" ok=true)"},
      {"parse RFC 1123 with one digit", "date.parse", {}, {{"text", " Sat, 9 Mar 2024 18:05:00 +0100 "}}, "date",
       "date", R"(date="2024-03-09T17:05:00Z" ok=true)"},
      {"parse a day month year", "date.parse", {}, {{"text", "09/03/2024"}}, "date", "date",
       R"(date="0001-01-01T00:00:00Z" ok=false)"},
      {"parse February 30", "date.parse", {}, {{"text", "2024-02-30"}}, "date", "date",
       R"(date="0001-01-01T00:00:00Z" ok=false)"},
      {"parse GMT+3", "date.parse", {}, {{"text", "sat, 09 MAR 2024 18:05:00 GMT+3"}}, "date", "date",
       R"(date="2024-03-09T15:05:00Z" ok=true)"},
      {"parse GMT+30 is left over", "date.parse", {}, {{"text", "Sat, 09 Mar 2024 18:05:00 GMT+30"}}, "date", "date",
       R"(date="0001-01-01T00:00:00Z" ok=false)"},
      {"parse another zone name", "date.parse", {}, {{"text", "Sat, 09 Mar 2024 18:05:00 CEST"}}, "date", "date",
       R"(date="2024-03-09T18:05:00Z" ok=true)"},
      {"parse ten fraction digits", "date.parse", {}, {{"text", "2024-03-09T18:05:00.1234567891Z"}}, "date", "date",
       R"(date="0001-01-01T00:00:00Z" ok=false)"},
      {"unix_ms of 1.5 s", "date.format", {{"format", "unix_ms"}}, {{"date", "←d.date"}}, "text", "text",
       R"(text="1500")", {}, {{"d", "date.parse", {}, {{"text", "1970-01-01T00:00:01.5Z"}}}}},
      {"unix_ms before 1970", "date.format", {{"format", "unix_ms"}}, {{"date", "←d.date"}}, "text", "text",
       R"(text="-1500")", {}, {{"d", "date.parse", {}, {{"text", "1969-12-31T23:59:58.5Z"}}}}},
      {"unix_ns", "date.format", {{"format", "unix_ns"}}, {{"date", "←d.date"}}, "text", "text",
       R"(text="1710007500000000001")", {}, {{"d", "date.parse", {}, {{"text", "2024-03-09T18:05:00.000000001Z"}}}}},
      {"datetime", "date.format", {{"format", "datetime"}}, {{"date", "←d.date"}}, "text", "text",
       R"(text="2024-03-09 17:05")", {}, {{"d", "date.parse", {}, {{"text", "2024-03-09T18:05:59+01:00"}}}}},
      {"time", "date.format", {{"format", "time"}}, {{"date", "←d.date"}}, "text", "text", R"(text="17:05")", {},
       {{"d", "date.parse", {}, {{"text", "2024-03-09T18:05:59+01:00"}}}}},
      {"rfc3339 of no date", "date.format", {{"format", "rfc3339"}}, {{"date", "←d.date"}}, "text", "text",
       R"(text="0001-01-01T00:00:00Z")", {}, {{"d", "date.parse", {}, {{"text", "x"}}}}},
      {"add 1.5 hours", "date.add", {{"unit", "hours"}}, {{"date", "←d.date"}, {"amount", 1.5}}, "date", "date",
       R"(date="2024-03-09T01:30:00Z")", {}, {{"d", "date.parse", {}, {{"text", "2024-03-09"}}}}},
      {"add -1 second", "date.add", {{"unit", "seconds"}}, {{"date", "←d.date"}, {"amount", -0.25}}, "date", "date",
       R"(date="2024-03-08T23:59:59.75Z")", {}, {{"d", "date.parse", {}, {{"text", "2024-03-09"}}}}},
      {"add 300 years", "date.add", {{"unit", "days"}}, {{"date", "←d.date"}, {"amount", 300 * 366}}, "date", "date",
       "unavailable: x (date.add): a shift of more than 292 years", {},
       {{"d", "date.parse", {}, {{"text", "2024-03-09"}}}}},
      {"diff of 1.5 days", "date.diff", {{"unit", "days"}}, {{"from", "←a.date"}, {"to", "←b.date"}}, "amount",
       "number", "amount=1.5", {},
       {{"a", "date.parse", {}, {{"text", "2024-03-09T00:00:00Z"}}},
        {"b", "date.parse", {}, {{"text", "2024-03-10T12:00:00Z"}}}}},
      {"diff backwards in hours", "date.diff", {{"unit", "hours"}}, {{"from", "←b.date"}, {"to", "←a.date"}},
       "amount", "number", "amount=-1.5", {},
       {{"a", "date.parse", {}, {{"text", "2024-03-09T00:00:00Z"}}},
        {"b", "date.parse", {}, {{"text", "2024-03-09T01:30:00Z"}}}}},
      {"diff held at the bound", "date.diff", {{"unit", "seconds"}}, {{"from", "←a.date"}, {"to", "←b.date"}},
       "amount", "number", "amount=9223372036.854776", {},
       {{"a", "date.parse", {}, {{"text", "0001-01-01"}}}, {"b", "date.parse", {}, {{"text", "9999-12-31"}}}}},
  };
  // The rows on shifts and differences meet the range of a signed 64-bit count of nanoseconds,
  // about 292 years. date.add fails beyond it: 300 * 366 = 109800 days is some 300 years.
  // date.diff is held at the bound instead, so year 1 to year 9999 gives 9223372036.854776
  // seconds. A difference is to minus from, negative when to is earlier. Formats write UTC and cut
  // what they do not show: 18:05:59+01:00 becomes 17:05. Before 1970 the milliseconds count down,
  // so 1.5 seconds earlier is -1500.
  RunCardCases(cases);
}

// Each form read by the engine gives the instant GNU date gives for the same text.
TEST(DateCards, NineFormsAgainstGNUDate) {
  // Together these cover fractions, offsets that include minutes, zone names, a missing weekday, a
  // one-digit day, mixed case, and texts with no zone or no time. They go into a shell command
  // between single quotes, so a text added here must not contain one.
  const std::vector<std::string> texts{
      "2024-03-09T18:05:00.25+01:00", "Sat, 09 Mar 2024 18:05:00 +0100", "Sat, 09 Mar 2024 18:05:00 GMT",
      "Sat, 9 Mar 2024 18:05:00 -0230", "SAT, 9 mar 2024 18:05:00 UTC",  "9 Mar 2024 18:05:00 +0100",
      "2024-03-09T18:05:00",          "2024-03-09 18:05:00",             "2024-03-09",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    std::optional<Date> d = detail::ParseDateText(text);
    // Stops the test on an unread text, since d is dereferenced below.
    ASSERT_TRUE(d);
    // With -u, GNU date takes a text without a zone as UTC, as the engine does, so the result does
    // not depend on the machine's time zone. %s gives the Unix seconds and %N nine digits of
    // nanoseconds; both -d and %N need GNU date.
    std::string cmd = "date -u -d '" + text + "' +%s.%N";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[64] = {};
    // At most 63 bytes are read, which is ample for one line of seconds and nanoseconds; n, not a
    // terminator, sets the length of the text.
    size_t n = fread(buf, 1, sizeof buf - 1, p);
    pclose(p);
    std::string want(buf, n);
    while (!want.empty() && want.back() == '\n') want.pop_back();
    // The nanoseconds are padded to nine digits to match %N. For the first text, 18:05:00.25 at
    // +01:00 is 17:05:00.25 in UTC, so both sides read 1710003900.250000000.
    EXPECT_EQ(Sprintf("%d.%09d", d->UnixSeconds(), d->nanos), want);
  }
}

// What graphs cannot write (the checker keeps secrets out of these pins) still holds in
// the conversion itself.
TEST(ConvertCards, SecretsAndEmptiness) {
  // The target decides how a secret is kept in: json gives an error, text gives an empty text
  // without one, and number fails with the message used for json, which does not mention a secret.
  Result<Value> j = detail::Convert(SecretValue("k"), "json");
  ASSERT_FALSE(j);
  EXPECT_EQ(j.error().Message(), "a secret cannot be written out");
  EXPECT_EQ(std::get<std::string>(*detail::Convert(SecretValue("k"), "text")), "");
  EXPECT_EQ(detail::Convert(SecretValue("k"), "number").error().Message(), "json cannot become number");
  // A secret counts as not empty even when its content is, so the answer tells nothing about the
  // content.
  EXPECT_FALSE(detail::Empty(SecretValue("")));
  EXPECT_TRUE(detail::Empty(Value()));
  // The empty date is the default one, in year 1. The Unix epoch is a real date and must not be
  // taken for it, although the number 0 does count as empty.
  EXPECT_TRUE(detail::Empty(Date{}));
  EXPECT_FALSE(detail::Empty(Date::FromUnix(0)));
  EXPECT_TRUE(detail::Empty(JSONValue{nlohmann::json::parse(R"({})")}));
  EXPECT_TRUE(detail::Empty(JSONValue{""}));
  // A list is judged by its length and not by its elements, so one holding a single 0 is not
  // empty.
  EXPECT_FALSE(detail::Empty(JSONValue{nlohmann::json::parse(R"([0])")}));
}

// A check run has no locale; a surface drawn for fr-FR writes a narrow no-break space.
TEST(NumberCards, PercentFollowsTheLocale) {
  // The language decides, with or without a region and in either case: "FR" alone behaves like
  // "fr-FR". The value 0.256 is rounded to 26 in both languages, so what differs is the space
  // before the sign, which is U+202F and not a plain one.
  for (const auto& [locale, want] : std::vector<std::pair<std::string, std::string>>{
           {"fr-FR", "26\u202F%"}, {"FR", "26\u202F%"}, {"en", "26%"}}) {
    SCOPED_TRACE(locale);
    B b;
    b.N("e", "event.surface_render", {{"surface", "home"}});
    b.N("x", "number.format", {{"style", "percent"}}, {{"number", 0.256}});
    b.N("t", "ui.text", {}, {{"text", "←x.text"}});
    b.N("r", "return.page", {}, {{"blocks", "←t.blocks"}});
    // Only the event and the return are chained. The return asks for the blocks of t, which asks
    // for the text of x, so the number is formatted while the page is being built.
    b.Then({"e", "r"});
    Rig rig(b);
    protocol::SurfaceRequest req = testing::Surface("home");
    // Set before Render, since the locale reaches number.format through the request and not
    // through the card's config.
    req.locale = locale;
    Result<Answer> a = rig.e->Render(Context(), req);
    ASSERT_TRUE(a) << a.error().Message();
    EXPECT_EQ((*a)["blocks"][0]["text"], want);
  }
}

// The input a card does not need is never computed, so its failure does not matter; the
// input it needs fails the card.
TEST(NumberCards, SkippedInputsAreNeverComputed) {
  struct Case {
    std::string name, card;
    build::Values config, inputs;
    std::string pin, type, want;
  };
  // The rows come in pairs around the deciding input. With a true, "or" is settled and b is left
  // alone; with a true, "and" still depends on b, so the failure of b comes out. value.select
  // computes just the branch chosen. A failure that does come out names the card bad, where it
  // happened, and not x, which asked for it. secret.if with a false condition gives an empty
  // secret, written secret(), without touching its secret input.
  const std::vector<Case> cases{
      {"or with a true", "bool.logic", {{"op", "or"}}, {{"a", true}, {"b", "←bad.value"}}, "result", "bool",
       "result=true"},
      {"and with a false", "bool.logic", {{"op", "and"}}, {{"a", false}, {"b", "←bad.value"}}, "result", "bool",
       "result=false"},
      {"and with a true", "bool.logic", {{"op", "and"}}, {{"a", true}, {"b", "←bad.value"}}, "result", "bool",
       R"(unavailable: bad (convert.to): "x" is not true or false)"},
      {"select true", "value.select", {{"type", "bool"}}, {{"condition", true}, {"if_true", true},
       {"if_false", "←bad.value"}}, "value", "bool", "value=true"},
      {"select false", "value.select", {{"type", "bool"}}, {{"condition", false}, {"if_true", true},
       {"if_false", "←bad.value"}}, "value", "bool", R"(unavailable: bad (convert.to): "x" is not true or false)"},
      {"secret.if false", "secret.if", {}, {{"condition", false}, {"secret", "←bads.secret"}}, "secret", "secret",
       "secret=secret()"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fills the leading members in order and leaves the rest at their defaults; the helper cards
    // are added next, the same three for each row.
    CardCase cc{c.name, c.card, c.config, c.inputs, c.pin, c.type, c.want};
    // bad is the source of the failure, as "x" is neither true nor false. The secret row needs a
    // failing input of type secret, which bads supplies by way of badk, whose condition is bad's
    // output. Computing bads would therefore fail the run, and the wanted secret() shows that it
    // was not computed.
    cc.pre = {{"bad", "convert.to", {{"to", "bool"}}, {{"value", "x"}}},
              {"bads", "secret.format", {{"template", "{k}"}}, {{"k", "←badk.secret"}}},
              {"badk", "secret.if", {}, {{"condition", "←bad.value"}, {"secret", "s"}}}};
    auto host = std::make_shared<testing::FakeHost>();
    EXPECT_EQ(testing::RunCardCase(cc, host), c.want);
  }
}

}  // namespace
}  // namespace quillmere::blueprint::engine
