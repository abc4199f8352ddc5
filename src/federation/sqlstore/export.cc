// The catalogue of a link, read from the local catalogue: one query per kind of data for
// every batch of 400 titles, rows attached to their item or file through maps.
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "dbgen/federation.h"
#include "federation/sqlstore/sqlstore.h"

namespace quillmere::federation::sqlstore {

namespace {

using sqlitedb::Bytes;

// Bounds the titles of a batch, not its rows: the seasons, episodes and files under those titles
// come on top.
constexpr size_t kBatch = 400;

// The raw bytes as a map key, since std::string has a standard hash. It is not text and may hold
// zero bytes.
std::string Key(const Bytes& b) { return std::string(b.begin(), b.end()); }

Result<id::ID> IDOf(const Bytes& b) { return id::FromBytes(std::span<const uint8_t>(b)); }

Result<std::string> Public(std::string_view prefix, const Bytes& b) { return id::Encode(prefix, TRY(IDOf(b))); }

// A list of raw ids as the JSON parameter of one query.
std::string HexOf(const std::vector<Bytes>& ids) {
  // An id that does not decode is left out here without an error, so the list can be shorter than
  // its input. For an item or a file the export still fails later, when Public encodes the same
  // id.
  std::vector<id::ID> out;
  out.reserve(ids.size());
  for (const Bytes& b : ids) {
    if (Result<id::ID> i = IDOf(b)) out.push_back(*i);
  }
  return id::HexList(out);
}

// The index and the kind are written whatever they hold; the rest is left out when it is empty,
// zero or false. The import reads a missing text as empty and a missing flag as false, so leaving
// them out loses nothing.
nlohmann::ordered_json StreamJSON(const dbgen::ExportStreamRow& s) {
  nlohmann::ordered_json j = {{"index", s.stream_index}, {"kind", s.kind}};
  auto text = [&](const char* k, const std::string& v) {
    if (!v.empty()) j[k] = v;
  };
  auto num = [&](const char* k, int64_t v) {
    if (v != 0) j[k] = v;
  };
  auto flag = [&](const char* k, bool v) {
    if (v) j[k] = true;
  };
  text("codec", s.codec);
  text("profile", s.profile);
  num("level", s.level);
  num("bit_rate", s.bit_rate);
  num("width", s.width);
  num("height", s.height);
  text("frame_rate", s.frame_rate);
  num("bit_depth", s.bit_depth);
  text("pix_fmt", s.pix_fmt);
  text("color_primaries", s.color_primaries);
  text("color_transfer", s.color_transfer);
  text("color_space", s.color_space);
  text("color_range", s.color_range);
  text("hdr", s.hdr);
  num("dv_profile", s.dv_profile);
  // Not passed through num, whose int64_t parameter would cut the fraction: 203.5 would go out as
  // 203.
  if (s.hdr_peak_nits != 0) j["hdr_peak_nits"] = s.hdr_peak_nits;
  flag("interlaced", s.interlaced);
  num("channels", s.channels);
  text("channel_layout", s.channel_layout);
  num("sample_rate", s.sample_rate);
  text("language", s.language);
  text("title", s.title);
  flag("default", s.is_default);
  flag("forced", s.is_forced);
  flag("hearing_impaired", s.hearing_impaired);
  text("subtitle_format", s.subtitle_format);
  return j;
}

// One batch of titles: their items with ids, artwork and files appended.
Status ExportBatch(const Context& ctx, sqlitedb::DBTX& db, const std::vector<Bytes>& titles,
                   const std::unordered_map<std::string, std::string>& levels, Catalog& out) {
  // The queries build on each other: the items give the ids for external ids, artwork and files,
  // and the files give the ids for streams, chapters and markers. The maps are then joined from
  // the inside out, files first and items last.
  std::vector<dbgen::ExportItemRow> rows = TRY(dbgen::ExportItems(ctx, db, HexOf(titles)));
  std::vector<Bytes> item_ids;
  item_ids.reserve(rows.size());
  for (const dbgen::ExportItemRow& r : rows) item_ids.push_back(r.id);
  const std::string items_json = HexOf(item_ids);

  std::unordered_map<std::string, std::map<std::string, std::string>> ids;
  for (const dbgen::ExportExternalIDRow& r : TRY(dbgen::ExportExternalIDs(ctx, db, items_json)))
    ids[Key(r.item_id)][r.provider] = r.external_id;
  std::unordered_map<std::string, std::vector<CatalogArtwork>> artwork;
  for (const dbgen::ExportArtworkRow& r : TRY(dbgen::ExportArtwork(ctx, db, items_json))) {
    // Only the last entry is compared, so the rows of an item have to arrive grouped by kind:
    // poster A, poster B, backdrop C keeps A and C.
    std::vector<CatalogArtwork>& list = artwork[Key(r.item_id)];
    // The first row of a kind wins: the locked choice, else the first source.
    if (!list.empty() && list.back().kind == r.kind) continue;
    list.push_back({.id = TRY(Public("art", r.id)), .kind = r.kind});
  }
  std::vector<dbgen::ExportFileRow> file_rows = TRY(dbgen::ExportFiles(ctx, db, items_json));
  std::vector<Bytes> file_ids;
  for (const dbgen::ExportFileRow& f : file_rows) file_ids.push_back(f.id);
  const std::string files_json = HexOf(file_ids);
  // operator[] starts a new key as a null value, which the first push_back turns into an array. A
  // file without rows has no key at all, hence the contains tests below.
  std::unordered_map<std::string, nlohmann::ordered_json> streams, chapters, markers;
  for (const dbgen::ExportStreamRow& r : TRY(dbgen::ExportStreams(ctx, db, files_json)))
    streams[Key(r.file_id)].push_back(StreamJSON(r));
  for (const dbgen::ExportChapterRow& r : TRY(dbgen::ExportChapters(ctx, db, files_json))) {
    nlohmann::ordered_json c = {{"start_ms", r.start_ms}, {"end_ms", r.end_ms}};
    if (!r.title.empty()) c["title"] = r.title;
    chapters[Key(r.file_id)].push_back(std::move(c));
  }
  for (const dbgen::ExportMarkerRow& r : TRY(dbgen::ExportMarkers(ctx, db, files_json)))
    markers[Key(r.file_id)].push_back({{"kind", r.kind}, {"start_ms", r.start_ms}, {"end_ms", r.end_ms}});
  std::unordered_map<std::string, std::vector<nlohmann::ordered_json>> files;
  for (const dbgen::ExportFileRow& f : file_rows) {
    const std::string k = Key(f.id);
    // The streams are present even when there are none, as an empty array, while chapters and
    // markers are left out. Testing contains first keeps operator[] from handing out a null value
    // instead of the array.
    nlohmann::ordered_json j = {{"id", TRY(Public("fil", f.id))},
                                {"size", f.size_bytes},
                                {"mtime", f.mtime},
                                {"container", f.container},
                                {"duration_ms", f.duration_ms},
                                {"bit_rate", f.bit_rate},
                                {"streams", streams.contains(k) ? streams[k] : nlohmann::ordered_json::array()}};
    if (chapters.contains(k)) j["chapters"] = chapters[k];
    if (markers.contains(k)) j["markers"] = markers[k];
    // Files keep the order of the query, which matters at the other end: the import looks at the
    // first 8 entries of an item and no further.
    files[Key(f.item_id)].push_back(std::move(j));
  }

  // Items go out in the order of the query, and it has to put parents before children: the import
  // refuses a season or an episode whose parent it has not yet taken. The loop variable is not
  // const because the long texts are moved out of the row.
  for (dbgen::ExportItemRow& r : rows) {
    const std::string k = Key(r.id);
    CatalogItem it{.id = TRY(Public("itm", r.id)),
                   .library = TRY(Public("lib", r.library_id)),
                   .kind = r.kind,
                   .index = r.index_number,
                   .title = std::move(r.title),
                   .sort_title = std::move(r.sort_title),
                   .original_title = std::move(r.original_title),
                   .year = r.year,
                   .synopsis = std::move(r.synopsis),
                   .age_min = r.age_min,
                   .added_at = r.added_at};
    if (r.parent_id) it.parent = TRY(Public("itm", *r.parent_id));
    // Parsing with exceptions off turns malformed text into a discarded value, which is not an
    // array, so the item goes out without genres instead of failing the export.
    nlohmann::ordered_json genres = nlohmann::ordered_json::parse(r.genres, nullptr, false);
    if (genres.is_array()) it.genres = std::move(genres);
    // Levels are kept per title, so a season or an episode finds its level through its root.
    if (auto lv = levels.find(Key(r.root_id)); lv != levels.end()) it.level = lv->second;
    if (auto x = ids.find(k); x != ids.end()) it.ids = std::move(x->second);
    if (auto a = artwork.find(k); a != artwork.end()) it.artwork = std::move(a->second);
    if (auto f = files.find(k); f != files.end()) it.files = std::move(f->second);
    out.items.push_back(std::move(it));
  }
  return Ok();
}

}  // namespace

// Chooses the titles first, by grant and age, and only then reads their contents batch by batch.
// An item below a title is not judged on its own: if the title is kept, everything ExportItems
// returns for it goes out.
Result<Catalog> Store::Export(const Context& ctx, const std::vector<id::ID>& libraries,
                              const std::vector<Grant>& grants, int64_t age_limit) {
  std::unordered_map<id::ID, Level> library_levels, title_levels;
  // A grant whose scope is not the library scope counts as a title grant. Of two grants for the
  // same target the later one stays.
  for (const Grant& g : grants) (g.scope == kScopeLibrary ? library_levels : title_levels)[g.target] = g.level;
  std::vector<dbgen::ExportLibraryRow> libs = TRY(dbgen::ExportLibraries(ctx, db_.Reader(), id::HexList(libraries)));
  std::vector<id::ID> kept;
  for (const dbgen::ExportLibraryRow& l : libs) kept.push_back(TRY(IDOf(l.id)));

  std::vector<Bytes> titles;
  std::unordered_map<std::string, std::string> levels;  // title -> level
  std::unordered_set<std::string> shown;                // libraries with a kept title
  for (const dbgen::ExportTitleRow& t : TRY(dbgen::ExportTitles(ctx, db_.Reader(), id::HexList(kept)))) {
    const id::ID title = TRY(IDOf(t.id)), library = TRY(IDOf(t.library_id));
    Level level = kLevelNone;
    // A title's own grant wins over its library's, also when it is lower.
    if (auto it = title_levels.find(title); it != title_levels.end()) {
      level = it->second;
    } else if (auto lt = library_levels.find(library); lt != library_levels.end()) {
      level = lt->second;
    }
    // Drops a title that no grant reaches, and also one whose own grant has rank 0 inside a
    // library that is granted.
    if (level.Rank() == 0) continue;
    // A limit of 99 or more turns the filter off. Below that a title without an age is held back
    // too: with a limit of 12, ages 10 and 12 pass, 16 and unknown do not.
    if (age_limit < 99 && (!t.age_min || *t.age_min > age_limit)) continue;
    titles.push_back(t.id);
    levels[Key(t.id)] = level.String();
    shown.insert(Key(t.library_id));
  }

  Catalog out;
  for (const dbgen::ExportLibraryRow& l : libs) {
    // A library appears only through a title that passed, so one that is granted but empty, or
    // wholly above the age limit, is not named to the other side.
    if (!shown.contains(Key(l.id))) continue;
    auto lt = library_levels.find(TRY(IDOf(l.id)));
    // A library can be here through title grants alone. It then goes out with the view level,
    // because the import refuses a library whose level is none and would refuse its titles with
    // it.
    const bool granted = lt != library_levels.end() && lt->second.Rank() > 0;
    out.libraries.push_back({.id = TRY(Public("lib", l.id)),
                             .name = l.name,
                             .kind = l.kind,
                             .level = granted ? lt->second.String() : std::string(kLevelView.String())});
  }
  // Sorting by the encoded id makes the order independent of the query's.
  std::sort(out.libraries.begin(), out.libraries.end(),
            [](const CatalogLibrary& a, const CatalogLibrary& b) { return a.id < b.id; });
  // With 900 titles the batches are 0 to 399, 400 to 799 and 800 to 899; the min keeps the last
  // one from running past the end.
  for (size_t at = 0; at < titles.size(); at += kBatch) {
    std::vector<Bytes> batch(titles.begin() + static_cast<ptrdiff_t>(at),
                             titles.begin() + static_cast<ptrdiff_t>(std::min(titles.size(), at + kBatch)));
    TRY(ExportBatch(ctx, db_.Reader(), batch, levels, out));
  }
  return out;
}

// Builds a text to compare with an earlier one, from counts and times and without reading the
// catalogue itself. A change of the libraries, the age limit, a grant or one of the figures
// changes it. Grants are added in the order given, so the same grants in another order give a
// different text.
Result<std::string> Store::Fingerprint(const Context& ctx, const std::vector<id::ID>& libraries,
                                       const std::vector<Grant>& grants, int64_t age_limit) {
  const std::string libs = id::HexList(libraries);
  dbgen::ExportFiguresRow f = TRY(dbgen::ExportFigures(ctx, db_.Reader(), libs));
  std::string out = Sprintf("1|%s|%d|%d|%d|%d|%d|%d|%d|%d|%d", libs, age_limit, f.items, f.items_updated, f.files,
                            f.files_updated, f.artwork, f.artwork_at, f.markers, f.analyses);
  for (const Grant& g : grants) out += "|" + g.scope + ":" + g.target.String() + ":" + g.level.String();
  return out;
}

}  // namespace quillmere::federation::sqlstore
