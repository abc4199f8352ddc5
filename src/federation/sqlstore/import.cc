// The catalogue import: one page of a linked server's catalogue written into this server's
// federated libraries, in one transaction. The linked server's ids map to local ids through
// federation_ids; an item whose digest has not moved is not written again.
#include <openssl/sha.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "base/strings.h"
#include "dbgen/analysis.h"
#include "dbgen/catalog.h"
#include "dbgen/federation.h"
#include "federation/service.h"
#include "federation/sqlstore/sqlstore.h"
#include "mediaanalysis/mediaanalysis.h"

namespace quillmere::federation::sqlstore {

namespace {

using sqlitedb::Bytes;

// What goes over a limit is treated in two ways: long texts are clipped and long lists read only
// up to the limit, but a file with too many streams is refused whole.
constexpr size_t kMaxLibraryName = 80;
constexpr size_t kMaxTitle = 300;
constexpr size_t kMaxSynopsis = 8000;
constexpr size_t kMaxGenres = 20;
constexpr size_t kMaxGenre = 64;
constexpr size_t kMaxFiles = 8;
constexpr size_t kMaxFileStreams = 128;
constexpr size_t kMaxChapters = 256;
constexpr size_t kMaxMarkers = 32;

// Two lowercase digits per byte, high half first: 0xa7 gives "a7", and the 16 bytes of an id give
// 32 characters.
std::string Hex(const id::ID& i) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (uint8_t b : i.Raw()) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// Both forms must give the same string for the same id: the maps are filled from the bytes of
// database rows and searched with ids decoded from the page.
std::string Key(const id::ID& i) { return std::string(i.Raw().begin(), i.Raw().end()); }
std::string Key(const Bytes& b) { return std::string(b.begin(), b.end()); }

Result<id::ID> IDOf(const Bytes& b) { return id::FromBytes(std::span<const uint8_t>(b)); }

// A missing key and a value that is not a string both read as empty text, so one odd field does
// not fail a page.
std::string TextOf(const nlohmann::ordered_json& j, const char* key, size_t max) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? Clip(it->get<std::string>(), max) : std::string();
}


// A negative number is raised to 0, and one that cannot be read counts as 0.
int64_t NonNegative(const nlohmann::ordered_json& j, const char* key) { return std::max<int64_t>(WholeNumber(j, key).value_or(0), 0); }

// Only a JSON boolean counts: 1 or "true" reads as false.
bool FlagOf(const nlohmann::ordered_json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

bool OneOf(std::string_view v, std::initializer_list<std::string_view> allowed) {
  return std::find(allowed.begin(), allowed.end(), v) != allowed.end();
}

// The first 16 bytes of the SHA-256 of the item as decoded, encoded again whole.
Bytes Digest(const CatalogItem& it) {
  // The digest covers the item as received, before any clipping, and its files and artwork with
  // it, so a change in one stream is enough to have the item written again. The replace handler
  // matters because dump throws on invalid UTF-8 by default.
  const std::string text = ToJSON(it).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  uint8_t d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const uint8_t*>(text.data()), text.size(), d);
  return Bytes(d, d + 16);
}

// The received id of a file the import takes: a "fil" id, sizes that are not negative and
// at most 128 streams.
std::optional<id::ID> TakenFile(const nlohmann::ordered_json& f) {
  // LoadMappings, Whole, Item and Files all ask this function, so they agree on which files count.
  // The tests come in this order because reading a missing key from a const JSON value is
  // undefined.
  Result<id::ID> fid = id::Decode("fil", f.is_object() && f.contains("id") && f["id"].is_string()
                                             ? f["id"].get<std::string>()
                                             : std::string());
  if (!fid) return std::nullopt;
  // A size that is missing passes as 0; a size of -1 refuses the file.
  for (const char* k : {"size", "duration_ms", "bit_rate"}) {
    if (WholeNumber(f, k).value_or(0) < 0) return std::nullopt;
  }
  // 128 streams pass and 129 do not. A file with no stream array passes too and is stored without
  // streams.
  if (auto s = f.find("streams"); s != f.end() && s->is_array() && s->size() > kMaxFileStreams) return std::nullopt;
  return *fid;
}

// Where a received id lives here. The digest is set for items only: a file is covered by the
// digest of its item, and an item without one is written again.
struct Mapping {
  id::ID local;
  std::optional<Bytes> digest;
};

// The two local rows behind a received library: items belong to the library, files to the source.
struct FedLibrary {
  id::ID library;
  id::ID source;
};

// One page's import inside its transaction.
class Importer {
 public:
  // met: what this page meets, added to the sync's state once the page is written.
  Importer(const Context& ctx, sqlitedb::Tx& tx, const federation::Link& link, Time now, const ImportState& state,
           ImportState& met)
      : ctx_(ctx), tx_(tx), link_(link), now_(UnixMilli(now)), state_(state), met_(met), link_bytes_(link.id.Bytes()) {}

