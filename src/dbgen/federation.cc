/*
 * Runs the SQL behind sharing a media catalogue between linked servers: who may share, the
 * invitations that lead to links, what a link grants and to whom, and what is sent over it. A
 * query function binds its values in placeholder order to a constant statement, and a scan
 * callback copies the columns out by position, so a SELECT list and its Scan call have to change
 * together. The tag after a statement's name matches the helper used: one, many, exec or execrows.
 * No state is kept between calls, so steps that belong together rely on the caller's handle. An
 * export narrows from libraries to titles, items and files, then to streams, chapters and markers,
 * the ids found at one step becoming the JSON list for the next.
 */
#include "dbgen/federation.h"

#include "dbgen/pieces.h"

namespace quillmere::dbgen {

using sqlitedb::Bytes;
using sqlitedb::Rows;

namespace {

// Row callback shared by the queries that select a single id column; a query that gains a second
// column needs a callback of its own.
Status ScanBytes(Rows& rows, Bytes& b) { return rows.Scan(b); }

}  // namespace

// Allowed accounts.

constexpr std::string_view kCountFederationAccount = R"sql(-- name: CountFederationAccount :one
SELECT count(*) FROM federation_accounts WHERE account_id = ?)sql";

// An aggregate without GROUP BY yields one row even when nothing matches, so an account that is
// not allowed comes back as 0 and not as kErrNoRows.
Result<int64_t> CountFederationAccount(const Context& ctx, sqlitedb::DBTX& db, const Bytes& account_id) {
  return sqlitedb::QueryOne<int64_t>(ctx, db, kCountFederationAccount, {account_id},
                                     [](Rows& rows, int64_t& n) { return rows.Scan(n); });
}

// SQLite accepts this conflict target only while account_id has a unique index or is the primary
// key, so the schema must keep one. Other constraint failures still come back as errors.
constexpr std::string_view kInsertFederationAccount = R"sql(-- name: InsertFederationAccount :exec
INSERT INTO federation_accounts (account_id, granted_at) VALUES (?, ?) ON CONFLICT (account_id) DO NOTHING)sql";

Status InsertFederationAccount(const Context& ctx, sqlitedb::DBTX& db, const InsertFederationAccountParams& p) {
  return sqlitedb::Exec(ctx, db, kInsertFederationAccount, {p.account_id, p.granted_at});
}

// Run as exec, so the caller is not told whether a row matched: removing an account that was not
// allowed succeeds as well.
constexpr std::string_view kDeleteFederationAccount = R"sql(-- name: DeleteFederationAccount :exec
DELETE FROM federation_accounts WHERE account_id = ?)sql";

Status DeleteFederationAccount(const Context& ctx, sqlitedb::DBTX& db, const Bytes& account_id) {
  return sqlitedb::Exec(ctx, db, kDeleteFederationAccount, {account_id});
}

// account_id breaks ties between accounts granted at the same moment, which keeps the order the
// same from call to call.
constexpr std::string_view kFederationAccountIDs = R"sql(-- name: FederationAccountIDs :many
SELECT account_id FROM federation_accounts ORDER BY granted_at, account_id)sql";

Result<std::vector<Bytes>> FederationAccountIDs(const Context& ctx, sqlitedb::DBTX& db) {
  return sqlitedb::QueryMany<Bytes>(ctx, db, kFederationAccountIDs, {}, ScanBytes);
}

// Invitations.

Status ScanFederationInviteRow(Rows& rows, FederationInviteRow& r) {
  // Shared by the three invitation queries, whose SELECT lists must all keep this column order.
  // used_at and link_id are read as optionals because they stay null until
  // MarkFederationInviteUsed fills them.
  return rows.Scan(r.id, r.account_id, r.label, r.expires_at, r.used_at, r.link_id, r.created_at);
}

// used_at and link_id are not listed, so they take their column defaults. UsableFederationInvite
// needs used_at to be null, so a default of another kind would make new invitations unusable from
// the start.
constexpr std::string_view kInsertFederationInvite = R"sql(-- name: InsertFederationInvite :exec
INSERT INTO federation_invites (id, account_id, secret_sha256, label, expires_at, created_at)
VALUES (?, ?, ?, ?, ?, ?))sql";

Status InsertFederationInvite(const Context& ctx, sqlitedb::DBTX& db, const InsertFederationInviteParams& p) {
  return sqlitedb::Exec(ctx, db, kInsertFederationInvite,
                        {p.id, p.account_id, p.secret_sha256, p.label, p.expires_at, p.created_at});
}

// The limit cuts the list, not the table: with 201 invitations the oldest is missing here, yet
// UsableFederationInvite can still find it by id.
constexpr std::string_view kFederationInvites = R"sql(-- name: FederationInvites :many
SELECT id, account_id, label, expires_at, used_at, link_id, created_at
FROM federation_invites ORDER BY created_at DESC, id DESC LIMIT 200)sql";

Result<std::vector<FederationInviteRow>> FederationInvites(const Context& ctx, sqlitedb::DBTX& db) {
  return sqlitedb::QueryMany<FederationInviteRow>(ctx, db, kFederationInvites, {}, ScanFederationInviteRow);
}

// The account filter applies before the limit, so an account gets up to 200 of its own
// invitations, however many newer ones other accounts have made.
constexpr std::string_view kFederationInvitesOfAccount = R"sql(-- name: FederationInvitesOfAccount :many
SELECT id, account_id, label, expires_at, used_at, link_id, created_at
FROM federation_invites WHERE account_id = ? ORDER BY created_at DESC, id DESC LIMIT 200)sql";

