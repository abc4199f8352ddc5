// Offline copies: an account keeps a film or an episode on a phone or tablet to watch it
// without a network. A copy is either the source file itself (the device plays it as it is)
// or an MP4 converted in the background by the job "offline.convert" into the offline folder.
// The service keeps nothing in memory; the store (offline/sqlstore) holds the copies, the job
// queue their conversions, and a cleaning task keeps the folder and the table in step.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/http/fileserve.h"
#include "base/result.h"
#include "base/time.h"
#include "catalog/playable.h"
#include "identity/identity.h"
#include "jobs/jobs.h"
#include "platform/id/id.h"
#include "platform/logging/logger.h"
#include "playback/service.h"
#include "storage/file.h"
#include "transcoding/transcoding.h"

namespace quillmere::jobs {
class Queue;
}

namespace quillmere::offline {

// The job type of conversions.
inline constexpr std::string_view kConvertType = "offline.convert";
// At most this many copies per account, in any state.
inline constexpr int64_t kMaxCopies = 50;
// What must stay free on the server's disk after a copy: 10 GiB.
inline constexpr uint64_t kMargin = uint64_t{10} << 30;

// The service's refusals, matched by identity at the HTTP edge.
extern const Error kErrForbidden;       // "offline: this account may not keep copies"
extern const Error kErrUnknownQuality;  // "offline: unknown quality"
extern const Error kErrTooMany;         // "offline: too many copies"
extern const Error kErrCopyDenied;      // "offline: the server sharing this title does not allow copying it"
extern const Error kErrLinkedAsIs;  // "offline: a shared title is kept only as it is, and this device cannot play it so"
extern const Error kErrCannotConvert;  // "offline: this server cannot convert (FFmpeg missing)"
extern const Error kErrNoSpace;        // "offline: not enough room on the server's disk for the copy"
extern const Error kErrNotReady;       // "offline: the copy is not ready"
extern const Error kErrNotFound;       // "offline: copy not found"

// A quality a copy is made at: a height or bitrate of 0 keeps the source's.
struct Quality {
  std::string_view name;
  int height = 0;
  int64_t bitrate = 0;  // bit/s
};
// original (0, 0), high (1080, 6 Mbit/s), medium (720, 3 Mbit/s), low (480, 1.2 Mbit/s); none
// for another name (names are matched exactly).
std::optional<Quality> QualityOf(std::string_view name);

// One copy, a row of offline_copies.
struct Copy {
  id::ID id;  // time-ordered: newer copies sort after older ones
  id::ID account;
  id::ID item;
  id::ID file;
  id::ID version;
  std::string mode;     // "original" or "converted"
  std::string quality;  // a quality name
  std::string state;    // "preparing", "ready" or "failed"
  std::optional<id::ID> job;
  int64_t size = 0;
  std::string error;  // "not_queued", "conversion_failed", "no_space" or empty
  Time created_at{};
  std::optional<Time> ready_at;
};

// What clients see of a copy.
struct View {
  id::ID id, item, version;
  std::string mode, quality, state;
  std::optional<double> progress;
  int64_t size = 0;
  std::string container;
  std::string error;
  Time created_at{};
  std::optional<Time> ready_at;
};
// {"id", "item_id", "version_id", "mode", "quality", "state", "progress", "size_bytes",
// "container", "error" (left out when empty), "created_at", "ready_at"}.
nlohmann::ordered_json ToJSON(const View& v);

// One position watched offline.
struct ProgressEntry {
  id::ID item;
  int64_t position_ms = 0;
  int64_t duration_ms = 0;
  bool completed = false;
  Time at{};  // the device's time of the report
};

// Where the copies are kept.
class Store {
 public:
  virtual ~Store() = default;
  // In one write transaction: the copy of the same account, file and quality when it exists
  // and has not failed (created false); else a failed one is replaced by c, stored with no
  // job and no error (created true).
  virtual Result<std::pair<Copy, bool>> Add(const Context& ctx, const Copy& c) = 0;
  virtual Result<int64_t> Count(const Context& ctx, const id::ID& account) = 0;
  virtual Status Delete(const Context& ctx, const id::ID& copy, const id::ID& account) = 0;
  virtual Result<bool> Exists(const Context& ctx, const id::ID& copy) = 0;
  // kErrNotFound for an unknown copy or another account's.
  virtual Result<Copy> Get(const Context& ctx, const id::ID& account, const id::ID& copy) = 0;
  virtual Result<std::unordered_set<id::ID>> IDs(const Context& ctx) = 0;
  // Newest first.
  virtual Result<std::vector<Copy>> List(const Context& ctx, const id::ID& account) = 0;
  virtual Status MarkFailed(const Context& ctx, const id::ID& copy, std::string_view error) = 0;
  virtual Status MarkReady(const Context& ctx, const id::ID& copy, int64_t size, Time at) = 0;
  // In one write transaction, each entry in order: only items the account keeps a copy of;
  // the resume point (replaced only by a report not older); a history row when the entry
  // completes an item not completed before.
  virtual Status SaveProgress(const Context& ctx, const id::ID& account, const std::vector<ProgressEntry>& entries,
                              Time now) = 0;
  virtual Status SetJob(const Context& ctx, const id::ID& copy, const id::ID& job) = 0;
  // Marks "conversion_failed" every copy still preparing that nothing will finish: its job
  // ended or is gone, or it never got one and was asked before created_before. The number.
  virtual Result<int> FailAbandoned(const Context& ctx, Time created_before) = 0;
};

// Converts a whole file into one MP4 under name in folder; progress gets fractions of 0..1.
// The media engine (ffmpeg::Engine::Convert) in the server.
class Converter {
 public:
  virtual ~Converter() = default;
  virtual Status Convert(const Context& ctx, const transcoding::ConvertSpec& spec, const std::string& folder,
                         const std::string& name, const std::function<void(double)>& progress) const = 0;
};

// Whether a file stands for a file of a linked server, and the access level it grants.
struct Linked {
  bool linked = false;
  std::string level;  // "copy" allows keeping it
};

// The bytes free for the server on the filesystem holding a folder; none when unknown.
using FreeSpace = std::function<std::optional<uint64_t>(std::string_view folder)>;

struct Options {
  std::shared_ptr<Store> store;
  playback::Media media;  // the catalogue's Playable
  // The play decision without a session (playback's Preview).
  std::function<Result<playback::Plan>(const Context&, const identity::Principal&, const playback::Request&)> plan;
  std::shared_ptr<jobs::Queue> jobs;  // may be absent
  std::string dir;                    // the offline folder
  bool can_convert = false;           // an engine is configured
  // Federated titles; both absent while no title is linked.
  std::function<Result<Linked>(const Context&, const id::ID& file)> linked;
  std::function<Result<std::unique_ptr<http::ReadSeeker>>(const Context&, const id::ID& file, int64_t size)>
      open_linked;
  logging::Logger logger;
  std::function<Time()> now;  // the system clock when absent
  FreeSpace free_space;       // storage::FreeBytes when absent
};

// A copy opened for download.
struct Download {
  std::unique_ptr<storage::File> file;     // a file of this server's disk
  std::unique_ptr<http::ReadSeeker> body;  // or a linked server's
  int64_t size = 0;
  Time mod_time{};
  std::string name;          // "off_" + 26 characters + extension
  std::string content_type;
};

class Service {
 public:
  explicit Service(Options o);

