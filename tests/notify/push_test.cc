// The pusher against a fake relay on loopback: the signed, sealed request, the answers that
// remove a target or only log, the 10-minute spacing per device and kind, who qualifies,
// and the targets' sealed keys.
#include <gtest/gtest.h>

#include "fixture.h"

namespace quillmere::notify {
namespace {

using json = nlohmann::json;

// These tests hand notifications straight to the pusher, so no inbox row and no dedupe key takes
// part in what is sent.
class PushTest : public NotifyFixture {
 protected:
  // A note without an account is for every administrator. All notes share the key "k", so two that
  // both go out show that the pusher does not hold them apart by key. The id is made from the
  // note's own time, which comes from the test clock.
  Notification Note(std::string kind, std::optional<id::ID> account = std::nullopt) {
    Notification n{.account = account, .kind = std::move(kind), .params = {{"label", "Analyse"}}, .key = "k", .at = Clock()};
    n.id = id::NewAt(n.at);
    return n;
  }
};

TEST_F(PushTest, TheRequestIsSignedByTheInstallationAndSealedForTheDevice) {
  ASSERT_TRUE(Register(admin_phone_, admin_, "handle-admin"));
  auto pusher = NewTestPusher();
  Notification n = Note("job.failed");
  pusher->Push(ctx_, n);
  // Another kind, because a second "job.failed" at the same moment would be held back by the
  // spacing.
  pusher->Push(ctx_, Note("job.done"));
  auto seen = relay_.Requests();
  ASSERT_EQ(seen.size(), 2u);
  const auto& r = seen[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/v1/send");
  EXPECT_EQ(r.header.Get("Content-Type"), "application/json");
  const std::string install = r.header.Get("X-Quillmere-Install");
  EXPECT_EQ(install, EncodeBase64(install_.PublicKey()));
  // Base64 turns each 3 bytes into 4 characters, rounded up: a 32-byte Ed25519 key gives 44, and
  // the 64-byte signature below gives 88.
  EXPECT_EQ(install.size(), 44u);
  const std::string time = r.header.Get("X-Quillmere-Time");
  // The header carries whole seconds, so the clock's milliseconds are divided and the rest
  // dropped.
  EXPECT_EQ(time, std::to_string(UnixMilli(Clock()) / 1000));
  const std::string sig = r.header.Get("X-Quillmere-Signature");
  EXPECT_EQ(sig.size(), 88u);
  // The signature covers the domain prefix, the time header, a newline and the exact body bytes.
  // Changing the time or re-encoding the JSON would therefore break it.
  const std::string text = std::string(kRelaySignatureDomain) + time + "\n" + r.body;
  EXPECT_TRUE(VerifyEd25519(DecodeBase64(install).value(), secretbox::AsBytes(text), DecodeBase64(sig).value()));
  // One added space must fail, which shows that the check above depends on the text.
  EXPECT_FALSE(VerifyEd25519(DecodeBase64(install).value(), secretbox::AsBytes(text + " "), DecodeBase64(sig).value()));

  json body = json::parse(r.body);
  // Only the handle travels in the open; kind and params are inside the sealed payload.
  ASSERT_EQ(body.size(), 2u);
  EXPECT_EQ(body["handle"], "handle-admin");
  const std::string payload = body["payload"];
  EXPECT_EQ(OpenPayload(DeviceKey(admin_phone_), "handle-admin", payload), ToView(n).dump());
  // The handle is bound into the sealing: the right key with another handle opens nothing.
  EXPECT_EQ(OpenPayload(DeviceKey(admin_phone_), "handle-other", payload), "");
  // The same view sealed twice differs (a fresh nonce).
  EXPECT_NE(Seal(DeviceKey(admin_phone_), "h", "x").value(), Seal(DeviceKey(admin_phone_), "h", "x").value());
  EXPECT_FALSE(Seal(std::vector<uint8_t>(31, 1), "h", "x"));
}

TEST_F(PushTest, AGoneHandleRemovesTheTargetAndOtherFailuresAreOnlyLogged) {
  // Each pass registers again because the one before deleted the row, and takes a new pusher so
  // that no recorded time carries over.
  for (int status : {410, 403}) {
    ASSERT_TRUE(Register(admin_phone_, admin_, "handle-admin"));
    relay_status_ = status;
    NewTestPusher()->Push(ctx_, Note("job.failed"));
    EXPECT_EQ(Count("SELECT count(*) FROM push_targets"), 0) << status;
  }
  ASSERT_TRUE(Register(admin_phone_, admin_, "handle-admin"));
  relay_status_ = 500;
  auto pusher = NewTestPusher();
  pusher->Push(ctx_, Note("job.failed"));
  auto logged = Logged("push: not sent");
  // One line in the whole log also shows that the 410 and 403 passes logged nothing under this
  // message.
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].value("kind", ""), "job.failed");
  EXPECT_EQ(logged[0].value("error", ""), "relay: 500 overloaded");
  // Nothing was recorded: the next one of that kind is tried at once.
  relay_status_ = 200;
  pusher->Push(ctx_, Note("job.failed"));
  // One request each for 410, 403, 500 and 200: a failed send does not start the ten-minute
  // spacing.
  EXPECT_EQ(relay_.Requests().size(), 4u);
  EXPECT_EQ(Logged("push: not sent").size(), 1u);
  EXPECT_EQ(Count("SELECT count(*) FROM push_targets"), 1);
}

TEST_F(PushTest, OneKindReachesADeviceAtMostEveryTenMinutes) {
  ASSERT_TRUE(Register(admin_phone_, admin_, "handle-admin"));
  auto pusher = NewTestPusher();
  pusher->Push(ctx_, Note("job.failed"));
  Advance(minutes(9));
  pusher->Push(ctx_, Note("job.failed"));
  // Nine minutes after the first send the same kind is still held back.
  EXPECT_EQ(relay_.Requests().size(), 1u);
  pusher->Push(ctx_, Note("download.done"));
  EXPECT_EQ(relay_.Requests().size(), 2u);
  Advance(minutes(1));
  pusher->Push(ctx_, Note("job.failed"));
  // Exactly ten minutes after the first send is enough. The attempt held back at minute nine did
  // not start the wait again, or this one would have to wait until minute 19.
  EXPECT_EQ(relay_.Requests().size(), 3u);
  // A restart forgets every recorded time.
  NewTestPusher()->Push(ctx_, Note("download.done"));
  // The old pusher sent "download.done" only a minute ago, so the times live in the pusher and not
  // in the database.
  EXPECT_EQ(relay_.Requests().size(), 4u);
}

TEST_F(PushTest, ServerWidePushesReachLiveSessionsOfActiveAdministratorsOnly) {
  // Each of these three administrators fails on one point only: a revoked session, an expired
  // session, or a disabled account whose session is live.
  id::ID revoked = id::New(), expired = id::New(), disabled = id::New();
  ASSERT_TRUE(quillmere::testing::InsertAccount(ctx_, db_->Writer(), revoked.Bytes(), "admin"));
  ASSERT_TRUE(quillmere::testing::InsertAccount(ctx_, db_->Writer(), expired.Bytes(), "admin"));
  ASSERT_TRUE(quillmere::testing::InsertAccount(ctx_, db_->Writer(), disabled.Bytes(), "admin"));
  ASSERT_TRUE(sqlitedb::Exec(ctx_, db_->Writer(), "UPDATE accounts SET state = 'disabled' WHERE id = ?", {disabled.Bytes()}));
  struct Phone {
    id::ID device, account;
    const char* session;
    const char* handle;
  };
  for (Phone p : {Phone{admin_phone_, admin_, "live", "handle-admin"}, Phone{adult_phone_, adult_, "live", "handle-adult"},
                  Phone{id::New(), revoked, "revoked", "handle-revoked"}, Phone{id::New(), expired, "expired", "handle-expired"},
                  Phone{id::New(), disabled, "live", "handle-disabled"}}) {
    if (p.device != admin_phone_ && p.device != adult_phone_) {
      ASSERT_TRUE(Device(p.device, p.account, p.session));
    }
    ASSERT_TRUE(Register(p.device, p.account, p.handle));
  }
  auto pusher = NewTestPusher();
  pusher->Push(ctx_, Note("update.available"));
  // The adult's session is live too, but a note without an account goes to administrators only.
  EXPECT_EQ(Handles(), std::vector<std::string>{"handle-admin"});
  pusher->Push(ctx_, Note("download.done", adult_));
  // Handles() lists all requests so far: the second push added the adult's phone alone and did not
  // go to the administrator as well.
  EXPECT_EQ(Handles(), (std::vector<std::string>{"handle-admin", "handle-adult"}));
  // No target at all: nothing sent, nothing logged.
  NewTestPusher()->Push(ctx_, Note("download.done", revoked));
  // The only phone of this account has a revoked session, so the count stays at two.
  EXPECT_EQ(relay_.Requests().size(), 2u);
  EXPECT_TRUE(Logged("push: targets unread").empty());
}

TEST_F(PushTest, RegisteringAgainKeepsOneTargetWithTheNewHandle) {
  ASSERT_TRUE(Register(admin_phone_, admin_, "handle-first"));
  ASSERT_TRUE(Register(admin_phone_, admin_, "handle-second"));
  EXPECT_EQ(Count("SELECT count(*) FROM push_targets"), 1);
  NewTestPusher()->Push(ctx_, Note("update.available"));
  EXPECT_EQ(Handles(), std::vector<std::string>{"handle-second"});
}

TEST_F(PushTest, ADeviceKeyOpensOnlyInItsOwnRow) {
  ASSERT_TRUE(Register(admin_phone_, admin_, "handle-admin"));
  id::ID other = id::New();
  ASSERT_TRUE(Device(other, admin_, "live"));
  // Both phones belong to the same administrator, so a server-wide push has to read both rows.
  ASSERT_TRUE(Register(other, admin_, "handle-other"));
  // The key is not stored in the clear.
  EXPECT_EQ(sqlitedb::QueryOne<int64_t>(ctx_, db_->Reader(), "SELECT count(*) FROM push_targets WHERE instr(key_sealed, ?) > 0",
                                        {DeviceKey(admin_phone_)}, [](sqlitedb::Rows& r, int64_t& n) { return r.Scan(n); })
                .value(),
            0);
  // A sealed key moved to another device's row no longer opens: the listing fails whole.
  ASSERT_TRUE(sqlitedb::Exec(ctx_, db_->Writer(),
                             "UPDATE push_targets SET key_sealed = (SELECT key_sealed FROM push_targets WHERE device_id = ?1) "
                             "WHERE device_id = ?2",
                             {admin_phone_.Bytes(), other.Bytes()}));
  NewTestPusher()->Push(ctx_, Note("update.available"));
  // The first phone's own row is intact, yet it gets nothing either: one key that does not open
  // stops the push for all targets.
  EXPECT_TRUE(relay_.Requests().empty());
  EXPECT_EQ(Logged("push: targets unread").size(), 1u);
}

}  // namespace
}  // namespace quillmere::notify