  // The order matters: Libraries and Item look up what LoadMappings read, items need their library
  // settled, and RemoveUnmet must see everything this page met.
  Status Run(const Catalog& page, bool last) {
    TRY(LoadMappings(page));
    TRY(Libraries(page.libraries));
    for (const CatalogItem& it : page.items) TRY(Item(it));
    if (last) TRY(RemoveUnmet());
    return Ok();
  }

 private:
  // The mappings of the page's items and files (one query each, not the link's whole
  // mapping, which would make a large catalogue cost its size once per page), and the
  // link's libraries.
  Status LoadMappings(const Catalog& page) {
    std::vector<id::ID> items, files;
    for (const CatalogItem& it : page.items) {
      if (Result<id::ID> i = id::Decode("itm", it.id)) items.push_back(*i);
      // The limit counts positions, refused files included. Files and Whole count the same way, so
      // all look at the same first 8 entries.
      for (size_t i = 0; i < it.files.size() && i < kMaxFiles; ++i) {
        if (std::optional<id::ID> f = TakenFile(it.files[i])) files.push_back(*f);
      }
    }
    // One loop for both kinds; the tuples hold pointers, so the rows land in the members
    // themselves.
    for (auto [kind, ids, into] : {std::tuple{"item", &items, &items_}, std::tuple{"file", &files, &files_}}) {
      for (dbgen::FederationIDRow& r :
           TRY(dbgen::FederationIDsAmong(ctx_, tx_, link_bytes_, kind, id::HexList(*ids)))) {
        // A mapping whose local id does not decode is skipped and its item or file treated as new.
        // For libraries, below, the same fault fails the page.
        Result<id::ID> local = IDOf(r.local_id);
        if (local) (*into)[Key(r.remote_id)] = Mapping{*local, std::move(r.digest)};
      }
    }
    // All libraries of the link are loaded, not just those of the page, because Libraries finds
    // the ones to drop by their absence from the page.
    for (const dbgen::FederatedLibraryRow& r : TRY(dbgen::FederatedLibrariesOfLink(ctx_, tx_, link_bytes_))) {
      libraries_[Key(r.remote_id)] = FedLibrary{TRY(IDOf(r.library_id)), TRY(IDOf(r.source_id))};
    }
    return Ok();
  }

  // Every page carries the whole list: a library known before and not taken now is dropped.
  Status Libraries(const std::vector<CatalogLibrary>& libs) {
    std::unordered_set<std::string> taken;
    for (const CatalogLibrary& l : libs) {
      Result<id::ID> remote = id::Decode("lib", l.id);
      Level level(l.level);
      // A refused library does not enter taken, so one that was known before and now comes with
      // level none or another kind is dropped by the loop at the end.
      if (!remote || !OneOf(l.kind, {"movies", "series"}) || !level.Valid() || level == kLevelNone) continue;
      const std::string name = Clip(l.name, kMaxLibraryName, "?");
      const std::string key = Key(*remote);
      taken.insert(key);
      // A known library keeps its local ids and takes a new name and level; its kind is not passed
      // on.
      if (auto known = libraries_.find(key); known != libraries_.end()) {
        TRY(dbgen::UpdateFederationLibrary(
            ctx_, tx_, {.name = name, .level = level.String(), .library_id = known->second.library.Bytes()}));
        continue;
      }
      FedLibrary made{id::New(), id::New()};
      // The three inserts share these values, so the library, its source and its link to the other
      // server agree. The local name holds the new id, so two received libraries with the same
      // name still differ there.
      dbgen::InsertFederatedLibraryParams p{.library_id = made.library.Bytes(),
                                            .source_id = made.source.Bytes(),
                                            .link_id = link_bytes_,
                                            .remote_id = remote->Bytes(),
                                            .local_name = "federation " + Hex(made.library),
                                            .name = name,
                                            .kind = l.kind,
                                            .level = level.String(),
                                            .root_path = "federation:" + Hex(link_.id) + ":" + Hex(*remote),
                                            .now = now_};
      TRY(dbgen::InsertFederatedLibraryRow(ctx_, tx_, p));
      TRY(dbgen::InsertFederatedSourceRow(ctx_, tx_, p));
      TRY(dbgen::InsertFederationLibraryRow(ctx_, tx_, p));
      // Entered at once, so that the items of this same page find their new library.
      libraries_[key] = made;
    }
    for (auto it = libraries_.begin(); it != libraries_.end();) {
      if (taken.contains(it->first)) {
        ++it;
        continue;
      }
      TRY(DropLibrary(ctx_, tx_, it->second.library));
      // erase returns the next position; stepping on from the erased one would be invalid. With
      // the entry gone, Item also refuses what the page still lists under that library.
      it = libraries_.erase(it);
    }
    return Ok();
  }

