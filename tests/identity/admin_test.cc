// Administrator checks and the audit log, playback preferences, the default locale, the
// server name and the setup code.
#include "fixture.h"

namespace quillmere::identity {
namespace {

using testing::kAdminPassword;
using testing::kAlicePassword;

// Exercises administrator checks, the audit log, playback preferences, the locale and name
// settings, and setup codes through the service and store that the base class provides. Callers
// are Principal values built by hand, so a test picks role and quick-unlock state directly, with
// no sign-in. Results are compared by error code, by field message, or by reading the stored value
// back. Audit rows are counted straight from the database, which shows that a refused action left
// none. Time moves only when a test advances now_.
class IdentityAdminTest : public testing::ServiceTest {
 protected:
  // Passing quick = true gives a caller who has the admin role but got in by quick code; the
  // administrator calls tested below answer it with "forbidden".
  Principal Admin(const id::ID& account, bool quick = false) {
    return Principal{.account_id = account, .role = "admin", .quick_unlocked = quick};
  }
  int64_t Audits(std::string_view action) {
    return sqlitedb::QueryOne<int64_t>(ctx_, db_->Reader(), "SELECT count(*) FROM audit_events WHERE action = ?",
                                       {action}, [](sqlitedb::Rows& r, int64_t& n) { return r.Scan(n); })
        .value();
  }
};

TEST_F(IdentityAdminTest, OwnerOnlyForAdmins) {
  ASSERT_TRUE(store_->Audit(ctx_, AuditEvent{.at = now_, .actor = admin_, .action = "server.setup",
                                             .target_type = "account", .target_id = admin_}));
  // A second passes before each added administrator, so the three accounts sit at different points
  // on the test clock and "created first" has a single answer.
  now_ += seconds(1);
  id::ID second = AddAccount("admin", "second@example.org", kAdminPassword, "Second");
  now_ += seconds(1);
  id::ID third = AddAccount("admin", "third@example.org", kAdminPassword, "Third");
  // Reloads the target on each call, so a role changed between two calls is seen. Success becomes
  // "ok" and a refusal its message, which lets the table compare one string.
  auto check = [&](const id::ID& actor, const id::ID& target) {
    Account t = store_->GetAccount(ctx_, target).value();
    Status st = OwnerOnlyForAdmins(ctx_, *store_, Admin(actor), t);
    if (st) return std::string("ok");
    return MessageOf(st.error());
  };
  const std::string owner_only = "only the server's owner, who created it, may change another administrator's account";
  struct Case {
    const char* name;
    id::ID actor, target;
    std::string want;
  };
  // The rule bites only when an administrator acts on a different administrator and is not the
  // owner. So second may change itself, and third may change alice_, who is an adult, although
  // neither of them is the owner.
  for (const Case& c : {Case{"own account", second, second, "ok"}, Case{"owner on another admin", admin_, second, "ok"},
                        Case{"admin on the owner", second, admin_, owner_only},
                        Case{"admin on a third admin", second, third, owner_only},
                        Case{"admin on an adult", third, alice_, "ok"}}) {
    EXPECT_EQ(check(c.actor, c.target), c.want) << c.name;
  }
  // The owner demoted: the active administrator created first takes over.
  ASSERT_TRUE(store_->UpdateRoleState(ctx_, admin_, "adult", "active", now_));
  // The same pair was refused in the table above. With admin_ now an adult, second is the earliest
  // active administrator, so ownership moved without any explicit transfer.
  EXPECT_EQ(check(second, third), "ok");
  EXPECT_EQ(check(third, second), owner_only);
}

TEST_F(IdentityAdminTest, RecordActions) {
  // The role alone is not enough: this caller is an administrator but quick-unlocked. The next
  // call fails for the other reason, an adult role.
  EXPECT_EQ(CodeOf(svc_->RecordAdminAction(ctx_, Admin(admin_, true), "module.installed", "module", {}).error()),
            "forbidden");
  EXPECT_EQ(CodeOf(svc_->RecordAdminAction(ctx_, Principal{.account_id = alice_, .role = "adult"}, "x", "", {})
                       .error()),
            "forbidden");
  // Counted before the accepted call below, so that a row left by the refused one would show.
  EXPECT_EQ(Audits("module.installed"), 0);
  ASSERT_TRUE(svc_->RecordAdminAction(ctx_, Admin(admin_), "module.installed", "module", {{"id", "m"}}));
  // Takes no principal, hence no role check; the row is written on behalf of the server itself.
  ASSERT_TRUE(svc_->RecordSystemAction(ctx_, "update.applied", "server", nlohmann::json::object()));
  EXPECT_EQ(Audits("module.installed"), 1);
  EXPECT_EQ(Audits("update.applied"), 1);
}

TEST_F(IdentityAdminTest, Preferences) {
  Principal p{.account_id = alice_, .role = "adult", .quick_unlocked = true};  // allowed by quick code too
  // Nothing is stored for Alice yet, and reading still succeeds with a full set of defaults
  // instead of not_found.
  PlaybackPreferences defaults = svc_->Preferences(ctx_, p).value();
  EXPECT_EQ(defaults, (PlaybackPreferences{.subtitle_mode = "forced_only", .max_quality_local = "original",
                                           .voice_boost = false}));
  // Leaves out the subtitle mode and the quality; both must come back as defaults, not as empty
  // strings.
  ASSERT_TRUE(svc_->SetPreferences(ctx_, p, {.audio_languages = {"fr", "pt-BR", "zh-Hant-TW"}, .voice_boost = true}));
  PlaybackPreferences got = svc_->Preferences(ctx_, p).value();
  EXPECT_EQ(got.subtitle_mode, "forced_only");
  EXPECT_EQ(got.max_quality_local, "original");
  EXPECT_EQ(got.voice_boost, true);
  ASSERT_TRUE(svc_->SetPreferences(ctx_, p, {.subtitle_mode = "always"}));  // voice boost kept
  EXPECT_EQ(svc_->Preferences(ctx_, p).value().voice_boost, true);
  // Lists behave differently from voice boost: leaving audio_languages out replaces the three
  // stored tags with an empty list.
  EXPECT_TRUE(svc_->Preferences(ctx_, p).value().audio_languages.empty());
  // An explicit false must be told apart from an absent value, which would have kept the stored
  // true.
  ASSERT_TRUE(svc_->SetPreferences(ctx_, p, {.voice_boost = false}));
  EXPECT_EQ(svc_->Preferences(ctx_, p).value().voice_boost, false);
  // A stored object written before a key existed reads that key's default.
  ASSERT_TRUE(store_->PutPreferences(ctx_, alice_, R"({"subtitle_mode":"off"})", now_));
  got = svc_->Preferences(ctx_, p).value();
  EXPECT_EQ(got.subtitle_mode, "off");
  EXPECT_EQ(got.max_quality_local, "original");

  std::vector<std::string> eleven(11, "fr");
  // Overwrites the fill with "aa", "ba" and so on up to "ka": eleven distinct, well-formed tags,
  // so the count is the only rule they break.
  for (size_t i = 0; i < eleven.size(); ++i) eleven[i] = std::string(1, char('a' + i)) + "a";
  // Four faults in one call must give four field messages, not just the first. The subtitle pair
  // shows that duplicates are found without regard to case.
  quillmere::Error err = svc_->SetPreferences(ctx_, p, {.audio_languages = eleven,
                                                        .subtitle_languages = {"pt-BR", "pt-br"},
                                                        .subtitle_mode = "sometimes",
                                                        .max_quality_local = "480p"})
                             .error();
  EXPECT_EQ(AsError(err)->fields,
            (std::map<std::string, std::string>{{"audio_languages", "at most 10 languages"},
                                                {"subtitle_languages", "a language appears twice"},
                                                {"subtitle_mode", "expected off, forced_only, always or hearing_impaired"},
                                                {"max_quality_local", "expected original, 2160p, 1080p or 720p"}}));
  for (std::string bad : {"FR", "f", "french", ""}) {
    err = svc_->SetPreferences(ctx_, p, {.subtitle_languages = {bad}}).error();
    EXPECT_EQ(AsError(err)->fields.at("subtitle_languages"), "expected language tags such as fr or en") << bad;
  }
}

TEST_F(IdentityAdminTest, DefaultLocaleAndServerName) {
  EXPECT_EQ(svc_->DefaultLocale(ctx_).value(), "fr");
  EXPECT_EQ(svc_->ServerName(ctx_).value(), "");
  EXPECT_EQ(CodeOf(svc_->SetDefaultLocale(ctx_, Admin(admin_, true), "en").error()), "forbidden");
  // The leading space is refused, not trimmed, unlike the spaces around a server name below.
  EXPECT_EQ(AsError(svc_->SetDefaultLocale(ctx_, Admin(admin_), " en").error())->fields.at("default_locale"),
            "expected a language tag such as fr or en");
  ASSERT_TRUE(svc_->SetDefaultLocale(ctx_, Admin(admin_), "en"));
  EXPECT_EQ(svc_->DefaultLocale(ctx_).value(), "en");
  // One row after three attempts: the two refused ones were not recorded.
  EXPECT_EQ(Audits("server.default_locale_updated"), 1);

  struct Case {
    std::string name;
    std::string want;  // the stored name, or the message
  };
  std::string accents;
  // "é" takes two bytes in UTF-8, so this name is 120 bytes long yet exactly at the limit of 60.
  // One more makes 61 and is refused: the limit counts characters, not bytes.
  for (int i = 0; i < 60; ++i) accents += "é";
  // Outer tabs and newlines are trimmed before the control character check, while a tab inside the
  // name is refused. A no-break space is kept as typed.
  for (const Case& c : {Case{" \t Maison\n", "Maison"}, Case{"   ", "must not be empty"},
                        Case{accents, accents}, Case{accents + "é", "at most 60 characters"},
                        Case{"Chez\tnous", "must not contain control characters"},
                        Case{"Chez\u00a0nous", "Chez\u00a0nous"}, Case{"bad \xff", "must be valid UTF-8"}}) {
    Result<std::string> got = svc_->SetServerName(ctx_, Admin(admin_), c.name);
    EXPECT_EQ(got ? *got : AsError(got.error())->fields.at("server_name"), c.want) << c.name;
  }
  // The invalid UTF-8 case ran last, so this also shows that a refused name leaves the previous
  // one in place.
  EXPECT_EQ(svc_->ServerName(ctx_).value(), "Chez\u00a0nous");
  EXPECT_EQ(CodeOf(svc_->SetServerName(ctx_, Principal{.account_id = alice_, .role = "adult"}, "x").error()),
            "forbidden");
}

TEST_F(IdentityAdminTest, SetupCodes) {
  // Codes vary from call to call, so one draw could miss a forbidden character; fifty make that
  // unlikely.
  for (int i = 0; i < 50; ++i) {
    std::string code = NewSetupToken();
    ASSERT_EQ(code.size(), 9u);
    EXPECT_EQ(code[4], '-');
    // With the dash at index 4 of nine characters, a code is two groups of four. Lower case and
    // the characters 0, 1, I, L, O and U must not appear.
    EXPECT_EQ(code.find_first_of("01ILOUabcdefghijklmnopqrstuvwxyz"), std::string::npos) << code;
  }
  EXPECT_NE(NewSetupToken(), NewSetupToken());
}

}  // namespace
}  // namespace quillmere::identity
