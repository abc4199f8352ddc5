// The rules of every account text and the rights of each role.
#include "identity/rules.h"

#include <gtest/gtest.h>

#include "identity/service.h"
#include "identity/sqlstore/sqlstore.h"
#include "testing/migrated_db.h"
#include "testing/tempdir.h"

namespace quillmere::identity {
namespace {

// The message a rule gives for a field, empty when it accepts.
template <class F>
std::string MessageOf(F check, const std::string& field) {
  // The rule writes into a fresh Validation, so what Err() returns comes from this one check. `at`
  // throws when the rule failed under another field name, which makes a misnamed field fail the
  // test instead of passing as accepted.
  Validation v;
  check(v);
  quillmere::Error err = v.Err();
  if (err.IsNone()) return "";
  return AsError(err)->fields.at(field);
}

// `n` counts copies of `s`, not bytes: Repeat("é", 65) is 65 characters but 130 bytes in UTF-8.
// The cases below use this to tell a limit in characters from a limit in bytes.
std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(RulesTest, DisplayNames) {
  struct Case {
    std::string name;
    std::string want;
  };
  // The limit is in characters: 64 copies of 日 take 192 bytes and pass, one more fails. Control
  // characters go beyond ASCII, since U+0085 is refused like the tab and 0x7f.
  for (const Case& c : {Case{"Zoé", ""}, Case{Repeat("日", 64), ""}, Case{Repeat("日", 65), "1 to 64 characters"},
                        Case{"", "1 to 64 characters"}, Case{"a\tb", "control characters are not allowed"},
                        Case{"a\u0085b", "control characters are not allowed"}, Case{"a\x7f", "control characters are not allowed"}}) {
    EXPECT_EQ(MessageOf([&](Validation& v) { CheckDisplayName(v, c.name); }, "display_name"), c.want) << c.name;
  }
}

TEST(RulesTest, ColoursAndLocales) {
  // The form is exact: a hash, then six hexadecimal digits in either case. Nothing is trimmed, so
  // a trailing space is refused, as are five digits or a letter past F.
  for (auto [color, ok] : std::vector<std::pair<std::string, bool>>{
           {"#e50914", true}, {"#ABCDEF", true}, {"", false}, {"e50914", false}, {"#e5091", false},
           {"#e50914 ", false}, {"#g50914", false}}) {
    EXPECT_EQ(MessageOf([&](Validation& v) { CheckColor(v, color); }, "color"), ok ? "" : "expected #RRGGBB")
        << color;
  }
  // A tag starts with a lower-case language and joins its parts with hyphens. Two limits show
  // here: "fr-abcdefghi" is only 12 characters long but has a part of nine letters, while
  // "abc-defgh-ijklmn" is accepted at 16 characters in all and one letter more is refused.
  for (auto [locale, ok] : std::vector<std::pair<std::string, bool>>{
           {"fr", true}, {"fr-FR", true}, {"zh-Hant-TW", true}, {"gsw", true}, {"FR", false}, {"f", false},
           {"fr-", false}, {"fr_FR", false}, {"fr-abcdefghi", false}, {"abc-defgh-ijklmn", true},
           {"abc-defgh-ijklmno", false}}) {
    EXPECT_EQ(MessageOf([&](Validation& v) { CheckLocale(v, locale); }, "locale"),
              ok ? "" : "expected a language tag such as fr or en")
        << locale;
  }
}

TEST(RulesTest, Emails) {
  struct Case {
    std::string text;
    std::optional<std::string> want;
  };
  // An accepted address comes back trimmed and in lower case; nullopt is a refusal. The text must
  // be the bare address, so a display name, angle brackets, a trailing comment or a list is
  // refused even when a valid address is inside. The last case is 250 + 5 = 255 characters, too
  // long to accept.
  for (const Case& c : {
           Case{"zoe@example.org", "zoe@example.org"},
           Case{"  Zoé.Martin@Example.ORG \t", "zoé.martin@example.org"},
           Case{"a+tag@b", "a+tag@b"},
           Case{"\"john doe\"@example.org", "\"john doe\"@example.org"},
           Case{"user@[192.0.2.1]", "user@[192.0.2.1]"},
           Case{"Zoé <zoe@example.org>", std::nullopt},
           Case{"<zoe@example.org>", std::nullopt},
           Case{"zoe@example.org (Zoé)", std::nullopt},
           Case{"\"zoe\"@example.org", std::nullopt},  // quotes that say nothing are not the address itself
           Case{"zoe", std::nullopt},
           Case{"zoe@", std::nullopt},
           Case{"@example.org", std::nullopt},
           Case{"zo..e@example.org", std::nullopt},
           Case{".zoe@example.org", std::nullopt},
           Case{"zoe@example..org", std::nullopt},
           Case{"zo e@example.org", std::nullopt},
           Case{"a@b, c@d", std::nullopt},
           Case{"", std::nullopt},
           Case{Repeat("a", 250) + "@b.co", std::nullopt},
       }) {
    EXPECT_EQ(NormalizeEmail(c.text), c.want) << c.text;
  }
}

TEST(RulesTest, Passwords) {
  // The rules compare the password with the whole address and also with its local part,
  // "marie.curie", ignoring case. The whole address has a message of its own; a password built on
  // the local part gets the "too easy" one.
  const std::string email = "marie.curie@example.org";
  struct Case {
    std::string password;
    std::string want;
  };
  // Each row expects one message, so the order of the rules matters: a password that breaks the
  // length rule must report the length. 257 times "a" is also a single repeated character, yet the
  // answer is "256 characters at most". The lower bound is just as exact: "short7!" has seven
  // characters.
  for (const Case& c : {
           Case{"Kx9#mPq2vL", ""},
           Case{"short7!", "8 characters at least"},
           Case{Repeat("a", 257), "256 characters at most"},
           Case{Repeat("𝄞", 256), "too common or too easy to guess"},  // 1024 bytes: the length passes
           Case{Repeat("é", 513), "256 characters at most"},
           Case{"MARIE.CURIE@example.org", "must differ from the email"},
           Case{"MotDePasse", "too common or too easy to guess"},
           Case{"QUILLMERE", "too common or too easy to guess"},
           Case{"marie.curie123", "too common or too easy to guess"},  // local part and 3 more
           Case{"marie.curie1234", ""},                                  // 4 more: this rule passes
           Case{"xmarie.curie", "too common or too easy to guess"},
           Case{"zzzzzzzz", "too common or too easy to guess"},
           Case{"abcdefgh", "too common or too easy to guess"},
           Case{"98765432", "too common or too easy to guess"},
           Case{"HGFEDCBA", "too common or too easy to guess"},
           Case{"uiopazerty", "too common or too easy to guess"},  // a row that wraps around
           Case{"sdfghjkla", "too common or too easy to guess"},
           Case{"7890123456", "too common or too easy to guess"},
           Case{"poiuytreza", ""},  // a row read backwards is not the row rule
       }) {
    EXPECT_EQ(MessageOf([&](Validation& v) { CheckPassword(v, "password", c.password, email); }, "password"), c.want)
        << c.password;
  }
}

TEST(RulesTest, DevicesAndNewAccounts) {
  DeviceInfo d{"  ", " web ", ""};
  // ValidateDevice edits its argument in place, so `d` is read after the call: a blank name
  // becomes the default and the client loses its outer spaces. An empty version is accepted.
  ASSERT_TRUE(ValidateDevice(d));
  EXPECT_EQ(d.name, "Appareil");
  EXPECT_EQ(d.client, "web");
  // Each field is one character over its limit: 65, 65 and 33. Comparing the whole map below shows
  // that the failures are gathered, not cut short at the first one.
  DeviceInfo bad{Repeat("é", 65), Repeat("c", 65), Repeat("1", 33)};
  quillmere::Error err = ValidateDevice(bad).error();
  const Error* e = AsError(err);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->fields, (std::map<std::string, std::string>{{"device.name", "64 characters at most"},
                                                          {"device.client", "1 to 64 characters"},
                                                          {"device.client_version", "32 characters at most"}}));