  // Whether what the mapping points at is still whole: the item in this library, and each
  // file the entry lists mapped to a file of this library's source. A digest that matches
  // rows that are gone (a library dropped and shared again) proves nothing.
  Result<bool> Whole(const id::ID& local, const CatalogItem& it, const FedLibrary& lib) {
    // Answering false means that the item has to be written again; an error is kept for a query
    // that really failed.
    Result<Bytes> at = dbgen::ItemLibraryID(ctx_, tx_, local.Bytes());
    if (!at) {
      if (Is(at.error(), sqlitedb::kErrNoRows)) return false;
      return Fail(at.error());
    }
    if (*at != lib.library.Bytes()) return false;
    // A series or a season has no files written here, so its own row is all there is to check.
    if (it.kind != "movie" && it.kind != "episode") return true;
    for (size_t i = 0; i < it.files.size() && i < kMaxFiles; ++i) {
      std::optional<id::ID> remote = TakenFile(it.files[i]);
      // A file the import refuses has no row and must not count as a loss, or its item would be
      // written again at every sync.
      if (!remote) continue;
      auto m = files_.find(Key(*remote));
      if (m == files_.end()) return false;
      Result<dbgen::FederatedFileRow> f = dbgen::FederatedFile(ctx_, tx_, m->second.local.Bytes());
      if (!f) {
        if (Is(f.error(), sqlitedb::kErrNoRows)) return false;
        return Fail(f.error());
      }
      // The file must sit in the source of the library the item now belongs to and have a version;
      // otherwise Files has to put it right.
      if (f->source_id != lib.source.Bytes() || !f->version_id) return false;
    }
    return true;
  }

