// The account routes over HTTP: the caller's own account, account administration and
// invitations, against callers of every kind, with the audit rows they write.
#include <gtest/gtest.h>

#include <map>

#include "accounts_fixture.h"

namespace quillmere::httpapi {
namespace {

class AccountsTest : public AccountsFixture {};

// Who may call what: anonymous, an adult, the owner quick-unlocked, another administrator and
// the owner. Each row leaves the accounts as they were.
TEST_F(AccountsTest, RoutesAgainstCallers) {
  Caller adult = Invite("adult", "alice@example.org");
  Caller admin = Invite("admin", "second@example.org");
  // This is the same account as owner_ on a second device, so any difference between the two
  // columns comes from the way the session was opened.
  Caller quick = QuickUnlockedOwner();
  const std::string acc = "/api/v1/accounts/" + adult.account_id;
  // Read first so that the PUT row below can send the same policy back without changing it.
  const nlohmann::json policy = JSON(Do("GET", acc + "/policy", owner_));
  // Well formed but matching no invitation, so an administrator reaches the look-up and gets 404.
  const std::string unknown_inv = "/api/v1/invitations/inv_" + std::string(26, '0');
  struct Row {
    std::string method, target;
    nlohmann::json body;
    // The order must match the callers array below, which is indexed with the same i.
    std::array<int, 5> want;  // anonymous, adult, quick-unlocked owner, administrator, owner
  };
  // Rows run in order, each for the five callers in turn. Empty PATCH bodies change nothing, and
  // the DELETE of an account carries no confirmation header, so administrators stop at 428 and the
  // account survives for the next rows. The second administrator may not PATCH the owner (403),
  // though the owner may. A quick-unlocked owner may delete the quick code but not set one.
  const std::vector<Row> rows = {
      {"GET", "/api/v1/me", nullptr, {401, 200, 200, 200, 200}},
      {"PATCH", "/api/v1/me", nlohmann::json::object(), {401, 200, 200, 200, 200}},
      {"GET", "/api/v1/me/preferences", nullptr, {401, 200, 200, 200, 200}},
      {"PUT", "/api/v1/me/quick-code", {{"code", "1357"}}, {401, 204, 403, 204, 204}},
      {"DELETE", "/api/v1/me/quick-code", nullptr, {401, 204, 204, 204, 204}},
      {"GET", "/api/v1/me/devices", nullptr, {401, 200, 200, 200, 200}},
      {"GET", "/api/v1/accounts", nullptr, {401, 403, 403, 200, 200}},
      {"PATCH", acc, nlohmann::json::object(), {401, 403, 403, 200, 200}},
      {"PATCH", "/api/v1/accounts/" + owner_.account_id, nlohmann::json::object(), {401, 403, 403, 403, 200}},
      {"DELETE", acc, nullptr, {401, 403, 403, 428, 428}},
      {"GET", acc + "/policy", nullptr, {401, 403, 403, 200, 200}},
      {"PUT", acc + "/policy", policy, {401, 403, 403, 200, 200}},
      {"PUT", "/api/v1/admin/server/default-locale", {{"default_locale", "fr"}}, {401, 403, 403, 200, 200}},
      {"PUT", "/api/v1/admin/server/name", {{"name", "Maison"}}, {401, 403, 403, 200, 200}},
      {"GET", "/api/v1/invitations", nullptr, {401, 403, 403, 200, 200}},
      {"POST", "/api/v1/invitations", {{"role", "child"}}, {401, 403, 403, 201, 201}},
      {"DELETE", unknown_inv, nullptr, {401, 403, 403, 404, 404}},
  };
  // The default Caller has no token and stands for the anonymous column.
  const std::array<Caller, 5> callers = {Caller{}, adult, quick, admin, owner_};
  for (const Row& row : rows) {
    for (size_t i = 0; i < callers.size(); ++i) {
      testing::HttpResponse r = Do(row.method, row.target, callers[i], row.body);
      EXPECT_EQ(r.status, row.want[i]) << row.method << " " << row.target << " caller " << i << ": " << r.body;
    }
  }
  // The quick-unlocked owner's refusals are the password's, not the role's.
  testing::HttpResponse me = Do("GET", "/api/v1/me", quick);
  // The flag tells a client to ask for the password again instead of treating the account as
  // lacking the role.
  EXPECT_EQ(JSON(me)["admin_password_required"], true);
  EXPECT_EQ(JSON(Do("GET", "/api/v1/me", owner_))["admin_password_required"], false);
}

TEST_F(AccountsTest, OwnAccount) {
  // Kept whole, to compare with the answer to an empty PATCH: nothing may differ, and PATCH
  // answers in the same shape as GET.
  nlohmann::json before = JSON(Do("GET", "/api/v1/me", owner_));
  EXPECT_EQ(before["display_name"], "Zoé");
  testing::HttpResponse same = Do("PATCH", "/api/v1/me", owner_, nlohmann::json::object());
  ASSERT_EQ(same.status, 200);
  EXPECT_EQ(JSON(same), before);
  // A null field counts as left out, so the name stays "Zoé" while color and locale change. An
  // empty string is a value, and is refused below with 422.
  testing::HttpResponse kept =
      Do("PATCH", "/api/v1/me", owner_, {{"display_name", nullptr}, {"color", "#336699"}, {"locale", "en"}});
  ASSERT_EQ(kept.status, 200) << kept.body;
  EXPECT_EQ(JSON(kept)["display_name"], "Zoé");
  EXPECT_EQ(JSON(kept)["color"], "#336699");
  EXPECT_EQ(JSON(kept)["locale"], "en");
  testing::HttpResponse empty = Do("PATCH", "/api/v1/me", owner_, {{"display_name", ""}});
  EXPECT_EQ(empty.status, 422);
  EXPECT_TRUE(JSON(empty)["errors"].contains("display_name"));
  // A field the route does not know is a malformed request (400), unlike a known field with a bad
  // value (422 with an errors entry).
  EXPECT_EQ(Do("PATCH", "/api/v1/me", owner_, {{"nickname", "Z"}}).status, 400);

  // Preferences: defaults, then stored; voice_boost left out keeps the stored value.
  nlohmann::json prefs = JSON(Do("GET", "/api/v1/me/preferences", owner_));
  EXPECT_EQ(prefs, (nlohmann::json{{"audio_languages", nlohmann::json::array()},
                                   {"subtitle_languages", nlohmann::json::array()},
                                   {"subtitle_mode", "forced_only"},
                                   {"max_quality_local", "original"},
                                   {"voice_boost", false}}));
  EXPECT_EQ(Do("PUT", "/api/v1/me/preferences", owner_, {{"audio_languages", {"fr", "en"}}, {"voice_boost", true}})
                .status,
            204);
  // The list is replaced, not merged: ["fr", "en"] becomes ["fr"]. An empty subtitle_mode is
  // accepted, whereas the unknown word "sometimes" is refused further down.
  EXPECT_EQ(Do("PUT", "/api/v1/me/preferences", owner_, {{"audio_languages", {"fr"}}, {"subtitle_mode", ""}}).status,
            204);
  prefs = JSON(Do("GET", "/api/v1/me/preferences", owner_));
  EXPECT_EQ(prefs["audio_languages"], nlohmann::json({"fr"}));
  EXPECT_EQ(prefs["voice_boost"], true);
  testing::HttpResponse bad = Do("PUT", "/api/v1/me/preferences", owner_, {{"subtitle_mode", "sometimes"}});
  EXPECT_EQ(bad.status, 422);
  EXPECT_TRUE(JSON(bad)["errors"].contains("subtitle_mode"));

  // Quick-unlocked: no quick code until the password is entered again.
  Caller quick = QuickUnlockedOwner();
  testing::HttpResponse refused = Do("PUT", "/api/v1/me/quick-code", quick, {{"code", "1357"}});
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(Code(refused), "forbidden");
  // A wrong password answers 401 and leaves the session open: the same token is used for the next
  // attempt.
  EXPECT_EQ(Do("POST", "/api/v1/auth/confirm-password", quick, {{"password", "wrong"}}).status, 401);
  // Confirming lifts the restriction on the session itself. No new token is issued, and the calls
  // below go on with the same caller.
  EXPECT_EQ(Do("POST", "/api/v1/auth/confirm-password", quick, {{"password", kPassword}}).status, 204);
  EXPECT_EQ(JSON(Do("GET", "/api/v1/me", quick))["admin_password_required"], false);
  EXPECT_EQ(Do("PUT", "/api/v1/me/quick-code", quick, {{"code", "1357"}}).status, 204);
  EXPECT_EQ(JSON(Do("GET", "/api/v1/me", quick))["has_quick_code"], true);
  EXPECT_EQ(Do("DELETE", "/api/v1/me/quick-code", quick).status, 204);
  EXPECT_EQ(Do("DELETE", "/api/v1/me/quick-code", quick).status, 204);  // none left
  // Five digits are refused where the four of "1357" were accepted.
  EXPECT_EQ(Do("PUT", "/api/v1/me/quick-code", quick, {{"code", "12345"}}).status, 422);

  // Devices: two, exactly one of them current.
  testing::HttpResponse devices = Do("GET", "/api/v1/me/devices", owner_);
  ASSERT_EQ(devices.status, 200);
  nlohmann::json list = JSON(devices);
  // One device from the setup and one from QuickUnlockedOwner, whose login, logout and unlock all
  // happened on a single device.
  ASSERT_EQ(list.size(), 2u);
  int current = 0;
  std::string other;
  // Leaves in other the id of the device that is not making the request, to be removed below.
  for (const nlohmann::json& d : list) {
    if (d["current"] == true) ++current;
    else other = d["id"];
    EXPECT_EQ(d["network"], "local");
    EXPECT_TRUE(d["last_seen_at"].is_string());
  }
  EXPECT_EQ(current, 1);
  // An unknown id and a malformed one give the same 404 here, unlike malformed library ids in a
  // policy, which give 400.
  EXPECT_EQ(Do("DELETE", "/api/v1/me/devices/dev_" + std::string(26, '0'), owner_).status, 404);
  EXPECT_EQ(Do("DELETE", "/api/v1/me/devices/not-an-id", owner_).status, 404);
  // Removing a device ends the session open on it: the quick caller gets 401 right after, while
  // the owner's own session goes on.
  EXPECT_EQ(Do("DELETE", "/api/v1/me/devices/" + other, owner_).status, 204);
  EXPECT_EQ(Do("GET", "/api/v1/me", quick).status, 401);
  EXPECT_EQ(JSON(Do("GET", "/api/v1/me/devices", owner_)).size(), 1u);
}

TEST_F(AccountsTest, PasswordChangeSignsOtherSessionsOut) {
  Caller phone = Invite("adult", "alice@example.org");
  // A second session of the same account on another device; the password is the one NewAccount
  // derives from "alice".
  Caller tv = SignedIn(Do("POST", "/api/v1/auth/login", {},
                          {{"email", "alice@example.org"},
                           {"password", "Kx9#mPq2vL-alice"},
                           {"device", {{"client", "tv"}}},
                           {"session_mode", "token"}}),
                       201);
  // The two refusals differ: a wrong current password is a failed sign-in (401), a weak new one is
  // a field error (422). Neither may end other sessions, hence the check on the tv before the real
  // change.
  testing::HttpResponse wrong = Do("PUT", "/api/v1/me/password", phone,
                                   {{"current_password", "nope"}, {"new_password", "Zb4!tWq8nE-alice"}});
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(Code(wrong), "invalid_credentials");
  testing::HttpResponse weak =
      Do("PUT", "/api/v1/me/password", phone, {{"current_password", "Kx9#mPq2vL-alice"}, {"new_password", "short"}});
  EXPECT_EQ(weak.status, 422);
  EXPECT_TRUE(JSON(weak)["errors"].contains("new_password"));
  EXPECT_EQ(Do("GET", "/api/v1/me", tv).status, 200);
  EXPECT_EQ(Do("PUT", "/api/v1/me/password", phone,
               {{"current_password", "Kx9#mPq2vL-alice"}, {"new_password", "Zb4!tWq8nE-alice"}})
                .status,
            204);
  // The session that made the change survives; the other one is closed at once, without waiting
  // for it to expire.
  EXPECT_EQ(Do("GET", "/api/v1/me", phone).status, 200);
  EXPECT_EQ(Do("GET", "/api/v1/me", tv).status, 401);
  // Three attempts were made and one succeeded, so refused changes must leave no such row.
  EXPECT_EQ(Count("SELECT count(*) FROM audit_events WHERE action = 'account.password_changed'"), 1);
}

TEST_F(AccountsTest, Administration) {
  // The only active administrator can neither disable nor demote themselves.
  const std::string self = "/api/v1/accounts/" + owner_.account_id;
  // Must come while the owner is the sole administrator, otherwise the last_admin rule would not
  // apply. Disabling and demoting are both blocked by it.
  testing::HttpResponse last = Do("PATCH", self, owner_, {{"state", "disabled"}});
  EXPECT_EQ(last.status, 409);
  EXPECT_EQ(Code(last), "last_admin");
  EXPECT_EQ(Do("PATCH", self, owner_, {{"role", "adult"}}).status, 409);
  // "owner" is a separate flag on the account and not a role to assign. The null state counts as
  // left out, so role is the one error reported.
  testing::HttpResponse role = Do("PATCH", self, owner_, {{"role", "owner"}, {"state", nullptr}});
  EXPECT_EQ(role.status, 422);
  EXPECT_EQ(JSON(role)["errors"], (nlohmann::json{{"role", "expected admin, adult or child"}}));

  // An account that never signed in.
  identity::Account never{.id = id::New(), .email = "never@example.org", .display_name = "Jamais",
                          .color = "#445566", .locale = "fr", .role = "adult"};
  ASSERT_TRUE(svc_->GetStore()->CreateAccount(ctx_, never, "$argon2id$none", Now()));
  // The policy is stored by a call of its own, separate from the account.
  ASSERT_TRUE(svc_->GetStore()->PutPolicy(ctx_, never.id, identity::DefaultPolicy("adult"), Now()));
  // The public form, "acc_" and the encoded id. The routes take this one, whereas the store takes
  // the raw id.
  const std::string never_id = id::Encode("acc", never.id);
  Caller adult = Invite("adult", "alice@example.org");

  testing::HttpResponse listed = Do("GET", "/api/v1/accounts", owner_);
  ASSERT_EQ(listed.status, 200);
  nlohmann::json list = JSON(listed);
  // The owner, the account that never signed in, and alice.
  ASSERT_EQ(list.size(), 3u);
  // Indexed by id so that the field checks do not depend on the list order, which is checked on
  // its first entry.
  std::map<std::string, nlohmann::json> by_id;
  for (const nlohmann::json& a : list) by_id[a["id"]] = a;
  // "alice" comes before "Jamais" and "Zoé", so case is ignored: by byte value the capitals would
  // come first.
  EXPECT_EQ(list[0]["display_name"], "alice");  // display-name order
  EXPECT_TRUE(by_id[never_id]["last_device_name"].is_null());
  EXPECT_TRUE(by_id[never_id]["last_active_at"].is_null());
  EXPECT_EQ(by_id[never_id]["device_count"], 0);
  // The name comes from the device sent by NewAccount when the invitation was accepted.
  EXPECT_EQ(by_id[adult.account_id]["last_device_name"], "Téléphone");
  EXPECT_EQ(by_id[adult.account_id]["device_count"], 1);
  EXPECT_EQ(by_id[owner_.account_id]["owner"], true);
  EXPECT_EQ(by_id[adult.account_id]["owner"], false);
  EXPECT_EQ(by_id[owner_.account_id]["second_factor"], false);
  EXPECT_EQ(by_id[owner_.account_id]["private_usage_bytes"], 0);

  // Making the adult a child: "none" becomes "10", live TV goes off; disabling signs out.
  const std::string acc = "/api/v1/accounts/" + adult.account_id;
  testing::HttpResponse child = Do("PATCH", acc, owner_, {{"role", "child"}});
  ASSERT_EQ(child.status, 200) << child.body;
  // Compared as a whole object: the answer holds these three fields and no others.
  EXPECT_EQ(JSON(child), (nlohmann::json{{"id", adult.account_id}, {"role", "child"}, {"state", "active"}}));
  // The baseline for the policy checks below, which copy it and change one or a few fields.
  nlohmann::json policy = JSON(Do("GET", acc + "/policy", owner_));
  EXPECT_EQ(policy["age_limit"], "10");
  EXPECT_EQ(policy["live_tv_allowed"], false);
  EXPECT_EQ(Do("PATCH", acc, owner_, {{"state", "disabled"}}).status, 200);
  // The adult's existing token stops working as soon as the account is disabled, with no logout
  // needed.
  EXPECT_EQ(Do("GET", "/api/v1/me", adult).status, 401);
  // The change to child and the disabling. The three refused changes to the owner earlier wrote
  // nothing.
  EXPECT_EQ(Count("SELECT count(*) FROM audit_events WHERE action = 'account.updated'"), 2);

  // Policies: a child without an age limit, a malformed library id (nothing stored), the two
  // flags left out (kept as stored).
  nlohmann::json none = policy;
  none["age_limit"] = "none";
  testing::HttpResponse refused = Do("PUT", acc + "/policy", owner_, none);
  EXPECT_EQ(refused.status, 422);
  EXPECT_TRUE(JSON(refused)["errors"].contains("age_limit"));
  nlohmann::json malformed = policy;
  malformed["all_libraries"] = false;
  // An id has 26 characters after its prefix and this one has 25. The age limit is changed in the
  // same request, so reading back the old policy proves that no part of it was stored.
  malformed["library_ids"] = {"lib_" + std::string(25, '0')};
  malformed["age_limit"] = "12";
  testing::HttpResponse bad_lib = Do("PUT", acc + "/policy", owner_, malformed);
  EXPECT_EQ(bad_lib.status, 400);
  EXPECT_EQ(JSON(bad_lib)["detail"], "library_ids: malformed identifier");
  EXPECT_EQ(JSON(Do("GET", acc + "/policy", owner_)), policy);
  // Sets both flags to true behind the API's back. A PUT that leaves them out can then be told
  // apart: kept flags answer true, whereas the live TV flag of the earlier policy was false.
  ASSERT_TRUE(svc_->GetStore()->PutPolicy(
      ctx_, id::Decode("acc", adult.account_id).value(),
      [&] {
        identity::Policy p = identity::DefaultPolicy("child");
        p.live_tv_allowed = true;
        p.offline_allowed = true;
        return p;
      }(),
      Now()));
  // The base is the policy read before that direct write, so the two stale flags are erased; sent
  // along, they would overwrite the stored ones.
  nlohmann::json partial = policy;
  partial.erase("live_tv_allowed");
  partial.erase("offline_allowed");
  partial["age_limit"] = "12";
  testing::HttpResponse put = Do("PUT", acc + "/policy", owner_, partial);
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(JSON(put)["live_tv_allowed"], true);
  EXPECT_EQ(JSON(put)["offline_allowed"], true);
  EXPECT_EQ(JSON(put)["age_limit"], "12");
  // A flag that is present counts even when false: leaving it out and sending false are different
  // requests.
  partial["live_tv_allowed"] = false;
  EXPECT_EQ(JSON(Do("PUT", acc + "/policy", owner_, partial))["live_tv_allowed"], false);

  // Server name and default locale.
  testing::HttpResponse name = Do("PUT", "/api/v1/admin/server/name", owner_, {{"name", "  Maison Martin  "}});
  ASSERT_EQ(name.status, 200);
  EXPECT_EQ(JSON(name), (nlohmann::json{{"name", "Maison Martin"}}));
  testing::HttpResponse blank = Do("PUT", "/api/v1/admin/server/name", owner_, {{"name", "   "}});
  EXPECT_EQ(blank.status, 422);
  EXPECT_TRUE(JSON(blank)["errors"].contains("server_name"));
  testing::HttpResponse locale = Do("PUT", "/api/v1/admin/server/default-locale", owner_, {{"default_locale", "en"}});
  EXPECT_EQ(JSON(locale), (nlohmann::json{{"default_locale", "en"}}));
  // The public information shows the new locale at once, with no restart.
  EXPECT_EQ(JSON(server_->Get("/api/v1/server/info"))["default_locale"], "en");
  EXPECT_EQ(Do("PUT", "/api/v1/admin/server/default-locale", owner_, {{"default_locale", "not a tag"}}).status, 422);

  // Deletion needs the public id in X-Confirm-Delete.
  const std::string never_path = "/api/v1/accounts/" + never_id;
  EXPECT_EQ(Do("DELETE", never_path, owner_).status, 428);
  // The right account in the wrong form: the raw id without "acc_" does not count as a
  // confirmation.
  EXPECT_EQ(Code(Do("DELETE", never_path, owner_, nullptr, {"X-Confirm-Delete: " + never.id.String()})),
            "confirmation_required");
  // The header is correct here, so the refusal comes from the rule against deleting one's own
  // account and not from the confirmation.
  testing::HttpResponse own = Do("DELETE", self, owner_, nullptr, {"X-Confirm-Delete: " + owner_.account_id});
  EXPECT_EQ(own.status, 409);
  EXPECT_EQ(Code(own), "cannot_delete_self");
  EXPECT_EQ(Do("DELETE", never_path, owner_, nullptr, {"X-Confirm-Delete: " + never_id}).status, 204);
  // The policy can no longer be reached through the deleted account's address.
  EXPECT_EQ(Do("GET", never_path + "/policy", owner_).status, 404);
  // Three accounts less the deleted one leaves the owner and alice.
  EXPECT_EQ(Count("SELECT count(*) FROM accounts"), 2);
  for (std::string_view action : {"account.deleted", "account.policy_updated", "server.name_updated",
                                  "server.default_locale_updated"}) {
    // At least one row, not exactly one, because some of these actions happened several times
    // above; the policy was replaced twice with success.
    EXPECT_GE(Count("SELECT count(*) FROM audit_events WHERE action = '" + std::string(action) + "'"), 1) << action;
  }
}

TEST_F(AccountsTest, Invitations) {
  // Creation answers the code and its address once; the list never shows them.
  testing::HttpResponse created = Do("POST", "/api/v1/invitations", owner_, {{"role", "adult"}, {"note", "Pour Léa"}});
  ASSERT_EQ(created.status, 201) << created.body;
  nlohmann::json inv = JSON(created);
  const std::string code = inv["code"];
  // A code has 24 characters, and the relative address below is built from it.
  EXPECT_EQ(code.size(), 24u);
  EXPECT_EQ(inv["url"], "/invitation/" + code);
  EXPECT_EQ(inv["note"], "Pour Léa");
  EXPECT_TRUE(inv["accepted_at"].is_null());
  nlohmann::json list = JSON(Do("GET", "/api/v1/invitations", owner_));
  ASSERT_EQ(list["items"].size(), 1u);
  EXPECT_FALSE(list["items"][0].contains("code"));
  EXPECT_FALSE(list["items"][0].contains("url"));
  EXPECT_EQ(list["items"][0]["id"], inv["id"]);
  // One invitation fits on a page, so there is no cursor to follow.
  EXPECT_TRUE(list["next_cursor"].is_null());

  // Policies given with the invitation: flags left out take the role's defaults; a malformed
  // library id creates nothing.
  nlohmann::json kid_policy = {{"all_libraries", true},   {"library_ids", nlohmann::json::array()},
                               {"age_limit", "12"},       {"remote_access", false},
                               {"remote_max_quality", "720p"}, {"quick_code_allowed", true},
                               {"quick_code_remote", false},   {"private_quota_bytes", 0},
                               {"downloads_allowed", false}};
  testing::HttpResponse kid = Do("POST", "/api/v1/invitations", owner_, {{"role", "child"}, {"policy", kid_policy}});
  ASSERT_EQ(kid.status, 201) << kid.body;
  nlohmann::json bad_policy = kid_policy;
  bad_policy["all_libraries"] = false;
  // The length is right this time and the prefix is wrong, so the kind of id is checked as well as
  // its form. The detail names the path inside the request, "policy.library_ids".
  bad_policy["library_ids"] = {"src_" + std::string(26, '0')};
  testing::HttpResponse bad = Do("POST", "/api/v1/invitations", owner_, {{"role", "child"}, {"policy", bad_policy}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(JSON(bad)["detail"], "policy.library_ids: malformed identifier");
  nlohmann::json unknown_key = kid_policy;
  // Unknown keys are refused inside the nested policy too, not just at the top of the body.
  unknown_key["colour"] = "red";
  EXPECT_EQ(Do("POST", "/api/v1/invitations", owner_, {{"role", "child"}, {"policy", unknown_key}}).status, 400);
  // The invitation for an adult and the one for a child; the two refused requests added none.
  EXPECT_EQ(JSON(Do("GET", "/api/v1/invitations", owner_))["items"].size(), 2u);

  // The look-up needs no sign-in.
  testing::HttpResponse look = Do("GET", "/api/v1/invitations/by-code/" + code, {});
  ASSERT_EQ(look.status, 200) << look.body;
  nlohmann::json seen = JSON(look);
  EXPECT_TRUE(seen["welcome"].is_null());
  EXPECT_EQ(seen["server_name"], "Quillmere");
  EXPECT_EQ(seen["role"], "adult");
  // The same expiry as in the creation answer, so the visitor and the administrator see one date.
  EXPECT_EQ(seen["expires_at"], inv["expires_at"]);

  // An e-mail in use leaves the invitation open; acceptance signs the device in (cookies).
  testing::HttpResponse taken =
      Do("POST", "/api/v1/invitations/by-code/" + code + "/accept", {}, NewAccount("owner@example.org"));
  EXPECT_EQ(taken.status, 409);
  EXPECT_EQ(Code(taken), "email_taken");
  testing::HttpResponse accepted =
      Do("POST", "/api/v1/invitations/by-code/" + code + "/accept", {}, NewAccount("lea@example.org", ""));
  ASSERT_EQ(accepted.status, 201) << accepted.body;
  EXPECT_EQ(accepted.header.Values("Set-Cookie").size(), 3u);
  EXPECT_EQ(JSON(accepted)["account"]["role"], "adult");
  testing::HttpResponse again =
      Do("POST", "/api/v1/invitations/by-code/" + code + "/accept", {}, NewAccount("leo@example.org"));
  // A used code answers 410, the same status as the unknown codes tried below.
  EXPECT_EQ(again.status, 410);
  EXPECT_EQ(Code(again), "invitation_expired");
  // An accepted invitation can no longer be withdrawn and answers 404, whereas the child's, still
  // open, is deleted with 204.
  EXPECT_EQ(Do("DELETE", "/api/v1/invitations/" + inv["id"].get<std::string>(), owner_).status, 404);
  EXPECT_EQ(Do("DELETE", "/api/v1/invitations/" + JSON(kid)["id"].get<std::string>(), owner_).status, 204);
  // Two creations, one acceptance and one deletion. The refused requests and the 404 wrote no row.
  EXPECT_EQ(Count("SELECT count(*) FROM audit_events WHERE action LIKE 'invitation.%'"), 4);

  // Guesses: another case, a space, 65 bytes; each counts, the sixth blocks the address.
  std::string other_case = code;
  // Swaps the case of the letters and leaves digits alone. Invitation codes are compared exactly,
  // unlike the setup code, which is accepted in lower case.
  for (char& c : other_case) c = static_cast<char>(std::islower(c) ? std::toupper(c) : std::tolower(c));
  // "%20" is a space once the address is decoded; the answer of 410 shows that codes are not
  // trimmed. All six guesses still get the ordinary refusal, as the block takes effect from the
  // next request.
  for (std::string guess : {other_case, "%20" + code, code + "%20", std::string(65, 'a'), std::string("x"),
                            std::string("y")}) {
    EXPECT_EQ(Do("GET", "/api/v1/invitations/by-code/" + guess, {}).status, 410) << guess;
  }
  // Blocked even with a real code. This has to stay at the end of the test: the look-up is refused
  // to the loopback address from here on.
  testing::HttpResponse blocked = Do("GET", "/api/v1/invitations/by-code/" + code, {});
  EXPECT_EQ(blocked.status, 429);
  EXPECT_FALSE(blocked.header.Get("Retry-After").empty());
}

}  // namespace
}  // namespace quillmere::httpapi