  View ViewOf(const Context& ctx, const Copy& c, std::string_view container) const;
  // An empty quality means "original".
  Result<View> Ask(const Context& ctx, const identity::Principal& p, const id::ID& item,
                   const std::optional<id::ID>& version, std::string_view quality, const playback::ClientCaps& caps);
  Result<std::vector<View>> List(const Context& ctx, const identity::Principal& p);
  Result<View> Get(const Context& ctx, const identity::Principal& p, const id::ID& copy);
  Result<Download> Open(const Context& ctx, const identity::Principal& p, const id::ID& copy);
  Status Remove(const Context& ctx, const identity::Principal& p, const id::ID& copy);
  Status SaveProgress(const Context& ctx, const identity::Principal& p, std::vector<ProgressEntry> entries);
  // The cleaning task: one pass now, then one every 24 hours until ctx ends.
  void Run(const Context& ctx);
  // One cleaning pass.
  void Clean(const Context& ctx);

 private:
  Status Enqueue(const Context& ctx, const Copy& c, const catalog::Playable& media, const Quality& q);

  Options o_;
};

std::shared_ptr<Service> New(Options o);

// The job handler of "offline.convert" over the store, the offline folder and the converter.
jobs::Handler Handler(std::shared_ptr<Store> store, std::string dir, std::shared_ptr<const Converter> converter,
                      std::function<Time()> now, FreeSpace free_space = {});

// The conversion request of a quality for a playable file.
transcoding::ConvertSpec ConvertSpecOf(const Quality& q, const catalog::Playable& media);

// Small rules, public for tests.
bool Allowed(const identity::Principal& p);
// True when the free space cannot be read, or when it minus size leaves at least kMargin.
bool RoomFor(const FreeSpace& free, std::string_view folder, uint64_t size);
std::string FileName(const id::ID& copy);  // "off_…" + ".mp4"
std::string ExtOf(std::string_view container);
std::string ContentType(std::string_view ext);

}  // namespace quillmere::offline