  // An entry that breaks a rule is passed over with Ok, so it does not fail the page; only a
  // database error does. What hangs below it is passed over as well, since a child needs a parent
  // that was taken.
  Status Item(const CatalogItem& it) {
    Result<id::ID> remote = id::Decode("itm", it.id);
    Result<id::ID> remote_lib = id::Decode("lib", it.library);
    if (!remote || !remote_lib) return Ok();
    auto lib_it = libraries_.find(Key(*remote_lib));
    if (lib_it == libraries_.end()) return Ok();
    const FedLibrary lib = lib_it->second;
    const bool title = it.kind == "movie" || it.kind == "series";
    const bool child = it.kind == "season" || it.kind == "episode";
    // A film or a series must not name a parent, a season or an episode must, and other kinds are
    // refused.
    if ((title && !it.parent.empty()) || (child && it.parent.empty()) || (!title && !child)) return Ok();
    std::optional<id::ID> parent;
    id::ID root;
    if (child) {
      if (!it.index) return Ok();
      // taken_ knows this page only, so a series, its seasons and their episodes have to come in
      // one page, each parent before its children. The parent must also lie in the same library.
      auto p = taken_.find(it.parent);
      if (p == taken_.end() || library_of_[p->second] != lib.library) return Ok();
      // A season hangs under a series and an episode under a season, as the catalogue reads them.
      if (kind_of_[p->second] != (it.kind == "season" ? "series" : "season")) return Ok();
      parent = p->second;
      // The root is handed down: a season takes the series as its root, and an episode takes the
      // same one from its season.
      root = root_of_[p->second];
    }

    const std::string shown = Clip(it.title, kMaxTitle);
    if (shown.empty()) return Ok();
    std::string sort = Clip(it.sort_title, kMaxTitle);
    // Without a usable sort title the shown title in lower case stands in.
    if (sort.empty()) sort = strings::ToLowerUnicode(shown);
    // The same genres are kept twice: as a JSON array for the item's row and as plain words for
    // the search rows. Entries that are not strings use up places among the 20.
    nlohmann::json genres = nlohmann::json::array();
    std::vector<std::string> genre_words;
    for (size_t i = 0; i < it.genres.size() && i < kMaxGenres; ++i) {
      if (!it.genres[i].is_string()) continue;
      std::string g = Clip(it.genres[i].get<std::string>(), kMaxGenre);
      if (g.empty()) continue;
      genres.push_back(g);
      genre_words.push_back(std::move(g));
    }
    std::optional<int64_t> age;
    // An age outside the list is stored as unknown instead of being rounded: 12 stays, 13 leaves
    // the field empty. The number is turned to text so that OneOf can compare it.
    if (it.age_min && OneOf(std::to_string(*it.age_min), {"0", "10", "12", "16", "18"})) age = it.age_min;
    std::optional<int64_t> year;
    // A year outside 1880 to 2200 is dropped, and the item is still taken.
    if (it.year && *it.year >= 1880 && *it.year <= 2200) year = it.year;
    Level level(it.level);
    // An item with an unknown level, or with none, falls back to view, whereas a library in that
    // case is refused.
    if (!level.Valid() || level == kLevelNone) level = kLevelView;

    const Bytes digest = Digest(it);
    const std::string key = Key(*remote);
    auto mapped = items_.find(key);
    // Whole runs queries for the item and its files, so it is asked last, after the digest is
    // known to match.
    if (mapped != items_.end() && mapped->second.digest && *mapped->second.digest == digest &&
        TRY(Whole(mapped->second.local, it, lib))) {
      const id::ID local = mapped->second.local;
      // An unchanged item still has to be recorded: its children look for it in taken_, and
      // RemoveUnmet would delete it if it were not marked as met.
      Taken(it, local, title ? local : root, lib);
      if (it.kind == "movie" || it.kind == "episode") {
        for (size_t i = 0; i < it.files.size() && i < kMaxFiles; ++i) {
          std::optional<id::ID> f = TakenFile(it.files[i]);
          if (!f) continue;
          // The files of an unchanged item need their mark too, as Files is not run for them.
          if (auto m = files_.find(Key(*f)); m != files_.end()) met_.files.insert(m->second.local);
        }
      }
      return Ok();
    }

    // A new id is the default. It is given up for the mapped one only if that item still exists in
    // this same library, so a local id stays stable over updates; if the row is gone or in another
    // library, the item is inserted afresh.
    id::ID local = id::New();
    bool fresh = true;
    if (mapped != items_.end()) {
      Result<Bytes> at = dbgen::ItemLibraryID(ctx_, tx_, mapped->second.local.Bytes());
      if (!at && !Is(at.error(), sqlitedb::kErrNoRows)) return Fail(at.error());
      if (at && *at == lib.library.Bytes()) {
        local = mapped->second.local;
        fresh = false;
      } else if (at) {
        // Moved to another received library: the old row goes, with its search rows.
        TRY(DeleteItem(mapped->second.local.Bytes()));
      }
    }
    // A title is its own root, which can be set only now that its local id is settled.
    if (title) root = local;
    // Only titles get a match key, built from the received id; for seasons and episodes it is
    // empty. An added_at below 1 is replaced by the time of the import.
    dbgen::FederatedItemParams p{.id = local.Bytes(),
                                 .library_id = lib.library.Bytes(),
                                 .kind = it.kind,
                                 .root_id = root.Bytes(),
                                 .index_number = it.index,
                                 .match_key = title ? "federation:" + Hex(*remote) : std::string(),
                                 .title = shown,
                                 .sort_title = sort,
                                 .original_title = Clip(it.original_title, kMaxTitle),
                                 .year = year,
                                 .synopsis = Clip(it.synopsis, kMaxSynopsis),
                                 .age_min = age,
                                 .genres = genres.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                                 .added_at = it.added_at >= 1 ? it.added_at : now_,
                                 .now = now_};
    if (parent) p.parent_id = parent->Bytes();
    if (fresh) {
      TRY(dbgen::InsertFederatedItem(ctx_, tx_, p));
    } else {
      TRY(dbgen::UpdateFederatedItem(ctx_, tx_, p));
    }
    // The digest is stored in the same transaction as the rows it vouches for. If the page fails,
    // the old digest remains and the item is written at the next try.
    TRY(dbgen::UpsertFederationID(ctx_, tx_,
                                  {.link_id = link_bytes_,
                                   .kind = "item",
                                   .remote_id = remote->Bytes(),
                                   .local_id = local.Bytes(),
                                   .level = level.String(),
                                   .digest = digest}));
    // If the page lists the same id again, the second entry meets this mapping and not the one
    // read at the start.
    items_[key] = Mapping{local, digest};
    Taken(it, local, root, lib);

    // Clearing the ids first lets one that is no longer sent disappear.
    TRY(dbgen::DeleteItemExternalIDs(ctx_, tx_, local.Bytes()));
    for (const auto& [provider, value] : it.ids) {
      // Providers outside these three are ignored, and so is a value that is empty or longer than
      // 32 bytes.
      if (!OneOf(provider, {"tmdb", "imdb", "tvdb"}) || value.empty() || value.size() > 32) continue;
      TRY(dbgen::InsertFederatedExternalID(
          ctx_, tx_,
          {.item_id = local.Bytes(), .library_id = lib.library.Bytes(), .provider = provider, .external_id = value}));
    }
    TRY(Artwork(local, it.artwork));
    if (it.kind == "movie" || it.kind == "episode") TRY(Files(local, it.files, lib));
    // Only films and series are put in the search rows; a season or an episode gets none here.
    if (title) TRY(Index(local, shown, p.original_title, strings::Join(genre_words, " ")));
    return Ok();
  }