Result<std::vector<FederationInviteRow>> FederationInvitesOfAccount(const Context& ctx, sqlitedb::DBTX& db,
                                                                    const Bytes& account_id) {
  return sqlitedb::QueryMany<FederationInviteRow>(ctx, db, kFederationInvitesOfAccount, {account_id},
                                                  ScanFederationInviteRow);
}

constexpr std::string_view kDeleteFederationInvite = R"sql(-- name: DeleteFederationInvite :execrows
DELETE FROM federation_invites WHERE id = ?)sql";

// Returns the number of rows removed, 0 or more, so a caller can tell an unknown id from a
// deletion. Used invitations are removed just like unused ones.
Result<int64_t> DeleteFederationInvite(const Context& ctx, sqlitedb::DBTX& db, const Bytes& id) {
  return sqlitedb::ExecRows(ctx, db, kDeleteFederationInvite, {id});
}

// The account is part of the condition, so an invitation of another account gives 0 rows, the same
// answer as an id that does not exist. No separate ownership check has to run before the delete.
constexpr std::string_view kDeleteFederationInviteOfAccount = R"sql(-- name: DeleteFederationInviteOfAccount :execrows
DELETE FROM federation_invites WHERE id = ? AND account_id = ?)sql";

Result<int64_t> DeleteFederationInviteOfAccount(const Context& ctx, sqlitedb::DBTX& db,
                                                const DeleteFederationInviteOfAccountParams& p) {
  return sqlitedb::ExecRows(ctx, db, kDeleteFederationInviteOfAccount, {p.id, p.account_id});
}

// The expiry test is strict: an invitation with expires_at 1000 is found when now is 999 but not
// when it is 1000. The digest is compared inside the statement and is not among the columns
// returned. Reading changes nothing, so the invitation stays usable until MarkFederationInviteUsed
// runs.
constexpr std::string_view kUsableFederationInvite = R"sql(-- name: UsableFederationInvite :one
SELECT id, account_id, label, expires_at, used_at, link_id, created_at
FROM federation_invites WHERE id = ? AND secret_sha256 = ? AND used_at IS NULL AND expires_at > ?)sql";

Result<FederationInviteRow> UsableFederationInvite(const Context& ctx, sqlitedb::DBTX& db,
                                                   const UsableFederationInviteParams& p) {
  return sqlitedb::QueryOne<FederationInviteRow>(ctx, db, kUsableFederationInvite, {p.id, p.secret_sha256, p.now},
                                                 ScanFederationInviteRow);
}

constexpr std::string_view kMarkFederationInviteUsed = R"sql(-- name: MarkFederationInviteUsed :exec
UPDATE federation_invites SET used_at = ?, link_id = ? WHERE id = ?)sql";

// Writing used_at is what takes the row out of UsableFederationInvite, and link_id records the
// link that came of it. The values are bound in the order of the SET list, with the id for the
// WHERE clause last.
Status MarkFederationInviteUsed(const Context& ctx, sqlitedb::DBTX& db, const MarkFederationInviteUsedParams& p) {
  return sqlitedb::Exec(ctx, db, kMarkFederationInviteUsed, {p.used_at, p.link_id, p.id});
}

// Links.

Status ScanFederationLinkRow(Rows& rows, FederationLinkRow& r) {
  // Shared by the three link queries, which repeat the same sixteen columns in this order. A
  // column added to the row has to go into all three SELECT lists and into this call at the same
  // position. synced_at and last_seen_at are optionals, since a new link has neither synced nor
  // been seen.
  return rows.Scan(r.id, r.account_id, r.peer_key, r.peer_link_id, r.peer_name, r.peer_account_name,
                   r.peer_addresses, r.label, r.state, r.max_streams, r.max_mbps, r.transcode_allowed, r.synced_at,
                   r.sync_error, r.last_seen_at, r.created_at);
}

// Numbered placeholders let ?12 serve twice: twelve bound values fill thirteen columns, and a
// created_at of 1700 is stored as both created_at and updated_at. max_mbps and the sync and
// last-seen columns are not listed and take their defaults; a bandwidth limit is set later through
// UpdateFederationLink.
constexpr std::string_view kInsertFederationLink = R"sql(-- name: InsertFederationLink :exec
INSERT INTO federation_links (id, account_id, peer_key, peer_link_id, peer_name, peer_account_name, peer_addresses,
                              label, state, max_streams, transcode_allowed, created_at, updated_at)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?12))sql";

Status InsertFederationLink(const Context& ctx, sqlitedb::DBTX& db, const InsertFederationLinkParams& p) {
  return sqlitedb::Exec(ctx, db, kInsertFederationLink,
                        {p.id, p.account_id, p.peer_key, p.peer_link_id, p.peer_name, p.peer_account_name,
                         p.peer_addresses, p.label, p.state, p.max_streams, p.transcode_allowed, p.created_at});
}

constexpr std::string_view kFederationLink = R"sql(-- name: FederationLink :one
SELECT id, account_id, peer_key, peer_link_id, peer_name, peer_account_name, peer_addresses, label, state,
       max_streams, max_mbps, transcode_allowed, synced_at, sync_error, last_seen_at, created_at
FROM federation_links WHERE id = ?)sql";