  // Three bad fields of one request: one failure naming the three.
  DeviceInfo ok{"TV", "web", "1.0"};
  // The password is valid and must stay out of the map. The display name is a single space, which
  // trims to nothing and so breaks the lower bound of its length.
  err = ValidateNewAccount(ok, NewAccount{.email = "Zoé <z@example.org>", .password = "Kx9#mPq2vL",
                                          .display_name = " ", .color = "red"})
            .error();
  // `e` is fetched again because `err` now holds another failure.
  e = AsError(err);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code, "validation_failed");
  EXPECT_EQ(e->fields, (std::map<std::string, std::string>{{"email", "invalid address"},
                                                          {"display_name", "1 to 64 characters"},
                                                          {"color", "expected #RRGGBB"}}));
  Account a = ValidateNewAccount(ok, NewAccount{.email = " Zoe@Example.org ", .password = "Kx9#mPq2vL",
                                                .display_name = " Zoé "})
                  .value();
  // The address is trimmed but keeps its capitals here, unlike the result of NormalizeEmail. The
  // colour and the locale were left out of the request, so the values below are the defaults.
  EXPECT_EQ(a.email, "Zoe@Example.org");
  EXPECT_EQ(a.display_name, "Zoé");
  EXPECT_EQ(a.color, "#e50914");
  EXPECT_EQ(a.locale, "fr");
  EXPECT_FALSE(a.id.IsZero());
}

TEST(RulesTest, Policies) {
  Policy admin = DefaultPolicy("admin"), adult = DefaultPolicy("adult"), child = DefaultPolicy("child");
  EXPECT_TRUE(admin.downloads_allowed && admin.offline_allowed && admin.live_tv_allowed);
  EXPECT_EQ(admin.age_limit, "none");
  EXPECT_FALSE(adult.downloads_allowed || adult.offline_allowed);
  EXPECT_TRUE(adult.all_libraries && adult.remote_access && adult.quick_code_allowed && !adult.quick_code_remote);
  EXPECT_EQ(child.age_limit, "10");
  EXPECT_FALSE(child.live_tv_allowed);
  // A role that DefaultPolicy does not know gets the rights of an adult, not an empty policy.
  EXPECT_EQ(DefaultPolicy("guest"), adult);

  // "all" counts as an age limit and satisfies the rule; only "none" is refused here, and only for
  // a child.
  EXPECT_TRUE(ChildHasAgeLimit("child", Policy{.age_limit = "all"}));
  EXPECT_EQ(AsError(ChildHasAgeLimit("child", Policy{.age_limit = "none"}).error())->fields.at("age_limit"),
            "a child account needs an age limit");
  EXPECT_TRUE(ChildHasAgeLimit("adult", Policy{.age_limit = "none"}));
}

