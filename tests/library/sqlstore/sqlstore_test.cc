// The library store over a migrated database holding a small catalogue.
#include "library/sqlstore/sqlstore.h"

#include <gtest/gtest.h>

#include "testing/accounts.h"
#include "testing/catalog_fixture.h"

namespace quillmere::library::sqlstore {
namespace {

// Runs the SQL-backed library store against a real database and checks which libraries each kind
// of call lets through. The set-up adds two special libraries to the base fixture's catalogue: one
// private to an account, and one received over a federation link. Tests mostly change rows with
// raw SQL and then ask the store, so they pin down the store's queries rather than its setters.
// Later expectations within a test build on the rows left by earlier steps, so the statements
// cannot be reordered freely.
class LibraryStoreTest : public testing::CatalogFixture {
 protected:
  void SetUp() override {
    // GoogleTest calls only this override, so the base set-up has to be invoked by hand, and
    // before the store is built on db().
    CatalogFixture::SetUp();
    store_ = New(db());
    // Account 90 owns private library 80; library 81 comes from a link of account 91.
    for (int a : {90, 91, 92}) ASSERT_TRUE(testing::InsertAccount(ctx_, db().Writer(), Id(a).Bytes(), "adult"));
    // Library 81 has an ordinary kind and no owner, so its own row does not show that it was
    // received. The private one shares the name 'Films' with a catalogue library on purpose.
    Exec(Sprintf("INSERT INTO libraries (id, name, kind, owner_account_id, created_at, updated_at) VALUES "
                 "(%s, 'Films', 'private', %s, 1, 1), (%s, 'Chez Paul', 'movies', NULL, 1, 1)",
                 Lit(80), Lit(90), Lit(81)));
    Exec(Sprintf("INSERT INTO library_sources (id, library_id, root_path, state, state_since, created_at) VALUES "
                 "(%s, %s, '/private/90', 'online', 1, 1), (%s, %s, 'peer:81', 'online', 1, 1)",
                 Lit(82), Lit(80), Lit(83), Lit(81)));
    Exec(Sprintf("INSERT INTO federation_links (id, account_id, peer_key, peer_link_id, peer_name, state, "
                 "created_at, updated_at) VALUES (%s, %s, zeroblob(32), %s, 'Paul', 'active', 1, 1)",
                 Lit(84), Lit(91), Lit(85)));
    // This row ties library 81 to link 84, and through it to account 91, so it comes after both.
    Exec(Sprintf("INSERT INTO federation_libraries (library_id, link_id, remote_id, name, level) "
                 "VALUES (%s, %s, %s, 'Films', 'play')",
                 Lit(81), Lit(84), Lit(86)));
  }
  // Flattens each listed library to "name:source count", so one comparison covers visibility,
  // order and attached sources.
  std::vector<std::string> Names() {
    std::vector<Library> all = store_->ListLibraries(ctx_).value();
    std::vector<std::string> out;
    for (const Library& l : all) out.push_back(l.name + ":" + std::to_string(l.sources.size()));
    return out;
  }
  std::shared_ptr<Store> store_;
};

TEST_F(LibraryStoreTest, PrivateAndReceivedLibrariesAreHidden) {
  for (int hidden : {80, 81}) {
    EXPECT_TRUE(Is(store_->GetLibrary(ctx_, Id(hidden)).error(), kErrNotFound));
    Library l = store_->LibraryForJobs(ctx_, Id(hidden)).value();
    ASSERT_EQ(l.sources.size(), 1u);
  }
  // The job lookup skips the hiding but still reports an unknown id as an error.
  EXPECT_TRUE(Is(store_->LibraryForJobs(ctx_, Id(99)).error(), kErrNotFound));
  // A leak of private library 80 would show up here as a second "Films:1".
  EXPECT_EQ(Names(), (std::vector<std::string>{"Films:1", "Films 4K:1", "Séries:1", "Vidéos:1"}));
  // Private sources are listed, received ones never.
  std::vector<Source> all = store_->AllSources(ctx_).value();
  std::vector<std::string> roots;
  for (const Source& s : all) roots.push_back(s.root);
  EXPECT_EQ(roots, (std::vector<std::string>{"/m", "/s", "/v", "/m4k", "/private/90"}));

  EXPECT_EQ(store_->OwnerOf(ctx_, Id(80)).value(), Id(90));
  // A library without an owner is a success holding an empty value; only an unknown id is an
  // error.
  EXPECT_FALSE(store_->OwnerOf(ctx_, Id(81)).value());
  EXPECT_TRUE(Is(store_->OwnerOf(ctx_, Id(99)).error(), kErrNotFound));
  EXPECT_EQ(store_->PrivateLibrary(ctx_, Id(90)).value().id, Id(80));
  EXPECT_TRUE(Is(store_->PrivateLibrary(ctx_, Id(91)).error(), kErrNotFound));

  // An empty id set counts nothing; it does not mean "all libraries".
  EXPECT_EQ(store_->CountLibraries(ctx_, {}).value(), 0);
  // Of the three ids, 80 is private and 99 does not exist, which leaves 1.
  EXPECT_EQ(store_->CountLibraries(ctx_, {Id(kFilms), Id(80), Id(99)}).value(), 1);
}

TEST_F(LibraryStoreTest, ReceivedLibrariesVisibleThroughLinks) {
  auto visible = [&](int account) { return store_->FederatedVisible(ctx_, Id(account)).value().size(); };
  // The link's owner is an adult not (yet) allowed to make links.
  EXPECT_EQ(visible(91), 0u);
  Exec(Sprintf("INSERT INTO federation_accounts (account_id, granted_at) VALUES (%s, 1)", Lit(91)));
  EXPECT_EQ(visible(91), 1u);
  EXPECT_EQ(visible(92), 0u);
  // A viewer row is enough for account 92, which has no grant of its own.
  Exec(Sprintf("INSERT INTO federation_viewers (link_id, account_id) VALUES (%s, %s)", Lit(84), Lit(92)));
  EXPECT_EQ(visible(92), 1u);
  // The viewer row stays in place, so the link's state alone hides the library.
  Exec(Sprintf("UPDATE federation_links SET state = 'suspended' WHERE id = %s", Lit(84)));
  EXPECT_EQ(visible(92), 0u);
  Exec(Sprintf("UPDATE federation_links SET state = 'active' WHERE id = %s", Lit(84)));
  // The link is active again and the grant still exists, so the 0 below can only come from the
  // role.
  Exec(Sprintf("UPDATE accounts SET role = 'child' WHERE id = %s", Lit(91)));
  EXPECT_EQ(visible(91), 0u);
  Exec(Sprintf("UPDATE accounts SET role = 'admin' WHERE id = %s", Lit(91)));
  // An admin needs no grant: the library stays visible once the row is gone.
  Exec(Sprintf("DELETE FROM federation_accounts WHERE account_id = %s", Lit(91)));
  EXPECT_EQ(visible(91), 1u);
}

TEST_F(LibraryStoreTest, NamesRootsAndChanges) {
  Time at = FromUnixMilli(1000);
  // Clashes with the catalogue's "Films", since names are compared without regard to ASCII case.
  EXPECT_TRUE(Is(store_->CreateLibrary(ctx_, {.id = Id(100), .name = "films", .kind = "movies", .created_at = at})
                     .error(),
                 kErrNameTaken));
  // Private names do not compete with shared ones, so "Films" is accepted here.
  ASSERT_TRUE(store_->CreatePrivateLibrary(ctx_, {.id = Id(101), .name = "Films", .kind = "private", .created_at = at},
                                           Id(92)));
  // "/m" already belongs to a catalogue library, and a root must be unique across libraries,
  // private ones included.
  Status taken = store_->CreateSource(ctx_, {.id = Id(102), .library_id = Id(101), .root = "/m", .state = "online"}, at);
  EXPECT_TRUE(IsCode(taken.error(), "conflict"));
  EXPECT_EQ(taken.error().Message(), "this folder is already a source");

  // lower() folds ASCII letters only: "SÉRIES" is not "Séries".
  EXPECT_TRUE(store_->RenameLibrary(ctx_, Id(kFilms2), "SÉRIES", at).value());
  EXPECT_TRUE(Is(store_->RenameLibrary(ctx_, Id(kFilms2), "FILMS", at).error(), kErrNameTaken));
  // Changing an unknown library is not an error; the call succeeds with false.
  EXPECT_FALSE(store_->RenameLibrary(ctx_, Id(99), "Autre", at).value());
  EXPECT_TRUE(store_->SetPreviewsEnabled(ctx_, Id(kFilms), true, at).value());
  EXPECT_FALSE(store_->SetAcceptsDownloads(ctx_, Id(99), true, at).value());
  EXPECT_TRUE(store_->GetLibrary(ctx_, Id(kFilms)).value().previews_enabled);

  // The source exists but under another library, so nothing is deleted and the next line can still
  // read it.
  EXPECT_FALSE(store_->DeleteSource(ctx_, Id(kFilms), Id(kSeriesSrc)).value());
  Source s = store_->GetLibrary(ctx_, Id(kSeries)).value().sources.at(0);
  EXPECT_FALSE(s.last_seen_online);
  s.last_seen_online = FromUnixMilli(5000);
  ASSERT_TRUE(store_->UpdateSourceState(ctx_, s));
  s.state = "unavailable";
  // An update without a last-seen time must keep the stored one: 5000 survives the change to
  // "unavailable".
  s.last_seen_online.reset();
  ASSERT_TRUE(store_->UpdateSourceState(ctx_, s));
  Source back = store_->GetLibrary(ctx_, Id(kSeries)).value().sources.at(0);
  EXPECT_EQ(back.state, "unavailable");
  EXPECT_EQ(back.last_seen_online, FromUnixMilli(5000));
}

TEST_F(LibraryStoreTest, FilesStatsAndCounts) {
  EXPECT_TRUE(store_->SourceHasFiles(ctx_, Id(kVideosSrc)).value());
  Exec(Sprintf("UPDATE media_files SET presence = 'missing' WHERE source_id = %s", Lit(kFilmsSrc)));
  Exec(Sprintf("UPDATE media_files SET presence = 'deleted' WHERE id = %s", Lit(kAmelieCutFile)));
  // The rows still exist, so the answer depends on presence and not on whether there are rows.
  EXPECT_FALSE(store_->SourceHasFiles(ctx_, Id(kFilmsSrc)).value());
  Exec(Sprintf("INSERT INTO scan_runs (id, source_id, kind, state, started_at, finished_at) "
               "VALUES (%s, %s, 'full', 'completed', 1, 4000)",
               Lit(70), Lit(kFilmsSrc)));
  auto stats = store_->FileStats(ctx_).value();
  // at() needs an entry, so a library with no remaining files must still appear, with zeros and
  // its last scan time.
  const Stats& films = stats.at(Id(kFilms));
  EXPECT_EQ(films.files, 0);
  EXPECT_EQ(films.bytes, 0);
  EXPECT_EQ(films.last_scan, FromUnixMilli(4000));
  EXPECT_EQ(stats.at(Id(kSeries)).files, 3);

  Exec(Sprintf("UPDATE media_items SET age_min = 12 WHERE id = %s", Lit(kKaamelott)));
  // The limit is inclusive: a minimum age of 12 passes at 12.
  EXPECT_EQ(store_->ItemCounts(ctx_, 12).value().size(), 1u);  // the unrated video is left out
  EXPECT_EQ(store_->ItemCounts(ctx_, 99).value().size(), 2u);  // the films' files are gone
}

TEST_F(LibraryStoreTest, DeleteLibraryTakesItsSearchRows) {
  // The same rid goes into all three tables, as the key in search_keys and as the rowid of both
  // text tables.
  auto index = [&](int rid, int item, std::string title) {
    Exec(Sprintf("INSERT INTO search_keys (rid, item_id) VALUES (%d, %s)", rid, Lit(item)));
    Exec(Sprintf("INSERT INTO search_words (rowid, item_id, title, original_title, genres) "
                 "VALUES (%d, %s, '%s', '', '')",
                 rid, Lit(item), title));
    Exec(Sprintf("INSERT INTO search_trigrams (rowid, item_id, titles) VALUES (%d, %s, '%s')", rid, Lit(item), title));
  };
  index(1, kAmelie, "Amelie");
  index(2, kKaamelott, "Kaamelott");
  // The argument is pasted after FROM, so it may carry a WHERE clause, as the last check does.
  auto count = [&](std::string table) {
    return sqlitedb::QueryOne<int64_t>(ctx_, db().Reader(), "SELECT count(*) FROM " + table, {},
                                       [](sqlitedb::Rows& r, int64_t& n) { return r.Scan(n); })
        .value();
  };
  EXPECT_FALSE(store_->DeleteLibrary(ctx_, Id(99)).value());
  EXPECT_EQ(count("search_words"), 2);
  EXPECT_TRUE(store_->DeleteLibrary(ctx_, Id(kFilms)).value());
  // One row must remain in each table: Kaamelott's, whose library was not deleted.
  for (std::string t : {"search_words", "search_trigrams", "search_keys"}) EXPECT_EQ(count(t), 1) << t;
  EXPECT_EQ(count("media_files WHERE source_id = " + Lit(kFilmsSrc)), 0);
}

}  // namespace
}  // namespace quillmere::library::sqlstore
