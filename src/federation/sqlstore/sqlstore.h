// The federation store over the server's one database: reads on the reader pool, a single
// write on the writer, grouped writes in one transaction. Nothing in memory.
#pragma once

#include <memory>

#include "federation/store.h"
#include "sqlitedb/sqlitedb.h"

namespace quillmere::federation::sqlstore {

// Implements the federation's storage interface. Its one member is a database reference, so an
// instance has no cache to refresh and each call sees what the database holds at that moment.
class Store final : public federation::Store {
 public:
  // Keeps a reference and opens nothing, so the database must outlive the store.
  explicit Store(sqlitedb::DB& db) : db_(db) {}

  Result<bool> Allowed(const Context& ctx, const id::ID& account) override;
  // The time is used only when allowing; when disallowing it is ignored.
  Status SetAllowed(const Context& ctx, const id::ID& account, bool allowed, Time now) override;
  Result<std::vector<id::ID>> AllowedAccounts(const Context& ctx) override;

  // Expects the digest of the secret, not the secret itself, and stores it unchanged.
  Status CreateInvite(const Context& ctx, const Invite& invite, std::span<const uint8_t> digest) override;
  Result<std::vector<Invite>> Invites(const Context& ctx, const std::optional<id::ID>& account) override;
  // True when a row was removed. A missing invitation is false and not an error; a given account
  // limits the delete to its own invitations.
  Result<bool> DeleteInvite(const Context& ctx, const id::ID& invite, const std::optional<id::ID>& account) override;
  // Takes the link by value and sets its account from the invitation, so the caller's own copy
  // keeps whatever account it had; read the real owner from the returned Invite.
  Result<Invite> UseInvite(const Context& ctx, const id::ID& invite, std::span<const uint8_t> digest,
                           federation::Link link, Time now) override;

  // Fails with kErrAlreadyLinked when the link breaks a uniqueness rule of the table.
  Status CreateLink(const Context& ctx, const federation::Link& link) override;
  Result<federation::Link> Link(const Context& ctx, const id::ID& id) override;
  Result<std::vector<federation::Link>> Links(const Context& ctx, const std::optional<id::ID>& account) override;
  // Saves the editable settings, not the peer's identity, and fails with kErrNotFound when no such
  // link exists.
  Status UpdateLink(const Context& ctx, const federation::Link& link, Time now) override;
  Status Seen(const Context& ctx, const id::ID& link, Time at) override;
  Status SetPeerName(const Context& ctx, const id::ID& link, std::string_view name) override;
  Status SetSync(const Context& ctx, const id::ID& link, Time at, std::string_view error) override;
  // Takes the libraries received over the link with it, in one transaction.
  Status DeleteLink(const Context& ctx, const id::ID& link) override;

  Result<std::vector<Grant>> Grants(const Context& ctx, const id::ID& link) override;
  // Replaces all grants of the link, so pass the full list and not just the changes.
  Status PutGrants(const Context& ctx, const id::ID& link, const std::vector<Grant>& grants, Time now) override;
  Result<std::vector<id::ID>> Viewers(const Context& ctx, const id::ID& link) override;
  // Replaces the full set of viewers, as PutGrants does for grants.
  Status SetViewers(const Context& ctx, const id::ID& link, const std::vector<id::ID>& accounts) override;

  Result<federation::Place> Place(const Context& ctx, const id::ID& item) override;
  Result<id::ID> ArtworkItem(const Context& ctx, const id::ID& artwork) override;

  // The level given for a library can be higher than its own when single titles in it are shared
  // at a better one.
  Result<std::vector<ReceivedLibrary>> ReceivedLibraries(const Context& ctx, const id::ID& link) override;
  // Covers the received libraries of all links at once, keyed by local library id.
  Result<std::unordered_map<id::ID, catalog::Origin>> Origins(const Context& ctx) override;
  Result<std::vector<catalog::Twin>> Twins(const Context& ctx, const std::vector<id::ID>& libraries) override;
  // Goes from a local id to the peer's id, along with the link and level; LocalOf goes back. Both
  // fail with kErrNotFound when there is no match.
  Result<Remote> RemoteOf(const Context& ctx, std::string_view kind, const id::ID& local) override;
  Result<id::ID> LocalOf(const Context& ctx, const id::ID& link, std::string_view kind, const id::ID& remote) override;
  Result<FileState> FileStateOf(const Context& ctx, const id::ID& file) override;
  Result<Level> LevelOfFile(const Context& ctx, const id::ID& file) override;
  Result<SourceFile> FileSource(const Context& ctx, const id::ID& file) override;

  Result<Catalog> Export(const Context& ctx, const std::vector<id::ID>& libraries, const std::vector<Grant>& grants,
                         int64_t age_limit) override;
  Result<std::string> Fingerprint(const Context& ctx, const std::vector<id::ID>& libraries,
                                  const std::vector<Grant>& grants, int64_t age_limit) override;
  Status ImportPage(const Context& ctx, const federation::Link& link, const Catalog& page, Time now,
                    ImportState& state, bool last) override;

  Result<CopyList> CopyFiles(const Context& ctx, const id::ID& item) override;
  Status CreateCopy(const Context& ctx, const Copy& copy) override;
  Status UpdateCopy(const Context& ctx, const Copy& copy) override;
  Result<std::vector<Copy>> Copies(const Context& ctx, const id::ID& link) override;
  Result<std::vector<Copy>> CopiesOf(const Context& ctx, const id::ID& account) override;
  Result<int64_t> InterruptCopies(const Context& ctx, Time now) override;
  Result<Carried> CarryProgress(const Context& ctx, const id::ID& link, const id::ID& remote_item,
                                const id::ID& library, const std::vector<std::string>& paths) override;

 private:
  // Not owned. Plain reads use its reader pool, while writes go through the writer or WithTx.
  sqlitedb::DB& db_;
};

// The returned store refers to db without owning it: shared ownership covers the store alone, so
// db must stay alive until the last pointer is gone.
std::shared_ptr<Store> New(sqlitedb::DB& db);

// Removes a received library inside a transaction: its search rows (the full-text tables
// have no foreign key), its files, then the library row, which takes the rest by cascade.
// The catalogue import drops a library no longer shared with the same routine.
Status DropLibrary(const Context& ctx, sqlitedb::Tx& tx, const id::ID& library);

}  // namespace quillmere::federation::sqlstore
