// The copy rows, and what a copy of a local title holds.
#include <map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "dbgen/federation.h"
#include "federation/sqlstore/sqlstore.h"

namespace quillmere::federation::sqlstore {

namespace {

using sqlitedb::Bytes;

Result<id::ID> IDOf(const Bytes& b) { return id::FromBytes(std::span<const uint8_t>(b)); }

// Only 0 to 9 gain a zero: 7 gives "07", 12 stays "12", and a negative number keeps its sign
// unpadded.
std::string Pad2(int64_t n) { return n >= 0 && n < 10 ? "0" + std::to_string(n) : std::to_string(n); }

// The inverse of CopiesOfRows: ids go to raw bytes and times to Unix milliseconds. A field added
// to Copy has to be added in both, or it is lost on the way through the table.
dbgen::FederationCopyRow RowOf(const Copy& c) {
  return {.id = c.id.Bytes(),
          .link_id = c.link_id.Bytes(),
          .account_id = c.account_id.Bytes(),
          .remote_item = c.remote_item.Bytes(),
          .title = c.title,
          .library_id = c.library_id.Bytes(),
          .state = c.state,
          .bytes_done = c.bytes_done,
          .bytes_total = c.bytes_total,
          .error = c.error,
          .created_at = UnixMilli(c.created_at),
          .updated_at = UnixMilli(c.updated_at)};
}

// Takes the query's Result as it comes, so callers need not look at it first. A failed query
// returns its error, and one id that does not decode fails the whole list instead of dropping a
// row.
Result<std::vector<Copy>> CopiesOfRows(Result<std::vector<dbgen::FederationCopyRow>> rows) {
  std::vector<Copy> out;
  for (const dbgen::FederationCopyRow& r : TRY(std::move(rows))) {
    out.push_back({.id = TRY(IDOf(r.id)),
                   .link_id = TRY(IDOf(r.link_id)),
                   .account_id = TRY(IDOf(r.account_id)),
                   .remote_item = TRY(IDOf(r.remote_item)),
                   .title = r.title,
                   .library_id = TRY(IDOf(r.library_id)),
                   .state = r.state,
                   .bytes_done = r.bytes_done,
                   .bytes_total = r.bytes_total,
                   .error = r.error,
                   .created_at = FromUnixMilli(r.created_at),
                   .updated_at = FromUnixMilli(r.updated_at)});
  }
  return out;
}

}  // namespace

// Fills the sources and the manifest in one loop, so entry k of both is the same file under the
// same dest. An item without a head row is kErrNotFound; an item without files gives empty lists
// and no error.
Result<Store::CopyList> Store::CopyFiles(const Context& ctx, const id::ID& item) {
  Result<dbgen::CopyHeadRow> head = dbgen::CopyHead(ctx, db_.Reader(), item.Bytes());
  if (!head && Is(head.error(), sqlitedb::kErrNoRows)) return Fail(kErrNotFound);
  if (!head) return Fail(head.error());
  CopyList out;
  // The manifest names the root title even when a season or an episode is copied; only the label
  // tells which part it is.
  out.manifest.title = head->root_title;
  out.manifest.year = head->root_year;
  out.manifest.kind = head->root_kind;
  // Number 2 gives "Title · S02". A missing number counts as 0 and reads "S00".
  if (head->kind == "season") {
    out.manifest.label = head->root_title + " · S" + Pad2(head->number.value_or(0));
  } else if (head->kind == "episode") {
    out.manifest.label =
        head->root_title + " · S" + Pad2(head->parent_number.value_or(0)) + "E" + Pad2(head->number.value_or(0));
  }
  std::vector<dbgen::CopyFileRow> rows = TRY(dbgen::CopyFiles(ctx, db_.Reader(), item.Bytes()));
  std::unordered_set<std::string> taken;
  // The index is needed below, where it tells apart two files that would land on the same path.
  for (size_t k = 0; k < rows.size(); ++k) {
    const dbgen::CopyFileRow& r = rows[k];
    std::string rel = r.rel_path;
    // With one kind of separator the cut at the last slash works for both spellings. Only this
    // copy changes; the source entry keeps rel_path as stored, since that is what opens the file.
    std::replace(rel.begin(), rel.end(), '\\', '/');
    std::string name = rel.empty() ? "." : rel.substr(rel.rfind('/') == std::string::npos ? 0 : rel.rfind('/') + 1);
    // An episode of season 3 lands in "Saison 03/"; a file of another kind gets no folder.
    std::string prefix = r.kind == "episode" ? "Saison " + Pad2(r.season) + "/" : "";
    std::string dest = prefix + name;
    // The season folder is part of the comparison, so equal names in two seasons do not clash. If
    // "film.mkv" is taken and comes again as the third row (k = 2), it becomes "film (2).mkv"; a
    // name without a dot gets the number at its end.
    if (taken.contains(dest)) {
      const size_t dot = name.rfind('.');
      const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
      const std::string ext = dot == std::string::npos ? "" : name.substr(dot);
      dest = prefix + stem + " (" + std::to_string(k) + ")" + ext;
    }
    taken.insert(dest);
    out.sources.push_back({.root = r.root_path, .rel_path = r.rel_path, .size = r.size_bytes, .mtime = r.mtime,
                           .sha256 = r.sha256, .dest = dest});
    out.manifest.files.push_back({.path = dest, .size = r.size_bytes, .mtime = r.mtime, .sha256 = r.sha256});
  }
  return out;
}

// The caller sets the id and both times; nothing is filled in here.
Status Store::CreateCopy(const Context& ctx, const Copy& copy) {
  return dbgen::InsertFederationCopy(ctx, db_.Writer(), RowOf(copy));
}

// The query answers with the number of rows it changed, and zero is how a missing copy is noticed
// without reading it first.
Status Store::UpdateCopy(const Context& ctx, const Copy& copy) {
  Result<int64_t> n = dbgen::UpdateFederationCopy(ctx, db_.Writer(), RowOf(copy));
  if (!n) return Fail(n.error());
  if (*n == 0) return Fail(kErrNotFound);
  return Ok();
}

Result<std::vector<Copy>> Store::Copies(const Context& ctx, const id::ID& link) {
  return CopiesOfRows(dbgen::FederationCopiesOfLink(ctx, db_.Reader(), link.Bytes()));
}

Result<std::vector<Copy>> Store::CopiesOf(const Context& ctx, const id::ID& account) {
  return CopiesOfRows(dbgen::FederationCopiesOfAccount(ctx, db_.Reader(), account.Bytes()));
}

Result<int64_t> Store::InterruptCopies(const Context& ctx, Time now) {
  return dbgen::InterruptFederationCopies(ctx, db_.Writer(), UnixMilli(now));
}

Result<Carried> Store::CarryProgress(const Context& ctx, const id::ID& link, const id::ID& remote_item,
                                     const id::ID& library, const std::vector<std::string>& paths) {
  // 1-2. The federated title and its work; gone: nothing to carry.
  Result<id::ID> federated = LocalOf(ctx, link, "item", remote_item);
  // Here found is set and nothing moves; the early returns further down, for paths or items not
  // there yet, leave Carried at its defaults.
  if (!federated && Is(federated.error(), kErrNotFound)) return Carried{.found = true};
  if (!federated) return Fail(federated.error());
  Result<Bytes> root = dbgen::ItemRoot(ctx, db_.Reader(), federated->Bytes());
  if (!root && Is(root.error(), sqlitedb::kErrNoRows)) return Carried{.found = true};
  if (!root) return Fail(root.error());
  // 3. One spelling of every path.
  nlohmann::json cleaned = nlohmann::json::array();
  // Each path counts once here even if the list repeats it: "a/b.mkv" and "\a\b.mkv" are one path
  // to expect, not two.
  std::unordered_set<std::string> distinct;
  for (std::string p : paths) {
    std::replace(p.begin(), p.end(), '\\', '/');
    const size_t b = p.find_first_not_of('/');
    // "/Show\e1.mkv/" ends up as "Show/e1.mkv". A path of slashes alone becomes empty, and the
    // test for npos keeps substr from throwing on it.
    p = b == std::string::npos ? "" : p.substr(b, p.find_last_not_of('/') - b + 1);
    // Must come before the push_back, which moves p away.
    distinct.insert(p);
    cleaned.push_back(std::move(p));
  }
  const std::string list = cleaned.dump();
  // 4. Every path indexed?
  const int64_t indexed = TRY(dbgen::CountCopiedPaths(ctx, db_.Reader(), library.Bytes(), list));
  if (indexed < static_cast<int64_t>(distinct.size())) return Carried{};
  // 5. The local film or episodes.
  std::optional<Bytes> film;
  // Keyed by season and episode number, the only thing both sides have in common. If two local
  // rows carry the same numbers, the later one stays.
  std::map<std::pair<int64_t, int64_t>, Bytes> episodes;
  for (dbgen::NumberedItemRow& r : TRY(dbgen::CopiedItems(ctx, db_.Reader(), library.Bytes(), list))) {
    if (r.kind == "movie") {
      film = std::move(r.id);
    } else {
      episodes[{r.season, r.episode}] = std::move(r.id);
    }
  }
  if (!film && episodes.empty()) return Carried{};
  // 6. Pairs of (federated, local).
  std::vector<dbgen::CarryProgressParams> pairs;
  // A film is its own root, so the root id found above is the federated side of the pair.
  if (film) pairs.push_back({.from_item = *root, .to_item = *film});
  if (!episodes.empty()) {
    for (dbgen::NumberedItemRow& r : TRY(dbgen::EpisodesOfRoot(ctx, db_.Reader(), *root))) {
      auto it = episodes.find({r.season, r.episode});
      // A federated episode with no local one of the same numbers is passed over. The local id is
      // copied, not moved, because another federated row may match it too.
      if (it != episodes.end()) pairs.push_back({.from_item = std::move(r.id), .to_item = it->second});
    }
  }
  // 7. One transaction.
  Carried out{.found = true};
  TRY(db_.WithTx(ctx, [&](sqlitedb::Tx& tx) -> Status {
    for (const dbgen::CarryProgressParams& pair : pairs) {
      // Only resume points add to moved; the history rows below are not counted.
      out.moved += TRY(dbgen::CarryResumePoints(ctx, tx, pair));
      // Each history row is written again under a new id for the local item, with its account and
      // its time of watching kept.
      for (const dbgen::HistoryToCarryRow& h : TRY(dbgen::HistoryToCarry(ctx, tx, pair))) {
        TRY(dbgen::InsertCarriedHistory(
            ctx, tx, {.id = id::New().Bytes(), .account_id = h.account_id, .item_id = pair.to_item, .watched_at = h.watched_at}));
      }
    }
    return Ok();
  }));
  return out;
}

}  // namespace quillmere::federation::sqlstore
