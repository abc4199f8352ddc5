// Module repositories: the signed documents a source publishes (roots, indexes, releases and
// the server's own release keys), the module archives that carry a module's folder, the tree
// digest that ties a signed release to the files on disk, and the module files administrators
// upload. Every operation is a pure function of its arguments (the clock is passed in): the
// store decides which versions it has already seen and passes those floors in, so that a
// repository can never move this server back to older documents.
//
//   Root root = TRY(OpenRoot(root_json, anchor, seen_root));
//   Index index = TRY(root.OpenIndex(index_json, seen_index, Now()));
//   Release rel = TRY(root.OpenRelease(index.releases[0]));
//   TRY(Unpack(archive, staging));   // then TreeDigest(staging) == artifact.tree
#pragma once

#include <array>
#include <cstdint>
#include <istream>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/time.h"

namespace quillmere::modules::repo {

// The base error, also where the module contract's coded Error is in sight.
using Error = quillmere::Error;

// The distinct refusals of documents, found with Is through any wrapping.
extern const Error kErrBadSignature;  // "repo: bad signature or unknown key"
extern const Error kErrOlder;         // "repo: older than what this server has already seen"
extern const Error kErrRevokedKey;    // "repo: signed with a revoked key"
extern const Error kErrExpired;       // "repo: the index has expired"
// Every refusal of an archive or module file wraps this one.
extern const Error kErrRefused;       // "repo: refused archive"

// An Ed25519 public key: 32 raw bytes.
using PublicKey = std::array<uint8_t, 32>;

// Reads "ed25519:" and the padded base64 of 32 bytes, white space around allowed.
Result<PublicKey> ParseKey(std::string_view text);
// The text form of a key ("ed25519:" + 44 base64 characters).
std::string KeyText(const PublicKey& key);
// The lower-case hexadecimal form of the first 8 bytes of the key's SHA-256.
std::string KeyID(const PublicKey& key);

// The largest documents read.
inline constexpr size_t kMaxRoot = 65536;
inline constexpr size_t kMaxIndex = 16777216;
inline constexpr size_t kMaxServerKeys = 65536;
// The largest archive of a release.
inline constexpr int64_t kMaxArchive = 536870912;
// The longest an index may claim to stay valid.
inline constexpr Duration kMaxIndexLife = std::chrono::hours(24 * 14);

// One platform's archive of a release.
struct Artifact {
  int64_t size = 0;
  std::string sha256;  // of the archive file
  std::string tree;    // TreeDigest of the unpacked module
};

// One version of one module.
struct Release {
  std::string id;
  uint64_t sequence = 0;
  std::string version;
  std::string definition;  // the module's manifest, as the release wrote it (JSON)
  std::map<std::string, Artifact> platforms;  // "linux/amd64", "linux/arm64"
};

// The list of current releases.
struct Index {
  uint64_t version = 0;
  Time expires;
  std::vector<std::string> releases;  // release envelopes, as written
};

// Which keys sign a source's releases and indexes.
struct Root {
  uint64_t version = 0;
  std::vector<std::string> release_keys, index_keys, revoked_keys;  // as written
  // Derived when opened: the usable keys (revoked ones removed) and the revoked ids.
  std::vector<PublicKey> release, index;
  std::vector<std::string> revoked;

  // Opens an index signed by one of the index keys: never older than seen, valid now, and
  // never for more than 14 days.
  Result<Index> OpenIndex(std::string_view envelope, uint64_t seen, Time now) const;
  // Opens a release signed by one of the release keys; kErrRevokedKey when a revoked key
  // signed it.
  Result<Release> OpenRelease(std::string_view envelope) const;
  // Whether one of the usable index keys has this id.
  bool SignsIndex(std::string_view key_id) const;
  std::vector<std::string> RevokedIDs() const { return revoked; }
};

// Opens a root signed by the source's anchor; never older than seen.
Result<Root> OpenRoot(std::string_view envelope, const PublicKey& anchor, uint64_t seen);

// Checks an installed version's release again before it starts: kErrRevokedKey when the key
// that signed it is among revoked.
Result<Release> CheckInstalled(std::string_view envelope, const Root& root, const std::vector<std::string>& revoked);

// The keys that sign the server's own releases.
struct ServerKeys {
  uint64_t version = 0;
  std::vector<std::string> keys, revoked;  // as written
};
struct OpenedServerKeys {
  ServerKeys doc;
  std::vector<PublicKey> keys;       // the listed keys less the revoked ones
  std::vector<std::string> revoked;  // the ids of the revoked keys, in document order
};
Result<OpenedServerKeys> OpenServerKeys(std::string_view envelope, const PublicKey& anchor, uint64_t seen);

// "archives/<id>/<sequence>-<platform with - for />.tar.gz".
std::string ArchivePath(std::string_view id, uint64_t sequence, std::string_view platform);

// The text a signature covers: "quillmere-module-repo-1\n", the kind, "\n", the payload.
std::string SignedBytes(std::string_view kind, std::string_view payload);

// --- Module archives ---

// The limits of Unpack.
inline constexpr int kMaxEntries = 8192;
inline constexpr int kMaxFiles = 4096;
inline constexpr int64_t kMaxUnpacked = int64_t{1} << 31;

// Whether a path (relative, "/" separated) may be part of a module: clean, local, 1 to 255
// bytes, and manifest.json, graph.json or under bin/ or assets/.
bool ValidEntry(std::string_view path);

// Unpacks a gzip-compressed tar into an existing folder: every file created exclusively
// beneath it (never through a link), 0755 under bin/, 0644 otherwise; refusals wrap
// kErrRefused. On failure what was unpacked stays: callers unpack into a folder of their own.
Status Unpack(std::istream& in, const std::string& dest);
// Packs a module folder: files in byte order with only name, type, mode and size in their
// headers and no gzip time, so packing twice gives the same bytes.
Status Pack(const std::string& folder, std::ostream& out);
// The SHA-256 over one line per regular file (path NUL size NUL sha256 "\n") in byte order of
// the paths, as 64 lower-case hexadecimal characters.
Result<std::string> TreeDigest(const std::string& folder);
// The SHA-256 of a file and its size.
Result<std::pair<std::string, int64_t>> FileDigest(const std::string& path);
// The SHA-256 of bytes as 64 lower-case hexadecimal characters.
std::string Sha256Hex(std::string_view data);

// A module file an administrator uploads.
struct Bundle {
  std::string root;     // root.json; empty for an unsigned file
  std::string release;  // release.json; empty for an unsigned file
  std::string archive_path;  // the temporary copy of the module archive, the caller's to remove
  bool unsigned_file = false;
};
inline constexpr size_t kMaxBundleRoot = 65536;
inline constexpr size_t kMaxBundleRelease = 524288;
// Reads a signed bundle (a tar of root.json, release.json and module.tar.gz) or a bare module
// archive; the archive is copied into tmp_dir.
Result<Bundle> ReadBundle(const std::string& path, const std::string& tmp_dir);

}  // namespace quillmere::modules::repo