  // Called for written and unchanged items alike. It fills the four maps together, so an id found
  // in taken_ has its root, library and kind as well.
  void Taken(const CatalogItem& it, const id::ID& local, const id::ID& root, const FedLibrary& lib) {
    taken_[it.id] = local;
    root_of_[local] = root;
    library_of_[local] = lib.library;
    kind_of_[local] = it.kind;
    met_.items.insert(local);
  }

  Status Artwork(const id::ID& item, const std::vector<CatalogArtwork>& artwork) {
    // The rows already there, by kind, so that a picture that changes keeps its local id.
    std::unordered_map<std::string, Bytes> have;
    for (dbgen::FederatedArtworkRow& r : TRY(dbgen::FederatedArtwork(ctx_, tx_, item.Bytes())))
      have[r.kind] = std::move(r.id);
    nlohmann::json kept = nlohmann::json::array();
    std::unordered_set<std::string> taken;
    for (const CatalogArtwork& a : artwork) {
      Result<id::ID> remote = id::Decode("art", a.id);
      // The first usable entry of a kind wins, as there is one row for each kind; unknown kinds
      // are ignored.
      if (!remote || taken.contains(a.kind) || !OneOf(a.kind, {"poster", "backdrop", "logo", "still", "thumb"}))
        continue;
      taken.insert(a.kind);
      kept.push_back(a.kind);
      // The path is made of the ids of the link and of the received picture, so another picture on
      // the linked server gives another path.
      const std::string path = "/" + Hex(link_.id) + "/" + Hex(*remote);
      if (auto h = have.find(a.kind); h != have.end()) {
        TRY(dbgen::SetArtworkPath(ctx_, tx_, path, h->second));
      } else {
        TRY(dbgen::InsertFederatedArtwork(
            ctx_, tx_,
            {.id = id::New().Bytes(), .item_id = item.Bytes(), .kind = a.kind, .remote_path = path, .created_at = now_}));
      }
    }
    return dbgen::DeleteFederatedArtworkBut(ctx_, tx_, item.Bytes(), kept.dump());
  }

