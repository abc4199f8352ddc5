// Named queries of the federation's tables: allowed accounts, invitations, links, grants
// and viewers, and the removal of a library received on a link.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sqlitedb/conn.h"

namespace quillmere::dbgen {

// Allowed accounts (federation_accounts).

Result<int64_t> CountFederationAccount(const Context& ctx, sqlitedb::DBTX& db, const sqlitedb::Bytes& account_id);

struct InsertFederationAccountParams {
  sqlitedb::Bytes account_id;
  int64_t granted_at = 0;
};
// Does nothing when the account is allowed already: the first date stays.
Status InsertFederationAccount(const Context& ctx, sqlitedb::DBTX& db, const InsertFederationAccountParams& p);
Status DeleteFederationAccount(const Context& ctx, sqlitedb::DBTX& db, const sqlitedb::Bytes& account_id);
// Oldest permission first.
Result<std::vector<sqlitedb::Bytes>> FederationAccountIDs(const Context& ctx, sqlitedb::DBTX& db);

// Invitations (federation_invites), read without their secret digest.

struct FederationInviteRow {
  sqlitedb::Bytes id;
  sqlitedb::Bytes account_id;
  std::string label;
  int64_t expires_at = 0;
  std::optional<int64_t> used_at;
  std::optional<sqlitedb::Bytes> link_id;
  int64_t created_at = 0;
};
Status ScanFederationInviteRow(sqlitedb::Rows& rows, FederationInviteRow& r);

struct InsertFederationInviteParams {
  sqlitedb::Bytes id;
  sqlitedb::Bytes account_id;
  sqlitedb::Bytes secret_sha256;
  std::string label;
  int64_t expires_at = 0;
  int64_t created_at = 0;
};
Status InsertFederationInvite(const Context& ctx, sqlitedb::DBTX& db, const InsertFederationInviteParams& p);

// Newest first, at most 200.
Result<std::vector<FederationInviteRow>> FederationInvites(const Context& ctx, sqlitedb::DBTX& db);
Result<std::vector<FederationInviteRow>> FederationInvitesOfAccount(const Context& ctx, sqlitedb::DBTX& db,
                                                                    const sqlitedb::Bytes& account_id);

Result<int64_t> DeleteFederationInvite(const Context& ctx, sqlitedb::DBTX& db, const sqlitedb::Bytes& id);
struct DeleteFederationInviteOfAccountParams {
  sqlitedb::Bytes id;
  sqlitedb::Bytes account_id;
};
Result<int64_t> DeleteFederationInviteOfAccount(const Context& ctx, sqlitedb::DBTX& db,
                                                const DeleteFederationInviteOfAccountParams& p);

struct UsableFederationInviteParams {
  sqlitedb::Bytes id;
  sqlitedb::Bytes secret_sha256;
  int64_t now = 0;
};
// The invitation when its digest matches, it is unused and it expires after now
// (kErrNoRows otherwise, whatever the reason).
Result<FederationInviteRow> UsableFederationInvite(const Context& ctx, sqlitedb::DBTX& db,
                                                   const UsableFederationInviteParams& p);

struct MarkFederationInviteUsedParams {
  int64_t used_at = 0;
  sqlitedb::Bytes link_id;
  sqlitedb::Bytes id;
};
Status MarkFederationInviteUsed(const Context& ctx, sqlitedb::DBTX& db, const MarkFederationInviteUsedParams& p);

// Links (federation_links), read without updated_at.

struct FederationLinkRow {
  sqlitedb::Bytes id;
  sqlitedb::Bytes account_id;
  sqlitedb::Bytes peer_key;
  sqlitedb::Bytes peer_link_id;
  std::string peer_name;
  std::string peer_account_name;
  std::string peer_addresses;  // JSON array of texts
  std::string label;
  std::string state;
  int64_t max_streams = 0;
  int64_t max_mbps = 0;
  int64_t transcode_allowed = 0;
  std::optional<int64_t> synced_at;
  std::string sync_error;
  std::optional<int64_t> last_seen_at;
  int64_t created_at = 0;
};
Status ScanFederationLinkRow(sqlitedb::Rows& rows, FederationLinkRow& r);

struct InsertFederationLinkParams {
  sqlitedb::Bytes id;
  sqlitedb::Bytes account_id;
  sqlitedb::Bytes peer_key;
  sqlitedb::Bytes peer_link_id;
  std::string peer_name;
  std::string peer_account_name;
  std::string peer_addresses;
  std::string label;
  std::string state;
  int64_t max_streams = 0;
  bool transcode_allowed = false;
  int64_t created_at = 0;  // also updated_at
};
Status InsertFederationLink(const Context& ctx, sqlitedb::DBTX& db, const InsertFederationLinkParams& p);

Result<FederationLinkRow> FederationLink(const Context& ctx, sqlitedb::DBTX& db, const sqlitedb::Bytes& id);
// Oldest first.
Result<std::vector<FederationLinkRow>> FederationLinks(const Context& ctx, sqlitedb::DBTX& db);
Result<std::vector<FederationLinkRow>> FederationLinksOfAccount(const Context& ctx, sqlitedb::DBTX& db,
                                                                const sqlitedb::Bytes& account_id);

struct UpdateFederationLinkParams {
  std::string label;
  std::string state;
  int64_t max_streams = 0;
  int64_t max_mbps = 0;
  bool transcode_allowed = false;
  std::string peer_addresses;
  int64_t updated_at = 0;
  sqlitedb::Bytes id;
};
Result<int64_t> UpdateFederationLink(const Context& ctx, sqlitedb::DBTX& db, const UpdateFederationLinkParams& p);

struct SetFederationLinkSeenParams {
  int64_t last_seen_at = 0;
  sqlitedb::Bytes id;
};
Status SetFederationLinkSeen(const Context& ctx, sqlitedb::DBTX& db, const SetFederationLinkSeenParams& p);

struct SetFederationPeerNameParams {
  std::string peer_name;
  sqlitedb::Bytes id;
};
Status SetFederationPeerName(const Context& ctx, sqlitedb::DBTX& db, const SetFederationPeerNameParams& p);

struct SetFederationSyncParams {
  int64_t synced_at = 0;
  std::string sync_error;
  sqlitedb::Bytes id;
};
Status SetFederationSync(const Context& ctx, sqlitedb::DBTX& db, const SetFederationSyncParams& p);

Result<int64_t> DeleteFederationLink(const Context& ctx, sqlitedb::DBTX& db, const sqlitedb::Bytes& id);

// The local libraries received on a link.
Result<std::vector<sqlitedb::Bytes>> ReceivedLibraryIDs(const Context& ctx, sqlitedb::DBTX& db,
                                                        const sqlitedb::Bytes& link_id);

// Grants (federation_grants).

struct FederationGrantRow {
  std::string scope;
  sqlitedb::Bytes target_id;
  std::string level;
};
// Ordered by scope, then target.
Result<std::vector<FederationGrantRow>> FederationGrants(const Context& ctx, sqlitedb::DBTX& db,
                                                         const sqlitedb::Bytes& link_id);
Status DeleteFederationGrants(const Context& ctx, sqlitedb::DBTX& db, const sqlitedb::Bytes& link_id);
struct InsertFederationGrantParams {
  sqlitedb::Bytes link_id;
  std::string scope;
  sqlitedb::Bytes target_id;
  std::string level;
  int64_t updated_at = 0;
};
Status InsertFederationGrant(const Context& ctx, sqlitedb::DBTX& db, const InsertFederationGrantParams& p);

// Viewers (federation_viewers).

Result<std::vector<sqlitedb::Bytes>> FederationViewers(const Context& ctx, sqlitedb::DBTX& db,
                                                       const sqlitedb::Bytes& link_id);
Status DeleteFederationViewers(const Context& ctx, sqlitedb::DBTX& db, const sqlitedb::Bytes& link_id);
struct InsertFederationViewerParams {
  sqlitedb::Bytes link_id;
  sqlitedb::Bytes account_id;
};
// Does nothing for an account already there.
Status InsertFederationViewer(const Context& ctx, sqlitedb::DBTX& db, const InsertFederationViewerParams& p);

// Places and artwork.

struct ItemPlaceRow {
  sqlitedb::Bytes id;
  sqlitedb::Bytes root_id;
  sqlitedb::Bytes library_id;
  std::string kind;
  std::optional<int64_t> age_min;  // the root's
  bool federated = false;
};
Result<ItemPlaceRow> ItemPlace(const Context& ctx, sqlitedb::DBTX& db, const sqlitedb::Bytes& item_id);

Result<sqlitedb::Bytes> ArtworkItemID(const Context& ctx, sqlitedb::DBTX& db, const sqlitedb::Bytes& artwork_id);

// Lookups across the catalogue.

struct FederationReceivedRow {
  sqlitedb::Bytes library_id;
  std::string name;   // as received
  std::string kind;   // the local library's
  std::string level;  // the library's own
  int64_t items = 0;  // works without parent
  int64_t best = 0;   // the best level of its works: copy 3, play 2, view 1, else 0
};
// By the received name.
Result<std::vector<FederationReceivedRow>> FederationReceived(const Context& ctx, sqlitedb::DBTX& db,
                                                              const sqlitedb::Bytes& link_id);

struct FederationOriginRow {
  sqlitedb::Bytes library_id;
  sqlitedb::Bytes link_id;
  std::string shown;   // label, else the peer's account name, else the peer's server name
  std::string server;  // the peer's server name
};
Result<std::vector<FederationOriginRow>> FederationOrigins(const Context& ctx, sqlitedb::DBTX& db);

struct FederationTwinRow {
  sqlitedb::Bytes item_id;
  sqlitedb::Bytes library_id;
  std::string key;
  std::string level;  // the work's own received level, else its received library's, else empty
  int64_t episodes = 0;
};
// libs: a JSON list of hex ids.
Result<std::vector<FederationTwinRow>> FederationTwins(const Context& ctx, sqlitedb::DBTX& db, const std::string& libs);

struct FederationRemoteRow {
  sqlitedb::Bytes link_id;
  sqlitedb::Bytes remote_id;
  std::string level;
};
Result<FederationRemoteRow> FederationRemoteOf(const Context& ctx, sqlitedb::DBTX& db, const std::string& kind,
                                               const sqlitedb::Bytes& local_id);
Result<sqlitedb::Bytes> FederationLocalOf(const Context& ctx, sqlitedb::DBTX& db, const sqlitedb::Bytes& link_id,
                                          const std::string& kind, const sqlitedb::Bytes& remote_id);

struct FederationFileStateRow {
  sqlitedb::Bytes item_id;
  int64_t size_bytes = 0;
  int64_t mtime = 0;
};
// A present file linked to a version.
Result<FederationFileStateRow> FederationFileState(const Context& ctx, sqlitedb::DBTX& db,
                                                   const sqlitedb::Bytes& file_id);
// The level of a received file's work (its own, else its library's); no row for any other.
Result<std::string> FederationLevelOfFile(const Context& ctx, sqlitedb::DBTX& db, const sqlitedb::Bytes& file_id);

struct FederationFileSourceRow {
  std::string root_path;
  std::string rel_path;
  int64_t size_bytes = 0;
  int64_t mtime = 0;
};
// A present file on an online source of this server's own (never a received library's).
Result<FederationFileSourceRow> FederationFileSource(const Context& ctx, sqlitedb::DBTX& db,
                                                     const sqlitedb::Bytes& file_id);

// The catalogue served on a link. Lists of ids travel as one JSON text of hex ids.

struct ExportLibraryRow {
  sqlitedb::Bytes id;
  std::string name;
  std::string kind;
};
// The shared movie and series libraries among libs: never private, never received.
Result<std::vector<ExportLibraryRow>> ExportLibraries(const Context& ctx, sqlitedb::DBTX& db, const std::string& libs);

struct ExportTitleRow {
  sqlitedb::Bytes id;
  sqlitedb::Bytes library_id;
  std::optional<int64_t> age_min;
};
// Films and series of libs with a present file under them, by id.
Result<std::vector<ExportTitleRow>> ExportTitles(const Context& ctx, sqlitedb::DBTX& db, const std::string& libs);

struct ExportItemRow {
  sqlitedb::Bytes id;
  sqlitedb::Bytes library_id;
  std::string kind;
  std::optional<sqlitedb::Bytes> parent_id;
  sqlitedb::Bytes root_id;
  std::optional<int64_t> index_number;
  std::string title;
  std::string sort_title;
  std::string original_title;
  std::optional<int64_t> year;
  std::string synopsis;
  std::optional<int64_t> age_min;
  std::string genres;
  int64_t added_at = 0;
};
// Every item under the titles of roots: by title, then kind rank, index and id.
Result<std::vector<ExportItemRow>> ExportItems(const Context& ctx, sqlitedb::DBTX& db, const std::string& roots);

struct ExportExternalIDRow {
  sqlitedb::Bytes item_id;
  std::string provider;
  std::string external_id;
};
Result<std::vector<ExportExternalIDRow>> ExportExternalIDs(const Context& ctx, sqlitedb::DBTX& db,
                                                           const std::string& items);

struct ExportArtworkRow {
  sqlitedb::Bytes item_id;
  sqlitedb::Bytes id;
  std::string kind;
};
// By item, kind, the locked choice first, then source and id.
Result<std::vector<ExportArtworkRow>> ExportArtwork(const Context& ctx, sqlitedb::DBTX& db, const std::string& items);

struct ExportFileRow {
  sqlitedb::Bytes item_id;
  sqlitedb::Bytes id;
  int64_t size_bytes = 0;
  int64_t mtime = 0;
  std::string container;
  int64_t duration_ms = 0;
  int64_t bit_rate = 0;
};
// Present files with a good analysis, by edition label, version age and id.
Result<std::vector<ExportFileRow>> ExportFiles(const Context& ctx, sqlitedb::DBTX& db, const std::string& items);

struct ExportStreamRow {
  sqlitedb::Bytes file_id;
  int64_t stream_index = 0;
  std::string kind, codec, profile;
  int64_t level = 0, bit_rate = 0, width = 0, height = 0;
  std::string frame_rate;
  int64_t bit_depth = 0;
  std::string pix_fmt, color_primaries, color_transfer, color_space, color_range, hdr;
  int64_t dv_profile = 0;
  double hdr_peak_nits = 0;
  bool interlaced = false;
  int64_t channels = 0;
  std::string channel_layout;
  int64_t sample_rate = 0;
  std::string language, title;
  bool is_default = false, is_forced = false, hearing_impaired = false;
  std::string subtitle_format;
};
Result<std::vector<ExportStreamRow>> ExportStreams(const Context& ctx, sqlitedb::DBTX& db, const std::string& files);

struct ExportChapterRow {
  sqlitedb::Bytes file_id;
  int64_t start_ms = 0, end_ms = 0;
  std::string title;
};
Result<std::vector<ExportChapterRow>> ExportChapters(const Context& ctx, sqlitedb::DBTX& db, const std::string& files);

struct ExportMarkerRow {
  sqlitedb::Bytes file_id;
  std::string kind;
  int64_t start_ms = 0, end_ms = 0;
};
Result<std::vector<ExportMarkerRow>> ExportMarkers(const Context& ctx, sqlitedb::DBTX& db, const std::string& files);

// Eight figures over libs that move with anything an export shows (items, files, artwork,
// markers, analyses).
struct ExportFiguresRow {
  int64_t items = 0, items_updated = 0, files = 0, files_updated = 0, artwork = 0, artwork_at = 0, markers = 0,
          analyses = 0;
};
Result<ExportFiguresRow> ExportFigures(const Context& ctx, sqlitedb::DBTX& db, const std::string& libs);

// The catalogue import: federated libraries, the id mapping and the rows a link brings.

struct FederationIDRow {
  std::string kind;
  sqlitedb::Bytes remote_id;
  sqlitedb::Bytes local_id;
  std::optional<sqlitedb::Bytes> digest;
};
Result<std::vector<FederationIDRow>> FederationIDsOfLink(const Context& ctx, sqlitedb::DBTX& db,
                                                         const sqlitedb::Bytes& link_id);
// The link's mappings of one kind for the remote ids of a JSON list of hex ids.
Result<std::vector<FederationIDRow>> FederationIDsAmong(const Context& ctx, sqlitedb::DBTX& db,
                                                        const sqlitedb::Bytes& link_id, const std::string& kind,
                                                        const std::string& remote_ids);

struct UpsertFederationIDParams {
  sqlitedb::Bytes link_id;
  std::string kind;
  sqlitedb::Bytes remote_id;
  sqlitedb::Bytes local_id;
  std::string level;
  std::optional<sqlitedb::Bytes> digest;
};
Status UpsertFederationID(const Context& ctx, sqlitedb::DBTX& db, const UpsertFederationIDParams& p);
// The link's mappings whose local item or file is gone.
Status DeleteDanglingFederationIDs(const Context& ctx, sqlitedb::DBTX& db, const sqlitedb::Bytes& link_id);

struct FederatedLibraryRow {
  sqlitedb::Bytes remote_id;
  sqlitedb::Bytes library_id;
  sqlitedb::Bytes source_id;
};
Result<std::vector<FederatedLibraryRow>> FederatedLibrariesOfLink(const Context& ctx, sqlitedb::DBTX& db,
                                                                  const sqlitedb::Bytes& link_id);

struct InsertFederatedLibraryParams {
  sqlitedb::Bytes library_id;
  sqlitedb::Bytes source_id;
  sqlitedb::Bytes link_id;
  sqlitedb::Bytes remote_id;
  std::string local_name;  // "federation <hex>"
  std::string name;        // as received
  std::string kind;
  std::string level;
  std::string root_path;
  int64_t now = 0;
};
// The three rows of a received library: the library, its one source and its federation row.
Status InsertFederatedLibraryRow(const Context& ctx, sqlitedb::DBTX& db, const InsertFederatedLibraryParams& p);
Status InsertFederatedSourceRow(const Context& ctx, sqlitedb::DBTX& db, const InsertFederatedLibraryParams& p);
Status InsertFederationLibraryRow(const Context& ctx, sqlitedb::DBTX& db, const InsertFederatedLibraryParams& p);

struct UpdateFederationLibraryParams {
  std::string name;
  std::string level;
  sqlitedb::Bytes library_id;
};
Status UpdateFederationLibrary(const Context& ctx, sqlitedb::DBTX& db, const UpdateFederationLibraryParams& p);

// The library of an item (kErrNoRows when it is gone).
Result<sqlitedb::Bytes> ItemLibraryID(const Context& ctx, sqlitedb::DBTX& db, const sqlitedb::Bytes& item_id);

struct FederatedItemParams {
  sqlitedb::Bytes id;
  sqlitedb::Bytes library_id;
  std::string kind;
  std::optional<sqlitedb::Bytes> parent_id;
  sqlitedb::Bytes root_id;
  std::optional<int64_t> index_number;
  std::string match_key;
  std::string title;
  std::string sort_title;
  std::string original_title;
  std::optional<int64_t> year;
  std::string synopsis;
  std::optional<int64_t> age_min;
  std::string genres;
  int64_t added_at = 0;
  int64_t now = 0;
};
Status InsertFederatedItem(const Context& ctx, sqlitedb::DBTX& db, const FederatedItemParams& p);
// The shown values and the index; kind, parent, root, library and added_at stay.
Status UpdateFederatedItem(const Context& ctx, sqlitedb::DBTX& db, const FederatedItemParams& p);
// An item with its search rows (the full-text tables have no foreign key); its children,
// editions and the rest go by cascade.
Status DeleteItemWords(const Context& ctx, sqlitedb::DBTX& db, const sqlitedb::Bytes& item_id);
Status DeleteItemTrigrams(const Context& ctx, sqlitedb::DBTX& db, const sqlitedb::Bytes& item_id);
Status DeleteItemSearchKey(const Context& ctx, sqlitedb::DBTX& db, const sqlitedb::Bytes& item_id);
Status DeleteMediaItem(const Context& ctx, sqlitedb::DBTX& db, const sqlitedb::Bytes& item_id);

Status DeleteItemExternalIDs(const Context& ctx, sqlitedb::DBTX& db, const sqlitedb::Bytes& item_id);
struct InsertFederatedExternalIDParams {
  sqlitedb::Bytes item_id;
  sqlitedb::Bytes library_id;
  std::string provider;
  std::string external_id;
};
// Does nothing when the library already holds the provider's id.
Status InsertFederatedExternalID(const Context& ctx, sqlitedb::DBTX& db, const InsertFederatedExternalIDParams& p);

struct FederatedArtworkRow {
  sqlitedb::Bytes id;
  std::string kind;
};
Result<std::vector<FederatedArtworkRow>> FederatedArtwork(const Context& ctx, sqlitedb::DBTX& db,
                                                          const sqlitedb::Bytes& item_id);
struct InsertFederatedArtworkParams {
  sqlitedb::Bytes id;
  sqlitedb::Bytes item_id;
  std::string kind;
  std::string remote_path;
  int64_t created_at = 0;
};
Status InsertFederatedArtwork(const Context& ctx, sqlitedb::DBTX& db, const InsertFederatedArtworkParams& p);
Status SetArtworkPath(const Context& ctx, sqlitedb::DBTX& db, const std::string& remote_path, const sqlitedb::Bytes& id);
// kinds: a JSON list of the kinds kept.
Status DeleteFederatedArtworkBut(const Context& ctx, sqlitedb::DBTX& db, const sqlitedb::Bytes& item_id,
                                 const std::string& kinds);

Result<sqlitedb::Bytes> DefaultEditionID(const Context& ctx, sqlitedb::DBTX& db, const sqlitedb::Bytes& item_id);
Status InsertDefaultEdition(const Context& ctx, sqlitedb::DBTX& db, const sqlitedb::Bytes& id,
                            const sqlitedb::Bytes& item_id, int64_t now);

struct FederatedFileRow {
  sqlitedb::Bytes source_id;
  std::optional<sqlitedb::Bytes> version_id;
  std::optional<sqlitedb::Bytes> edition_id;  // the version's
};
// kErrNoRows when the file is gone.
Result<FederatedFileRow> FederatedFile(const Context& ctx, sqlitedb::DBTX& db, const sqlitedb::Bytes& file_id);

struct FederatedFileParams {
  sqlitedb::Bytes id;
  sqlitedb::Bytes source_id;
  std::string rel_path;
  int64_t size_bytes = 0;
  int64_t mtime = 0;
  sqlitedb::Bytes version_id;
  int64_t analysis_version = 0;
  int64_t now = 0;
};
Status InsertFederatedFile(const Context& ctx, sqlitedb::DBTX& db, const FederatedFileParams& p);
// Present again, on the given source and version.
Status UpdateFederatedFile(const Context& ctx, sqlitedb::DBTX& db, const FederatedFileParams& p);
Status DeleteMediaFile(const Context& ctx, sqlitedb::DBTX& db, const sqlitedb::Bytes& file_id);

struct FederatedAnalysisParams {
  sqlitedb::Bytes file_id;
  std::string container;
  int64_t duration_ms = 0;
  int64_t bit_rate = 0;
  int64_t parser_version = 0;
  int64_t now = 0;
};
Status UpsertFederatedAnalysis(const Context& ctx, sqlitedb::DBTX& db, const FederatedAnalysisParams& p);

// Does nothing for an index already there.
Status InsertFederatedStream(const Context& ctx, sqlitedb::DBTX& db, const ExportStreamRow& s);
Status InsertFederatedChapter(const Context& ctx, sqlitedb::DBTX& db, const sqlitedb::Bytes& file_id,
                              int64_t position, int64_t start_ms, int64_t end_ms, const std::string& title);
// Does nothing for a kind already there.
Status InsertFederatedMarker(const Context& ctx, sqlitedb::DBTX& db, const ExportMarkerRow& m);

// The search rows of a work: its number in search_keys, then one row in each full-text
// table under that number.
Result<std::optional<int64_t>> SearchKeyOfItem(const Context& ctx, sqlitedb::DBTX& db, const sqlitedb::Bytes& item_id);
Result<int64_t> InsertSearchKeyOfItem(const Context& ctx, sqlitedb::DBTX& db, const sqlitedb::Bytes& item_id);
Status DeleteSearchRows(const Context& ctx, sqlitedb::DBTX& db, int64_t rid);
Status InsertSearchRows(const Context& ctx, sqlitedb::DBTX& db, int64_t rid, const sqlitedb::Bytes& item_id,
                        const std::string& title, const std::string& original_title, const std::string& genres);

// Every version of an item of the link's federated libraries that has no file left.
Status DeleteEmptyFederatedVersions(const Context& ctx, sqlitedb::DBTX& db, const sqlitedb::Bytes& link_id);

// Copies of linked servers' titles, and what a title's copy holds here.

struct FederationCopyRow {
  sqlitedb::Bytes id;
  sqlitedb::Bytes link_id;
  sqlitedb::Bytes account_id;
  sqlitedb::Bytes remote_item;
  std::string title;
  sqlitedb::Bytes library_id;
  std::string state;
  int64_t bytes_done = 0;
  int64_t bytes_total = 0;
  std::string error;
  int64_t created_at = 0;
  int64_t updated_at = 0;
};
Status InsertFederationCopy(const Context& ctx, sqlitedb::DBTX& db, const FederationCopyRow& p);
// State, bytes, error, title and time of the copy with that id.
Result<int64_t> UpdateFederationCopy(const Context& ctx, sqlitedb::DBTX& db, const FederationCopyRow& p);
// Newest first, at most 200.
Result<std::vector<FederationCopyRow>> FederationCopiesOfLink(const Context& ctx, sqlitedb::DBTX& db,
                                                              const sqlitedb::Bytes& link_id);
Result<std::vector<FederationCopyRow>> FederationCopiesOfAccount(const Context& ctx, sqlitedb::DBTX& db,
                                                                 const sqlitedb::Bytes& account_id);
// Copies left queued or running by a stop become failed with "interrupted".
Result<int64_t> InterruptFederationCopies(const Context& ctx, sqlitedb::DBTX& db, int64_t now);

struct CopyHeadRow {
  std::string kind;
  std::optional<int64_t> number;
  std::optional<int64_t> parent_number;
  std::string root_title;
  std::optional<int64_t> root_year;
  std::string root_kind;
};
// A film, series, season or episode with its work's title, year and kind.
Result<CopyHeadRow> CopyHead(const Context& ctx, sqlitedb::DBTX& db, const sqlitedb::Bytes& item_id);

struct CopyFileRow {
  std::string root_path;
  std::string rel_path;
  int64_t size_bytes = 0;
  int64_t mtime = 0;
  std::string kind;  // the film's or the episode's
  int64_t season = 0;
  int64_t episode = 0;
  std::string sha256;  // lowercase hex of a checksum found sound at this size, else empty
};
// The present files on this server's own online sources of the films and episodes that are
// the item, below it or of its work: by season, episode, then file id.
Result<std::vector<CopyFileRow>> CopyFiles(const Context& ctx, sqlitedb::DBTX& db, const sqlitedb::Bytes& item_id);

// Carrying watch progress from a federated title to its copy.

// The work a title belongs to.
Result<sqlitedb::Bytes> ItemRoot(const Context& ctx, sqlitedb::DBTX& db, const sqlitedb::Bytes& item_id);
// How many of the paths (a JSON array of texts) are files of versions in the library.
Result<int64_t> CountCopiedPaths(const Context& ctx, sqlitedb::DBTX& db, const sqlitedb::Bytes& library_id,
                                 const std::string& paths);
struct NumberedItemRow {
  sqlitedb::Bytes id;
  std::string kind;
  int64_t season = 0;
  int64_t episode = 0;
};
// The films and episodes those files of the library belong to.
Result<std::vector<NumberedItemRow>> CopiedItems(const Context& ctx, sqlitedb::DBTX& db,
                                                 const sqlitedb::Bytes& library_id, const std::string& paths);
// The episodes of a work.
Result<std::vector<NumberedItemRow>> EpisodesOfRoot(const Context& ctx, sqlitedb::DBTX& db,
                                                    const sqlitedb::Bytes& root_id);
struct CarryProgressParams {
  sqlitedb::Bytes from_item;
  sqlitedb::Bytes to_item;
};
// Every resume point of from_item written on to_item, over a point there only when its
// client event is strictly later; the rows written.
Result<int64_t> CarryResumePoints(const Context& ctx, sqlitedb::DBTX& db, const CarryProgressParams& p);
struct HistoryToCarryRow {
  sqlitedb::Bytes account_id;
  int64_t watched_at = 0;
};
// The accounts with history on from_item and none on to_item, with their latest time.
Result<std::vector<HistoryToCarryRow>> HistoryToCarry(const Context& ctx, sqlitedb::DBTX& db,
                                                      const CarryProgressParams& p);
struct InsertHistoryParams {
  sqlitedb::Bytes id;
  sqlitedb::Bytes account_id;
  sqlitedb::Bytes item_id;
  int64_t watched_at = 0;
};
Status InsertCarriedHistory(const Context& ctx, sqlitedb::DBTX& db, const InsertHistoryParams& p);

}  // namespace quillmere::dbgen
