// The private space's store on a migrated database holding a small catalogue.
#include "privatespace/sqlstore/sqlstore.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "testing/accounts.h"
#include "testing/catalog_fixture.h"

namespace quillmere::privatespace::sqlstore {
namespace {

// Runs the store against the real tables of the catalogue fixture, so the tests cover the
// constraints and the removal of dependent rows along with the store's own queries. SetUp stores
// two accounts, and the tests put uploads and a private library under them. At builds an upload
// from a small number and Numbers turns results back into such numbers, which keeps expected lists
// short. The library tests reshape fixture rows with raw SQL first, then check through the store
// or by reading columns back.
class StoreTest : public testing::CatalogFixture {
 protected:
  static constexpr int kOwner = 900, kOther = 901;
  void SetUp() override {
    CatalogFixture::SetUp();
    ASSERT_TRUE(testing::InsertAccount(ctx_, db().Writer(), Id(kOwner).Bytes()));
    ASSERT_TRUE(testing::InsertAccount(ctx_, db().Writer(), Id(kOther).Bytes()));
    store_ = New(db());
  }
  // The number fixes id, filename and size together: 301 gives "f301.mkv" and 401 bytes. The size
  // stays above zero, which the table requires.
  Upload At(int n, int account, int64_t created_ms, int64_t updated_ms) {
    return {.id = Id(n),
            .account = Id(account),
            .filename = Sprintf("f%d.mkv", n),
            .size = 100 + n,
            .created_at = FromUnixMilli(created_ms),
            .updated_at = FromUnixMilli(updated_ms)};
  }
  // Reads the last two bytes of the id, high byte first: 301 is stored as 1 and 45, and 1 * 256 +
  // 45 gives 301 again. Numbers above 65535 would not survive this.
  std::vector<int> Numbers(const std::vector<Upload>& ups) {
    std::vector<int> out;
    for (const Upload& u : ups) out.push_back(u.id.Raw()[14] * 256 + u.id.Raw()[15]);
    return out;
  }
  std::shared_ptr<Store> store_;
};

TEST_F(StoreTest, UploadsRoundTripInOrderAndDeleteQuietly) {
  // Created out of order; two share a creation time and are ordered by id.
  ASSERT_TRUE(store_->CreateUpload(ctx_, At(303, kOwner, 3000, 3000)));
  ASSERT_TRUE(store_->CreateUpload(ctx_, At(302, kOwner, 1000, 1000)));
  // Inserted after 302 with the same creation time, so plain insertion order would not pass the
  // check below.
  ASSERT_TRUE(store_->CreateUpload(ctx_, At(301, kOwner, 1000, 1000)));
  // The oldest of the four: it would head the owner's list if Uploads did not filter by account.
  ASSERT_TRUE(store_->CreateUpload(ctx_, At(304, kOther, 500, 500)));

  Result<std::vector<Upload>> mine = store_->Uploads(ctx_, Id(kOwner));
  ASSERT_TRUE(mine) << mine.error().Message();
  EXPECT_EQ(Numbers(*mine), (std::vector<int>{301, 302, 303}));
  EXPECT_EQ((*mine)[0].filename, "f301.mkv");
  EXPECT_EQ((*mine)[0].size, 401);
  EXPECT_EQ(UnixMilli((*mine)[0].created_at), 1000);
  // An account without uploads, here id 950, yields an empty list and not an error.
  EXPECT_TRUE(store_->Uploads(ctx_, Id(kOwner + 50)).value().empty());

  Result<Upload> one = store_->GetUpload(ctx_, Id(304));
  ASSERT_TRUE(one);
  EXPECT_EQ(one->account, Id(kOther));
  EXPECT_TRUE(Is(store_->GetUpload(ctx_, Id(999)).error(), kErrNotFound));

  ASSERT_TRUE(store_->TouchUpload(ctx_, Id(301), FromUnixMilli(7777)));
  EXPECT_EQ(UnixMilli(store_->GetUpload(ctx_, Id(301))->updated_at), 7777);

  ASSERT_TRUE(store_->DeleteUpload(ctx_, Id(301)));
  EXPECT_TRUE(store_->DeleteUpload(ctx_, Id(301))) << "a row already gone is no failure";
  EXPECT_TRUE(Is(store_->GetUpload(ctx_, Id(301)).error(), kErrNotFound));

  // The account's rows go with the account.
  Exec("DELETE FROM accounts WHERE id = ?", {Id(kOther).Bytes()});
  // 304 was readable above, so only the removal of its account can have taken it away.
  EXPECT_TRUE(Is(store_->GetUpload(ctx_, Id(304)).error(), kErrNotFound));
}

TEST_F(StoreTest, ExpiredUploadsIsStrict) {
  // All three uploads share creation time 1, so only updated_at can tell them apart.
  ASSERT_TRUE(store_->CreateUpload(ctx_, At(311, kOwner, 1, 5000)));
  ASSERT_TRUE(store_->CreateUpload(ctx_, At(312, kOther, 1, 4999)));
  ASSERT_TRUE(store_->CreateUpload(ctx_, At(313, kOwner, 1, 5001)));
  // With the cutoff at 5000, 4999 is expired while 5000 itself is not. The search spans accounts:
  // 312 belongs to the other one.
  std::vector<int> got = Numbers(store_->ExpiredUploads(ctx_, FromUnixMilli(5000)).value());
  EXPECT_EQ(got, std::vector<int>{312});
  got = Numbers(store_->ExpiredUploads(ctx_, FromUnixMilli(5002)).value());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<int>{311, 312, 313}));
}

