// A catalogue with music libraries for the music tests of the store and the service: songs
// linked from their paths and tags, with their analyses and audio streams.
#pragma once

#include <gtest/gtest.h>

#include <atomic>

#include "catalog/identify.h"
#include "catalog/music.h"
#include "catalog/service.h"
#include "catalog/sqlstore/store.h"
#include "testing/accounts.h"
#include "testing/catalog_fixture.h"

namespace quillmere::catalog::sqlstore {

// The store, with its reads counted, to show that a page reads all its albums' tracks at
// once and that an empty search reads nothing.
class CountingStore : public Store {
 public:
  using Store::Store;
  // The call is counted before it is passed on, so a read that fails counts too.
  Result<AlbumRows> MusicAlbums(const Context& c, const MusicQuery& q) const override {
    reads++;
    return Store::MusicAlbums(c, q);
  }
  Result<std::unordered_map<id::ID, std::vector<TrackRow>>> MusicTracks(
      const Context& c, const std::vector<id::ID>& albums) const override {
    // Counted apart from the other reads. The albums come as one list, so a page of 50 albums read
    // at once adds 1 here, where one read per album would add 50.
    track_reads++;
    return Store::MusicTracks(c, albums);
  }
  Result<std::vector<TrackHit>> SearchTracks(const Context& c, const MusicQuery& q) const override {
    reads++;
    return Store::SearchTracks(c, q);
  }
  Result<ArtistRows> MusicArtists(const Context& c, const MusicQuery& q) const override {
    reads++;
    return Store::MusicArtists(c, q);
  }
  // Mutable because the overrides are const, and atomic so that concurrent calls lose no count.
  // Nothing in this class sets them back to 0, so a test that has already read must compare
  // differences.
  mutable std::atomic<int> reads{0}, track_reads{0};
};

// The analysed facts of a song's file.
struct File {
  std::string presence = "present";
  int64_t duration_ms = 1000;
  int64_t bit_rate = 900000;
  // An empty codec leaves the file without an audio stream row.
  std::string codec = "flac";
  int64_t bit_depth = 16;
};

// Songs go in through the same plan and link steps as real files, and are then read with a
// MusicQuery or through the service as a caller. Ids are small numbers turned into real ones by
// Id, or by Lit inside SQL.
class MusicBrowseTest : public testing::CatalogFixture {
 protected:
  // A source's number is its library's plus 10, as 6 and 16. kHidden is a music library that
  // visible_ leaves out.
  static constexpr int kMusic = 6, kMusicSrc = 16, kHidden = 7, kHiddenSrc = 17, kPrivate = 5, kPrivateSrc = 15;
  static constexpr int kMe = 90, kOther = 91;

  void SetUp() override {
    CatalogFixture::SetUp();
    // The accounts go in before the libraries because the private library's row names kMe as its
    // owner.
    ASSERT_TRUE(testing::InsertAccount(ctx_, db().Writer(), Id(kMe).Bytes()));
    ASSERT_TRUE(testing::InsertAccount(ctx_, db().Writer(), Id(kOther).Bytes()));
    Exec(Sprintf("INSERT INTO libraries (id, name, kind, owner_account_id, created_at, updated_at) VALUES "
                 "(%s, 'Musique', 'music', NULL, 1, 1), (%s, 'Cachée', 'music', NULL, 1, 1), "
                 "(%s, 'Privé', 'private', %s, 1, 1)",
                 Lit(kMusic), Lit(kHidden), Lit(kPrivate), Lit(kMe)));
    Exec(Sprintf("INSERT INTO library_sources (id, library_id, root_path, state, state_since, created_at) VALUES "
                 "(%s, %s, '/mu', 'online', 1, 1), (%s, %s, '/hi', 'online', 1, 1), (%s, %s, '/p', 'online', 1, 1)",
                 Lit(kMusicSrc), Lit(kMusic), Lit(kHiddenSrc), Lit(kHidden), Lit(kPrivateSrc), Lit(kPrivate)));
    store_ = New(db());
    counting_ = std::make_shared<CountingStore>(db());
    // The lambda reads visible_ at each call and ignores the principal, so a test can change what
    // callers see after SetUp by assigning visible_.
    svc_ = NewService(store_, [this](const Context&, const identity::Principal&) -> Result<std::vector<id::ID>> {
      return visible_;
    });
    svc_->SetPrivate([](const Context&, const identity::Principal& p) -> std::optional<id::ID> {
      if (p.account_id == Id(kMe)) return Id(kPrivate);
      return std::nullopt;
    });
  }

