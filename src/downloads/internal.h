// What the files of the download service share and nothing else reads: the marks of
// failures on their way to the fetch job's outcome, and the cuts of stored texts.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/time.h"

namespace quillmere::downloads {

// A stored name holds at most 250 bytes, a stored failure message 300 (then "…").
inline constexpr size_t kMaxName = 250;
inline constexpr size_t kMaxMessage = 300;

// A failure of the remote server or of the connection (a request that could not be sent,
// a body that broke off): retried, and shown as "Le serveur distant ne répond pas
// correctement.". Its text is its cause's, and it unwraps to it.
class RemoteError final : public ErrorValue {
 public:
  explicit RemoteError(std::string text) : text_(std::move(text)) {}
  std::string Message() const override { return text_; }
  std::string_view TypeName() const override { return "downloads.remoteError"; }

 private:
  std::string text_;
};
Error Remote(const Error& cause);

// The one binding of a kind attached to the service: switching on replaces whichever is
// there; switching off clears it only when it is this owner's (a stale binding never detaches
// its successor). Called under the service's write lock.
template <class T>
void AttachTo(const void*& owner_slot, T& slot, const void* owner, T value, bool on) {
  if (on) {
    owner_slot = owner;
    slot = std::move(value);
  } else if (owner_slot == owner) {
    owner_slot = nullptr;
    slot = T();
  }
}

// The modification time of a file's status.
inline Time ModTime(const struct stat& st) {
  return Time(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

// A job error of the fetch job: its code, the French message, and whether it is retried.
Error JobErr(std::string code, std::string message, bool retryable);

// The refusals of archives, non-retryable job errors with their French texts.
Error ArchiveCorrupt();
Error ArchiveUnsafe();
Error ArchiveBomb();
Error ArchiveEncrypted();
Error ArchiveTooMany();
Error ArchiveUnsupported(std::string text);
// The end of an early extraction that leaves the rest to the final one; never a failure of
// the download.
extern const Error kErrLeftToEnd;  // "early extraction: left to the end"
// The text cut to 300 bytes on a character boundary, then "…", when longer.
std::string CutMessage(std::string_view text);
// A size in GiB as the module's messages print it ("10 Gio").
std::string Gio(int64_t bytes);

}  // namespace quillmere::downloads
