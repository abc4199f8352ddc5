// The store's foundation: item reads, cursors and the shared helpers.
#include "catalog/sqlstore/store.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "catalog/sqlstore/internal.h"
#include "testing/catalog_fixture.h"

namespace quillmere::catalog::sqlstore {
namespace {

// Exercises the store against the seeded catalogue: reading an item, listing and counting
// children, paging cursors, and the helpers that turn ids, optional values and errors into what
// SQL and callers expect. Reads go through store_, while the helpers are called directly and,
// where SQL matters, run through the database to see what is really bound. Failures are checked by
// error identity and type as well as by message, since callers tell them apart that way.
class StoreTest : public testing::CatalogFixture {
 protected:
  void SetUp() override {
    CatalogFixture::SetUp();
    store_ = New(db());
  }
  std::shared_ptr<Store> store_;
};

TEST_F(StoreTest, ItemReadsItsRow) {
  Exec(
      Sprintf("UPDATE media_items SET original_title = 'Le Fabuleux Destin d''Amélie Poulain', age_min = 12, "
              "genres = '[\"Comédie\",\"Romance\"]', match_state = 'auto' WHERE id = %s",
              Lit(kAmelie)));
  // Reads every field back from the row just updated. A film has no parent or index and is its own
  // root.
  catalog::Item a = store_->Item(ctx_, Id(kAmelie)).value();
  EXPECT_EQ(a.id, Id(kAmelie));
  EXPECT_EQ(a.library_id, Id(kFilms));
  EXPECT_EQ(a.root_id, Id(kAmelie));
  EXPECT_EQ(a.kind, Kind::kMovie);
  EXPECT_FALSE(a.parent_id);
  EXPECT_FALSE(a.index);
  EXPECT_EQ(a.title, "Amélie");
  EXPECT_EQ(a.original_title, "Le Fabuleux Destin d'Amélie Poulain");
  EXPECT_EQ(a.year, 2001);
  EXPECT_EQ(a.age_min, 12);
  EXPECT_EQ(a.genres, (std::vector<std::string>{"Comédie", "Romance"}));
  EXPECT_EQ(a.match_state, MatchState::kAuto);
  // The fixture uses the item's number as its added time in milliseconds.
  EXPECT_EQ(UnixMilli(a.added_at), kAmelie);

  catalog::Item ep = store_->Item(ctx_, Id(kEp102)).value();
  EXPECT_EQ(ep.parent_id, Id(kSeason1));
  // The root is the series at the top, not the season that is the direct parent.
  EXPECT_EQ(ep.root_id, Id(kKaamelott));
  EXPECT_EQ(ep.index, 2);
  EXPECT_FALSE(ep.age_min);  // unknown
  EXPECT_TRUE(ep.genres.empty());

  Result<catalog::Item> none = store_->Item(ctx_, Id(99));
  ASSERT_FALSE(none);
  // A missing row becomes the catalogue's own not-found error, which carries the HTTP status.
  EXPECT_TRUE(Is(none.error(), kErrNotFound));
  EXPECT_EQ(As<CodedError>(none.error())->HTTPStatus(), 404);
}

TEST_F(StoreTest, ChildrenAndTheirCounts) {
  // A third season without episodes, inserted before the second one's number.
  Exec(
      Sprintf("INSERT INTO media_items (id, library_id, kind, parent_id, root_id, index_number, title, sort_title, "
              "match_state, added_at, created_at, updated_at) "
              "VALUES (%s, %s, 'season', %s, %s, 0, 'Spéciaux', 'speciaux', 'unmatched', 1, 1, 1)",
              Lit(90), Lit(kSeries), Lit(kKaamelott), Lit(kKaamelott)));
  std::vector<catalog::Item> seasons = store_->Children(ctx_, Id(kKaamelott)).value();
  ASSERT_EQ(seasons.size(), 3u);
  // Sorted by index number, not by insertion: the season numbered 0 was added last and still comes
  // first.
  EXPECT_EQ(seasons[0].id, Id(90));
  EXPECT_EQ(seasons[1].id, Id(kSeason1));
  EXPECT_EQ(seasons[2].title, "Livre II");
  // An unknown parent gives an empty list, not an error, the same as a film without children.
  EXPECT_TRUE(store_->Children(ctx_, Id(99)).value().empty());
  EXPECT_TRUE(store_->Children(ctx_, Id(kAmelie)).value().empty());

  // Only direct children count, so the series has 3 seasons and its episodes are not added. Items
  // without children, season 90 and the film, have no entry in the map, so a caller has to read a
  // missing key as zero.
  auto counts = store_->ChildCounts(ctx_, {Id(kKaamelott), Id(kSeason1), Id(kSeason2), Id(90), Id(kAmelie)}).value();
  EXPECT_EQ(counts, (std::unordered_map<id::ID, int64_t>{{Id(kKaamelott), 3}, {Id(kSeason1), 2}, {Id(kSeason2), 1}}));

  // An empty list never reaches the database: it answers even with the database closed.
  ASSERT_TRUE(db().Close());
  EXPECT_TRUE(store_->ChildCounts(ctx_, {}).value().empty());
  // The counterpart: a list with an id needs the database and fails now that it is closed.
  EXPECT_FALSE(store_->ChildCounts(ctx_, {Id(kKaamelott)}));
}

TEST_F(StoreTest, CursorsRoundTripAndRefusals) {
  std::string title = EncodeCursor("title_asc", 0, "amelie", Id(kAmelie));
  // The outer value is the decoding result, the inner one the optional cursor, which is empty on
  // the first page.
  Cursor c = DecodeCursor(title, "title_asc").value().value();
  EXPECT_EQ(c.sort, "title_asc");
  EXPECT_EQ(c.n, 0);
  EXPECT_EQ(c.t, "amelie");
  EXPECT_EQ(c.after, Id(kAmelie));
  // A work without a year: no "n" key, still 0 when read back.
  std::string year = EncodeCursor("year_desc", 0, "", Id(7));
  std::vector<uint8_t> json = DecodeBase64URL(year).value();
  // Zero numbers and empty texts are left out. The id inside is padded base64, while the cursor as
  // a whole is base64url.
  EXPECT_EQ(std::string(json.begin(), json.end()), R"({"s":"year_desc","i":"AAAAAAAAAAAAAAAAAAAABw=="})");
  EXPECT_EQ(DecodeCursor(year, "year_desc").value()->n, 0);
  // A time in milliseconds goes beyond 32 bits and has to come back exact.
  EXPECT_EQ(DecodeCursor(EncodeCursor("added_desc", 1700000000000, "", Id(3)), "added_desc").value()->n, 1700000000000);
  EXPECT_FALSE(DecodeCursor("", "title_asc").value());  // the first page

  auto b64 = [](std::string_view s) { return EncodeBase64URL(s); };
  struct Case {
    const char* name;
    std::string cursor;
    const char* sort = "title_asc";  // the ordering asked for
  };
  // A cursor is valid only for the ordering it was made for, because its sort value means nothing
  // in another. The 15-byte case is well-formed base64 but one byte short of an id.
  const Case refused[] = {
      {"another ordering", title, "year_desc"},
      {"not base64url", "eyJzIjoi+/"},
      {"padded", title + "="},
      {"not JSON", b64("{\"s\":")},
      {"not an object", b64("[\"title_asc\"]")},
      {"no id", b64(R"({"s":"title_asc"})")},
      {"15-byte id", b64(R"({"s":"title_asc","i":"AAAAAAAAAAAAAAAAAAAA"})")},
      {"id not base64", b64(R"({"s":"title_asc","i":"!!!!!!!!!!!!!!!!!!!!!!=="})")},
      {"text sort value of another type", b64(R"({"s":"title_asc","t":5,"i":"AAAAAAAAAAAAAAAAAAAABw=="})")},
  };
  for (const auto& r : refused) {
    Result<std::optional<Cursor>> got = DecodeCursor(r.cursor, r.sort);
    ASSERT_FALSE(got) << r.name;
    // Each refusal gives the same message, whatever was wrong, and comes out as a 400.
    EXPECT_EQ(got.error().Message(), "invalid query: cursor") << r.name;
    EXPECT_TRUE(Is(got.error(), kErrBadRequest)) << r.name;
    const CodedError* coded = As<CodedError>(got.error());
    // Stops here if the error has no coded form, as the next lines dereference the pointer.
    ASSERT_NE(coded, nullptr) << r.name;
    EXPECT_EQ(coded->ErrorCode(), "bad_request") << r.name;
    EXPECT_EQ(coded->HTTPStatus(), 400) << r.name;
  }
}

TEST_F(StoreTest, Helpers) {
  EXPECT_EQ(LibsArg({}), "[]");
  // An id is written as 32 lower-case hex digits, which unhex turns back into the 16 bytes stored
  // in the column.
  EXPECT_EQ(LibsArg({Id(kFilms)}), R"(["00000000000000000000000000000001"])");
  EXPECT_EQ(LibsJSON({Id(0xab), Id(0x1ff)}),
            R"(["000000000000000000000000000000ab","000000000000000000000000000001ff"])");
  // The list matches through json_each and unhex; none for an empty list.
  const std::string q = "SELECT count(*) FROM media_items WHERE library_id IN (SELECT unhex(value) FROM json_each(?))";
  EXPECT_EQ(One(q, {LibsArg({Id(kFilms), Id(kSeries)})}), "7");
  // An empty list becomes an empty JSON array, so json_each yields no rows and nothing matches: no
  // libraries means no access, not all of them.
  EXPECT_EQ(One(q, {LibsArg({})}), "0");

  // An empty text, an absent id and year 0 are bound as NULL, so unknown values are not stored as
  // real ones.
  EXPECT_EQ(One("SELECT ? IS NULL, ? IS NULL, ? IS NULL", {Narg(""), Nid(std::nullopt), Nyear(0)}), "1|1|1");
  EXPECT_EQ(One("SELECT ?, ?, length(?)", {Narg("x"), Nyear(1999), Nid(Id(3))}), "x|1999|16");
  EXPECT_FALSE(MsTime(std::nullopt));
  EXPECT_EQ(UnixMilli(*MsTime(1234)), 1234);

  // Wrapping no error gives no error, so a result can be wrapped without testing it first.
  EXPECT_FALSE(Wrap("values", {}));
  quillmere::Error db_err = db().Writer().ExecContext(ctx_, "INSERT INTO nowhere VALUES (1)").error();
  quillmere::Error w = Wrap("values", db_err);
  EXPECT_EQ(w.Message(), "catalog store: values: " + db_err.Message());
  // The wrapped error still matches the original and still exposes the SQLite type, so adding
  // context does not hide the cause.
  EXPECT_TRUE(Is(w, db_err));
  EXPECT_NE(As<sqlitedb::SQLiteError>(w), nullptr);

  // A row that cannot be an item fails its conversion.
  dbgen::MediaItem bad;
  // One byte short of an id.
  bad.id = sqlitedb::Bytes(15, 1);
  EXPECT_FALSE(ToItem(bad));

  EXPECT_EQ(AlbumOrder(""), "i.added_at DESC, i.id DESC");
  // Each order here ends in the id, which settles ties and keeps the sequence stable between
  // pages.
  EXPECT_EQ(AlbumOrder("artist"), "a.sort_name, i.year, i.sort_title, i.id");
  // An unknown name is refused and does not fall back to the default order.
  EXPECT_FALSE(AlbumOrder("random"));
  EXPECT_TRUE(ValidTagName("album_artist"));
  // Refuses the empty name, a capital, a hyphen, a quote with SQL behind it, and an overlong name.
  for (std::string_view bad_tag : {"", "Album", "a-b", "x'; DROP", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"})
    EXPECT_FALSE(ValidTagName(bad_tag)) << bad_tag;
}

}  // namespace
}  // namespace quillmere::catalog::sqlstore