  // Links one file of a library from its path and tags, with its analysis and audio stream.
  void Song(int file, int library, std::string rel, std::map<std::string, std::string> tags, File f = {}) {
    // A number other than kMusic or kHidden falls through to the private source, so a further
    // library needs its own case here.
    int source = library == kMusic ? kMusicSrc : library == kHidden ? kHiddenSrc : kPrivateSrc;
    // This must come before the next line, which moves rel away.
    AddFile(file, source, rel);
    FileRef ref{.id = Id(file), .rel_path = std::move(rel), .size = 1000, .tags = std::move(tags)};
    // Each song is linked one millisecond after the one before, from 1000 on, so that their order
    // in time is never a tie.
    LinkRequest req{.file_id = ref.id, .library_id = Id(library), .size = 1000, .now = FromUnixMilli(now_++)};
    // A failed ASSERT here ends Song but not the test that called it.
    ASSERT_EQ(PlanMusic(req, ref), IdentifyState::kLinked);
    ASSERT_TRUE(store_->Link(ctx_, req));
    Exec(Sprintf("UPDATE media_files SET presence = '%s' WHERE id = %s", f.presence, Lit(file)));
    Analyse(file, f.duration_ms, f.bit_rate);
    if (!f.codec.empty())
      Exec(Sprintf("INSERT INTO media_streams (file_id, stream_index, kind, codec, bit_depth, sample_rate, channels, "
                   "bit_rate) VALUES (%s, 0, 'audio', '%s', %d, 44100, 2, 0)",
                   Lit(file), f.codec, f.bit_depth));
  }
  // The id of the album (or artist) of a title (or name).
  id::ID Album(const std::string& title) { return IdOf("SELECT id FROM media_items WHERE kind = 'album' AND title = ?", title); }
  id::ID Artist(const std::string& name) { return IdOf("SELECT id FROM music_artists WHERE name = ?", name); }
  id::ID Track(const std::string& title) { return IdOf("SELECT id FROM media_items WHERE kind = 'track' AND title = ?", title); }
  // A title or name that is not found fails the test and gives a default id, so the test runs on.
  // ASSERT cannot be used in a method that returns a value.
  id::ID IdOf(const std::string& sql, const std::string& arg) {
    Result<sqlitedb::Bytes> b = sqlitedb::QueryOne<sqlitedb::Bytes>(
        ctx_, db().Reader(), sql, {arg}, [](sqlitedb::Rows& r, sqlitedb::Bytes& v) { return r.Scan(v); });
    EXPECT_TRUE(b) << sql << " " << arg;
    return b ? *id::FromBytes(*b) : id::ID();
  }
  identity::Principal Caller(std::string age = "none", int account = kMe) {
    identity::Principal p;
    p.account_id = Id(account);
    p.role = "adult";
    p.policy.age_limit = std::move(age);
    return p;
  }
  // The libraries are named in the query itself, here kMusic alone, and do not come from visible_.
  MusicQuery All(std::string sort = "", std::string text = "") {
    return MusicQuery{.libs = {Id(kMusic)}, .age_limit = 99, .sort = std::move(sort), .text = std::move(text), .limit = 200};
  }
  static std::string Titles(const std::vector<AlbumRow>& rows) {
    std::string out;
    for (const AlbumRow& r : rows) out += (out.empty() ? "" : ",") + r.title;
    return out;
  }
  static std::string Titles(const std::vector<AlbumSummary>& rows) {
    std::string out;
    for (const AlbumSummary& r : rows) out += (out.empty() ? "" : ",") + r.title;
    return out;
  }
  // SetUp does not call this. The service itself is built on store_, and its music part gets
  // counting_, a second store over the same database.
  void Enable() { svc_->EnableMusic(MusicOptions{.store = counting_}); }

  std::shared_ptr<Store> store_;
  std::shared_ptr<CountingStore> counting_;
  std::shared_ptr<Service> svc_;
  // The list is the same for both accounts: kPrivate stays in it for kOther too unless the test
  // takes it out.
  std::vector<id::ID> visible_ = {Id(kMusic), Id(kPrivate)};
  int64_t now_ = 1000;
};

}  // namespace quillmere::catalog::sqlstore
