// A migrated database with an administrator, an adult and their phones, the inbox and
// target stores over it, a clock the test moves, a fake push relay on loopback that opens
// what it receives, and the log lines.
#pragma once

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <atomic>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "base/base64.h"
#include "notify/notify.h"
#include "notify/push.h"
#include "notify/sqlstore/sqlstore.h"
#include "platform/secretbox/secretbox.h"
#include "testing/accounts.h"
#include "testing/migrated_db.h"
#include "testing/tempdir.h"
#include "testing/test_server.h"

namespace quillmere::notify {

// Opens a sealed payload (base64 of nonce, ciphertext, tag) with the key and the associated
// text, as a phone would; empty when it does not open.
inline std::string OpenPayload(std::span<const uint8_t> key, std::string_view ad, std::string_view sealed) {
  Result<std::vector<uint8_t>> raw = DecodeBase64(sealed);
  // The nonce takes 12 bytes and the tag 16, so anything under 28 cannot hold both. Exactly 28
  // bytes is a sealed empty text.
  if (!raw || raw->size() < 28) return "";
  std::vector<uint8_t>& b = *raw;
  // GCM ciphertext is as long as its plaintext, so the text is the input less those 28 bytes.
  std::string plain(b.size() - 28, '\0');
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int len = 0;
  // The order matters: key and nonce first, then the associated text (a null output marks it as
  // such), then the ciphertext from byte 12, and the tag before the final call, which verifies it.
  // The chain stops at the first step that fails. The key must be 32 bytes, because OpenSSL reads
  // that many without knowing the span's length.
  bool ok = EVP_DecryptInit_ex(c, EVP_aes_256_gcm(), nullptr, key.data(), b.data()) == 1 &&
            EVP_DecryptUpdate(c, nullptr, &len, reinterpret_cast<const uint8_t*>(ad.data()), static_cast<int>(ad.size())) == 1 &&
            EVP_DecryptUpdate(c, reinterpret_cast<uint8_t*>(plain.data()), &len, b.data() + 12,
                              static_cast<int>(b.size() - 28)) == 1 &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, b.data() + b.size() - 16) == 1 &&
            EVP_DecryptFinal_ex(c, reinterpret_cast<uint8_t*>(plain.data()) + len, &len) == 1;
  // The context is freed whether or not the chain succeeded, and the decrypted text is handed out
  // only once the tag has matched.
  EVP_CIPHER_CTX_free(c);
  return ok ? plain : "";
}

class NotifyFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = quillmere::testing::OpenMigrated(ctx_, tmp_.Join("quillmere.db"));
    ASSERT_TRUE(quillmere::testing::InsertAccount(ctx_, db_->Writer(), admin_.Bytes(), "admin"));
    ASSERT_TRUE(quillmere::testing::InsertAccount(ctx_, db_->Writer(), adult_.Bytes(), "adult"));
    // Accounts are inserted before the devices because each session row names an account.
    ASSERT_TRUE(Device(admin_phone_, admin_, "live"));
    ASSERT_TRUE(Device(adult_phone_, adult_, "live"));
    // The box key and the install seed below are constants, so they are the same in every run.
    std::vector<uint8_t> key(secretbox::kKeySize, 9);
    box_ = secretbox::Box::New(key).value();
    store_ = sqlstore::New(*db_);
    targets_ = sqlstore::NewTargets(*db_, box_);
    install_ = InstallKeyFromSeed(std::vector<uint8_t>(32, 3)).value();
  }

  // A device of the account with one session: "live", "revoked" or "expired".
  Status Device(const id::ID& device, const id::ID& account, std::string_view session) {
    // An existing device row is kept, so a test can call this again for the same device to add
    // another session or another account.
    TRY(sqlitedb::Exec(ctx_, db_->Writer(),
                       "INSERT OR IGNORE INTO devices (id, secret_hash, name, client, created_at, last_seen_at, last_network) "
                       "VALUES (?1, randomblob(32), 'Phone', 'android', 0, 0, 'local')",
                       {device.Bytes()}));
    const int64_t far = UnixMilli(Now() + hours(24 * 365));
    // An expired session stays in state active and has only its absolute expiry an hour in the
    // past; its idle expiry is still a year ahead. A revoked one differs in its state alone. These
    // times come from the real clock, so Advance does not change them.
    return sqlitedb::Exec(ctx_, db_->Writer(),
                          "INSERT INTO account_sessions (id, token_hash, account_id, device_id, state, created_at, "
                          "last_used_at, idle_expires_at, absolute_expires_at) VALUES (?, randomblob(32), ?, ?, ?, 0, 0, ?, ?)",
                          {id::New().Bytes(), account.Bytes(), device.Bytes(),
                           std::string(session == "revoked" ? "revoked" : "active"), far,
                           session == "expired" ? UnixMilli(Now() - hours(1)) : far});
  }
  // A 32-byte device key derived from its id (distinct per device).
  static std::vector<uint8_t> DeviceKey(const id::ID& device) {
    // The raw id is written twice to reach 32 bytes. A test can compute the key again from the id
    // and pass it to OpenPayload.
    std::vector<uint8_t> k(device.Raw().begin(), device.Raw().end());
    k.insert(k.end(), device.Raw().begin(), device.Raw().end());
    return k;
  }
  Status Register(const id::ID& device, const id::ID& account, std::string handle) {
    return targets_->Put(ctx_, Target{.device = device, .account = account, .handle = std::move(handle), .key = DeviceKey(device)});
  }

  // The lock lets a pusher read the time from another thread while the test moves it.
  Time Clock() {
    std::lock_guard lock(mu_);
    return now_;
  }
  void Advance(Duration d) {
    std::lock_guard lock(mu_);
    now_ += d;
  }
  std::shared_ptr<Pusher> NewTestPusher() {
    // The pusher's clock captures this fixture, so the pusher must not outlive it.
    return std::make_shared<Pusher>(relay_.URL("/"), install_, targets_, log(),
                                    Pusher::Options{.now = [this] { return Clock(); }});
  }
  logging::Logger log() {
    return logging::NewWith(
        [this](std::string_view line) {
          std::lock_guard lock(mu_);
          lines_.push_back(std::string(line));
          return Status();
        },
        "json", logging::NewLevel(logging::kDebug), nullptr);
  }
  // The log lines whose message is msg.
  std::vector<nlohmann::json> Logged(std::string_view msg) {
    std::lock_guard lock(mu_);
    std::vector<nlohmann::json> out;
    for (const std::string& l : lines_) {
      nlohmann::json j = nlohmann::json::parse(l, nullptr, false);
      if (j.value("msg", "") == msg) out.push_back(j);
    }
    // Returns copies, so the caller can inspect them without the lock while more lines arrive.
    return out;
  }
  // What the relay received: the handle of each request, in order.
  std::vector<std::string> Handles() {
    std::vector<std::string> out;
    for (const quillmere::testing::SeenRequest& r : relay_.Requests()) {
      // A JSON object without a handle adds an empty string, which keeps the positions in step
      // with the requests.
      out.push_back(nlohmann::json::parse(r.body, nullptr, false).value("handle", ""));
    }
    return out;
  }
  int64_t Count(std::string_view sql) {
    return sqlitedb::QueryOne<int64_t>(ctx_, db_->Reader(), sql, {},
                                       [](sqlitedb::Rows& r, int64_t& n) { return r.Scan(n); })
        .value();
  }

  // Declared before db_ and therefore destroyed after it, so the database is gone before its
  // directory is.
  quillmere::testing::TempDir tmp_;
  Context ctx_;
  std::unique_ptr<sqlitedb::DB> db_;
  id::ID admin_ = id::New(), adult_ = id::New();
  id::ID admin_phone_ = id::New(), adult_phone_ = id::New();
  std::shared_ptr<const secretbox::Box> box_;
  std::shared_ptr<sqlstore::Store> store_;
  std::shared_ptr<sqlstore::Targets> targets_;
  InstallKey install_;
  // Guards now_ and lines_. It is not recursive, so code that holds it must not call Clock,
  // Advance or Logged, or write to the log.
  std::mutex mu_;
  Time now_ = FromUnixMilli(1'800'000'000'000);
  std::vector<std::string> lines_;
  // Atomic because the test may change the answer while the relay is serving requests.
  std::atomic<int> relay_status_{204};
  // Declared last, so it is destroyed first and its handler never outlives relay_status_. With
  // status 500 it also sends a body padded with blanks and a newline; other statuses get an empty
  // one.
  quillmere::testing::TestServer relay_{
      [this](const quillmere::testing::SeenRequest&) { return quillmere::testing::Reply{.status = relay_status_.load(), .body = relay_status_ == 500 ? "  overloaded \n" : ""}; }};
};

}  // namespace quillmere::notify
