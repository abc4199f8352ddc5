// What playback keeps: the records of its sessions, progress reports, events and health
// measures, the contracts of the stores that keep them (Store, HealthStore, DeviceNamer;
// playback/sqlstore implements all three) and the package's coded error.
//
// Stores take no lock and keep nothing in memory: the conditions inside their statements
// keep concurrent calls consistent (a session ends once, a stale report changes nothing, a
// saved position is replaced only by a client event that is not older).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "platform/id/id.h"
#include "playback/plan.h"
#include "transcoding/manager.h"
#include "transcoding/policy.h"

namespace quillmere::playback {

// A refusal of playback {code, HTTP status, message}, answered by the HTTP edge as a problem.
// Inside `namespace quillmere::playback`, write quillmere::Error for the error value.
class Error final : public CodedError {
 public:
  Error(std::string code, int status, std::string msg)
      : code_(std::move(code)), status_(status), msg_(std::move(msg)) {}
  std::string Message() const override { return msg_; }
  std::string_view TypeName() const override { return "playback.Error"; }
  std::string_view ErrorCode() const override { return code_; }
  int HTTPStatus() const override { return status_; }

 private:
  std::string code_;
  int status_;
  std::string msg_;
};
quillmere::Error NewError(std::string code, int status, std::string msg);

extern const quillmere::Error kErrNotFound;  // not_found 404 "playback session not found"

// The plan's JSON text as stored with a session; empty when it cannot be encoded.
std::string MarshalPlan(const Plan& p);
// A stored plan text back into the plan.
quillmere::Result<Plan> UnmarshalPlan(std::string_view text);

// One session as the service sees it.
struct Record {
  id::ID id;
  id::ID account_id;
  id::ID item_id;
  id::ID version_id;
  id::ID file_id;
  std::optional<id::ID> device_id;  // absent: started without a device
  std::string mode;                 // kDirectPlay, kRemux or kTranscode
  Plan plan;
  std::string state;    // "ready", "playing", "paused", "completed", "stopped", "expired", "failed"
  std::string network;  // "local" or "remote"
  int64_t position_ms = 0;
  int64_t duration_ms = 0;
  bool completed = false;         // played to its end in this session; never undone
  Time progress_saved_at{};       // the epoch: the progress was never saved
  Time started_at{};
  Time last_activity{};
  std::optional<Time> ended_at;   // absent while the session is open
};

// One progress report to apply.
struct Update {
  id::ID session_id;
  int64_t position_ms = 0;
  std::string state;
  int64_t seq = 0;
  Time client_event_at{};  // the player's clock
  bool completed = false;  // this report completes the work
  bool save = false;       // copy it into the saved progress
  Time now{};              // the server's clock
};

// The episode a session plays.
struct EpisodeRef {
  int season = 0;
  int number = 0;
  std::string title;
  bool untitled = false;  // the title is one the catalogue made up
};
// {"season" (left out when 0), "number", "title", "untitled" (left out when false)}.
nlohmann::ordered_json ToJSON(const EpisodeRef& e);

// A video or audio stream of the file a session plays.
struct SourceTrack {
  std::string codec;
  std::string profile;
  int width = 0;
  int height = 0;
  int bit_depth = 0;
  std::string hdr;
  int channels = 0;
  std::string channel_layout;
  std::string language;
};
// Every key but "codec" left out when empty or 0.
nlohmann::ordered_json ToJSON(const SourceTrack& t);

// A session with what the administrators' lists show of it.
struct LiveRecord : Record {
  std::string account_name;
  std::string device;  // empty without a device (or once the device is gone)
  std::string client;  // likewise
  std::string title;   // the root work's title; "Contenu privé" for a private item
  bool is_private = false;
  std::optional<id::ID> parent_id;  // the series of an episode
  std::optional<EpisodeRef> episode;
  std::map<int, SourceTrack> streams;  // by stream index; empty for ended sessions
};

struct EndedRecord : LiveRecord {
  std::string end_reason;
};

// What media serving needs of a session's file.
struct FileRef {
  id::ID session_id;
  id::ID account_id;
  // The session may no longer be served: ended, its account not active, or its device has
  // lost its last unrevoked sign-in.
  bool ended = false;
  Time last_activity{};
  std::string root;      // the source folder
  std::string rel_path;  // under the source folder
  int64_t size = 0;
  int64_t mtime = 0;     // as stored with the file
  bool present = false;  // presence "present"
  bool online = false;   // the source folder is online
};

// An open session that holds a conversion.
struct HeldConversion {
  id::ID session_id;
  std::optional<id::ID> device_id;
};

// Where an account stands in a work.
struct Resume {
  int64_t position_ms = 0;
  int64_t duration_ms = 0;
  bool completed = false;
};
// {"position_ms", "duration_ms" (left out when 0), "completed"}.
nlohmann::ordered_json ToJSON(const Resume& r);

// One event of a session ("started", "playing", "paused", "buffering", "seek",
// "software_fallback", "lowered", "client_error", "ended").
struct SessionEvent {
  Time at{};
  std::string kind;
  int64_t position_ms = 0;
  std::string detail;
};
// {"at" (RFC 3339), "kind", "position_ms", "detail" (left out when empty)}.
nlohmann::ordered_json ToJSON(const SessionEvent& e);

// The summed measures of one session, as the playback doctor keeps them.
struct Health {
  int64_t samples = 0;
  int64_t tp_n = 0;
  int64_t tp_min = 0;
  int64_t tp_sum = 0;
  int64_t tp_low = 0;
  int64_t needed_bps = 0;
  int64_t buffer_min = -1;  // -1: none reported
  int64_t speed_n = 0;
  double speed_min = 0;
  double speed_sum = 0;
  int64_t waits = 0;
  int64_t waits_behind = 0;
  Time updated_at{};
  bool operator==(const Health&) const = default;
};

// Sessions, progress, history, events and the playback and conversion settings. A missing
// session is an error only for Get and File (kErrNotFound); the other operations change
// nothing.
class Store {
 public:
  virtual ~Store() = default;