// The policy check of the service, with a library checker that records its calls.
TEST(RulesTest, ValidatePolicy) {
  // Declared before the database so that it is destroyed after it, as the database file lives in
  // this directory.
  testing::TempDir tmp;
  Context ctx;
  auto db = testing::OpenMigrated(ctx, tmp.Join("quillmere.db"));
  id::ID shared = id::New(), unknown = id::New();
  std::vector<std::vector<id::ID>> calls;
  auto checker = [&](const Context&, const std::vector<id::ID>& ids) -> Result<bool> {
    calls.push_back(ids);
    // Only a list of exactly one entry passes. {shared, shared} can therefore be accepted only if
    // the service removes duplicates before asking.
    return ids.size() == 1 && ids[0] == shared;
  };
  auto meters = telemetry::MeterProvider::New();
  auto with = NewService(sqlstore::New(*db), {.meters = meters, .libraries_exist = checker}).value();
  auto without = NewService(sqlstore::New(*db), {.meters = meters}).value();

  struct Case {
    const char* name;
    Policy policy;
    std::map<std::string, std::string> want;  // empty: accepted
    size_t checker_calls;
  };
  Policy base = DefaultPolicy("adult");
  auto with_ = [&](auto change) {
    // Each case starts from its own copy of `base`, so a change made for one never reaches
    // another.
    Policy p = base;
    change(p);
    return p;
  };
  // The last number of a case tells whether the checker was consulted. It is not when
  // all_libraries is set or the list is empty, since there is nothing to look up. Age limits are
  // matched exactly: neither capitals nor a trailing space is forgiven.
  std::vector<Case> cases = {
      {"default", base, {}, 0},
      {"empty texts", with_([](Policy& p) { p.age_limit = ""; p.remote_max_quality = ""; }),
       {{"age_limit", "expected all, 10, 12, 16 or none"},
        {"remote_max_quality", "expected original, 2160p, 1080p, 720p or 480p"}},
       0},
      {"18", with_([](Policy& p) { p.age_limit = "18"; }), {{"age_limit", "expected all, 10, 12, 16 or none"}}, 0},
      {"NONE", with_([](Policy& p) { p.age_limit = "NONE"; }), {{"age_limit", "expected all, 10, 12, 16 or none"}}, 0},
      {"none and a space", with_([](Policy& p) { p.age_limit = "none "; }),
       {{"age_limit", "expected all, 10, 12, 16 or none"}}, 0},
      {"negative quota", with_([](Policy& p) { p.private_quota_bytes = -1; }),
       {{"private_quota_bytes", "must be ≥ 0"}}, 0},
      {"all libraries ignores the list", with_([&](Policy& p) { p.library_ids = {unknown}; }), {}, 0},
      {"an empty list", with_([](Policy& p) { p.all_libraries = false; }), {}, 0},
      {"one library twice", with_([&](Policy& p) { p.all_libraries = false; p.library_ids = {shared, shared}; }), {},
       1},
      {"an unknown library", with_([&](Policy& p) { p.all_libraries = false; p.library_ids = {unknown}; }),
       {{"library_ids", "unknown library"}}, 1},
      {"three bad fields",
       with_([&](Policy& p) {
         // The checker still runs after two fields have failed, so a single answer names all
         // three.
         p.age_limit = "x";
         p.private_quota_bytes = -5;
         p.all_libraries = false;
         p.library_ids = {unknown};
       }),
       {{"age_limit", "expected all, 10, 12, 16 or none"}, {"private_quota_bytes", "must be ≥ 0"},
        {"library_ids", "unknown library"}},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case, so that the size compared below counts the calls of this case alone.
    calls.clear();
    Status st = with->ValidatePolicy(ctx, c.policy);
    EXPECT_EQ(calls.size(), c.checker_calls);
    if (c.want.empty()) {
      EXPECT_TRUE(st);
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_EQ(AsError(st.error())->fields, c.want);
  }
  // This relies on the last case of the table asking about {unknown}. A case added at the end that
  // never reaches the checker would leave `calls` empty, and back() must not be called on an empty
  // vector.
  EXPECT_EQ(calls.back(), std::vector<id::ID>{unknown});
  // Without a checker any list is unknown.
  Policy listed = with_([&](Policy& p) { p.all_libraries = false; p.library_ids = {shared}; });
  EXPECT_EQ(AsError(without->ValidatePolicy(ctx, listed).error())->fields.at("library_ids"), "unknown library");
}

}  // namespace
}  // namespace quillmere::identity
