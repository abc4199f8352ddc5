// Module pseudonyms on a migrated database: the pseudonym against openssl's own HMAC, the
// keys made once, and the forget lists.
#include <cstdio>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/random.h"
#include "modules/sqlstore/sqlstore.h"
#include "modules/subject/subject.h"
#include "platform/secretbox/secretbox.h"
#include "testing/migrated_db.h"
#include "testing/tempdir.h"

namespace quillmere::modules::subject {
namespace {

// Each call draws a fresh 32-byte key, so what one box seals, a second box from here cannot open.
// The last subject test relies on that to stand in for a changed secrets key.
std::shared_ptr<const secretbox::Box> NewBox() {
  std::vector<uint8_t> key(32);
  MustRandomBytes(key, "test key");
  return secretbox::Box::New(key).value();
}

// Two lower-case digits per byte, the form openssl takes after "hexkey:". The third char of the
// buffer holds snprintf's terminator.
std::string Hex(std::span<const uint8_t> b) {
  std::string out;
  char buf[3];
  for (uint8_t c : b) {
    std::snprintf(buf, sizeof buf, "%02x", c);
    out += buf;
  }
  return out;
}

// Each test starts from its own migrated database file, so row counts and rounds begin at zero.
// Members are destroyed in reverse order: the store, built on *db_, is let go before the database,
// and the directory holding the file goes last.
class SubjectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = testing::OpenMigrated(ctx_, tmp_.Join("quillmere.db"));
    store_ = sqlstore::New(*db_);
    box_ = NewBox();
    keys_ = NewKeys(store_, box_);
  }
  // Key rows (_subject) and forget lists (_forget) share the "module." prefix, so an empty map
  // proves that neither kind was written.
  std::map<std::string, std::string> Rows() { return store_->Settings(ctx_, "module.").value(); }
  std::vector<std::string> Pending(std::string_view module) { return keys_->Pending(ctx_, module).value(); }

  testing::TempDir tmp_;
  Context ctx_;
  std::unique_ptr<sqlitedb::DB> db_;
  std::shared_ptr<sqlstore::Store> store_;
  std::shared_ptr<const secretbox::Box> box_;
  std::shared_ptr<Keys> keys_;
};

TEST_F(SubjectTest, ThePseudonymIsTheHMACOfTheIdentifierUnderTheModulesKey) {
  id::ID account = id::New();
  std::string p = keys_->Of(ctx_, "x.sample", account).value();
  // 24 bytes give 24 * 8 / 6 = 32 base64 characters, which needs no padding; hence no "=" in the
  // alphabet below.
  EXPECT_EQ(p.size(), 32u);
  EXPECT_EQ(p.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);

  // The key row opens with the box under its own additional data.
  std::string row = Rows().at("module.x.sample._subject");
  // The setting is a JSON string around base64 around the sealed key, so it is unwrapped in that
  // order.
  std::vector<uint8_t> sealed = DecodeBase64(nlohmann::json::parse(row).get<std::string>()).value();
  // The additional data contains the row's own name, so a sealed key copied into another module's
  // row would not open there.
  std::vector<uint8_t> key = box_->Open(sealed, secretbox::AsBytes("subject.key:module.x.sample._subject")).value();
  ASSERT_EQ(key.size(), 32u);

  std::string message = tmp_.Join("message");
  {
    std::ofstream out(message, std::ios::binary);
    // The zero byte is streamed as a char of its own, because writing a string literal stops at
    // its terminator. The identifier follows as raw bytes, not as text.
    out << "quillmere.subject" << '\0';
    std::vector<uint8_t> idb = account.Bytes();
    out.write(reinterpret_cast<const char*>(idb.data()), static_cast<std::streamsize>(idb.size()));
  }
  std::string cmd = "openssl dgst -sha256 -mac HMAC -macopt hexkey:" + Hex(key) + " -binary " + message;
  FILE* f = popen(cmd.c_str(), "r");
  ASSERT_NE(f, nullptr);
  // Larger than the 32 bytes of SHA-256, so that unexpected extra output would show up as a wrong
  // n.
  uint8_t digest[64];
  size_t n = fread(digest, 1, sizeof digest, f);
  pclose(f);
  ASSERT_EQ(n, 32u);
  // The pseudonym keeps the first 24 of the 32 digest bytes.
  EXPECT_EQ(p, EncodeBase64URL(std::span<const uint8_t>(digest, 24)));

  // The same every time; another module, another account, another pseudonym.
  EXPECT_EQ(keys_->Of(ctx_, "x.sample", account).value(), p);
  // A second Keys has nothing in memory, so an equal result means it read and opened the stored
  // row.
  EXPECT_EQ(NewKeys(store_, box_)->Of(ctx_, "x.sample", account).value(), p) << "the key survives the process";
  EXPECT_NE(keys_->Of(ctx_, "x.other", account).value(), p);
  EXPECT_NE(keys_->Of(ctx_, "x.sample", id::New()).value(), p);
}

TEST_F(SubjectTest, TheZeroIdentifierHasNoPseudonymAndMakesNoKey) {
  Result<std::string> p = keys_->Of(ctx_, "x.sample", id::ID());
  ASSERT_FALSE(p);
  EXPECT_TRUE(Is(p.error(), kErrNoAccount));
  EXPECT_EQ(p.error().Message(), "subject: no account");
  // The refusal must come before the key is made, otherwise a bad call would leave a key row
  // behind.
  EXPECT_TRUE(Rows().empty());
}