  // Records an event unless the session already has 500, or its latest event has the same
  // kind (but for "seek"); dropped events are no error.
  virtual Status AddEvent(const Context& ctx, const id::ID& session, const SessionEvent& e) = 0;
  // Inserts the session in state "ready", its activity at its start.
  virtual Status Create(const Context& ctx, const Record& r) = 0;
  // Deletes the ended sessions (only those ended before the instant, when given).
  virtual quillmere::Result<int64_t> DeleteEnded(const Context& ctx, std::optional<Time> before) = 0;
  // Ends the session once; saves the record's progress when it was saved during the session.
  virtual Status End(const Context& ctx, const Record& r, std::string_view state, std::string_view reason,
                     Time now) = 0;
  // Ends every open conversion ("failed", "server_restarted"); direct plays stay open.
  virtual quillmere::Result<int> EndOrphanRuns(const Context& ctx, Time now) = 0;
  // Ended sessions, newest start first, after the cursor (start, session id bytes) when given.
  virtual quillmere::Result<std::vector<EndedRecord>> Ended(const Context& ctx, std::optional<Time> start,
                                                           const std::vector<uint8_t>& cursor_id, int limit) = 0;
  virtual quillmere::Result<std::vector<SessionEvent>> Events(const Context& ctx, const id::ID& session) = 0;
  // Ends ("expired", "idle") the open sessions idle since before idle_before.
  virtual quillmere::Result<std::vector<id::ID>> ExpireIdle(const Context& ctx, Time idle_before, Time now) = 0;
  virtual quillmere::Result<FileRef> File(const Context& ctx, const id::ID& session) = 0;
  virtual quillmere::Result<Record> Get(const Context& ctx, const id::ID& session) = 0;
  virtual quillmere::Result<std::optional<int>> HistoryRetention(const Context& ctx) = 0;
  // Open sessions active at or after since, newest start first, with their streams.
  virtual quillmere::Result<std::vector<LiveRecord>> Live(const Context& ctx, Time since, int limit) = 0;
  virtual quillmere::Result<std::vector<HeldConversion>> LiveConversions(const Context& ctx, const id::ID& account,
                                                                         Time since) = 0;
  // Applies a report newer than the last one (by sequence or client time); false when it was
  // not applied, and then nothing is written. With history, one watch_history row is added
  // when the stored session was not completed yet (read in the same transaction, so two
  // completing reports at once add one row).
  virtual quillmere::Result<bool> Progress(const Context& ctx, const Record& r, const Update& u, bool history) = 0;
  virtual quillmere::Result<std::optional<int>> ReleaseAhead(const Context& ctx) = 0;
  virtual Status SetHistoryRetention(const Context& ctx, std::optional<int> days, const id::ID& writer, Time at) = 0;
  virtual Status SetReleaseAhead(const Context& ctx, int minutes, const id::ID& writer, Time at) = 0;
  virtual Status SetTranscodeBench(const Context& ctx, const transcoding::Bench& b, const id::ID& writer,
                                   Time at) = 0;
  virtual Status SetTranscodeHybrid(const Context& ctx, bool on, const id::ID& writer, Time at) = 0;
  virtual Status SetTranscodePlacement(const Context& ctx, const transcoding::Placement& p, const id::ID& writer,
                                       Time at) = 0;
  virtual Status SetTranscodePolicy(const Context& ctx, const transcoding::Policy& p, const id::ID& writer,
                                    Time at) = 0;
  virtual Status SetWhenTooSlow(const Context& ctx, std::string_view when, const id::ID& writer, Time at) = 0;
  // Moves the open session's activity to now, at most once per 15 s.
  virtual Status Touch(const Context& ctx, const id::ID& session, Time now) = 0;
  virtual quillmere::Result<std::optional<transcoding::Bench>> TranscodeBench(const Context& ctx) = 0;
  virtual quillmere::Result<std::optional<bool>> TranscodeHybrid(const Context& ctx) = 0;
  virtual quillmere::Result<std::optional<transcoding::Placement>> TranscodePlacement(const Context& ctx) = 0;
  virtual quillmere::Result<std::optional<transcoding::Policy>> TranscodePolicy(const Context& ctx) = 0;
  // Empty when unset.
  virtual quillmere::Result<std::string> WhenTooSlow(const Context& ctx) = 0;
};

// The measures of the playback doctor. Inside this class and its implementations `Health`
// is the operation: write playback::Health for the record.
class HealthStore {
 public:
  virtual ~HealthStore() = default;
  // None when the session has no measures.
  virtual quillmere::Result<std::optional<playback::Health>> Health(const Context& ctx, const id::ID& session) = 0;
  virtual Status PurgeHealth(const Context& ctx) = 0;
  // Replaces the session's measures; a session that no longer exists is written nothing.
  virtual Status SaveHealth(const Context& ctx, const id::ID& session, const playback::Health& h) = 0;
};

// Names of devices, for the listening sessions.
class DeviceNamer {
 public:
  virtual ~DeviceNamer() = default;
  struct Device {
    std::string name;
    std::string client;
  };
  // Two empty texts for a device that does not exist.
  virtual quillmere::Result<Device> DeviceOf(const Context& ctx, const id::ID& device) = 0;
};

}  // namespace quillmere::playback