// An unknown id ends in kErrNoRows, so callers must handle that outcome apart from a real database
// error.
Result<FederationLinkRow> FederationLink(const Context& ctx, sqlitedb::DBTX& db, const Bytes& id) {
  return sqlitedb::QueryOne<FederationLinkRow>(ctx, db, kFederationLink, {id}, ScanFederationLinkRow);
}

// id settles the order of links created at the same moment, so the list does not shuffle between
// calls.
constexpr std::string_view kFederationLinks = R"sql(-- name: FederationLinks :many
SELECT id, account_id, peer_key, peer_link_id, peer_name, peer_account_name, peer_addresses, label, state,
       max_streams, max_mbps, transcode_allowed, synced_at, sync_error, last_seen_at, created_at
FROM federation_links ORDER BY created_at, id)sql";

Result<std::vector<FederationLinkRow>> FederationLinks(const Context& ctx, sqlitedb::DBTX& db) {
  return sqlitedb::QueryMany<FederationLinkRow>(ctx, db, kFederationLinks, {}, ScanFederationLinkRow);
}

constexpr std::string_view kFederationLinksOfAccount = R"sql(-- name: FederationLinksOfAccount :many
SELECT id, account_id, peer_key, peer_link_id, peer_name, peer_account_name, peer_addresses, label, state,
       max_streams, max_mbps, transcode_allowed, synced_at, sync_error, last_seen_at, created_at
FROM federation_links WHERE account_id = ? ORDER BY created_at, id)sql";

Result<std::vector<FederationLinkRow>> FederationLinksOfAccount(const Context& ctx, sqlitedb::DBTX& db,
                                                                const Bytes& account_id) {
  return sqlitedb::QueryMany<FederationLinkRow>(ctx, db, kFederationLinksOfAccount, {account_id},
                                                ScanFederationLinkRow);
}

// All seven columns are overwritten together, so a caller that wants to change one must first read
// the link and pass the other values back unchanged. What the peer reports about itself, apart
// from its addresses, and the sync result have their own statements and are left alone.
constexpr std::string_view kUpdateFederationLink = R"sql(-- name: UpdateFederationLink :execrows
UPDATE federation_links
SET label = ?, state = ?, max_streams = ?, max_mbps = ?, transcode_allowed = ?, peer_addresses = ?, updated_at = ?
WHERE id = ?)sql";

// Returns 0 when no link has the id, which lets the caller report a missing link without a lookup
// beforehand. The id is bound last because its placeholder stands in the WHERE clause.
Result<int64_t> UpdateFederationLink(const Context& ctx, sqlitedb::DBTX& db, const UpdateFederationLinkParams& p) {
  return sqlitedb::ExecRows(ctx, db, kUpdateFederationLink,
                            {p.label, p.state, p.max_streams, p.max_mbps, p.transcode_allowed, p.peer_addresses,
                             p.updated_at, p.id});
}

// Leaves updated_at as it is, so contact with the peer does not count as an edit of the link. A
// link deleted in the meantime matches no row and the call still succeeds.
constexpr std::string_view kSetFederationLinkSeen = R"sql(-- name: SetFederationLinkSeen :exec
UPDATE federation_links SET last_seen_at = ? WHERE id = ?)sql";

Status SetFederationLinkSeen(const Context& ctx, sqlitedb::DBTX& db, const SetFederationLinkSeenParams& p) {
  return sqlitedb::Exec(ctx, db, kSetFederationLinkSeen, {p.last_seen_at, p.id});
}

// Kept apart from UpdateFederationLink so that a new name from the peer can be stored without
// rewriting the local settings beside it.
constexpr std::string_view kSetFederationPeerName = R"sql(-- name: SetFederationPeerName :exec
UPDATE federation_links SET peer_name = ? WHERE id = ?)sql";

Status SetFederationPeerName(const Context& ctx, sqlitedb::DBTX& db, const SetFederationPeerNameParams& p) {
  return sqlitedb::Exec(ctx, db, kSetFederationPeerName, {p.peer_name, p.id});
}

// Time and error are replaced as a pair, so the stored error belongs to the sync at synced_at and
// a later call overwrites an earlier failure.
constexpr std::string_view kSetFederationSync = R"sql(-- name: SetFederationSync :exec
UPDATE federation_links SET synced_at = ?, sync_error = ? WHERE id = ?)sql";

Status SetFederationSync(const Context& ctx, sqlitedb::DBTX& db, const SetFederationSyncParams& p) {
  return sqlitedb::Exec(ctx, db, kSetFederationSync, {p.synced_at, p.sync_error, p.id});
}

// Names the link's own row and no other table. Code that also has to remove the libraries received
// on the link needs their ids from ReceivedLibraryIDs while the federation_libraries rows still
// exist.
constexpr std::string_view kDeleteFederationLink = R"sql(-- name: DeleteFederationLink :execrows
DELETE FROM federation_links WHERE id = ?)sql";

Result<int64_t> DeleteFederationLink(const Context& ctx, sqlitedb::DBTX& db, const Bytes& id) {
  return sqlitedb::ExecRows(ctx, db, kDeleteFederationLink, {id});
}

// Has no ORDER BY, so callers must not rely on the order of the ids.
constexpr std::string_view kReceivedLibraryIDs = R"sql(-- name: ReceivedLibraryIDs :many
SELECT library_id FROM federation_libraries WHERE link_id = ?)sql";