// Neither thread finds a key at the start. If each kept a key of its own, the two pseudonyms of
// the same account would differ. The strings are read only after both joins.
TEST_F(SubjectTest, TwoFirstUsesAtOnceMakeOneKey) {
  id::ID account = id::New();
  std::string a, b;
  std::thread t1([&] { a = keys_->Of(ctx_, "x.sample", account).value(); });
  std::thread t2([&] { b = keys_->Of(ctx_, "x.sample", account).value(); });
  t1.join();
  t2.join();
  EXPECT_EQ(a, b);
  EXPECT_EQ(Rows().size(), 1u);
}

TEST_F(SubjectTest, DeletedAccountsWaitInTheForgetListsOfModulesWithAKey) {
  id::ID gone = id::New();
  // No module has a key: nothing is written, the round stays.
  ASSERT_TRUE(keys_->ForgetAccount(ctx_, gone));
  EXPECT_TRUE(Rows().empty());
  EXPECT_EQ(keys_->Round(), 0u);

  // The first Of makes the module's key, and with it the module starts to take part in
  // ForgetAccount.
  std::string tmdb = keys_->Of(ctx_, "metadata.tmdb", gone).value();
  std::string sample = keys_->Of(ctx_, "x.sample", gone).value();
  // The same account twice: the round goes from 0 to 2 while each list still holds one entry.
  ASSERT_TRUE(keys_->ForgetAccount(ctx_, gone));
  ASSERT_TRUE(keys_->ForgetAccount(ctx_, gone));
  EXPECT_EQ(keys_->Round(), 2u) << "every call that wrote counts, also one that added nothing new";
  EXPECT_EQ(Pending("metadata.tmdb"), std::vector<std::string>{tmdb}) << "a dotted id is found whole, once";
  EXPECT_EQ(Pending("x.sample"), std::vector<std::string>{sample});
  EXPECT_TRUE(Pending("x.none").empty());

  // Confirmed pseudonyms leave; the row goes with the last.
  id::ID second = id::New();
  ASSERT_TRUE(keys_->ForgetAccount(ctx_, second));
  // The pseudonym is derived from key and identifier, so it can still be computed after the
  // account was put on the list.
  std::string second_tmdb = keys_->Of(ctx_, "metadata.tmdb", second).value();
  // The list holds two pseudonyms here. One is confirmed and leaves, and "unknown" matches nothing
  // and does no harm.
  ASSERT_TRUE(keys_->Forgotten(ctx_, "metadata.tmdb", {tmdb, "unknown"}));
  EXPECT_EQ(Pending("metadata.tmdb"), std::vector<std::string>{second_tmdb});
  ASSERT_TRUE(keys_->Forgotten(ctx_, "metadata.tmdb", {second_tmdb}));
  EXPECT_FALSE(Rows().contains("module.metadata.tmdb._forget"));
  EXPECT_TRUE(Rows().contains("module.metadata.tmdb._subject"));

  // An unreadable list counts as empty.
  ASSERT_TRUE(store_->Put(ctx_, {{"module.x.sample._forget", "{\"not\":\"a list\"}"}}, std::nullopt, Now()));
  // The row is valid JSON but an object instead of an array, and that must not turn into an error.
  EXPECT_TRUE(Pending("x.sample").empty());
}

TEST_F(SubjectTest, AFullForgetListDropsItsOldest) {
  // Called for its side effect: without a key the module would be passed over and the list below
  // left alone.
  keys_->Of(ctx_, "x.sample", id::New()).value();
  std::vector<std::string> full;
  for (size_t i = 0; i < kMaxForget; ++i) full.push_back("old" + std::to_string(i));
  ASSERT_TRUE(store_->Put(ctx_, {{"module.x.sample._forget", nlohmann::json(full).dump()}}, std::nullopt, Now()));
  id::ID gone = id::New();
  ASSERT_TRUE(keys_->ForgetAccount(ctx_, gone));
  std::vector<std::string> now = Pending("x.sample");
  ASSERT_EQ(now.size(), kMaxForget);
  // The list was exactly full with old0 first, so adding one entry pushes out old0 and keeps the
  // size at kMaxForget.
  EXPECT_EQ(now.front(), "old1");
  EXPECT_EQ(now.back(), keys_->Of(ctx_, "x.sample", gone).value());
}

TEST_F(SubjectTest, AKeyThatNoLongerOpensStopsDeletionAndNamesItsModule) {
  id::ID account = id::New();
  keys_->Of(ctx_, "x.sample", account).value();
  keys_->Of(ctx_, "x.other", account).value();
  // A new secrets key: the stored keys no longer open.
  std::shared_ptr<Keys> after = NewKeys(store_, NewBox());
  Result<std::string> p = after->Of(ctx_, "x.sample", account);
  ASSERT_FALSE(p);
  EXPECT_TRUE(Is(p.error(), secretbox::kErrUnreadable));
  std::string before = Rows().at("module.x.sample._subject");
  // Both modules' keys are unreadable now; the message is expected to name x.other, the first of
  // the two in key order.
  Status st = after->ForgetAccount(ctx_, account);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with(
      "subject: the pseudonym key of module x.other cannot be opened; purge that module's data: "))
      << st.error().Message();
  EXPECT_EQ(Rows().at("module.x.sample._subject"), before) << "a key is never replaced";
  EXPECT_FALSE(Rows().contains("module.x.sample._forget")) << "nothing is written";
  EXPECT_EQ(after->Round(), 0u);
}

}  // namespace
}  // namespace quillmere::modules::subject