  Status Files(const id::ID& item, const std::vector<nlohmann::ordered_json>& files, const FedLibrary& lib) {
    // The files hang under the item's default edition. It is created only when the query finds no
    // row; another error stops the page, so that a failed read does not lead to a second edition.
    Bytes edition;
    if (Result<Bytes> e = dbgen::DefaultEditionID(ctx_, tx_, item.Bytes())) {
      edition = std::move(*e);
    } else if (Is(e.error(), sqlitedb::kErrNoRows)) {
      edition = id::New().Bytes();
      TRY(dbgen::InsertDefaultEdition(ctx_, tx_, edition, item.Bytes(), now_));
    } else {
      return Fail(e.error());
    }
    for (size_t i = 0; i < files.size() && i < kMaxFiles; ++i) {
      const nlohmann::ordered_json& f = files[i];
      std::optional<id::ID> remote = TakenFile(f);
      if (!remote) continue;
      std::optional<id::ID> local;
      std::optional<Bytes> version;
      // A mapping alone is not enough: the file's row may be gone, and then local stays empty and
      // the file is inserted under a new id.
      if (auto m = files_.find(Key(*remote)); m != files_.end()) {
        Result<dbgen::FederatedFileRow> row = dbgen::FederatedFile(ctx_, tx_, m->second.local.Bytes());
        if (!row && !Is(row.error(), sqlitedb::kErrNoRows)) return Fail(row.error());
        if (row) {
          local = m->second.local;
          // The version is kept only under this item's edition. A file that now belongs to another
          // item gets a new version there.
          if (row->version_id && row->edition_id == edition) version = row->version_id;
        }
      }
      if (!version) {
        version = id::New().Bytes();
        TRY(dbgen::InsertVersion(ctx_, tx_, {.id = *version, .edition_id = edition, .created_at = now_}));
      }
      // The received id in hex serves as the path, so two files of a source do not collide.
      // TakenFile has already refused a negative size, but mtime is not checked and is stored as
      // sent. The statements below use p.id, which holds either the old or the new local id.
      dbgen::FederatedFileParams p{.id = local ? local->Bytes() : id::New().Bytes(),
                                   .source_id = lib.source.Bytes(),
                                   .rel_path = Hex(*remote),
                                   .size_bytes = WholeNumber(f, "size").value_or(0),
                                   .mtime = WholeNumber(f, "mtime").value_or(0),
                                   .version_id = *version,
                                   .analysis_version = mediaanalysis::kParserVersion,
                                   .now = now_};
      if (local) {
        // A title moved to another received library takes its files to that library's source.
        TRY(dbgen::UpdateFederatedFile(ctx_, tx_, p));
      } else {
        TRY(dbgen::InsertFederatedFile(ctx_, tx_, p));
      }
      TRY(dbgen::UpsertFederatedAnalysis(ctx_, tx_,
                                         {.file_id = p.id,
                                          .container = TextOf(f, "container", 64),
                                          .duration_ms = WholeNumber(f, "duration_ms").value_or(0),
                                          .bit_rate = WholeNumber(f, "bit_rate").value_or(0),
                                          .parser_version = mediaanalysis::kParserVersion,
                                          .now = now_}));
      TRY(Streams(p.id, f));
      TRY(Marks(p.id, f));
      // No digest is given, since the digest of the item covers its files.
      TRY(dbgen::UpsertFederationID(
          ctx_, tx_, {.link_id = link_bytes_, .kind = "file", .remote_id = remote->Bytes(), .local_id = p.id}));
      const id::ID local_id = TRY(IDOf(p.id));
      // A file listed twice in the page finds this entry the second time and is updated, not
      // inserted again.
      files_[Key(*remote)] = Mapping{local_id, std::nullopt};
      // A file that the item no longer lists is not deleted here; it simply goes without this
      // mark, and RemoveUnmet takes it after the last page.
      met_.files.insert(local_id);
    }
    return Ok();
  }

