/*
 * Maps the federation's accounts, invitations, links, grants and catalogue lookups onto generated
 * SQL calls. Arguments go down as id bytes, Unix milliseconds and text; rows come back through the
 * converters in the unnamed namespace, where a stored id or key of the wrong shape fails the whole
 * call instead of dropping one row. Lookups that need one row go through Found, so an empty result
 * reaches the caller as kErrNotFound. Steps that must stand or fall together, such as using an
 * invitation or deleting a link, share one transaction, and the first error returned from its
 * lambda skips the steps after it.
 */
#include "federation/sqlstore/sqlstore.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "dbgen/federation.h"
#include "dbgen/libraries.h"

namespace quillmere::federation::sqlstore {

namespace {

using sqlitedb::Bytes;

// Conversion can fail, so callers wrap it in TRY or return it as it is; a blob that id::FromBytes
// refuses ends the whole read.
Result<id::ID> IDOf(const Bytes& b) { return id::FromBytes(std::span<const uint8_t>(b)); }

// Keeps the order of the rows and is all or nothing: one unreadable id among ten returns the
// error, not the other nine. No rows give an empty list.
Result<std::vector<id::ID>> IDsOf(const std::vector<Bytes>& rows) {
  std::vector<id::ID> out;
  out.reserve(rows.size());
  for (const Bytes& b : rows) out.push_back(TRY(IDOf(b)));
  return out;
}

// Keeps a NULL column apart from a stored zero: NULL stays nullopt, while 0 becomes the Unix
// epoch.
std::optional<Time> OptMs(const std::optional<int64_t>& ms) {
  if (!ms) return std::nullopt;
  return FromUnixMilli(*ms);
}

// Addresses as a JSON array of texts: "[]" for none, never "null".
std::string AddressesJSON(const std::vector<std::string>& addresses) {
  // Starting from an explicit array is what gives "[]" for an empty list; a default-constructed
  // json value is null and would dump as "null".
  nlohmann::json a = nlohmann::json::array();
  for (const std::string& s : addresses) a.push_back(s);
  // An indent of -1 writes one compact line, and non-ASCII text is kept as it is. The replace
  // handler puts U+FFFD in place of invalid UTF-8, where the default handler would throw out of a
  // function that has no error result.
  return a.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A stored list that does not read leaves the link without addresses rather than failing
// every read of it.
std::vector<std::string> AddressesOf(std::string_view text) {
  std::vector<std::string> out;
  // With exceptions turned off, malformed text gives a discarded value, which is not an array and
  // so takes the same empty return as valid JSON of another type.
  nlohmann::json a = nlohmann::json::parse(text, nullptr, false);
  if (!a.is_array()) return out;
  for (const auto& v : a) {
    // One entry of another type voids the list, including what was already collected: ["a", 1]
    // gives no addresses, not just "a".
    if (!v.is_string()) return {};
    out.push_back(v.get<std::string>());
  }
  return out;
}

// Shared by the listing and by UseInvite. The secret's digest is not carried over into the Invite.
Result<Invite> InviteOf(const dbgen::FederationInviteRow& r) {
  Invite inv{.id = TRY(IDOf(r.id)),
             .account_id = TRY(IDOf(r.account_id)),
             .label = r.label,
             .expires_at = FromUnixMilli(r.expires_at),
             .used_at = OptMs(r.used_at),
             .created_at = FromUnixMilli(r.created_at)};
  // The column is NULL until an invitation has been used, so link_id is set only when there is
  // something to convert.
  if (r.link_id) inv.link_id = TRY(IDOf(*r.link_id));
  return inv;
}

// Turns a row into a Link for both the single read and the lists. Only a stored 1 reads as
// transcoding allowed, and the limits are narrowed from the column's integer to int. An unreadable
// address list is tolerated, but a bad id or key fails the link.
Result<federation::Link> LinkOf(const dbgen::FederationLinkRow& r) {
  federation::Link l{.id = TRY(IDOf(r.id)),
                     .account_id = TRY(IDOf(r.account_id)),
                     .peer_link_id = TRY(IDOf(r.peer_link_id)),
                     .peer_name = r.peer_name,
                     .peer_account = r.peer_account_name,
                     .addresses = AddressesOf(r.peer_addresses),
                     .label = r.label,
                     .state = r.state,
                     .max_streams = static_cast<int>(r.max_streams),
                     .max_mbps = static_cast<int>(r.max_mbps),
                     .transcode = r.transcode_allowed == 1,
                     .synced_at = OptMs(r.synced_at),
                     .sync_error = r.sync_error,
                     .last_seen = OptMs(r.last_seen_at),
                     .created_at = FromUnixMilli(r.created_at)};
  // The destination has a fixed size, so the length must match before the copy: a longer blob
  // would write past its end, and a shorter one would leave part of the key unset.
  if (r.peer_key.size() != l.peer_key.size()) return Fail(Errorf("federation: stored peer key of %d bytes", r.peer_key.size()));
  std::copy(r.peer_key.begin(), r.peer_key.end(), l.peer_key.begin());
  return l;
}

// Fails on the first row LinkOf refuses, so a caller never gets a list with a link silently left
// out.
Result<std::vector<federation::Link>> LinksOf(const std::vector<dbgen::FederationLinkRow>& rows) {
  std::vector<federation::Link> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(TRY(LinkOf(r)));
  return out;
}

// The one insert of a link, on the writer or inside a transaction.
Status CreateLinkOn(const Context& ctx, sqlitedb::DBTX& db, const federation::Link& l) {
  // Taking a DBTX lets CreateLink pass the writer and UseInvite its open transaction, so both
  // store a link in the same form.
  Status st = dbgen::InsertFederationLink(
      ctx, db,
      {.id = l.id.Bytes(),
       .account_id = l.account_id.Bytes(),
       .peer_key = Bytes(l.peer_key.begin(), l.peer_key.end()),
       .peer_link_id = l.peer_link_id.Bytes(),
       .peer_name = l.peer_name,
       .peer_account_name = l.peer_account,
       .peer_addresses = AddressesJSON(l.addresses),
       .label = l.label,
       .state = l.state,
       .max_streams = l.max_streams,
       .transcode_allowed = l.transcode,
       .created_at = UnixMilli(l.created_at)});
  // Only a broken uniqueness rule becomes kErrAlreadyLinked; other failures keep their own error,
  // so a full disk is not reported as an existing link.
  if (!st && sqlitedb::IsUniqueViolation(st.error())) return Fail(kErrAlreadyLinked);
  return st;
}

// A single-row read whose absence is the federation's not_found.
template <class T>
Result<T> Found(Result<T> row) {
  // Only the no-rows error is translated. Other database errors pass through unchanged, so a
  // failed read is not mistaken for a missing row.
  if (!row && Is(row.error(), sqlitedb::kErrNoRows)) return Fail(kErrNotFound);
  return row;
}

// For writes that report how many rows they changed: an error is passed on, zero becomes
// kErrNotFound, and one or more is success. SQLite counts a matched row even when the new values
// equal the old ones, so saving an unchanged link still succeeds.
Status NotFoundIfNone(Result<int64_t> changed) {
  if (!changed) return Fail(changed.error());
  if (*changed == 0) return Fail(kErrNotFound);
  return Ok();
}

}  // namespace

std::shared_ptr<Store> New(sqlitedb::DB& db) { return std::make_shared<Store>(db); }

// Each step returns at its first failure and leaves earlier deletes in place on the transaction,
// so the caller must pass the error on for them to be rolled back.
Status DropLibrary(const Context& ctx, sqlitedb::Tx& tx, const id::ID& library) {
  const Bytes id = library.Bytes();
  TRY(dbgen::DeleteLibraryWords(ctx, tx, id));
  TRY(dbgen::DeleteLibraryTrigrams(ctx, tx, id));
  TRY(dbgen::DeleteLibrarySearchKeys(ctx, tx, id));
  TRY(dbgen::DeleteLibraryFiles(ctx, tx, id));
  TRY(dbgen::DeleteLibrary(ctx, tx, id));
  return Ok();
}

// Allowed accounts.

Result<bool> Store::Allowed(const Context& ctx, const id::ID& account) {
  // The presence of a row is the permission; there is no flag to read, so a count of zero means
  // not allowed.
  int64_t n = TRY(dbgen::CountFederationAccount(ctx, db_.Reader(), account.Bytes()));
  return n > 0;
}

// Allowing inserts the row that Allowed counts and stamps it with now; disallowing deletes it, and
// the grant time goes with it.
Status Store::SetAllowed(const Context& ctx, const id::ID& account, bool allowed, Time now) {
  if (!allowed) return dbgen::DeleteFederationAccount(ctx, db_.Writer(), account.Bytes());
  return dbgen::InsertFederationAccount(ctx, db_.Writer(), {.account_id = account.Bytes(), .granted_at = UnixMilli(now)});
}

Result<std::vector<id::ID>> Store::AllowedAccounts(const Context& ctx) {
  return IDsOf(TRY(dbgen::FederationAccountIDs(ctx, db_.Reader())));
}

// Invitations.

Status Store::CreateInvite(const Context& ctx, const Invite& invite, std::span<const uint8_t> digest) {
  // The bytes are stored as given, with no hashing here, so the caller must pass the digest and
  // not the secret. UseInvite compares against the same form.
  return dbgen::InsertFederationInvite(ctx, db_.Writer(),
                                       {.id = invite.id.Bytes(),
                                        .account_id = invite.account_id.Bytes(),
                                        .secret_sha256 = Bytes(digest.begin(), digest.end()),
                                        .label = invite.label,
                                        .expires_at = UnixMilli(invite.expires_at),
                                        .created_at = UnixMilli(invite.created_at)});
}

// Without an account the invitations of all accounts are listed; with one, the query is narrowed
// to it. One unreadable row fails the listing.
Result<std::vector<Invite>> Store::Invites(const Context& ctx, const std::optional<id::ID>& account) {
  std::vector<dbgen::FederationInviteRow> rows =
      account ? TRY(dbgen::FederationInvitesOfAccount(ctx, db_.Reader(), account->Bytes()))
              : TRY(dbgen::FederationInvites(ctx, db_.Reader()));
  std::vector<Invite> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(TRY(InviteOf(r)));
  return out;
}

Result<bool> Store::DeleteInvite(const Context& ctx, const id::ID& invite, const std::optional<id::ID>& account) {
  // With an account the delete is keyed on both ids, so a caller acting for one account gets false
  // for another account's invitation, just as for an unknown one.
  int64_t n = account ? TRY(dbgen::DeleteFederationInviteOfAccount(
                            ctx, db_.Writer(), {.id = invite.Bytes(), .account_id = account->Bytes()}))
                      : TRY(dbgen::DeleteFederationInvite(ctx, db_.Writer(), invite.Bytes()));
  return n == 1;
}

Result<Invite> Store::UseInvite(const Context& ctx, const id::ID& invite, std::span<const uint8_t> digest,
                                federation::Link link, Time now) {
  Invite used;
  // Checking the invitation, creating the link and marking the invitation used share one
  // transaction. If the link already exists, the kErrAlreadyLinked from CreateLinkOn leaves the
  // lambda before the mark, and the invitation is not spent.
  TRY(db_.WithTx(ctx, [&](sqlitedb::Tx& tx) -> Status {
    Result<dbgen::FederationInviteRow> row = dbgen::UsableFederationInvite(
        ctx, tx, {.id = invite.Bytes(), .secret_sha256 = Bytes(digest.begin(), digest.end()), .now = UnixMilli(now)});
    // A wrong secret, an expired, used or unknown invitation are not told apart.
    if (!row && Is(row.error(), sqlitedb::kErrNoRows)) return Fail(kErrInviteUnusable);
    // Reached only by errors other than no rows, which keep their own meaning instead of being
    // reported as an unusable invitation.
    if (!row) return Fail(row.error());
    // Read before the mark below, so the invitation handed back shows its state before this use,
    // without the new used_at and link_id.
    used = TRY(InviteOf(*row));
    // The link belongs to the inviting account, whatever the caller put there.
    link.account_id = used.account_id;
    // The link row goes in before the invitation is marked, because the mark stores the link's id.
    TRY(CreateLinkOn(ctx, tx, link));
    return dbgen::MarkFederationInviteUsed(ctx, tx,
                                           {.used_at = UnixMilli(now), .link_id = link.id.Bytes(), .id = invite.Bytes()});
  }));
  return used;
}

// Links.

Status Store::CreateLink(const Context& ctx, const federation::Link& link) {
  return CreateLinkOn(ctx, db_.Writer(), link);
}

// A missing link gives kErrNotFound, while a row that exists but cannot be converted gives the
// conversion error.
Result<federation::Link> Store::Link(const Context& ctx, const id::ID& id) {
  return LinkOf(TRY(Found(dbgen::FederationLink(ctx, db_.Reader(), id.Bytes()))));
}

Result<std::vector<federation::Link>> Store::Links(const Context& ctx, const std::optional<id::ID>& account) {
  if (account) return LinksOf(TRY(dbgen::FederationLinksOfAccount(ctx, db_.Reader(), account->Bytes())));
  return LinksOf(TRY(dbgen::FederationLinks(ctx, db_.Reader())));
}

Status Store::UpdateLink(const Context& ctx, const federation::Link& link, Time now) {
  // Writes only the label, state, limits, transcoding flag and addresses. The owner, peer key,
  // peer link id and peer names in the passed link are ignored, so changing them there has no
  // effect.
  return NotFoundIfNone(dbgen::UpdateFederationLink(ctx, db_.Writer(),
                                                    {.label = link.label,
                                                     .state = link.state,
                                                     .max_streams = link.max_streams,
                                                     .max_mbps = link.max_mbps,
                                                     .transcode_allowed = link.transcode,
                                                     .peer_addresses = AddressesJSON(link.addresses),
                                                     .updated_at = UnixMilli(now),
                                                     .id = link.id.Bytes()}));
}

// Returns a plain Status with no row count, so unlike UpdateLink it does not turn an unknown link
// into kErrNotFound. SetPeerName and SetSync behave the same way.
Status Store::Seen(const Context& ctx, const id::ID& link, Time at) {
  return dbgen::SetFederationLinkSeen(ctx, db_.Writer(), {.last_seen_at = UnixMilli(at), .id = link.Bytes()});
}

Status Store::SetPeerName(const Context& ctx, const id::ID& link, std::string_view name) {
  return dbgen::SetFederationPeerName(ctx, db_.Writer(), {.peer_name = std::string(name), .id = link.Bytes()});
}

// Time and error text are written together, so each call replaces the outcome of the one before
// and the two always describe the same sync.
Status Store::SetSync(const Context& ctx, const id::ID& link, Time at, std::string_view error) {
  return dbgen::SetFederationSync(ctx, db_.Writer(),
                                  {.synced_at = UnixMilli(at), .sync_error = std::string(error), .id = link.Bytes()});
}

Status Store::DeleteLink(const Context& ctx, const id::ID& link) {
  return db_.WithTx(ctx, [&](sqlitedb::Tx& tx) -> Status {
    // The ids are looked up by link, so they must be read while the link still exists, and they
    // are collected in full before any library is deleted.
    std::vector<Bytes> libraries = TRY(dbgen::ReceivedLibraryIDs(ctx, tx, link.Bytes()));
    for (const Bytes& b : libraries) TRY(DropLibrary(ctx, tx, TRY(IDOf(b))));
    // Runs last, once the received libraries are gone. An unknown link ends here with
    // kErrNotFound, which also makes the transaction fail.
    return NotFoundIfNone(dbgen::DeleteFederationLink(ctx, tx, link.Bytes()));
  });
}

// Grants and viewers.

Result<std::vector<Grant>> Store::Grants(const Context& ctx, const id::ID& link) {
  std::vector<dbgen::FederationGrantRow> rows = TRY(dbgen::FederationGrants(ctx, db_.Reader(), link.Bytes()));
  std::vector<Grant> out;
  out.reserve(rows.size());
  // The level column holds text, the form PutGrants writes with String(), and is turned back into
  // a Level here.
  for (const auto& r : rows) out.push_back(Grant{.scope = r.scope, .target = TRY(IDOf(r.target_id)), .level = r.level});
  return out;
}

Status Store::PutGrants(const Context& ctx, const id::ID& link, const std::vector<Grant>& grants, Time now) {
  return db_.WithTx(ctx, [&](sqlitedb::Tx& tx) -> Status {
    // The list replaces the whole set: with A and B stored, passing B and C leaves B and C. An
    // empty list removes all grants of the link. Sharing a transaction with the inserts keeps the
    // old set if one of them fails.
    TRY(dbgen::DeleteFederationGrants(ctx, tx, link.Bytes()));
    for (const Grant& g : grants)
      TRY(dbgen::InsertFederationGrant(ctx, tx,
                                       {.link_id = link.Bytes(),
                                        .scope = g.scope,
                                        .target_id = g.target.Bytes(),
                                        .level = g.level.String(),
                                        .updated_at = UnixMilli(now)}));
    return Ok();
  });
}

Result<std::vector<id::ID>> Store::Viewers(const Context& ctx, const id::ID& link) {
  return IDsOf(TRY(dbgen::FederationViewers(ctx, db_.Reader(), link.Bytes())));
}

Status Store::SetViewers(const Context& ctx, const id::ID& link, const std::vector<id::ID>& accounts) {
  return db_.WithTx(ctx, [&](sqlitedb::Tx& tx) -> Status {
    // Replaces the whole set in the way PutGrants does, so an account missing from the list stops
    // being a viewer and an empty list leaves none.
    TRY(dbgen::DeleteFederationViewers(ctx, tx, link.Bytes()));
    for (const id::ID& a : accounts)
      TRY(dbgen::InsertFederationViewer(ctx, tx, {.link_id = link.Bytes(), .account_id = a.Bytes()}));
    return Ok();
  });
}

// Places and artwork.

Result<federation::Place> Store::Place(const Context& ctx, const id::ID& item) {
  dbgen::ItemPlaceRow row = TRY(Found(dbgen::ItemPlace(ctx, db_.Reader(), item.Bytes())));
  federation::Place p{.item_id = TRY(IDOf(row.id)),
                      .root_id = TRY(IDOf(row.root_id)),
                      .library_id = TRY(IDOf(row.library_id)),
                      .kind = row.kind,
                      .federated = row.federated};
  // A NULL minimum age leaves age_min unset, so callers can tell an unrated item from one rated 0.
  if (row.age_min) p.age_min = static_cast<int>(*row.age_min);
  return p;
}

Result<id::ID> Store::ArtworkItem(const Context& ctx, const id::ID& artwork) {
  return IDOf(TRY(Found(dbgen::ArtworkItemID(ctx, db_.Reader(), artwork.Bytes()))));
}

// Lookups across the catalogue.

Result<std::vector<ReceivedLibrary>> Store::ReceivedLibraries(const Context& ctx, const id::ID& link) {
  // Indexed by rank, so the order of the names must agree with Level::Rank(); a new level needs a
  // place here and a wider range check below.
  static const char* const kByRank[] = {"none", "view", "play", "copy"};
  std::vector<ReceivedLibrary> out;
  for (const dbgen::FederationReceivedRow& r : TRY(dbgen::FederationReceived(ctx, db_.Reader(), link.Bytes()))) {
    // A library whose titles are shared one by one above its own level shows the best one.
    Level level(r.level);
    // The range check comes first because best is used as an index into a table of four. A best of
    // 3 over a library level of rank 1 gives "copy"; a best of 1 under a level of rank 2 changes
    // nothing, so the level is only ever raised.
    if (r.best >= 1 && r.best <= 3 && r.best > level.Rank()) level = Level(kByRank[r.best]);
    out.push_back({.library_id = TRY(IDOf(r.library_id)),
                   .name = r.name,
                   .kind = r.kind,
                   .level = std::move(level),
                   .items = r.items});
  }
  return out;
}

Result<std::unordered_map<id::ID, catalog::Origin>> Store::Origins(const Context& ctx) {
  std::unordered_map<id::ID, catalog::Origin> out;
  for (const dbgen::FederationOriginRow& r : TRY(dbgen::FederationOrigins(ctx, db_.Reader()))) {
    // Keyed by library, so a second row for the same library would overwrite the first. The link
    // id is stored in its prefixed text form, not as raw bytes.
    out[TRY(IDOf(r.library_id))] = catalog::Origin{
        .link_id = id::Encode(kLinkPrefix, TRY(IDOf(r.link_id))), .peer_name = r.shown, .server = r.server};
  }
  return out;
}

Result<std::vector<catalog::Twin>> Store::Twins(const Context& ctx, const std::vector<id::ID>& libraries) {
  std::vector<catalog::Twin> out;
  // The whole list of libraries travels as one text argument, so a single query serves any number
  // of them.
  for (const dbgen::FederationTwinRow& r : TRY(dbgen::FederationTwins(ctx, db_.Reader(), id::HexList(libraries)))) {
    out.push_back({.item_id = TRY(IDOf(r.item_id)),
                   .library_id = TRY(IDOf(r.library_id)),
                   .key = r.key,
                   .level = r.level,
                   .episodes = r.episodes});
  }
  return out;
}

Result<Remote> Store::RemoteOf(const Context& ctx, std::string_view kind, const id::ID& local) {
  // Finds the link from the local id, so the caller need not know which peer the object came from.
  dbgen::FederationRemoteRow r =
      TRY(Found(dbgen::FederationRemoteOf(ctx, db_.Reader(), std::string(kind), local.Bytes())));
  return Remote{.link_id = TRY(IDOf(r.link_id)), .remote_id = TRY(IDOf(r.remote_id)), .level = r.level};
}

Result<id::ID> Store::LocalOf(const Context& ctx, const id::ID& link, std::string_view kind, const id::ID& remote) {
  // The opposite direction of RemoteOf. The link is part of the key, so a remote id is resolved
  // only within the peer connection it was received over.
  return IDOf(TRY(Found(dbgen::FederationLocalOf(ctx, db_.Reader(), link.Bytes(), std::string(kind), remote.Bytes()))));
}

Result<FileState> Store::FileStateOf(const Context& ctx, const id::ID& file) {
  dbgen::FederationFileStateRow r = TRY(Found(dbgen::FederationFileState(ctx, db_.Reader(), file.Bytes())));
  // The mtime is passed on exactly as stored, without the millisecond conversion used for the
  // other times, so compare it only with values in the same form.
  return FileState{.item_id = TRY(IDOf(r.item_id)), .size = r.size_bytes, .mtime = r.mtime};
}

Result<Level> Store::LevelOfFile(const Context& ctx, const id::ID& file) {
  // A file without a row gives kErrNotFound and not a level of "none", so callers have to handle
  // the error as well as the level.
  return Level(TRY(Found(dbgen::FederationLevelOfFile(ctx, db_.Reader(), file.Bytes()))));
}

Result<SourceFile> Store::FileSource(const Context& ctx, const id::ID& file) {
  dbgen::FederationFileSourceRow r = TRY(Found(dbgen::FederationFileSource(ctx, db_.Reader(), file.Bytes())));
  // Root and relative path stay separate, leaving the caller to join them and to check the result
  // against the stored size and mtime if it needs to.
  return SourceFile{.root = r.root_path, .rel_path = r.rel_path, .size = r.size_bytes, .mtime = r.mtime};
}

}  // namespace quillmere::federation::sqlstore
