// The write side of identification: the files waiting for it, their marks, and the link of a
// file under its chain of items, edition and version.
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "catalog/sqlstore/internal.h"
#include "catalog/sqlstore/store.h"
#include "catalog/values.h"

namespace quillmere::catalog::sqlstore {

// Gives a waiting file its place in the catalogue. ToIdentify lists the files with their tags and,
// for staged downloads, the name and id known from their arrival; MarkFile records a file's
// identification state. Link walks the request's chain from the top item down, finding or creating
// each level under the one before, then settles the edition and version below the last level and
// attaches the file. All of Link's writes share one transaction, and their order matters because
// each row refers to the ids settled before it.
const quillmere::Error kErrEmptyChain = quillmere::Error::Fixed("catalog store: empty chain");

namespace {

// The folder of a library source where downloads land while they arrive.
constexpr std::string_view kStaging = ".quillmere/";

// Keeps only members whose value is a string: {"title":"X","track":3} gives just the title.
// Malformed JSON or a non-object gives an empty map, so bad tags do not fail the listing.
std::map<std::string, std::string> Tags(const std::string& json) {
  std::map<std::string, std::string> out;
  nlohmann::json j = nlohmann::json::parse(json, nullptr, false);
  if (!j.is_object()) return out;
  for (const auto& [k, v] : j.items())
    if (v.is_string()) out[k] = v.get<std::string>();
  return out;
}

// The created flag tells Link whether a level is new, which decides if matching must revisit the
// work and if the item needs resolving.
struct Found {
  id::ID id;
  bool created = false;
};

// The level's item: by parent and number below the top; at the top by a provider's
// identifier held by an item of the same kind, then by match key; else a new item.
Result<Found> FindOrCreate(const Context& ctx, sqlitedb::Tx& tx, const LinkRequest& req, const Level& level,
                           const std::optional<id::ID>& parent, const std::optional<id::ID>& root) {
  auto found = [](const sqlitedb::Bytes& b) -> Result<Found> { return Found{.id = TRY(id::FromBytes(b))}; };
  // Below the top, the parent and number alone decide. A level with another title but the same
  // number reuses the existing item.
  if (parent) {
    Result<sqlitedb::Bytes> child =
        dbgen::FindChildItem(ctx, tx, {.parent_id = IdBytes(*parent), .index_number = level.index});
    if (child) return found(*child);
    if (!Is(child.error(), sqlitedb::kErrNoRows)) return Fail(child.error());
  } else {
    // Providers are tried in this order and the first identifier held by an item of the right kind
    // wins, ahead of the match key.
    for (std::string_view provider : {"tmdb", "tvdb", "imdb"}) {
      if (!level.ids) break;
      auto it = level.ids->find(std::string(provider));
      if (it == level.ids->end() || it->second.empty()) continue;
      Result<dbgen::FindItemByExternalIDRow> held = dbgen::FindItemByExternalID(
          ctx, tx,
          {.library_id = IdBytes(req.library_id), .provider = std::string(provider), .external_id = it->second});
      if (held) {
        if (held->kind == Name(level.kind)) return found(held->id);
        // An identifier held by an item of another kind is not an error: the next provider is
        // tried, and the match key after the last.
        continue;
      }
      if (!Is(held.error(), sqlitedb::kErrNoRows)) return Fail(held.error());
    }
    Result<sqlitedb::Bytes> top = dbgen::FindTopItem(
        ctx, tx, {.library_id = IdBytes(req.library_id), .kind = std::string(Name(level.kind)), .match_key = level.key});
    if (top) return found(*top);
    if (!Is(top.error(), sqlitedb::kErrNoRows)) return Fail(top.error());
  }

  id::ID item = id::New();
  // The placeholder goes only into the title column; the sort key is made from the title as given.
  std::string title = level.title.empty() ? "?" : level.title;
  int64_t ms = UnixMilli(req.now);
  // A top item is its own root and has no parent or number. In a chain of series, season 2,
  // episode 5, the episode gets the season as parent, the series as root and 5 as number.
  TRY(dbgen::InsertItem(ctx, tx,
                        dbgen::InsertItemParams{
                            .id = IdBytes(item),
                            .library_id = IdBytes(req.library_id),
                            .kind = std::string(Name(level.kind)),
                            .parent_id = parent ? std::optional(IdBytes(*parent)) : std::nullopt,
                            .root_id = IdBytes(parent ? *root : item),
                            .index_number = parent ? std::optional<int64_t>(level.index) : std::nullopt,
                            .match_key = level.key,
                            .title = title,
                            .sort_title = SortKey(level.title),
                            .added_at = ms,
                            .created_at = ms,
                            .updated_at = ms,
                        }));
  return Found{.id = item, .created = true};
}

}  // namespace

Result<std::vector<FileRef>> Store::ToIdentify(const Context& ctx, const id::ID& source_id, bool analysed_only,
                                               int64_t limit) const {
  std::vector<dbgen::FilesToIdentifyRow> rows = TRY(dbgen::FilesToIdentify(
      ctx, db_->Reader(),
      {.source_id = IdBytes(source_id), .analysed_only = int64_t{analysed_only ? 1 : 0}, .lim = limit}));
  std::vector<FileRef> out;
  out.reserve(rows.size());
  // Staged files are gathered first so that their arrivals are fetched in one call, which is
  // skipped when there are none.
  std::vector<id::ID> staged;
  for (auto& r : rows) {
    FileRef f{.id = TRY(id::FromBytes(r.id)), .rel_path = std::move(r.rel_path), .size = r.size_bytes};
    if (r.quick_fingerprint) f.fingerprint = std::move(*r.quick_fingerprint);
    f.tags = Tags(r.tags);
    // Tests f.rel_path because the row's own text has already been moved out.
    if (f.rel_path.starts_with(kStaging)) staged.push_back(f.id);
    out.push_back(std::move(f));
  }
  if (!staged.empty()) {
    std::unordered_map<id::ID, catalog::Arrival> arrivals = TRY(Arrivals(ctx, staged));
    for (FileRef& f : out) {
      // A staged file with no arrival stays in the list, without a name or id from one.
      if (auto it = arrivals.find(f.id); it != arrivals.end()) {
        f.name = it->second.name;
        f.tmdb = it->second.tmdb;
      }
    }
  }
  return out;
}

// Unlike ToIdentify, this passes neither a limit nor the analysed-only filter.
Result<int64_t> Store::PendingIdentification(const Context& ctx, const id::ID& source_id) const {
  return dbgen::CountFilesToIdentify(ctx, db_->Reader(), IdBytes(source_id));
}

Status Store::MarkFile(const Context& ctx, const id::ID& file_id, IdentifyState state, Time now) const {
  return db_->WithTx(ctx, [&](sqlitedb::Tx& tx) -> Status {
    return dbgen::SetIdentifyState(
        ctx, tx, {.state = std::string(Name(state)), .now = UnixMilli(now), .id = IdBytes(file_id)});
  });
}

Status Store::Link(const Context& ctx, const LinkRequest& req) const {
  // The code after the loop dereferences parent and root, which are set only if the chain has at
  // least one level.
  if (req.chain.empty()) return Fail(kErrEmptyChain);
  int64_t ms = UnixMilli(req.now);
  return db_->WithTx(ctx, [&](sqlitedb::Tx& tx) -> Status {
    // Both are empty for the first level, which sends FindOrCreate down its top-level path. Root
    // is then fixed, while parent moves down with each level.
    std::optional<id::ID> parent, root;
    for (size_t i = 0; i < req.chain.size(); i++) {
      const Level& level = req.chain[i];
      Result<Found> item = FindOrCreate(ctx, tx, req, level, parent, root);
      if (!item) return Fail(Wrap(Name(level.kind), item.error()));
      if (i == 0) {
        root = item->id;
      } else if (item->created) {
        // A new season or episode: matching visits the work again for it.
        if (Status st = dbgen::ResetProviderChecked(ctx, tx, IdBytes(*root)); !st) return Fail(Wrap("reset", st.error()));
      }
      bool has_ids = false;
      if (level.ids) {
        for (const auto& [provider, external] : *level.ids) {
          has_ids = true;
          Status st = dbgen::InsertExternalID(ctx, tx,
                                              {.item_id = IdBytes(item->id),
                                               .library_id = IdBytes(req.library_id),
                                               .provider = provider,
                                               .external_id = external});
          if (!st) return Fail(Wrap("external id", st.error()));
        }
      }
      for (const Value& v : level.values) {
        Status st = dbgen::UpsertMetadataValue(
            ctx, tx,
            {.item_id = IdBytes(item->id), .field = v.field, .source = v.source, .value = v.value, .collected_at = ms});
        if (!st) return Fail(Wrap("metadata " + v.field, st.error()));
      }
      // An existing level that brings no values or ids has nothing new to show, so it is not
      // resolved again. Adding an episode to a known season can thus leave the season's row alone.
      // Ids and values are stored before this point because resolving reads what is stored.
      if (item->created || !level.values.empty() || has_ids) {
        if (Status st = ResolveItem(ctx, tx, item->id, level.title, req.now); !st)
          return Fail(Wrap("resolve", st.error()));
      }
      parent = item->id;
    }

    // After the loop, parent holds the last level's item, the one the edition belongs to.
    const id::ID& leaf = *parent;
    id::ID edition;
    Result<sqlitedb::Bytes> found = dbgen::FindEdition(ctx, tx, {.item_id = IdBytes(leaf), .label = req.edition});
    if (found) {
      edition = TRY(id::FromBytes(*found));
    } else if (Is(found.error(), sqlitedb::kErrNoRows)) {
      edition = id::New();
      Status st = dbgen::InsertEdition(
          ctx, tx, {.id = IdBytes(edition), .item_id = IdBytes(leaf), .label = req.edition, .created_at = ms});
      if (!st) return Fail(Wrap("edition", st.error()));
    } else {
      return Fail(Wrap("edition", found.error()));
    }

    std::optional<id::ID> version;
    // A file of the same size and fingerprint within this edition shares the existing version.
    // Without a fingerprint, size alone would be too weak a sign of a copy, so the lookup is
    // skipped and a new version is made.
    if (!req.fingerprint.empty()) {
      Result<sqlitedb::Bytes> copy = dbgen::FindCopyVersion(ctx, tx,
                                                            {.edition_id = IdBytes(edition),
                                                             .size_bytes = req.size,
                                                             .fingerprint = req.fingerprint,
                                                             .file_id = IdBytes(req.file_id)});
      if (copy) {
        version = TRY(id::FromBytes(*copy));
      } else if (!Is(copy.error(), sqlitedb::kErrNoRows)) {
        return Fail(copy.error());
      }
    }
    if (!version) {
      version = id::New();
      TRY(dbgen::InsertVersion(ctx, tx, {.id = IdBytes(*version), .edition_id = IdBytes(edition), .created_at = ms}));
    }

    // Runs once the whole chain exists, since it needs both the top item and the last one.
    if (req.music) {
      if (Status st = LinkMusic(ctx, tx, req.library_id, *req.music, ms, *root, leaf); !st)
        return Fail(Wrap("music", st.error()));
    }

    // The file is attached last, when the version it points to is known to have a row.
    Status st = dbgen::LinkFile(ctx, tx, {.version_id = IdBytes(*version), .now = ms, .id = IdBytes(req.file_id)});
    if (!st) return Fail(Wrap("link", st.error()));
    return Ok();
  });
}

}  // namespace quillmere::catalog::sqlstore
