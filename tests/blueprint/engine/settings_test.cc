// The setting, kept-value, variable and secret cards, and the three catalogue helpers,
// computed by the engine; HMAC against the published vectors and the openssl tool; magnet
// hashes against Python's base32.
#include <gtest/gtest.h>

#include <cstdio>

#include "base/format.h"
#include "blueprint/engine/internal.h"
#include "blueprint/engine/rig.h"
#include "catalog/naming/naming.h"
#include "catalog/rating/rating.h"

namespace quillmere::blueprint::engine {
namespace {

using build::B;
using testing::CardCase;
using testing::Rig;
using testing::RunCardCases;

// Computes single cards inside a check run and compares their outputs, written out as text, with a
// table, an outside tool or the catalogue's own functions. RunCardCase builds the graph around a
// card: a variable is set from one output pin, which causes the card to be computed, and the
// outputs are then taken from the trace. The store cards need values written first, so their test
// builds its own graphs. Shell supplies the outside answers: a command's standard output without
// its trailing newlines, or an empty text if it cannot be started.
std::string Shell(const std::string& cmd) {
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return "";
  std::string out;
  char buf[256];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

Env SettingsEnv() {
  return Env{.settings = {{"flag", "bool"}, {"name", "text"}, {"count", "int"}, {"key", "secret"}},
             .surfaces = {},
             .assets = std::nullopt};
}

TEST(SettingCards, Table) {
  // Two of these do not fit the types declared in SettingsEnv: name is a text but holds 12, and
  // flag is null. Such a setting reads as the empty value of its type, "" or false, and the run
  // does not fail.
  const Settings set{{"name", 12}, {"count", 3}, {"key", "s3cret"}, {"flag", nullptr}};
  auto get = [&](std::string name, std::string key, std::string type, std::string want) {
    CardCase c{std::move(name), "settings.get", {{"key", key}}, {}, "value", type, std::move(want)};
    c.env = SettingsEnv();
    c.settings = set;
    return c;
  };
  std::vector<CardCase> cases{
      get("a bool never set", "flag", "bool", "value=false"),
      get("a text holding a number", "name", "text", R"(value="")"),
      get("a number", "count", "number", "value=3"),
      get("a secret", "key", "secret", "value=secret(s3cret)"),
  };
  CardCase unset = get("no settings at all", "count", "number", "value=0");
  // With empty settings RunCardCase skips SetSettings altogether, so this covers an engine that
  // was not given any.
  unset.settings = {};
  cases.push_back(unset);
  RunCardCases(cases);
}

TEST(SecretCards, Table) {
  const std::string k20(20, '\x0b');
  // "Bearer abcdef" is 13 bytes, over the limit of 10 set for that row. In a URL the space becomes
  // + and é becomes its two UTF-8 bytes, %C3%A9. A pattern has to match the whole secret: 33
  // digits fail although they contain 32, and a|ab accepts "ab" although its first alternative
  // stops after one letter.
  const std::vector<CardCase> cases{
      {"format a bearer", "secret.format", {{"template", "Bearer {key}"}}, {{"key", "abc"}}, "secret", "secret",
       "secret=secret(Bearer abc)"},
      {"format over the budget", "secret.format", {{"template", "Bearer {key}"}}, {{"key", "abcdef"}}, "secret",
       "secret", "unavailable: a text of more than 10 bytes",
       testing::LimitsWith([](Limits& l) { l.text = 10; })},
      {"encode base64", "secret.encode", {{"op", "base64"}}, {{"secret", "user:pa ss"}}, "secret", "secret",
       "secret=secret(dXNlcjpwYSBzcw==)"},
      {"encode url", "secret.encode", {{"op", "url"}}, {{"secret", "a b&é"}}, "secret", "secret",
       "secret=secret(a+b%26%C3%A9)"},
      {"encode json", "secret.encode", {{"op", "json"}}, {{"secret", "a\"b\\"}}, "secret", "secret",
       "secret=secret(\"a\\\"b\\\\\")"},
      {"hmac sha1, RFC 2202 case 1", "secret.hmac", {{"algo", "sha1"}}, {{"secret", k20}, {"text", "Hi There"}},
       "secret", "secret", "secret=secret(b617318655057264e28bc0b6fb378c8ef146be00)"},
      {"hmac sha1, RFC 2202 case 2", "secret.hmac", {{"algo", "sha1"}},
       {{"secret", "Jefe"}, {"text", "what do ya want for nothing?"}}, "secret", "secret",
       "secret=secret(effcdf6ae5eb2fa2d27416d5f184df9c259a7c79)"},
      {"hmac sha256, RFC 4231 case 1", "secret.hmac", {{"algo", "sha256"}}, {{"secret", k20}, {"text", "Hi There"}},
       "secret", "secret", "secret=secret(b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7)"},
      {"hmac sha256, RFC 4231 case 2", "secret.hmac", {{"algo", "sha256"}},
       {{"secret", "Jefe"}, {"text", "what do ya want for nothing?"}}, "secret", "secret",
       "secret=secret(5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843)"},
      {"if true", "secret.if", {}, {{"condition", true}, {"secret", "s"}}, "secret", "secret", "secret=secret(s)"},
      {"is set", "secret.is_set", {}, {{"secret", "s"}}, "result", "bool", "result=true"},
      {"is not set", "secret.is_set", {}, {{"secret", ""}}, "result", "bool", "result=false"},
      {"matches 32 digits", "secret.matches", {{"pattern", "[0-9a-f]{32}"}}, {{"secret", std::string(32, 'a')}},
       "result", "bool", "result=true"},
      {"does not match 33", "secret.matches", {{"pattern", "[0-9a-f]{32}"}}, {{"secret", std::string(33, 'a')}},
       "result", "bool", "result=false"},
      {"alternatives match whole", "secret.matches", {{"pattern", "a|ab"}}, {{"secret", "ab"}}, "result", "bool",
       "result=true"},
  };
  RunCardCases(cases);
}

// The same key and message signed by the engine and by the openssl tool.
TEST(SecretCards, HMACAgreesWithOpenSSL) {
  for (const std::string algo : {"sha1", "sha256"}) {
    SCOPED_TRACE(algo);
    // Both go into the command between single quotes, so neither may contain one. The accents
    // check that the two sides sign the same UTF-8 bytes.
    const std::string key = "k3y-é", message = "données à signer 123";
    // printf '%s' sends the message without a newline at the end; one more byte would change the
    // signature.
    std::string tool = Shell("printf '%s' '" + message + "' | openssl dgst -" + algo + " -hmac '" + key + "'");
    // The digest follows the last space of the tool's line. Without a space rfind gives npos,
    // which wraps to 0 when 1 is added, and the whole text is kept.
    tool = tool.substr(tool.rfind(' ') + 1);
    // 20 bytes make 40 hexadecimal digits and 32 bytes make 64. An absent tool leaves an empty
    // text and stops the test here.
    ASSERT_EQ(tool.size(), algo == "sha1" ? 40u : 64u);
    EXPECT_EQ(testing::RunCardCase(CardCase{"", "secret.hmac", {{"algo", algo}}, {{"secret", key}, {"text", message}},
                                            "secret", "secret", ""}),
              "secret=secret(" + tool + ")");
  }
}

TEST(HelperCards, MagnetHashes) {
  const std::string hex = "C12FE1C06BBA254A9DC9F519B335AA7C1367A88A";
  const std::string b32 =
      Shell("python3 -c \"import base64;print(base64.b32encode(bytes.fromhex('" + hex + "')).decode())\"");
  // 20 bytes are 160 bits, and at 5 bits a character that makes 32 characters with no padding.
  // This also stops the test if Python did not run.
  ASSERT_EQ(b32.size(), 32u);
  std::string lower = hex;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  struct Case {
    std::string name, magnet, want;
  };
  // The scheme may be in capitals but urn:btih may not. An xt of another kind is passed over for
  // the next one, and escapes are decoded before the mark is looked for. A link that does not
  // qualify gives an empty hash with ok=false, not a failed run; one digit too few or a trailing
  // newline is enough for that.
  const std::vector<Case> cases{
      {"hexadecimal", "magnet:?xt=urn:btih:" + hex + "&dn=x", "hash=\"" + lower + "\" ok=true"},
      {"base32", "magnet:?dn=a+b&xt=urn:btih:" + b32, "hash=\"" + lower + "\" ok=true"},
      {"base32 in lower case", "MAGNET:?xt=urn:btih:" + [&] {
         std::string s = b32;
         for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
         return s;
       }(), "hash=\"" + lower + "\" ok=true"},
      {"the mark in capitals", "magnet:?xt=URN:BTIH:" + hex, R"(hash="" ok=false)"},
      {"a second xt", "magnet:?xt=urn:ed2k:abc&xt=urn:btih:" + hex, "hash=\"" + lower + "\" ok=true"},
      {"an escaped xt", "magnet:?xt=urn%3Abtih%3A" + hex, "hash=\"" + lower + "\" ok=true"},
      {"39 digits", "magnet:?xt=urn:btih:" + hex.substr(1), R"(hash="" ok=false)"},
      {"not a magnet", "https://example.org/?xt=urn:btih:" + hex, R"(hash="" ok=false)"},
      {"no query", "magnet:urn:btih:" + hex, R"(hash="" ok=false)"},
      {"a control character", "magnet:?xt=urn:btih:" + hex + "\n", R"(hash="" ok=false)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The pin named here is just what gets the card computed. The text returned holds every
    // output, so ok is compared too, and the empty last field is not read.
    EXPECT_EQ(testing::RunCardCase(
                  CardCase{c.name, "text.magnet_hash", {}, {{"magnet", c.magnet}}, "hash", "text", ""}),
              c.want);
  }
}

// The title key and the age of a certification are the catalogue's own.
TEST(HelperCards, TitleKeysAndAges) {
  for (const std::string title : {"L'Été Meurtrier", "  Æon Flux!! ", "", "?!", "Straße²"}) {
    SCOPED_TRACE(title);
    // The expected key goes through a JSON dump because OutputsJSON writes texts that way, with
    // quotes and escapes.
    EXPECT_EQ(testing::RunCardCase(CardCase{"", "text.title_key", {}, {{"title", title}}, "key", "text", ""}),
              "key=" + nlohmann::json(catalog::naming::Key(title)).dump());
  }
  for (const std::string rating : {"PG-13", "TV-MA", "FSK 12", "tout public", "banana"}) {
    SCOPED_TRACE(rating);
    std::optional<int> age = catalog::rating::Normalize(rating);
    // A rating that the catalogue cannot place must give age=0 with ok=false, so a caller has to
    // look at ok before using the age.
    EXPECT_EQ(testing::RunCardCase(CardCase{"", "text.age_min", {}, {{"rating", rating}}, "age", "number", ""}),
              Sprintf("age=%d ok=%v", age.value_or(0), age.has_value()));
  }
}

// Kept values read back, by scope, in byte order, never the kept variables.
TEST(StoreCards, KeysAndValues) {
  B b;
  b.Var("sink", "list<text>", "run");
  b.Var("kept", "number", "module", 5);
  b.N("c", "event.check");
  b.N("s1", "store.set", {{"scope", "module"}}, {{"key", "fav:9"}, {"value", "a"}});
  b.N("s2", "store.set", {{"scope", "module"}}, {{"key", "fav:10"}, {"value", 2}});
  b.N("s3", "store.set", {{"scope", "module"}}, {{"key", "other"}, {"value", true}});
  b.N("kv", "var.set", {{"name", "kept"}}, {{"value", 7}});
  // The order is by bytes, so fav:10 comes before fav:9, as '1' sorts before '9'. Without a
  // prefix, other joins them, but the variable kept does not, though it is held in the same scope.
  b.N("k", "store.keys", {{"scope", "module"}}, {{"prefix", "fav:"}});
  b.N("all", "store.keys", {{"scope", "module"}});
  b.N("g", "store.get", {{"scope", "module"}, {"type", "number"}}, {{"key", "fav:10"}});
  b.N("none", "store.get", {{"scope", "module"}, {"type", "text"}}, {{"key", "nothing"}});
  // No card reads this one, so it is not computed and its mismatched type does not fail the run.
  // The second graph below does read such a value.
  b.N("wrong", "store.get", {{"scope", "module"}, {"type", "text"}}, {{"key", "fav:10"}});
  b.N("vg", "var.get", {{"name", "kept"}});
  b.N("j", "list.concat", {{"type", "text"}}, {{"a", "←k.keys"}, {"b", "←all.keys"}});
  b.N("v", "var.set", {{"name", "sink"}}, {{"value", "←j.list"}});
  b.N("f", "text.format", {{"template", "{a} {b} {c}"}}, {{"a", "←g.value"}, {"b", "←none.ok"}, {"c", "←vg.value"}});
  b.N("r", "return.check", {{"state", "ok"}}, {{"message", "←f.text"}});
  // The four writes must come before v and r, whose reads compute the store cards. The message "2
  // false 7" shows that a run sees its own writes, that an absent key gives ok=false, and that
  // kept has moved on from its initial 5.
  b.Then({"c", "s1", "s2", "s3", "kv", "v", "r"});
  Rig rig(b);
  protocol::CheckResult r = rig.e->Check(Context());
  ASSERT_EQ(r.state, "ok") << r.message;
  EXPECT_EQ(r.message, "2 false 7");
  EXPECT_EQ(testing::OutputsJSON(rig.Outputs("j")), R"(list=["fav:10","fav:9","fav:10","fav:9","other"])");

  // A value kept as a number read as a text fails; a person's values need a person.
  EXPECT_EQ(testing::RunCardCase(CardCase{"", "store.get", {{"scope", "subject"}, {"type", "text"}}, {{"key", "a"}},
                                          "value", "text", ""}),
            "unavailable: x (store.get): no person here: a value kept per person needs a surface");
  // A graph of its own, because RunCardCase has no place for a statement card such as store.set
  // ahead of the read. The error names x, where the read fails, and not v, which asked for it.
  B w;
  w.Var("sink", "text", "run");
  w.N("c", "event.check");
  w.N("s", "store.set", {{"scope", "module"}}, {{"key", "n"}, {"value", 2}});
  w.N("x", "store.get", {{"scope", "module"}, {"type", "text"}}, {{"key", "n"}});
  w.N("v", "var.set", {{"name", "sink"}}, {{"value", "←x.value"}});
  w.N("r", "return.check", {{"state", "ok"}});
  w.Then({"c", "s", "v", "r"});
  Rig wrong(w);
  EXPECT_EQ(wrong.e->Check(Context()).message,
            "unavailable: x (store.get): the value kept is a number, not a text");
}

}  // namespace
}  // namespace quillmere::blueprint::engine