Result<std::vector<Bytes>> ReceivedLibraryIDs(const Context& ctx, sqlitedb::DBTX& db, const Bytes& link_id) {
  return sqlitedb::QueryMany<Bytes>(ctx, db, kReceivedLibraryIDs, {link_id}, ScanBytes);
}

// Grants.

constexpr std::string_view kFederationGrants = R"sql(-- name: FederationGrants :many
SELECT scope, target_id, level FROM federation_grants WHERE link_id = ? ORDER BY scope, target_id)sql";

// The callback reads scope, target_id and level in the order selected; scope and level are both
// strings, so swapping them would compile and mix up their meaning.
Result<std::vector<FederationGrantRow>> FederationGrants(const Context& ctx, sqlitedb::DBTX& db,
                                                         const Bytes& link_id) {
  return sqlitedb::QueryMany<FederationGrantRow>(
      ctx, db, kFederationGrants, {link_id},
      [](Rows& rows, FederationGrantRow& g) { return rows.Scan(g.scope, g.target_id, g.level); });
}

// Clears the whole set for one link. To replace the grants, delete first and then insert the new
// ones, inside one transaction, or a reader in between sees a link with no grants or with a part
// of them.
constexpr std::string_view kDeleteFederationGrants = R"sql(-- name: DeleteFederationGrants :exec
DELETE FROM federation_grants WHERE link_id = ?)sql";

Status DeleteFederationGrants(const Context& ctx, sqlitedb::DBTX& db, const Bytes& link_id) {
  return sqlitedb::Exec(ctx, db, kDeleteFederationGrants, {link_id});
}

// Unlike InsertFederationViewer this has no conflict clause, so a grant that breaks a unique
// constraint fails instead of being skipped. That is why the old grants have to be gone before the
// new set is written.
constexpr std::string_view kInsertFederationGrant = R"sql(-- name: InsertFederationGrant :exec
INSERT INTO federation_grants (link_id, scope, target_id, level, updated_at) VALUES (?, ?, ?, ?, ?))sql";

Status InsertFederationGrant(const Context& ctx, sqlitedb::DBTX& db, const InsertFederationGrantParams& p) {
  return sqlitedb::Exec(ctx, db, kInsertFederationGrant, {p.link_id, p.scope, p.target_id, p.level, p.updated_at});
}

// Viewers.

constexpr std::string_view kFederationViewers = R"sql(-- name: FederationViewers :many
SELECT account_id FROM federation_viewers WHERE link_id = ? ORDER BY account_id)sql";

Result<std::vector<Bytes>> FederationViewers(const Context& ctx, sqlitedb::DBTX& db, const Bytes& link_id) {
  return sqlitedb::QueryMany<Bytes>(ctx, db, kFederationViewers, {link_id}, ScanBytes);
}

// First half of replacing a link's viewers; InsertFederationViewer then adds them one at a time,
// so both belong in one transaction.
constexpr std::string_view kDeleteFederationViewers = R"sql(-- name: DeleteFederationViewers :exec
DELETE FROM federation_viewers WHERE link_id = ?)sql";

Status DeleteFederationViewers(const Context& ctx, sqlitedb::DBTX& db, const Bytes& link_id) {
  return sqlitedb::Exec(ctx, db, kDeleteFederationViewers, {link_id});
}

// With no conflict target, a clash with any unique constraint of the table is skipped, so a list
// that names an account twice can be inserted as it stands.
constexpr std::string_view kInsertFederationViewer = R"sql(-- name: InsertFederationViewer :exec
INSERT INTO federation_viewers (link_id, account_id) VALUES (?, ?) ON CONFLICT DO NOTHING)sql";

Status InsertFederationViewer(const Context& ctx, sqlitedb::DBTX& db, const InsertFederationViewerParams& p) {
  return sqlitedb::Exec(ctx, db, kInsertFederationViewer, {p.link_id, p.account_id});
}

// Places and artwork.

constexpr std::string_view kItemPlace = R"sql(-- name: ItemPlace :one
SELECT i.id, i.root_id, i.library_id, i.kind, r.age_min,
       EXISTS (SELECT 1 FROM federation_libraries fl WHERE fl.library_id = i.library_id)
FROM media_items i LEFT JOIN media_items r ON r.id = i.root_id
WHERE i.id = ?)sql";

// Joins the item to its root to take the age limit from there: an episode whose series has age_min
// 12 reports 12, whatever its own row holds. The join is a LEFT JOIN, so an item whose root row is
// not found is still returned, with no age limit. EXISTS gives 0 or 1 and becomes federated, true
// when the item's library was received on a link.
Result<ItemPlaceRow> ItemPlace(const Context& ctx, sqlitedb::DBTX& db, const Bytes& item_id) {
  return sqlitedb::QueryOne<ItemPlaceRow>(ctx, db, kItemPlace, {item_id}, [](Rows& rows, ItemPlaceRow& p) {
    return rows.Scan(p.id, p.root_id, p.library_id, p.kind, p.age_min, p.federated);
  });
}

// Leads from an artwork to its item, whose id ItemPlace can then turn into a library and an age
// limit.
constexpr std::string_view kArtworkItemID = R"sql(-- name: ArtworkItemID :one
SELECT item_id FROM artwork_assets WHERE id = ?)sql";

Result<Bytes> ArtworkItemID(const Context& ctx, sqlitedb::DBTX& db, const Bytes& artwork_id) {
  return sqlitedb::QueryOne<Bytes>(ctx, db, kArtworkItemID, {artwork_id}, ScanBytes);
}

// Lookups across the catalogue.