  Status Streams(const Bytes& file, const nlohmann::ordered_json& f) {
    // The old streams go before the new list is even looked at, so a file sent without streams
    // ends up with none.
    TRY(dbgen::DeleteFileStreams(ctx_, tx_, file));
    auto streams = f.find("streams");
    if (streams == f.end() || !streams->is_array()) return Ok();
    for (const nlohmann::ordered_json& s : *streams) {
      if (!s.is_object()) continue;
      std::optional<int64_t> index = WholeNumber(s, "index");
      std::string kind = TextOf(s, "kind", 16);
      // A stream needs an index of 0 or more and a known kind; without them it is skipped and the
      // others are kept.
      if (!index || *index < 0 || !OneOf(kind, {"video", "audio", "subtitle", "data", "attachment"})) continue;
      std::string hdr = TextOf(s, "hdr", 16), format = TextOf(s, "subtitle_format", 16);
      double peak = 0;
      // Read as a double, so whole and fractional values both pass; a negative one becomes 0.
      if (auto n = s.find("hdr_peak_nits"); n != s.end() && n->is_number()) peak = std::max(n->get<double>(), 0.0);
      // The counterpart of StreamJSON in the export, with the same row type and key names, so a
      // new field belongs in both. The codec level may be negative, while widths, rates and the
      // like are raised to 0. An hdr or subtitle format outside its list is stored as empty.
      dbgen::ExportStreamRow row{.file_id = file,
                                 .stream_index = *index,
                                 .kind = kind,
                                 .codec = TextOf(s, "codec", 64),
                                 .profile = TextOf(s, "profile", 64),
                                 .level = WholeNumber(s, "level").value_or(0),
                                 .bit_rate = NonNegative(s, "bit_rate"),
                                 .width = NonNegative(s, "width"),
                                 .height = NonNegative(s, "height"),
                                 .frame_rate = TextOf(s, "frame_rate", 32),
                                 .bit_depth = NonNegative(s, "bit_depth"),
                                 .pix_fmt = TextOf(s, "pix_fmt", 32),
                                 .color_primaries = TextOf(s, "color_primaries", 32),
                                 .color_transfer = TextOf(s, "color_transfer", 32),
                                 .color_space = TextOf(s, "color_space", 32),
                                 .color_range = TextOf(s, "color_range", 16),
                                 .hdr = OneOf(hdr, {"none", "hdr10", "hlg", "dolby_vision"}) ? hdr : "",
                                 .dv_profile = NonNegative(s, "dv_profile"),
                                 .hdr_peak_nits = peak,
                                 .interlaced = FlagOf(s, "interlaced"),
                                 .channels = NonNegative(s, "channels"),
                                 .channel_layout = TextOf(s, "channel_layout", 64),
                                 .sample_rate = NonNegative(s, "sample_rate"),
                                 .language = TextOf(s, "language", 16),
                                 .title = TextOf(s, "title", 200),
                                 .is_default = FlagOf(s, "default"),
                                 .is_forced = FlagOf(s, "forced"),
                                 .hearing_impaired = FlagOf(s, "hearing_impaired"),
                                 .subtitle_format = OneOf(format, {"text", "bitmap"}) ? format : ""};
      TRY(dbgen::InsertFederatedStream(ctx_, tx_, row));
    }
    return Ok();
  }

  Status Marks(const Bytes& file, const nlohmann::ordered_json& f) {
    TRY(dbgen::DeleteFileChapters(ctx_, tx_, file));
    if (auto chapters = f.find("chapters"); chapters != f.end() && chapters->is_array()) {
      for (size_t i = 0; i < chapters->size() && i < kMaxChapters; ++i) {
        const nlohmann::ordered_json& c = (*chapters)[i];
        if (!c.is_object()) continue;
        std::optional<int64_t> start = WholeNumber(c, "start_ms"), end = WholeNumber(c, "end_ms");
        // A chapter may end where it starts, but not before.
        if (!start || !end || *start < 0 || *end < *start) continue;
        // A chapter is numbered by its place in the received list, so a skipped one leaves a gap:
        // if the second of three is refused, 0 and 2 are stored.
        TRY(dbgen::InsertFederatedChapter(ctx_, tx_, file, static_cast<int64_t>(i), *start, *end,
                                          TextOf(c, "title", 200)));
      }
    }
    TRY(dbgen::DeleteFileMarkers(ctx_, tx_, file));
    if (auto markers = f.find("markers"); markers != f.end() && markers->is_array()) {
      for (size_t i = 0; i < markers->size() && i < kMaxMarkers; ++i) {
        const nlohmann::ordered_json& m = (*markers)[i];
        if (!m.is_object()) continue;
        std::string kind = TextOf(m, "kind", 16);
        std::optional<int64_t> start = WholeNumber(m, "start_ms"), end = WholeNumber(m, "end_ms");
        // Unlike a chapter, a marker must have a length: 1000 to 1000 is refused, 1000 to 1001 is
        // kept.
        if (!OneOf(kind, {"intro", "credits", "recap"}) || !start || !end || *start < 0 || *start >= *end) continue;
        TRY(dbgen::InsertFederatedMarker(ctx_, tx_, {.file_id = file, .kind = kind, .start_ms = *start, .end_ms = *end}));
      }
    }
    return Ok();
  }

