// Sealing of stored secrets with the server's secrets key, and the key files themselves.
//
// A sealed value is 0x01, a fresh 12-byte nonce, the AES-256-GCM ciphertext and its 16-byte
// tag: exactly kOverhead bytes longer than the plain value. It is bound to the place where it
// is stored (table, column, row) by associated data (AD), which is authenticated but not
// stored, so a value copied into another row or column does not open.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/id/id.h"
#include "platform/logging/logger.h"

namespace quillmere::secretbox {

using Bytes = std::vector<uint8_t>;

inline constexpr size_t kKeySize = 32;
inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kTagSize = 16;
inline constexpr uint8_t kVersion = 0x01;
// What sealing adds to a value: version byte, nonce and tag.
inline constexpr size_t kOverhead = 1 + kNonceSize + kTagSize;
// The secrets key in the data directory.
inline constexpr std::string_view kKeyFileName = "quillmere.key";

// The one error of Open, whatever the cause (too short, unknown version, wrong key, wrong
// associated data, altered bytes): the user must enter the secret again.
extern const Error kErrUnreadable;
// A key file whose mode lets group or others in. LoadOrCreateFile returns it beside a good
// key, so the caller decides whether to go on.
extern const Error kErrKeyFileTooOpen;

// The bytes of a text, for sealing texts and building associated data.
inline std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Seals and opens with one key. Immutable after New; any number of threads may Seal and Open
// at once (every sealing draws its own nonce).
class Box {
 public:
  // The key must be kKeySize bytes: "secretbox: key must be 32 bytes, got %d".
  static Result<std::shared_ptr<const Box>> New(std::span<const uint8_t> key);

  ~Box();
  Box(const Box&) = delete;
  Box& operator=(const Box&) = delete;

  // A new sealed value; fails only when the random source does ("secretbox: nonce: %w").
  Result<Bytes> Seal(std::span<const uint8_t> plain, std::span<const uint8_t> ad) const;
  // The plain value, or kErrUnreadable.
  Result<Bytes> Open(std::span<const uint8_t> sealed, std::span<const uint8_t> ad) const;
  // A key of its own for another purpose, named by a fixed label: HMAC-SHA256 of the label
  // under the secrets key (32 bytes). The secrets key itself never leaves the box; a key
  // derived under one label tells nothing of the secrets key or of another label's key.
  std::array<uint8_t, 32> DeriveKey(std::string_view label) const;

 private:
  struct Cipher;
  explicit Box(std::unique_ptr<Cipher> c);
  std::unique_ptr<Cipher> cipher_;
};

// Associated data of a stored value: table, "/", column, "/", the row's key bytes (the 16
// bytes of an identifier, or the bytes of a name), with no terminator.
Bytes AD(std::string_view table, std::string_view column, std::span<const uint8_t> row_key);
inline Bytes AD(std::string_view table, std::string_view column, std::string_view row_key) {
  return AD(table, column, AsBytes(row_key));
}
inline Bytes AD(std::string_view table, std::string_view column, const id::ID& row) {
  return AD(table, column, std::span<const uint8_t>(row.Raw()));
}

// A key read from or written to a key file. warning is kErrKeyFileTooOpen when other users
// may read the file (the key itself is good), and none otherwise.
struct KeyFile {
  Bytes key;
  Error warning;
};

// Reads the key file dir/name, or creates it with size random bytes when it does not exist.
// A created file has mode 0600 and is flushed to disk with its directory entry before the
// key is returned. The file is created at most once and never rewritten: when several
// processes create it at the same moment one wins and all return its bytes. A file of
// another size fails ("secretbox: key file %s has %d bytes, expected %d; restore it from a
// backup") and is left as it is; a file that cannot be read fails with the read error.
Result<KeyFile> LoadOrCreateFile(std::string_view dir, std::string_view name, size_t size);
// The secrets key: LoadOrCreateFile(data_dir, "quillmere.key", 32).
Result<KeyFile> LoadOrCreateKey(std::string_view data_dir);

// The server's one policy for its own key files: LoadOrCreateFile, and a file that other
// users may read is restricted to mode 0600 at once. The warning stays kErrKeyFileTooOpen
// so that the caller logs that the file was too open; only when the mode cannot be changed
// does it fail ("secretbox: the key file is readable by other users; ...: chmod ...").
Result<KeyFile> LoadOrCreateRestricted(std::string_view dir, std::string_view name, size_t size);

// The server's box: the key of data_dir/quillmere.key loaded (or created) once at start under
// the policy above, for every store and service that seals. A key file that was too open is
// logged at warning ("secrets key file is too open"); any failure is "secrets key: %w".
Result<std::shared_ptr<const Box>> LoadServerBox(std::string_view data_dir, const logging::Logger& log);

}  // namespace quillmere::secretbox