constexpr std::string_view kFederationReceived = R"sql(-- name: FederationReceived :many
SELECT fl.library_id, fl.name, l.kind, fl.level,
       (SELECT count(*) FROM media_items i WHERE i.library_id = fl.library_id AND i.parent_id IS NULL),
       coalesce((SELECT max(CASE fi.level WHEN 'copy' THEN 3 WHEN 'play' THEN 2 WHEN 'view' THEN 1 ELSE 0 END)
                 FROM media_items i JOIN federation_ids fi ON fi.kind = 'item' AND fi.local_id = i.id
                 WHERE i.library_id = fl.library_id AND i.parent_id IS NULL), 0)
FROM federation_libraries fl JOIN libraries l ON l.id = fl.library_id
WHERE fl.link_id = ?
ORDER BY fl.name)sql";

// Levels are ranked as numbers because as text 'view' would sort above 'play' and 'play' above
// 'copy'. Works at 'view', 'copy' and 'play' rank 1, 3 and 2, so best is 3. The outer coalesce
// covers a library with no mapped works, where max has nothing to take and gives null. best looks
// at the works' own levels alone: one that merely inherits from the library counts as 0, so the
// library's level is returned beside it.
Result<std::vector<FederationReceivedRow>> FederationReceived(const Context& ctx, sqlitedb::DBTX& db,
                                                              const Bytes& link_id) {
  return sqlitedb::QueryMany<FederationReceivedRow>(
      ctx, db, kFederationReceived, {link_id}, [](Rows& rows, FederationReceivedRow& r) {
        return rows.Scan(r.library_id, r.name, r.kind, r.level, r.items, r.best);
      });
}

// The CASE takes the first name that is not empty: with no label, account name "den" and server
// name "attic", shown is "den" and server is "attic". The inner join leaves out a received library
// whose link row is gone. The rows cover all links and come in no set order, so look them up by
// library_id.
constexpr std::string_view kFederationOrigins = R"sql(-- name: FederationOrigins :many
SELECT fl.library_id, k.id,
       CASE WHEN k.label <> '' THEN k.label WHEN k.peer_account_name <> '' THEN k.peer_account_name
            ELSE k.peer_name END,
       k.peer_name
FROM federation_libraries fl JOIN federation_links k ON k.id = fl.link_id)sql";

Result<std::vector<FederationOriginRow>> FederationOrigins(const Context& ctx, sqlitedb::DBTX& db) {
  return sqlitedb::QueryMany<FederationOriginRow>(ctx, db, kFederationOrigins, {},
                                                  [](Rows& rows, FederationOriginRow& r) {
                                                    return rows.Scan(r.library_id, r.link_id, r.shown, r.server);
                                                  });
}

// Opens a derived table that the tail closes and names t; the text of kTwinKeys goes between the
// parentheses. That text must therefore yield the columns item_id, library_id, key and episodes.
// nullif turns an empty own level into null so that coalesce moves on: own '' with library 'play'
// gives 'play', own 'copy' gives 'copy', and neither gives ''.
constexpr std::string_view kFederationTwinsHead = R"sql(-- name: FederationTwins :many
SELECT t.item_id, t.library_id, t.key, coalesce(nullif(fi.level, ''), fl.level, ''), t.episodes
FROM ()sql";
// Both are LEFT JOINs so that this server's own items, which have no federation rows, stay in the
// result beside the received ones.
constexpr std::string_view kFederationTwinsTail = R"sql() t
LEFT JOIN federation_ids fi ON fi.kind = 'item' AND fi.local_id = t.item_id
LEFT JOIN federation_libraries fl ON fl.library_id = t.library_id)sql";
// The pieces are template arguments and the result is constexpr, so the full statement is put
// together at compile time and no string is built per call.
constexpr std::string_view kFederationTwins =
    Joined<kFederationTwinsHead, kTwinKeys, kFederationTwinsTail>::kText;

// The one bound value, libs, belongs to the text of kTwinKeys, as neither the head nor the tail
// has a placeholder. A placeholder added to either would shift or extend the bindings here.
Result<std::vector<FederationTwinRow>> FederationTwins(const Context& ctx, sqlitedb::DBTX& db,
                                                       const std::string& libs) {
  return sqlitedb::QueryMany<FederationTwinRow>(ctx, db, kFederationTwins, {libs}, [](Rows& rows, FederationTwinRow& r) {
    return rows.Scan(r.item_id, r.library_id, r.key, r.level, r.episodes);
  });
}

// Goes from a local id to the link and the id used by the peer. kind is part of the key because
// one table maps more than one sort of thing. The level is returned as stored, so it may be empty;
// the fallback to the library's level is made in FederationLevelOfFile, not here.
constexpr std::string_view kFederationRemoteOf = R"sql(-- name: FederationRemoteOf :one
SELECT link_id, remote_id, level FROM federation_ids WHERE kind = ? AND local_id = ?)sql";

Result<FederationRemoteRow> FederationRemoteOf(const Context& ctx, sqlitedb::DBTX& db, const std::string& kind,
                                               const Bytes& local_id) {
  return sqlitedb::QueryOne<FederationRemoteRow>(ctx, db, kFederationRemoteOf, {kind, local_id},
                                                 [](Rows& rows, FederationRemoteRow& r) {
                                                   return rows.Scan(r.link_id, r.remote_id, r.level);
                                                 });
}

