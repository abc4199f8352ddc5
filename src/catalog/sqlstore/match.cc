// Matching's persistence: the works due for a provider ask, each outcome written in one
// transaction (values, ids, images, credits and saga, candidates, the time of the ask, the
// match state), and the candidates and works the review shows.
#include "base/strings.h"
#include "catalog/sqlstore/internal.h"
#include "catalog/sqlstore/store.h"
#include "dbgen/catalog.h"
#include "platform/id/id.h"

namespace quillmere::catalog::sqlstore {

namespace {

// The external ids a work keeps; other keys are dropped.
bool KeptExternalID(std::string_view key) { return key == "tmdb" || key == "imdb" || key == "tvdb"; }

// Stored candidates' overviews are cut to this many characters.
constexpr size_t kMaxOverview = 2000;

}  // namespace

// One query picks the works, at most the limit, and one more per work reads its external ids. A
// kind that does not parse or an id that does not decode ends the call with that error instead of
// skipping the work.
Result<std::vector<MatchItem>> Store::ToMatch(const Context& ctx, const id::ID& library, Time retry_before,
                                              int64_t limit) const {
  std::vector<dbgen::ItemsToMatchRow> rows = TRY(dbgen::ItemsToMatch(
      ctx, db_->Reader(), {.library_id = IdBytes(library), .retry_before = UnixMilli(retry_before), .lim = limit}));
  std::vector<MatchItem> out;
  out.reserve(rows.size());
  for (const dbgen::ItemsToMatchRow& r : rows) {
    // A work without a year gets 0, so 0 stands for unknown in what the matcher receives.
    MatchItem w{.id = TRY(id::FromBytes(r.id)), .kind = TRY(ParseKind(r.kind)), .title = r.title,
                .year = r.year.value_or(0)};
    std::vector<dbgen::ItemExternalIDsRow> ids = TRY(dbgen::ItemExternalIDs(ctx, db_->Reader(), r.id));
    for (const dbgen::ItemExternalIDsRow& x : ids) w.ids[x.provider] = x.external_id;
    out.push_back(std::move(w));
  }
  return out;
}

// The update is applied in parts, and each part has its own condition: empty values, an unset
// replace flag or a missing state leave the matching stored rows alone. Everything runs in one
// transaction, and each error is wrapped with the name of the step that failed.
Status Store::ApplyMatch(const Context& ctx, const MatchUpdate& u) const {
  const sqlitedb::Bytes item_id = IdBytes(u.item_id);
  const int64_t now = UnixMilli(u.now);
  return db_->WithTx(ctx, [&](sqlitedb::Tx& tx) -> Status {
    // Read inside the transaction and before any write, so an unknown work fails here. The row
    // also supplies the library for the external ids and the title handed to the resolve step.
    Result<dbgen::MediaItem> item = dbgen::GetItem(ctx, tx, item_id);
    if (!item) return Fail(Wrap("item", item.error()));

    // An automatic match clears the source's old values even when it brings none, so nothing of an
    // earlier match remains from that source. With any other state, or no state, an empty value
    // list means no change.
    if (!u.values.empty() || u.state == MatchState::kAuto) {
      if (Status s = dbgen::DeleteProviderValues(ctx, tx, {item_id, u.source}); !s)
        return Fail(Wrap("values", s.error()));
      for (const Value& v : u.values) {
        Status s = dbgen::UpsertMetadataValue(
            ctx, tx, {.item_id = item_id, .field = v.field, .source = u.source, .value = v.value, .collected_at = now});
        if (!s) return Fail(Wrap("value " + v.field, s.error()));
      }
    }

    for (const auto& [key, value] : u.ids) {
      if (!KeptExternalID(key)) continue;
      // The library goes along with the id because a clash is judged within it. A unique violation
      // is passed over and the loop goes on to the next key; any other error ends the transaction.
      Status s = dbgen::ReplaceExternalID(ctx, tx, {item_id, item->library_id, key, value});
      // An id another work of the library holds already stays with that work.
      if (!s && !sqlitedb::IsUniqueViolation(s.error())) return Fail(Wrap("external id", s.error()));
    }

    for (const metadata::Image& a : u.artwork) {
      // A fresh id is offered for each image, since the write is an upsert and the row may turn
      // out to be new.
      id::ID art = id::New();
      Status s = dbgen::UpsertArtwork(ctx, tx,
                                      {.id = IdBytes(art),
                                       .item_id = item_id,
                                       .kind = a.kind,
                                       .source = u.source,
                                       .remote_path = a.path,
                                       .language = a.language,
                                       .width = a.width,
                                       .height = a.height,
                                       .created_at = now});
      if (!s) return Fail(Wrap("artwork", s.error()));
    }

    // Credits and saga are replaced as a pair. With the flag set and an empty credit list, the
    // work ends up with no credits from this call.
    if (u.replace) {
      if (Status s = ReplaceCredits(ctx, tx, u.item_id, u.source, u.credits, u.collection); !s)
        return Fail(Wrap("credits", s.error()));
    }

    // Only an update that carries a state counts as a finished ask: it replaces the candidates and
    // stamps the time of the check. Without a state, both stay as they were.
    if (u.state) {
      if (Status s = dbgen::DeleteCandidates(ctx, tx, item_id); !s) return Fail(Wrap("candidates", s.error()));
      std::string_view provider = u.source;
      // Candidates are stored under the bare provider name, while values and images keep the full
      // source with its prefix. A source without the prefix is used as it is.
      if (provider.starts_with(metadata::kSourcePrefix)) provider.remove_prefix(metadata::kSourcePrefix.size());
      for (size_t i = 0; i < u.candidates.size(); i++) {
        const metadata::Candidate& c = u.candidates[i];
        // Scores are paired with candidates by position. With three candidates and two scores, the
        // third is stored with 0 instead of reading past the end. A year of 0 or less is stored as
        // null.
        Status s = dbgen::InsertCandidate(
            ctx, tx,
            {.item_id = item_id,
             .provider = std::string(provider),
             .external_id = c.id,
             .title = c.title,
             .year = c.year > 0 ? std::optional<int64_t>(c.year) : std::nullopt,
             .score = i < u.scores.size() ? u.scores[i] : 0,
             .poster_path = c.poster_path,
             .overview = std::string(strings::TruncateRunes(c.overview, kMaxOverview)),
             .created_at = now});
        if (!s) return Fail(Wrap("candidate", s.error()));
      }
      if (Status s = dbgen::SetProviderChecked(ctx, tx, {now, item_id}); !s) return Fail(Wrap("checked", s.error()));
    }

    // Runs after the values, ids, images and credits are written and on the same transaction, so
    // it works with the new rows. Moving it up would resolve the work from the old ones.
    if (Status s = ResolveItem(ctx, tx, u.item_id, item->title, u.now); !s) return Fail(Wrap("resolve", s.error()));

    if (u.state) {
      std::string state(Name(*u.state));
      // Entering the review and leaving it are separate statements: a pending state is set
      // directly, and every other state goes through the one that takes the work out of the
      // review.
      Status s = *u.state == MatchState::kPendingReview ? dbgen::SetMatchState(ctx, tx, {state, now, item_id})
                                                        : dbgen::LeaveReview(ctx, tx, {state, now, item_id});
      if (!s) return Fail(Wrap("state", s.error()));
    }
    return Ok();
  });
}

Result<std::vector<catalog::Candidate>> Store::Candidates(const Context& ctx, const id::ID& item) const {
  std::vector<dbgen::MatchCandidate> rows = TRY(dbgen::ItemCandidates(ctx, db_->Reader(), IdBytes(item)));
  std::vector<catalog::Candidate> out;
  out.reserve(rows.size());
  for (dbgen::MatchCandidate& r : rows) {
    // The provider is copied, not moved like its neighbours, because the poster URL at the end of
    // the same initializer still needs it.
    out.push_back({.provider = r.provider,
                   .external_id = std::move(r.external_id),
                   .title = std::move(r.title),
                   .year = r.year,
                   .score = r.score,
                   .overview = std::move(r.overview),
                   .poster_url = ProviderImageURL(r.provider, r.poster_path)});
  }
  return out;
}

Result<std::vector<catalog::Item>> Store::PendingReview(const Context& ctx, int64_t limit) const {
  std::vector<dbgen::MediaItem> rows = TRY(dbgen::PendingReview(ctx, db_->Reader(), limit));
  return ToItems(rows);
}

// A single statement, so it goes to the writer without opening a transaction, and its error is
// returned as it came.
Status Store::ResetProviderChecked(const Context& ctx, const id::ID& item) const {
  return dbgen::ResetProviderChecked(ctx, db_->Writer(), IdBytes(item));
}

}  // namespace quillmere::catalog::sqlstore
