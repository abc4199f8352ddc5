// The live TV store on a migrated database: sealed addresses and variants, the lineup and
// guide replacements, the sweep of clear values.
#include <gtest/gtest.h>

#include <algorithm>

#include "base/strings.h"
#include "dbgen/livetv.h"
#include "livetv/sqlstore/sqlstore.h"
#include "platform/secretbox/secretbox.h"
#include "sqlitedb/sqlitedb.h"
#include "testing/migrated_db.h"
#include "testing/tempdir.h"

namespace quillmere::livetv::sqlstore {
namespace {

std::shared_ptr<const secretbox::Box> BoxOf(uint8_t fill) {
  std::vector<uint8_t> key(32, fill);
  return secretbox::Box::New(key).value();
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { db_ = testing::OpenMigrated(ctx_, tmp_.Join("quillmere.db")); }
  std::shared_ptr<Store> With(std::shared_ptr<const secretbox::Box> box) { return New(*db_, std::move(box)); }

  static Source Playlist(std::string url, std::string guide = "") {
    Time at = FromUnixMilli(1'700'000'000'000);
    return Source{.id = id::New(), .kind = "m3u", .name = "Ma liste", .url = std::move(url), .state = "active",
                  .xmltv_url = std::move(guide), .max_streams = 0, .created_at = at, .updated_at = at};
  }
  static Source Box(std::string state = "linked") {
    return Source{.id = id::New(), .kind = "", .host = "mafreebox.freebox.fr", .state = std::move(state),
                  .app_token_sealed = std::vector<uint8_t>{1, 2, 3}, .created_at = FromUnixMilli(5),
                  .updated_at = FromUnixMilli(5)};
  }
  static Channel Chan(const id::ID& source, int64_t number, std::vector<Variant> variants = {}) {
    return Channel{.id = id::New(), .source_id = source, .number = number, .name = "Chaîne " + std::to_string(number),
                   .variants = std::move(variants), .updated_at = FromUnixMilli(9)};
  }
  dbgen::TvSource Row(const id::ID& id) { return dbgen::GetTVSource(ctx_, db_->Reader(), id.Bytes()).value(); }
  std::string VariantsColumn(const id::ID& ch) {
    return dbgen::GetTVChannel(ctx_, db_->Reader(), ch.Bytes()).value().variants;
  }
  Programme Prog(const id::ID& channel, int64_t start_ms, std::string title = "Journal") {
    return Programme{.id = id::New(), .channel_id = channel, .start = FromUnixMilli(start_ms),
                     .end = FromUnixMilli(start_ms + 60'000), .title = std::move(title)};
  }
  size_t ProgrammeCount() {
    return Store(*db_).Programmes(ctx_, FromUnixMilli(1), FromUnixMilli(int64_t{1} << 50)).value().size();
  }

  testing::TempDir tmp_;
  Context ctx_;
  std::unique_ptr<sqlitedb::DB> db_;
};

TEST_F(StoreTest, AddressesAreSealedBehindTheirDisplayForm) {
  struct Case {
    const char* name;
    std::string address;
    std::string shown;  // the clear column with a box
  };
  const Case cases[] = {
      {"web address with credentials", "http://abonne:s3cret@iptv.example.net:8080/get.php?type=m3u&password=s3cret",
       "http://iptv.example.net:8080/…"},
      {"module source", "module:tv.demo", "…"},
      {"no host", "playlist.m3u", "…"},
      {"empty", "", ""},
  };
  auto sealed = With(BoxOf(7));
  auto plain = With(nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Source s = Playlist(c.address.empty() ? "https://tv.example.org/l.m3u" : c.address, c.address);
    ASSERT_TRUE(sealed->SaveSource(ctx_, s));
    dbgen::TvSource row = Row(s.id);
    EXPECT_EQ(row.xmltv_url, c.shown);
    EXPECT_EQ(row.xmltv_url_sealed.has_value(), !c.address.empty());
    auto [back, found] = sealed->GetSource(ctx_, s.id).value();
    ASSERT_TRUE(found);
    EXPECT_EQ(back.xmltv_url, c.address);
    EXPECT_EQ(back.url, s.url);
    EXPECT_EQ(back.kind, "m3u");
    EXPECT_EQ(back.created_at, s.created_at);

    // Without a box the full address is in the clear column and nothing is sealed.
    Source p = Playlist("https://tv.example.org/l.m3u", c.address);
    ASSERT_TRUE(plain->SaveSource(ctx_, p));
    EXPECT_EQ(Row(p.id).xmltv_url, c.address);
    EXPECT_FALSE(Row(p.id).xmltv_url_sealed.has_value());
  }
  EXPECT_EQ(Shown("rtsp://[fe80::1]:554/live"), "rtsp://[fe80::1]:554/…");
}

TEST_F(StoreTest, AnotherKeyReadsEmptyAddressesAndNoVariantsWithoutError) {
  auto store = With(BoxOf(1));
  Source s = Playlist("https://u:p@tv.example.org/l.m3u", "https://guide.example.org/x.xml");
  ASSERT_TRUE(store->SaveSource(ctx_, s));
  Channel ch = Chan(s.id, 1, {{"hd", "https://u:p@cdn.example.org/1.ts"}});
  ASSERT_TRUE(store->ReplaceChannels(ctx_, s.id, {ch}));
  EXPECT_TRUE(VariantsColumn(ch.id).starts_with("\"sealed:")) << VariantsColumn(ch.id);

  for (auto other : {With(BoxOf(2)), With(nullptr)}) {
    std::vector<Source> sources = other->Sources(ctx_).value();
    ASSERT_EQ(sources.size(), 1u);
    EXPECT_EQ(sources[0].url, "");
    EXPECT_EQ(sources[0].xmltv_url, "");
    std::vector<Channel> channels = other->Channels(ctx_).value();
    ASSERT_EQ(channels.size(), 1u);
    EXPECT_TRUE(channels[0].variants.empty());
  }
  auto [back, found] = store->GetChannel(ctx_, ch.id).value();
  ASSERT_TRUE(found);
  EXPECT_EQ(back.variants, ch.variants);
}

TEST_F(StoreTest, VariantTextsReadAsTheyMust) {
  auto store = With(BoxOf(3));
  Source s = Playlist("https://tv.example.org/l.m3u");
  ASSERT_TRUE(store->SaveSource(ctx_, s));
  Channel ch = Chan(s.id, 1);
  ASSERT_TRUE(store->ReplaceChannels(ctx_, s.id, {ch}));
  struct Case {
    const char* name;
    std::string column;
    bool fails;
    size_t variants;
  };
  const Case cases[] = {
      {"null", "null", false, 0},
      {"clear array", R"([{"quality":"hd","url":"http://a/1"},{"quality":"sd","url":"http://a/2"}])", false, 2},
      {"sealed by nobody", R"("sealed:AAAA")", false, 0},
      {"not an array", R"({"quality":"hd"})", true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(sqlitedb::Exec(ctx_, db_->Writer(), "UPDATE tv_channels SET variants = ?", {c.column}));
    Result<std::pair<Channel, bool>> one = store->GetChannel(ctx_, ch.id);
    Result<std::vector<Channel>> all = store->Channels(ctx_);
    if (c.fails) {
      ASSERT_FALSE(one);
      EXPECT_TRUE(one.error().Message().starts_with("livetv/sqlstore: channel variants: ")) << one.error().Message();
      EXPECT_FALSE(all);
      continue;
    }
    ASSERT_TRUE(one && one->second);
    EXPECT_EQ(one->first.variants.size(), c.variants);
    ASSERT_TRUE(all);
  }
}

TEST_F(StoreTest, SourcesKeepKindAndCreationAndCutTheirErrorOnACharacter) {
  auto store = With(BoxOf(4));
  Source box = Box();
  box.last_error = std::string(499, 'x') + "é" + std::string(99, 'y');  // "é" spans bytes 500 and 501
  ASSERT_TRUE(store->SaveSource(ctx_, box));
  dbgen::TvSource row = Row(box.id);
  EXPECT_EQ(row.kind, "freebox");
  EXPECT_EQ(row.last_error, std::string(499, 'x'));
  EXPECT_TRUE(strings::ValidUTF8(row.last_error));

  Source again = box;
  again.kind = "m3u";
  again.url = "https://tv.example.org/l.m3u";
  again.created_at = FromUnixMilli(77);
  again.last_error = std::string(600, 'z');
  ASSERT_TRUE(store->SaveSource(ctx_, again));
  auto [back, found] = store->Freebox(ctx_).value();
  ASSERT_TRUE(found);
  EXPECT_EQ(back.kind, "freebox");
  EXPECT_EQ(back.created_at, FromUnixMilli(5));
  EXPECT_EQ(back.last_error, std::string(500, 'z'));
  EXPECT_EQ(back.app_token_sealed, box.app_token_sealed);

  // One Freebox per server.
  Status second = store->SaveSource(ctx_, Box());
  ASSERT_FALSE(second);
  EXPECT_TRUE(sqlitedb::IsUniqueViolation(second.error())) << second.error().Message();
  EXPECT_FALSE(store->GetSource(ctx_, id::New()).value().second);
  EXPECT_TRUE(store->DeleteSource(ctx_, id::New()));
}

TEST_F(StoreTest, ReplacingALineupKeepsTheProgrammesOfKeptChannels) {
  auto store = With(BoxOf(5));
  Source s = Playlist("https://tv.example.org/l.m3u"), other = Playlist("https://b.example.org/l.m3u");
  ASSERT_TRUE(store->SaveSource(ctx_, s));
  ASSERT_TRUE(store->SaveSource(ctx_, other));
  Channel kept = Chan(s.id, 1), dropped = Chan(s.id, 2), foreign = Chan(other.id, 1);
  ASSERT_TRUE(store->ReplaceChannels(ctx_, s.id, {kept, dropped}));
  ASSERT_TRUE(store->ReplaceChannels(ctx_, other.id, {foreign}));
  ASSERT_TRUE(store->ReplaceGuide(ctx_, s.id, {Prog(kept.id, 1000), Prog(dropped.id, 1000)}));
  ASSERT_TRUE(store->ReplaceGuide(ctx_, other.id, {Prog(foreign.id, 2000)}));

  kept.name = "Renommée";
  kept.number = 3;
  ASSERT_TRUE(store->ReplaceChannels(ctx_, s.id, {kept}));
  std::vector<Channel> channels = store->Channels(ctx_).value();
  ASSERT_EQ(channels.size(), 2u);  // by number: the other source's 1, then 3
  EXPECT_EQ(channels[0].id, foreign.id);
  EXPECT_EQ(channels[1].name, "Renommée");
  EXPECT_EQ(ProgrammeCount(), 2u);  // kept's and the other source's

  ASSERT_TRUE(store->ReplaceChannels(ctx_, s.id, {}));
  EXPECT_EQ(store->Channels(ctx_).value().size(), 1u);
  EXPECT_EQ(ProgrammeCount(), 1u);
}

TEST_F(StoreTest, AGuideIsWrittenInSlicesOfTwoThousand) {
  auto store = With(nullptr);
  Source s = Playlist("https://tv.example.org/l.m3u");
  ASSERT_TRUE(store->SaveSource(ctx_, s));
  Channel ch = Chan(s.id, 1);
  ASSERT_TRUE(store->ReplaceChannels(ctx_, s.id, {ch}));
  auto guide = [&](size_t n, size_t bad) {
    std::vector<Programme> out;
    for (size_t i = 0; i < n; ++i) out.push_back(Prog(ch.id, 1'000'000 + int64_t(i) * 60'000, i == bad ? "" : "P"));
    return out;
  };
  // A row that breaks a table check fails its slice alone: the slices before it stay.
  struct Case {
    size_t bad;
    size_t left;
  };
  for (Case c : {Case{4400, 4000}, Case{2500, 2000}, Case{4500, 4500}}) {
    SCOPED_TRACE(c.bad);
    ASSERT_TRUE(store->ReplaceGuide(ctx_, s.id, {Prog(ch.id, 5)}));
    Status st = store->ReplaceGuide(ctx_, s.id, guide(4500, c.bad));
    EXPECT_EQ(bool(st), c.bad >= 4500);
    EXPECT_EQ(ProgrammeCount(), c.left);
  }
  // A first slice that fails leaves the old guide whole.
  ASSERT_TRUE(store->ReplaceGuide(ctx_, s.id, {Prog(ch.id, 5)}));
  EXPECT_FALSE(store->ReplaceGuide(ctx_, s.id, guide(10, 3)));
  EXPECT_EQ(ProgrammeCount(), 1u);

  Programme first = Prog(ch.id, 100, "premier"), second = first;
  second.title = "second";
  ASSERT_TRUE(store->ReplaceGuide(ctx_, s.id, {first, second}));
  std::vector<Programme> got = store->Programmes(ctx_, FromUnixMilli(1), FromUnixMilli(1'000'000)).value();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].title, "premier");
  EXPECT_FALSE(store->GetProgramme(ctx_, id::New()).value().second);
  EXPECT_EQ(store->GetProgramme(ctx_, first.id).value().first.title, "premier");
  // Ending exactly at the start of the period: left out.
  EXPECT_TRUE(store->Programmes(ctx_, first.end, first.end + seconds(60)).value().empty());

  ASSERT_TRUE(store->ReplaceGuide(ctx_, s.id, {}));
  EXPECT_EQ(ProgrammeCount(), 0u);
}

TEST_F(StoreTest, SealExistingSealsWhatIsClearOnce) {
  // What an older server stored: clear addresses and variants.
  auto plain = With(nullptr);
  Source s = Playlist("http://abonne:s3cret@iptv.example.net/get.php", "http://iptv.example.net/xmltv.php?p=s3cret");
  Source module = Playlist("module:tv.demo");
  Source bare = Playlist("https://tv.example.org/l.m3u");
  for (const Source& x : {s, module}) ASSERT_TRUE(plain->SaveSource(ctx_, x));
  Channel a = Chan(s.id, 1, {{"hd", "http://abonne:s3cret@iptv.example.net/1.ts"}}), b = Chan(s.id, 2);
  ASSERT_TRUE(plain->ReplaceChannels(ctx_, s.id, {a, b}));
  const std::string clear_a = VariantsColumn(a.id);

  EXPECT_EQ(plain->SealExisting(ctx_).value().sources, 0);  // without a box: nothing
  EXPECT_EQ(VariantsColumn(a.id), clear_a);

  auto store = With(BoxOf(6));
  Store::SealCounts first = store->SealExisting(ctx_).value();
  EXPECT_EQ(first.sources, 2);
  EXPECT_EQ(first.channels, 2);
  EXPECT_EQ(Row(s.id).url, "http://iptv.example.net/…");
  EXPECT_TRUE(Row(s.id).url_sealed.has_value());
  EXPECT_EQ(Row(module.id).url, "…");
  EXPECT_TRUE(VariantsColumn(a.id).starts_with("\"sealed:"));
  EXPECT_TRUE(VariantsColumn(b.id).starts_with("\"sealed:"));
  auto [back, found] = store->GetSource(ctx_, s.id).value();
  EXPECT_EQ(back.url, s.url);
  EXPECT_EQ(back.xmltv_url, s.xmltv_url);
  EXPECT_EQ(store->GetChannel(ctx_, a.id).value().first.variants, a.variants);

  ASSERT_TRUE(store->SaveSource(ctx_, bare));  // saved sealed: nothing left to do
  Store::SealCounts second = store->SealExisting(ctx_).value();
  EXPECT_EQ(second.sources, 0);
  EXPECT_EQ(second.channels, 0);
}

}  // namespace
}  // namespace quillmere::livetv::sqlstore
