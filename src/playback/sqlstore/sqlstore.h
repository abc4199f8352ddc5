// The playback store over SQLite: sessions, saved progress and history (sqlstore.cc), the
// playback and conversion settings (settings.cc), session events and health (events.cc).
// It holds only the database handle: reads on the pool, each write one transaction. Any
// number of instances may exist at once.
#pragma once

#include <memory>
#include <unordered_map>
#include <vector>

#include "catalog/service.h"
#include "playback/store.h"
#include "sqlitedb/sqlitedb.h"

namespace quillmere::playback::sqlstore {

// The settings keys the store reads and writes.
inline constexpr std::string_view kKeyHistoryRetention = "playback.history_retention_days";
inline constexpr std::string_view kKeyPolicy = "transcoding.policy";
inline constexpr std::string_view kKeyPlacement = "transcoding.placement";
inline constexpr std::string_view kKeyBench = "transcoding.bench";
inline constexpr std::string_view kKeyHybrid = "transcoding.hybrid_decode";
inline constexpr std::string_view kKeyWhenTooSlow = "playback.when_too_slow";
inline constexpr std::string_view kKeyReleaseAhead = "playback.release_ahead_minutes";

class Store final : public playback::Store, public playback::HealthStore, public playback::DeviceNamer {
 public:
  explicit Store(sqlitedb::DB& db) : db_(&db) {}

  // Sessions (sqlstore.cc).
  Status Create(const Context& ctx, const Record& r) override;
  quillmere::Result<Record> Get(const Context& ctx, const id::ID& session) override;
  quillmere::Result<FileRef> File(const Context& ctx, const id::ID& session) override;
  Status Touch(const Context& ctx, const id::ID& session, Time now) override;
  quillmere::Result<bool> Progress(const Context& ctx, const Record& r, const Update& u, bool history) override;
  Status End(const Context& ctx, const Record& r, std::string_view state, std::string_view reason,
             Time now) override;
  quillmere::Result<std::vector<id::ID>> ExpireIdle(const Context& ctx, Time idle_before, Time now) override;
  quillmere::Result<int> EndOrphanRuns(const Context& ctx, Time now) override;
  quillmere::Result<int64_t> DeleteEnded(const Context& ctx, std::optional<Time> before) override;
  quillmere::Result<std::vector<LiveRecord>> Live(const Context& ctx, Time since, int limit) override;
  quillmere::Result<std::vector<EndedRecord>> Ended(const Context& ctx, std::optional<Time> start,
                                                   const std::vector<uint8_t>& cursor_id, int limit) override;
  quillmere::Result<std::vector<HeldConversion>> LiveConversions(const Context& ctx, const id::ID& account,
                                                                 Time since) override;
  quillmere::Result<Device> DeviceOf(const Context& ctx, const id::ID& device) override;
  // The account's saved positions in the listed items; items without one are absent.
  quillmere::Result<std::unordered_map<id::ID, Resume>> ProgressOf(const Context& ctx, const id::ID& account,
                                                                   const std::vector<id::ID>& items);

  // Settings (settings.cc).
  quillmere::Result<std::optional<int>> HistoryRetention(const Context& ctx) override;
  Status SetHistoryRetention(const Context& ctx, std::optional<int> days, const id::ID& writer, Time at) override;
  quillmere::Result<std::optional<transcoding::Policy>> TranscodePolicy(const Context& ctx) override;
  Status SetTranscodePolicy(const Context& ctx, const transcoding::Policy& p, const id::ID& writer,
                            Time at) override;
  quillmere::Result<std::optional<transcoding::Placement>> TranscodePlacement(const Context& ctx) override;
  Status SetTranscodePlacement(const Context& ctx, const transcoding::Placement& p, const id::ID& writer,
                               Time at) override;
  quillmere::Result<std::optional<transcoding::Bench>> TranscodeBench(const Context& ctx) override;
  Status SetTranscodeBench(const Context& ctx, const transcoding::Bench& b, const id::ID& writer, Time at) override;
  quillmere::Result<std::optional<bool>> TranscodeHybrid(const Context& ctx) override;
  Status SetTranscodeHybrid(const Context& ctx, bool on, const id::ID& writer, Time at) override;
  quillmere::Result<std::string> WhenTooSlow(const Context& ctx) override;
  Status SetWhenTooSlow(const Context& ctx, std::string_view when, const id::ID& writer, Time at) override;
  quillmere::Result<std::optional<int>> ReleaseAhead(const Context& ctx) override;
  Status SetReleaseAhead(const Context& ctx, int minutes, const id::ID& writer, Time at) override;

  // Events and health (events.cc).
  Status AddEvent(const Context& ctx, const id::ID& session, const SessionEvent& e) override;
  quillmere::Result<std::vector<SessionEvent>> Events(const Context& ctx, const id::ID& session) override;
  quillmere::Result<std::optional<playback::Health>> Health(const Context& ctx, const id::ID& session) override;
  Status PurgeHealth(const Context& ctx) override;
  Status SaveHealth(const Context& ctx, const id::ID& session, const playback::Health& h) override;

 private:
  // The stored text of a key; none when the key is absent.
  quillmere::Result<std::optional<std::string>> Setting(const Context& ctx, std::string_view key);
  Status PutSetting(const Context& ctx, std::string_view key, std::string value, std::optional<id::ID> writer,
                    Time at);

  sqlitedb::DB* db_;
};

std::shared_ptr<Store> New(sqlitedb::DB& db);

// The catalogue's progress hook over the store's ProgressOf: each listed item's saved position
// and completed flag, which the catalogue's summaries carry as `progress`.
catalog::ProgressFunc CatalogProgress(std::shared_ptr<Store> store);

}  // namespace quillmere::playback::sqlstore