// The reverse of FederationRemoteOf. The link has to be given too, because a remote id has meaning
// only on the server that issued it.
constexpr std::string_view kFederationLocalOf = R"sql(-- name: FederationLocalOf :one
SELECT local_id FROM federation_ids WHERE link_id = ? AND kind = ? AND remote_id = ?)sql";

Result<Bytes> FederationLocalOf(const Context& ctx, sqlitedb::DBTX& db, const Bytes& link_id, const std::string& kind,
                                const Bytes& remote_id) {
  return sqlitedb::QueryOne<Bytes>(ctx, db, kFederationLocalOf, {link_id, kind, remote_id}, ScanBytes);
}

// Walks from file to version to edition to reach the item. These are inner joins, so a file not
// yet tied to a version gives kErrNoRows, as does one on record whose presence is something other
// than 'present'.
constexpr std::string_view kFederationFileState = R"sql(-- name: FederationFileState :one
SELECT ed.item_id, f.size_bytes, f.mtime
FROM media_files f JOIN media_versions v ON v.id = f.version_id JOIN editions ed ON ed.id = v.edition_id
WHERE f.id = ? AND f.presence = 'present')sql";

Result<FederationFileStateRow> FederationFileState(const Context& ctx, sqlitedb::DBTX& db, const Bytes& file_id) {
  return sqlitedb::QueryOne<FederationFileStateRow>(ctx, db, kFederationFileState, {file_id},
                                                    [](Rows& rows, FederationFileStateRow& r) {
                                                      return rows.Scan(r.item_id, r.size_bytes, r.mtime);
                                                    });
}

// The mapping is looked up by root_id, so a file of an episode takes the level of its series: with
// the series at 'view' in a library at 'play' the answer is 'view', and with no level on the
// series it is 'play'. The inner join on federation_libraries is what limits this to received
// files. Presence is not tested here, unlike in FederationFileState.
constexpr std::string_view kFederationLevelOfFile = R"sql(-- name: FederationLevelOfFile :one
SELECT coalesce(nullif(fi.level, ''), fl.level)
FROM media_files f JOIN media_versions v ON v.id = f.version_id JOIN editions ed ON ed.id = v.edition_id
JOIN media_items i ON i.id = ed.item_id
JOIN federation_libraries fl ON fl.library_id = i.library_id
LEFT JOIN federation_ids fi ON fi.kind = 'item' AND fi.local_id = i.root_id
WHERE f.id = ?)sql";

Result<std::string> FederationLevelOfFile(const Context& ctx, sqlitedb::DBTX& db, const Bytes& file_id) {
  return sqlitedb::QueryOne<std::string>(ctx, db, kFederationLevelOfFile, {file_id},
                                         [](Rows& rows, std::string& level) { return rows.Scan(level); });
}

// Presence belongs to the file and state to its source, so both are tested before a path is handed
// out. Sources of received libraries are told apart by a root_path starting with 'federation:', so
// whatever creates such a source must keep that prefix or its files would be taken for local ones.
constexpr std::string_view kFederationFileSource = R"sql(-- name: FederationFileSource :one
SELECT s.root_path, f.rel_path, f.size_bytes, f.mtime
FROM media_files f JOIN library_sources s ON s.id = f.source_id
WHERE f.id = ? AND f.presence = 'present' AND s.state = 'online' AND s.root_path NOT LIKE 'federation:%')sql";

Result<FederationFileSourceRow> FederationFileSource(const Context& ctx, sqlitedb::DBTX& db, const Bytes& file_id) {
  return sqlitedb::QueryOne<FederationFileSourceRow>(ctx, db, kFederationFileSource, {file_id},
                                                     [](Rows& rows, FederationFileSourceRow& r) {
                                                       return rows.Scan(r.root_path, r.rel_path, r.size_bytes, r.mtime);
                                                     });
}

// The catalogue served on a link.

constexpr std::string_view kExportLibraries = R"sql(-- name: ExportLibraries :many
SELECT id, name, kind FROM libraries
WHERE kind IN ('movies', 'series') AND owner_account_id IS NULL
  AND id NOT IN (SELECT library_id FROM federation_libraries)
  AND id IN (SELECT unhex(value) FROM json_each(?1)))sql";

// json_each splits the list into rows and unhex turns each text into the blob the id columns hold;
// an entry that is not hex becomes null and matches nothing, and '[]' gives no rows. The NOT IN
// test needs library_id to be non-null in federation_libraries, because a single null there would
// make it exclude everything. The later export queries do not repeat the tests on owner and
// origin, so they should be given ids that came through here.
Result<std::vector<ExportLibraryRow>> ExportLibraries(const Context& ctx, sqlitedb::DBTX& db, const std::string& libs) {
  return sqlitedb::QueryMany<ExportLibraryRow>(ctx, db, kExportLibraries, {libs}, [](Rows& rows, ExportLibraryRow& r) {
    return rows.Scan(r.id, r.name, r.kind);
  });
}

// The file search goes through root_id, so it covers a film's own files, a film being its own
// root, as well as those of a series' episodes. A series of ten episodes with one present file is
// listed; once that file is gone the series drops out.
constexpr std::string_view kExportTitles = R"sql(-- name: ExportTitles :many
SELECT i.id, i.library_id, i.age_min FROM media_items i
WHERE i.parent_id IS NULL AND i.kind IN ('movie', 'series')
  AND i.library_id IN (SELECT unhex(value) FROM json_each(?1))
  AND EXISTS (
        SELECT 1 FROM media_items d
        JOIN editions e ON e.item_id = d.id
        JOIN media_versions v ON v.edition_id = e.id
        JOIN media_files f ON f.version_id = v.id
        WHERE d.root_id = i.id AND f.presence = 'present')
