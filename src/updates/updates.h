// Self-update of the server: the signed release manifest the project publishes, the keys
// allowed to sign it, the version order, the files through which the unprivileged server
// hands a release to the privileged side that installs it, and the installation kinds.
//
//   Trust trust{.keys = build_keys, .root = root, .state = dir + "/keys-version"};
//   std::vector<Key> keys = TRY(trust.Resolve(keys_json));
//   Manifest m = TRY(Verify(manifest_bytes, signature, keys));
//   TRY(m.Fresh(Now()));
//   if (Newer(m.version, running)) ...
//
// Inside this namespace Result and Status are the hand-off and service records: write
// quillmere::Result<T> and quillmere::Status for the error values.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "base/time.h"

namespace quillmere::updates {

// An Ed25519 public key as raw bytes; only keys of exactly 32 bytes are ever used.
using Key = std::vector<uint8_t>;

// The base errors of the manifest checks, found with Is through their wrapping.
extern const Error kErrSignature;    // "updates: the signature does not match"
extern const Error kErrUnusable;     // "updates: unusable manifest"
extern const Error kErrOutOfDate;    // "updates: the update manifest is out of date"
extern const Error kErrKeysMissing;  // "updates: the list of release keys is missing"

// The text before the manifest bytes that a release signature covers.
inline constexpr std::string_view kSignedPrefix = "quillmere-update-v1\n";
// The largest artifact a manifest may announce (2 GiB).
inline constexpr int64_t kMaxArtifactSize = int64_t{1} << 31;

// One installable file: kind and processor name it ("deb-amd64", "tar-amd64").
struct Artifact {
  std::string url;
  std::string sha256;  // lower-case hexadecimal, checked for its case at download time
  int64_t size = 0;
};

// A container image, by repository and digest (never by tag).
struct Image {
  std::string ref;
  std::string digest;
};

// The release manifest as read (leniently) from the bytes a key verified.
struct Manifest {
  std::string version;
  std::optional<Time> released_at;
  std::string notes;
  std::map<std::string, Artifact> artifacts;
  std::map<std::string, Image> images;  // by processor
  std::optional<Time> expires;

  // Refuses a manifest without expiry or at or past it (kErrOutOfDate wrapped).
  quillmere::Status Fresh(Time now) const;
};

// Checks the signature over kSignedPrefix and the bytes with each 32-byte key in turn, then
// reads and validates the manifest. Nothing is read before a key verified it.
quillmere::Result<Manifest> Verify(std::string_view manifest, std::string_view signature, const std::vector<Key>& keys);

// The build-time list: comma-separated padded base64 keys of 32 bytes, blanks around and
// empty entries skipped; one bad entry fails the whole list ("updates: bad public key %q").
quillmere::Result<std::vector<Key>> ParseKeys(std::string_view list);

// Which keys may sign a release: those built in and those of the root-signed keys document,
// with the memory of the newest keys document accepted.
struct Trust {
  std::vector<Key> keys;  // built in
  Key root;               // the project's root key, or empty
  std::string state;      // the key-version memory file, or empty for none

  // The keys to verify a manifest with, given the keys document (possibly empty).
  quillmere::Result<std::vector<Key>> Resolve(std::string_view document) const;
  // The remembered keys-document version (0: none).
  uint64_t Seen() const;
  // Stores a version in the memory file; failures are silent.
  void Remember(uint64_t version) const;
};

// The keys document's address beside the manifest's: the last segment becomes "keys.json".
std::string KeysURL(std::string_view manifest_url);

// A version: MAJOR.MINOR.PATCH with an optional "-" and pre-release text, after an
// optional "v". There is no build suffix.
struct Version {
  int64_t major = 0, minor = 0, patch = 0;
  std::string pre;
};
quillmere::Result<Version> ParseVersion(std::string_view text);
// Whether a is strictly newer than b; false when either does not parse.
bool Newer(std::string_view a, std::string_view b);
// The order of two pre-release texts: negative, zero or positive.
int ComparePre(std::string_view x, std::string_view y);
// Two identifiers with the same prefix and trailing numbers ("rc9", "rc10") compare by their
// numbers: the order and true; otherwise false.
std::pair<int, bool> CompareTagged(std::string_view x, std::string_view y);
// Whether both parse with the same major number.
bool SameMajor(std::string_view a, std::string_view b);

// --- The hand-off folder ("updates" in the data directory) ---

inline constexpr std::string_view kRequestFile = "request.json";
inline constexpr std::string_view kResultFile = "result.json";
inline constexpr std::string_view kDownloadFile = "download.bin";
inline constexpr std::string_view kKeysVersionFile = "keys-version";
inline constexpr std::string_view kAgentFile = "agent.json";

// "request.json": an installation request (manifest and signature, with the keys document
// when one was fetched), or a keys-only request (no manifest, no signature, keys set).
struct Request {
  std::optional<std::string> manifest;
  std::optional<std::string> signature;
  std::string keys;  // empty: none

  // The JSON text: standard base64 byte strings, null for a missing manifest or signature,
  // "keys" left out when empty.
  std::string Encode() const;
};

// "result.json", the applier's outcome of its last run.
struct Result {
  std::string from;
  std::string to;
  bool ok = false;
  bool rolled_back = false;
  std::string error;
  Time finished_at{};

  nlohmann::ordered_json ToJSON() const;
};

// Reads "result.json" of a folder leniently; an error (and no result) when it is missing or
// cannot be read as one.
quillmere::Result<Result> ReadResult(const std::string& dir);
// Whether the update agent's last probe found it can replace images ("agent.json" holds
// "images" true).
bool ImagesByAgent(const std::string& dir);
// The version of the release record "release/release.json" of an app folder; empty when
// missing, unreadable or without a version.
std::string ReadRelease(const std::string& app_dir);
// Writes "release.json" (compact, mode 0644) in a folder.
quillmere::Status WriteRelease(const std::string& dir, std::string_view version);

// --- Installation kinds ---

// The installed paths of one host installation kind.
struct Paths {
  std::string binary;
  std::string web;
  std::string ffmpeg;
};
// "deb" and "tar" (a container installation is not in the table).
const std::map<std::string, Paths>& Layouts();
// The kind whose program is the executable (symbolic links resolved): "deb", "tar" or empty.
std::string LayoutOf(const std::string& executable);

}  // namespace quillmere::updates