  // An item keeps one search key over its life. The rows under that key are removed before the new
  // ones go in, or the old title would still be found.
  Status Index(const id::ID& item, const std::string& title, const std::string& original, const std::string& genres) {
    const Bytes b = item.Bytes();
    std::optional<int64_t> rid = TRY(dbgen::SearchKeyOfItem(ctx_, tx_, b));
    if (rid) {
      TRY(dbgen::DeleteSearchRows(ctx_, tx_, *rid));
    } else {
      rid = TRY(dbgen::InsertSearchKeyOfItem(ctx_, tx_, b));
    }
    return dbgen::InsertSearchRows(ctx_, tx_, *rid, b, title, original, genres);
  }

  // Takes the search rows and the key away along with the item. Both places that remove an item, a
  // move between libraries and RemoveUnmet, go through here so that search is left with no trace
  // of it.
  Status DeleteItem(const Bytes& item) {
    TRY(dbgen::DeleteItemWords(ctx_, tx_, item));
    TRY(dbgen::DeleteItemTrigrams(ctx_, tx_, item));
    TRY(dbgen::DeleteItemSearchKey(ctx_, tx_, item));
    return dbgen::DeleteMediaItem(ctx_, tx_, item);
  }

  // After the last page of a complete read: what the linked server no longer shares.
  Status RemoveUnmet() {
    // Reads the mappings of the whole link, as what has to go is by nature not on the page. Both
    // sets are asked: state_ holds the earlier pages, met_ holds this one, which joins state_ only
    // after the transaction.
    for (const dbgen::FederationIDRow& r : TRY(dbgen::FederationIDsOfLink(ctx_, tx_, link_bytes_))) {
      Result<id::ID> local = IDOf(r.local_id);
      if (!local) continue;
      if (r.kind == "file" && !state_.files.contains(*local) && !met_.files.contains(*local))
        TRY(dbgen::DeleteMediaFile(ctx_, tx_, r.local_id));
      if (r.kind == "item" && !state_.items.contains(*local) && !met_.items.contains(*local))
        TRY(DeleteItem(r.local_id));
    }
    // These two come last because the deletions above are what leaves mappings without a row and
    // versions without a file.
    TRY(dbgen::DeleteDanglingFederationIDs(ctx_, tx_, link_bytes_));
    return dbgen::DeleteEmptyFederatedVersions(ctx_, tx_, link_bytes_);
  }

  // The references make an importer usable only while its transaction and the caller's objects
  // live, so it is made for one page and not kept.
  const Context& ctx_;
  sqlitedb::Tx& tx_;
  const federation::Link& link_;
  // Fixed once, so the rows of a page carry the same time.
  const int64_t now_;
  const ImportState& state_;
  ImportState& met_;
  const Bytes link_bytes_;
  // Keyed by the raw bytes of the received id, as Key gives them, whereas taken_ uses the encoded
  // text that an item's parent field holds.
  std::unordered_map<std::string, Mapping> items_, files_;
  std::unordered_map<std::string, FedLibrary> libraries_;
  // This page's items taken so far.
  std::unordered_map<std::string, id::ID> taken_;
  // Keyed by local id and filled by Taken.
  std::unordered_map<id::ID, id::ID> root_of_, library_of_;
  std::unordered_map<id::ID, std::string> kind_of_;
};

}  // namespace

// The caller passes the same state for each page of one sync and an empty one for the next sync.
// It may set last only when the pages before were all imported: RemoveUnmet deletes whatever
// neither state nor this page has met, so a skipped page would lose its titles.
Status Store::ImportPage(const Context& ctx, const federation::Link& link, const Catalog& page, Time now,
                         ImportState& state, bool last) {
  // The page is written whole or not at all; what it met counts only once it is written.
  ImportState met;
  TRY(db_.WithTx(ctx, [&](sqlitedb::Tx& tx) -> Status {
    // Starts from nothing each time the callback runs, so marks from an attempt that was rolled
    // back cannot remain.
    met = ImportState{};
    return Importer(ctx, tx, link, now, state, met).Run(page, last);
  }));
  // Reached only when the transaction succeeded. After a failed page the state is as before, and
  // the same page can be imported again.
  state.items.merge(met.items);
  state.files.merge(met.files);
  return Ok();
}

}  // namespace quillmere::federation::sqlstore