ORDER BY i.id)sql";

Result<std::vector<ExportTitleRow>> ExportTitles(const Context& ctx, sqlitedb::DBTX& db, const std::string& libs) {
  return sqlitedb::QueryMany<ExportTitleRow>(ctx, db, kExportTitles, {libs}, [](Rows& rows, ExportTitleRow& r) {
    return rows.Scan(r.id, r.library_id, r.age_min);
  });
}

// The CASE puts films and series first, then seasons, then episodes, so within a title a parent
// comes before its children and rows can be inserted in this order. Episodes are sorted by number
// across seasons: episode 1 of seasons 1 and 2 both precede episode 2 of season 1. Missing genres
// are sent as an empty JSON list because the field is not optional. Presence is not tested, so
// episodes without a file are included.
constexpr std::string_view kExportItems = R"sql(-- name: ExportItems :many
SELECT id, library_id, kind, parent_id, root_id, index_number, title, sort_title, original_title, year, synopsis,
       age_min, coalesce(genres, '[]'), added_at
FROM media_items WHERE root_id IN (SELECT unhex(value) FROM json_each(?1))
ORDER BY root_id, CASE kind WHEN 'season' THEN 1 WHEN 'episode' THEN 2 ELSE 0 END, index_number, id)sql";

Result<std::vector<ExportItemRow>> ExportItems(const Context& ctx, sqlitedb::DBTX& db, const std::string& roots) {
  return sqlitedb::QueryMany<ExportItemRow>(ctx, db, kExportItems, {roots}, [](Rows& rows, ExportItemRow& r) {
    return rows.Scan(r.id, r.library_id, r.kind, r.parent_id, r.root_id, r.index_number, r.title, r.sort_title,
                     r.original_title, r.year, r.synopsis, r.age_min, r.genres, r.added_at);
  });
}

// Rows of one item stand together, so a reader can attach them to items in a single pass.
constexpr std::string_view kExportExternalIDs = R"sql(-- name: ExportExternalIDs :many
SELECT item_id, provider, external_id FROM external_ids
WHERE item_id IN (SELECT unhex(value) FROM json_each(?1)) ORDER BY item_id, provider)sql";

Result<std::vector<ExportExternalIDRow>> ExportExternalIDs(const Context& ctx, sqlitedb::DBTX& db,
                                                           const std::string& items) {
  return sqlitedb::QueryMany<ExportExternalIDRow>(ctx, db, kExportExternalIDs, {items},
                                                  [](Rows& rows, ExportExternalIDRow& r) {
                                                    return rows.Scan(r.item_id, r.provider, r.external_id);
                                                  });
}

// Sends all artworks, not one per kind. Within an item and kind the preferred one comes first, so
// a reader that wants a single image keeps the first row and skips the rest; changing the order
// changes which image that is.
constexpr std::string_view kExportArtwork = R"sql(-- name: ExportArtwork :many
SELECT item_id, id, kind FROM artwork_assets
WHERE item_id IN (SELECT unhex(value) FROM json_each(?1))
ORDER BY item_id, kind, locked DESC, source, id)sql";

Result<std::vector<ExportArtworkRow>> ExportArtwork(const Context& ctx, sqlitedb::DBTX& db, const std::string& items) {
  return sqlitedb::QueryMany<ExportArtworkRow>(ctx, db, kExportArtwork, {items}, [](Rows& rows, ExportArtworkRow& r) {
    return rows.Scan(r.item_id, r.id, r.kind);
  });
}

// The join on media_analyses drops files without an 'ok' analysis. ExportTitles looks at presence
// alone, so a title can be listed there and still have no file here. The order does not start with
// the item, so rows of different items may alternate and have to be grouped by item_id.
constexpr std::string_view kExportFiles = R"sql(-- name: ExportFiles :many
SELECT ed.item_id, f.id, f.size_bytes, f.mtime, a.container, a.duration_ms, a.bit_rate
FROM media_files f
JOIN media_versions v ON v.id = f.version_id
JOIN editions ed ON ed.id = v.edition_id
JOIN media_analyses a ON a.file_id = f.id AND a.status = 'ok'
WHERE ed.item_id IN (SELECT unhex(value) FROM json_each(?1)) AND f.presence = 'present'
ORDER BY ed.label, v.created_at, f.id)sql";

Result<std::vector<ExportFileRow>> ExportFiles(const Context& ctx, sqlitedb::DBTX& db, const std::string& items) {
  return sqlitedb::QueryMany<ExportFileRow>(ctx, db, kExportFiles, {items}, [](Rows& rows, ExportFileRow& r) {
    return rows.Scan(r.item_id, r.id, r.size_bytes, r.mtime, r.container, r.duration_ms, r.bit_rate);
  });
}

// One table holds video, audio and subtitle streams, which is why a row carries the columns of all
// three. ExportStreamRow is also what InsertFederatedStream takes, so a new column concerns both
// sending and importing.
constexpr std::string_view kExportStreams = R"sql(-- name: ExportStreams :many
SELECT file_id, stream_index, kind, codec, profile, level, bit_rate, width, height, frame_rate, bit_depth, pix_fmt,
       color_primaries, color_transfer, color_space, color_range, hdr, dv_profile, hdr_peak_nits, interlaced,
       channels, channel_layout, sample_rate, language, title, is_default, is_forced, hearing_impaired,
       subtitle_format
