// The named queries of live TV on a migrated database.
#include <gtest/gtest.h>

#include "dbgen/fixture.h"
#include "dbgen/livetv.h"
#include "platform/id/id.h"

namespace quillmere::dbgen {
namespace {

// The helpers write through the named queries themselves and hand back the new id, so a test can
// chain source, channel and programme.
class LiveTVQueries : public DbgenTest {
 protected:
  sqlitedb::Bytes NewID() { return id::New().Bytes(); }
  // The id is taken by value and moved into the parameters; AddPlaylist passes a copy, so the id
  // it returns is still intact. Both timestamps start equal.
  UpsertTVSourceParams Playlist(sqlitedb::Bytes id, int64_t created) {
    return {.id = std::move(id), .kind = "m3u", .name = "Liste", .url = "https://tv.example.org/l.m3u",
            .state = "active", .scope = "all", .epg = true, .max_streams = 0, .created_at = created,
            .updated_at = created};
  }
  sqlitedb::Bytes AddPlaylist(int64_t created = 1000) {
    sqlitedb::Bytes id = NewID();
    // ASSERT_TRUE needs a function returning void, so the helpers that return an id use
    // EXPECT_TRUE and carry on after a failure.
    EXPECT_TRUE(UpsertTVSource(ctx_, db_->Writer(), Playlist(id, created)));
    return id;
  }
  sqlitedb::Bytes AddChannel(const sqlitedb::Bytes& source, int64_t number) {
    sqlitedb::Bytes id = NewID();
    EXPECT_TRUE(UpsertTVChannel(ctx_, db_->Writer(),
                                {.id = id, .source_id = source, .number = number, .name = "Chaîne", .variants = "[]"}));
    return id;
  }
  // The caller supplies the id, which lets a test insert the same one twice. A failed ASSERT_TRUE
  // here leaves this helper only, not the calling test.
  void AddProgramme(const sqlitedb::Bytes& id, const sqlitedb::Bytes& channel, int64_t start, int64_t end,
                    std::string title = "Journal") {
    ASSERT_TRUE(InsertTVProgramme(ctx_, db_->Writer(),
                                  {.id = id, .channel_id = channel, .start_at = start, .end_at = end, .title = title}));
  }
};

TEST_F(LiveTVQueries, UpsertKeepsKindCreationAndSealedColumns) {
  sqlitedb::Bytes id = AddPlaylist(1000);
  // Without a WHERE clause this reaches every source, here just the one. Playlist sets neither
  // column, so the values must survive an upsert that does not name them.
  ASSERT_TRUE(sqlitedb::Exec(ctx_, db_->Writer(), "UPDATE tv_sources SET url_sealed = x'01', xmltv_url_sealed = x'02'"));
  // Same id, so this takes the update path: created_at 5000 and the new kind must be ignored,
  // while name and updated_at go through.
  UpsertTVSourceParams again = Playlist(id, 5000);
  again.kind = "freebox";
  again.app_token_sealed = sqlitedb::Bytes{9};
  again.name = "Renommée";
  again.updated_at = 6000;
  ASSERT_TRUE(UpsertTVSource(ctx_, db_->Writer(), again));
  TvSource s = GetTVSource(ctx_, db_->Reader(), id).value();
  EXPECT_EQ(s.kind, "m3u");
  EXPECT_EQ(s.created_at, 1000);
  EXPECT_EQ(s.name, "Renommée");
  EXPECT_EQ(s.updated_at, 6000);
  EXPECT_EQ(s.url_sealed, sqlitedb::Bytes{1});
  EXPECT_EQ(s.xmltv_url_sealed, sqlitedb::Bytes{2});
  EXPECT_TRUE(Is(GetFreeboxSource(ctx_, db_->Reader()).error(), sqlitedb::kErrNoRows));
}

TEST_F(LiveTVQueries, ChannelsKeepTheirSourceAndEmptyListIsNoError) {
  // An empty table must give an empty list, not kErrNoRows as a single-row query does.
  EXPECT_TRUE(ListTVChannels(ctx_, db_->Reader()).value().empty());
  sqlitedb::Bytes a = AddPlaylist(1000), b = AddPlaylist(2000);
  sqlitedb::Bytes ch = AddChannel(a, 5);
  // The known channel id arrives under source b: the number moves from 5 to 7, but the channel
  // stays with a.
  ASSERT_TRUE(UpsertTVChannel(ctx_, db_->Writer(),
                              {.id = ch, .source_id = b, .number = 7, .name = "Autre", .variants = "null"}));
  TvChannel c = GetTVChannel(ctx_, db_->Reader(), ch).value();
  EXPECT_EQ(c.source_id, a);
  EXPECT_EQ(c.number, 7);
  EXPECT_EQ(ListTVChannelIDsBySource(ctx_, db_->Reader(), b).value().size(), 0u);
}

TEST_F(LiveTVQueries, ProgrammesOverlapTheWindowAndTheFirstInsertWins) {
  // The second source owns a channel that must outlive the deletion by source below.
  sqlitedb::Bytes src = AddPlaylist(), other = AddPlaylist(2000);
  sqlitedb::Bytes ch = AddChannel(src, 1), ch2 = AddChannel(other, 2);
  const int64_t h = 3600'000, ten = 10 * h;
  struct Case {
    const char* name;
    int64_t start, end;
    bool listed;
  };
  // The window is 10:00 to 12:00, or 36,000,000 to 43,200,000 ms. A programme is listed when it
  // starts before the window's end and ends after its start, so one merely touching either edge is
  // out.
  const Case cases[] = {
      {"09:30-10:30 runs into the window", ten - h / 2, ten + h / 2, true},
      {"11:59-13:00 starts inside", 12 * h - 60'000, 13 * h, true},
      {"09:00-10:00 ends at its start", 9 * h, ten, false},
      {"12:00-13:00 starts at its end", 12 * h, 13 * h, false},
  };
  for (const Case& c : cases) AddProgramme(NewID(), ch, c.start, c.end, c.name);
  std::vector<TvProgramme> got = ListTVProgrammes(ctx_, db_->Reader(), {.from_ms = ten, .to_ms = 12 * h}).value();
  std::vector<std::string> titles;
  for (const TvProgramme& p : got) titles.push_back(p.title);
  EXPECT_EQ(titles, (std::vector<std::string>{cases[0].name, cases[1].name}));

  sqlitedb::Bytes dup = NewID();
  AddProgramme(dup, ch2, ten, ten + h, "premier");
  // The repeated id must be accepted without an error, yet leave the stored title alone.
  AddProgramme(dup, ch2, ten, ten + h, "second");
  EXPECT_EQ(GetTVProgramme(ctx_, db_->Reader(), dup).value().title, "premier");

  // The other source's programmes stay.
  ASSERT_TRUE(DeleteTVProgrammesBySource(ctx_, db_->Writer(), src));
  // The range spans every programme inserted above, so a single row means the four of src are
  // gone.
  got = ListTVProgrammes(ctx_, db_->Reader(), {.from_ms = 0, .to_ms = 100 * h}).value();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].channel_id, ch2);
}

TEST_F(LiveTVQueries, DeletingASourceTakesItsChannelsAndProgrammes) {
  sqlitedb::Bytes src = AddPlaylist();
  sqlitedb::Bytes ch = AddChannel(src, 1);
  AddProgramme(NewID(), ch, 0, 1000);
  ASSERT_TRUE(DeleteTVSource(ctx_, db_->Writer(), src));
  EXPECT_TRUE(ListTVChannels(ctx_, db_->Reader()).value().empty());
  // The bounds reach well past 0 to 1000 on both sides, so an empty result means the programme was
  // removed, not that it fell outside the window.
  EXPECT_TRUE(ListTVProgrammes(ctx_, db_->Reader(), {.from_ms = -1, .to_ms = 1 << 30}).value().empty());
}

}  // namespace
}  // namespace quillmere::dbgen
