// Curation's persistence: a work's ids and corrected fields, the artwork an administrator
// chose, dismissals from the review, deleted files, and the one-time re-reading of the
// film titles older builds took raw from file names.
#include <nlohmann/json.hpp>

#include "base/path.h"
#include "base/strings.h"
#include "catalog/naming/naming.h"
#include "catalog/sqlstore/internal.h"
#include "catalog/sqlstore/store.h"
#include "catalog/values.h"
#include "dbgen/curation.h"
#include "dbgen/settings.h"

namespace quillmere::catalog::sqlstore {

namespace {

// Stores an administrator's decisions about works and files, reads back a work's ids and manual
// fields, and runs the retitling pass. Every write happens inside a WithTx callback, where a
// failed query ends the callback with its error. The retitling pass first reads the stored titles
// through the reader and settles the new ones in memory. It then writes one transaction per film
// and records its version setting last, so a pass stopped by an error runs again on the next call.
constexpr std::string_view kRetitleVersion = "catalog.retitle_version";

// Gives a quoted JSON string, the form in which field values are stored. Bytes that are not valid
// UTF-8, which a file name can hold, become the replacement character; the library's default
// handler would throw on them.
std::string JSONText(std::string_view s) {
  return nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The film's new title from its stored file-name title and its first file, or empty: a raw
// hyphenated stem or folder name is parsed again, an all-lower-case title the parser still
// gives gets its capital.
std::string Retitled(const std::string& old, std::string_view rel_path) {
  std::string parsed = naming::ParseMovie(rel_path).title;
  std::string name = path::Base(rel_path);
  std::string stem = name.substr(0, name.size() - path::Ext(name).size());
  std::string parent = path::Base(path::Dir(rel_path));
  // Two hyphens and no space are required, along with an exact match to the file's stem or folder.
  // "the-old-house" can qualify, while "spider-man", with one hyphen, goes on to the lower-case
  // test.
  bool raw = old.find(' ') == std::string::npos && std::ranges::count(old, '-') > 1 && (old == stem || old == parent);
  if (raw) return naming::Shown(parsed);
  // A lower-case title that differs from what the parser gives now is left alone, since it may not
  // have come from this path.
  if (strings::ToLowerUnicode(old) == old && old == parsed) return naming::Shown(old);
  return "";
}

}  // namespace

Result<std::map<std::string, std::string>> Store::ExternalIDs(const Context& ctx, const id::ID& item) const {
  std::vector<dbgen::ItemExternalIDsRow> rows = TRY(dbgen::ItemExternalIDs(ctx, db_->Reader(), IdBytes(item)));
  std::map<std::string, std::string> out;
  // Should a provider appear in two rows, the later row wins.
  for (dbgen::ItemExternalIDsRow& r : rows) out[r.provider] = std::move(r.external_id);
  return out;
}

Result<std::vector<std::string>> Store::ManualFields(const Context& ctx, const id::ID& item) const {
  return dbgen::ItemManualFields(ctx, db_->Reader(), IdBytes(item));
}

Status Store::SetArtworkChoice(const Context& ctx, const id::ID& item, std::string_view kind, std::string_view source,
                               const metadata::Image& image, Time at) const {
  return db_->WithTx(ctx, [&](sqlitedb::Tx& tx) -> Status {
    Status st = dbgen::SetArtworkChoice(ctx, tx,
                                        {.id = IdBytes(id::New()),
                                         .item_id = IdBytes(item),
                                         .kind = std::string(kind),
                                         .source = std::string(source),
                                         .remote_path = image.path,
                                         .language = image.language,
                                         .width = image.width,
                                         .height = image.height,
                                         .created_at = UnixMilli(at)});
    if (!st) return Fail(Wrap("artwork", st.error()));
    return Ok();
  });
}

Status Store::UnlockArtwork(const Context& ctx, const id::ID& item, std::string_view kind) const {
  return db_->WithTx(ctx, [&](sqlitedb::Tx& tx) -> Status {
    Status st = dbgen::UnlockArtwork(ctx, tx, {.item_id = IdBytes(item), .kind = std::string(kind)});
    if (!st) return Fail(Wrap("artwork", st.error()));
    return Ok();
  });
}

// True only when the item's state was changed by this call. The state, the candidates and the
// manual title are written in one transaction.
Result<bool> Store::DismissReview(const Context& ctx, const id::ID& item, Time at) const {
  bool changed = false;
  const sqlitedb::Bytes id = IdBytes(item);
  TRY(db_->WithTx(ctx, [&](sqlitedb::Tx& tx) -> Status {
    Result<int64_t> rows = dbgen::DismissReview(ctx, tx, {.now = UnixMilli(at), .id = id});
    if (!rows) return Fail(Wrap("dismiss", rows.error()));
    // No row updated means there was nothing to dismiss: the candidates stay and the caller gets
    // false, not an error.
    if (*rows == 0) return Ok();
    if (Status st = dbgen::DeleteCandidates(ctx, tx, id); !st) return Fail(Wrap("candidates", st.error()));
    // The state alone would not last: the next resolution of the work computes it from its
    // values again. A locked title keeps the work "manual" until an administrator clears it.
    std::vector<std::string> manual = TRY_WRAP(dbgen::ItemManualFields(ctx, tx, id), "catalog store: manual: %w");
    // An existing manual title is kept, so dismissing never writes over a title already locked.
    if (std::ranges::find(manual, kFieldTitle) == manual.end()) {
      dbgen::MediaItem row = TRY_WRAP(dbgen::GetItem(ctx, tx, id), "catalog store: item: %w");
      Status st = dbgen::UpsertManualValue(ctx, tx,
                                           {.item_id = id,
                                            .field = std::string(kFieldTitle),
                                            .value = JSONText(row.title),
                                            .collected_at = UnixMilli(at)});
      if (!st) return Fail(Wrap("manual title", st.error()));
    }
    changed = true;
    return Ok();
  }));
  return changed;
}

// All files share one transaction, and the first failure ends the loop with an error. An empty
// list succeeds without marking anything.
Status Store::MarkFilesDeleted(const Context& ctx, const std::vector<id::ID>& files, Time at) const {
  return db_->WithTx(ctx, [&](sqlitedb::Tx& tx) -> Status {
    for (const id::ID& f : files) {
      Status st = dbgen::MarkRemovedFile(ctx, tx, {.now = UnixMilli(at), .id = IdBytes(f)});
      if (!st) return Fail(Wrap("deleted", st.error()));
    }
    return Ok();
  });
}

Result<int64_t> Store::RetitleFromFileNames(const Context& ctx, Time now) const {
  Result<dbgen::Setting> setting = dbgen::GetSetting(ctx, db_->Reader(), kRetitleVersion);
  if (setting && setting->value == "1") return 0;
  // A missing setting means the pass has not finished yet and may run; another read error stops
  // here.
  if (!setting && !Is(setting.error(), sqlitedb::kErrNoRows)) return Fail(setting.error());

  struct Change {
    sqlitedb::Bytes id;
    std::string title;
  };
  std::vector<Change> changes;
  std::vector<dbgen::FilenameTitleRow> rows = TRY(dbgen::FilenameTitles(ctx, db_->Reader()));
  // Each row is compared only with the one before it, so the query must return a film's rows
  // together, in path order.
  for (size_t i = 0; i < rows.size(); i++) {
    // A film's first file, by relative path, is the one read.
    if (i > 0 && rows[i].item_id == rows[i - 1].item_id) continue;
    // With exceptions turned off, malformed JSON parses to a discarded value, which fails the
    // string test and is skipped.
    nlohmann::json j = nlohmann::json::parse(rows[i].value, nullptr, false);
    if (!j.is_string() || j.get_ref<const std::string&>().empty()) continue;
    const std::string& old = j.get_ref<const std::string&>();
    std::string title = Retitled(old, rows[i].rel_path);
    if (!title.empty() && title != old) changes.push_back({rows[i].item_id, std::move(title)});
  }

  for (const Change& c : changes) {
    // The value, the matching mark and the resolved item change together for each film.
    // ResolveItem comes last because it computes the shown title from the value stored just
    // before.
    TRY(db_->WithTx(ctx, [&](sqlitedb::Tx& tx) -> Status {
      TRY(dbgen::SetFilenameTitle(ctx, tx, {.value = JSONText(c.title), .collected_at = UnixMilli(now), .item_id = c.id}));
      // A film no provider identified is offered to matching again under its new title.
      if (TRY(dbgen::CountExternalIDs(ctx, tx, c.id)) == 0) TRY(dbgen::ResetProviderChecked(ctx, tx, c.id));
      id::ID item = TRY(id::FromBytes(c.id));
      return ResolveItem(ctx, tx, item, c.title, now);
    }));
  }

  // Written even when no title changed, so later calls return 0 at the first check without reading
  // the titles.
  TRY(db_->WithTx(ctx, [&](sqlitedb::Tx& tx) -> Status {
    return dbgen::UpsertSetting(ctx, tx,
                                {.key = std::string(kRetitleVersion),
                                 .value = "1",
                                 .updated_at = UnixMilli(now),
                                 .updated_by = std::nullopt});
  }));
  return static_cast<int64_t>(changes.size());
}

}  // namespace quillmere::catalog::sqlstore