FROM media_streams WHERE file_id IN (SELECT unhex(value) FROM json_each(?1)) ORDER BY file_id, stream_index)sql";

Result<std::vector<ExportStreamRow>> ExportStreams(const Context& ctx, sqlitedb::DBTX& db, const std::string& files) {
  return sqlitedb::QueryMany<ExportStreamRow>(ctx, db, kExportStreams, {files}, [](Rows& rows, ExportStreamRow& r) {
    // Twenty-nine columns are matched purely by position. Many neighbours share a type, such as
    // width and height or the color texts, so a swapped pair would compile and fill the wrong
    // fields.
    return rows.Scan(r.file_id, r.stream_index, r.kind, r.codec, r.profile, r.level, r.bit_rate, r.width, r.height,
                     r.frame_rate, r.bit_depth, r.pix_fmt, r.color_primaries, r.color_transfer, r.color_space,
                     r.color_range, r.hdr, r.dv_profile, r.hdr_peak_nits, r.interlaced, r.channels, r.channel_layout,
                     r.sample_rate, r.language, r.title, r.is_default, r.is_forced, r.hearing_impaired,
                     r.subtitle_format);
  });
}

// position sorts the chapters but is not selected. InsertFederatedChapter wants one, so the order
// of rows within a file is what carries it.
constexpr std::string_view kExportChapters = R"sql(-- name: ExportChapters :many
SELECT file_id, start_ms, end_ms, title FROM media_chapters
WHERE file_id IN (SELECT unhex(value) FROM json_each(?1)) ORDER BY file_id, position)sql";

Result<std::vector<ExportChapterRow>> ExportChapters(const Context& ctx, sqlitedb::DBTX& db, const std::string& files) {
  return sqlitedb::QueryMany<ExportChapterRow>(ctx, db, kExportChapters, {files}, [](Rows& rows, ExportChapterRow& r) {
    return rows.Scan(r.file_id, r.start_ms, r.end_ms, r.title);
  });
}

// Sorted by start within a file; two markers that start together come in no set order.
constexpr std::string_view kExportMarkers = R"sql(-- name: ExportMarkers :many
SELECT file_id, kind, start_ms, end_ms FROM media_markers
WHERE file_id IN (SELECT unhex(value) FROM json_each(?1)) ORDER BY file_id, start_ms)sql";

Result<std::vector<ExportMarkerRow>> ExportMarkers(const Context& ctx, sqlitedb::DBTX& db, const std::string& files) {
  return sqlitedb::QueryMany<ExportMarkerRow>(ctx, db, kExportMarkers, {files}, [](Rows& rows, ExportMarkerRow& r) {
    return rows.Scan(r.file_id, r.kind, r.start_ms, r.end_ms);
  });
}

// The figures are meant to be compared between calls, so they mix counts with latest times: a
// removed older row shows in the count, a changed one in the time. Weighting start_ms by 3 catches
// shifts a plain sum would miss: a marker at 1000 to 5000 gives 1 + 3000 + 5000 = 8001, and moved
// to 1500 to 4500 it gives 9001, though start plus end is 6000 both times.
constexpr std::string_view kExportFigures = R"sql(-- name: ExportFigures :one
WITH libs(id) AS (SELECT unhex(value) FROM json_each(?1)),
items AS (SELECT id, updated_at FROM media_items WHERE library_id IN (SELECT id FROM libs)),
files AS (SELECT f.id, f.presence, f.updated_at FROM media_files f JOIN library_sources s ON s.id = f.source_id
          WHERE s.library_id IN (SELECT id FROM libs))
SELECT (SELECT count(*) FROM items),
       (SELECT coalesce(max(updated_at), 0) FROM items),
       (SELECT count(*) FROM files WHERE presence = 'present'),
       (SELECT coalesce(max(updated_at), 0) FROM files),
       (SELECT count(*) FROM artwork_assets WHERE item_id IN (SELECT id FROM items)),
       (SELECT coalesce(max(coalesce(analyzed_at, created_at)), 0) FROM artwork_assets
        WHERE item_id IN (SELECT id FROM items)),
       (SELECT count(*) + coalesce(sum(3 * start_ms + end_ms), 0) FROM media_markers
        WHERE file_id IN (SELECT id FROM files)),
       (SELECT count(*) * 1000003 + coalesce(max(analyzed_at), 0) FROM media_analyses
        WHERE status = 'ok' AND file_id IN (SELECT id FROM files)))sql";

// The analyses figure joins a count and a time: two with latest time 500 give 2 * 1000003 + 500 =
// 2000506, and a third that is no newer gives 3000509. Files are found through their source, so
// those without a version count too. With no libraries each coalesce turns null into 0, so there
// is still one row, all zeros. The eight values are all integers, so only the order of this Scan
// call keeps them apart.
Result<ExportFiguresRow> ExportFigures(const Context& ctx, sqlitedb::DBTX& db, const std::string& libs) {
  return sqlitedb::QueryOne<ExportFiguresRow>(ctx, db, kExportFigures, {libs}, [](Rows& rows, ExportFiguresRow& r) {
    return rows.Scan(r.items, r.items_updated, r.files, r.files_updated, r.artwork, r.artwork_at, r.markers,
                     r.analyses);
  });
}

}  // namespace quillmere::dbgen