TEST_F(StoreTest, TableChecksRefuseBadRows) {
  Upload u = At(321, kOwner, 1, 1);
  u.filename = std::string(256, 'a');
  EXPECT_FALSE(store_->CreateUpload(ctx_, u));
  u.filename = std::string(255, 'a');
  // Reuses id 321, which works only because the refused insert left no row behind.
  EXPECT_TRUE(store_->CreateUpload(ctx_, u));
  Upload zero = At(322, kOwner, 1, 1);
  zero.size = 0;
  EXPECT_FALSE(store_->CreateUpload(ctx_, zero));
}

TEST_F(StoreTest, OneLibraryPerOwnerSharedOnesFree) {
  Exec(Sprintf("UPDATE libraries SET owner_account_id = %s, kind = 'private' WHERE id = %s", Lit(kOwner), Lit(kSeries)));
  // ExecErr returns the error text, empty on success, so this second library for the same owner
  // must be refused.
  EXPECT_NE(ExecErr(Sprintf("UPDATE libraries SET owner_account_id = %s WHERE id = %s", Lit(kOwner), Lit(kVideos))),
            "");
  EXPECT_EQ(ExecErr("INSERT INTO libraries (id, name, kind, created_at, updated_at) VALUES "
                    "(x'000000000000000000000000000003e7', 'Encore', 'movies', 1, 1)"),
            "")
      << "shared libraries have no owner and are not constrained";
}

TEST_F(StoreTest, OwnFilesOfASeriesAndMarkDeleted) {
  // The series library becomes the owner's private library.
  Exec(Sprintf("UPDATE libraries SET owner_account_id = %s, kind = 'private' WHERE id = %s", Lit(kOwner), Lit(kSeries)));
  Exec(Sprintf("UPDATE media_files SET presence = 'deleted' WHERE id = %s", Lit(kEp102File)));
  // A recognisable value, to show later that MarkDeleted changes presence and updated_at but keeps
  // presence_since.
  Exec(Sprintf("UPDATE media_files SET presence_since = 42 WHERE id = %s", Lit(kEp101File)));

  Result<std::vector<OwnFile>> files = store_->OwnFiles(ctx_, Id(kOwner), Id(kKaamelott));
  ASSERT_TRUE(files) << files.error().Message();
  std::vector<std::string> paths;
  for (const OwnFile& f : *files) {
    paths.push_back(f.rel_path);
    EXPECT_EQ(f.root, "/s");
  }
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"Kaamelott/S01E01.mkv", "Kaamelott/S02E01.mkv"}))
      << "the series' episodes, the deleted one left out";
  // The second id may name a series or a single episode.
  EXPECT_EQ(store_->OwnFiles(ctx_, Id(kOwner), Id(kEp201)).value().size(), 1u) << "an episode alone";
  EXPECT_TRUE(store_->OwnFiles(ctx_, Id(kOther), Id(kKaamelott)).value().empty()) << "another account's library";
  EXPECT_TRUE(store_->OwnFiles(ctx_, Id(kOwner), Id(kAmelie)).value().empty()) << "a shared library";

  std::vector<id::ID> ids;
  for (const OwnFile& f : *files) ids.push_back(f.id);
  ids.push_back(Id(4242));  // matches nothing
  // The unknown id must not make the call fail or stop the other files from being marked.
  ASSERT_TRUE(store_->MarkDeleted(ctx_, ids, FromUnixMilli(8888)));
  EXPECT_EQ(One(Sprintf("SELECT presence, updated_at, presence_since, rel_path FROM media_files WHERE id = %s",
                        Lit(kEp101File))),
            "deleted|8888|42|Kaamelott/S01E01.mkv");
  // This file was not in the list, so the update must not reach it.
  EXPECT_EQ(One(Sprintf("SELECT presence FROM media_files WHERE id = %s", Lit(kAmelieFile))), "present");
  EXPECT_TRUE(store_->OwnFiles(ctx_, Id(kOwner), Id(kKaamelott)).value().empty());
}

}  // namespace
}  // namespace quillmere::privatespace::sqlstore
