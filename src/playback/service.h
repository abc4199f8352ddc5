// The playback service: every play of a title goes through it. A play request becomes a
// session (a row of the store holding the play decision) and, unless the file plays as it
// is, a live conversion; the caller gets a View whose media addresses carry a playback
// token. Media requests come back with that token alone (OpenFile, OpenHLS, OpenSubtitle).
//
//   playback::Options o;
//   o.logger = log.With(logging::String("component", "playback"));
//   auto svc = playback::NewService(store, media, playback::NewSigner(*box), std::move(o));
//   Result<playback::View> v = svc->Start(ctx, principal, request);
//
// Locks: one start lock per account (the room rule of conversions) and small maps of
// stopped and lowered sessions; none is held across a store call or an engine call.
#pragma once

#include <cstdint>
#include <functional>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/http/fileserve.h"
#include "base/http/http.h"
#include "base/result.h"
#include "base/time.h"
#include "identity/identity.h"
#include "platform/id/id.h"
#include "platform/logging/logger.h"
#include "platform/readahead/readahead.h"
#include "playback/adaptor.h"
#include "playback/decide.h"
#include "playback/doctor.h"
#include "playback/plan.h"
#include "playback/profiles.h"
#include "playback/settings.h"
#include "playback/store.h"
#include "playback/token.h"
#include "storage/file.h"
#include "transcoding/manager.h"
#include "transcoding/subtitles.h"
#include "transcoding/transcoding.h"

namespace quillmere::catalog {
struct Playable;
struct Arrival;
}  // namespace quillmere::catalog
namespace quillmere::events {
class Bus;
}

namespace quillmere::playback {

// The refusals of the package (playback::Error, code, status, message).
extern const quillmere::Error kErrAdminsOnly;        // forbidden 403 "administrators only"
extern const quillmere::Error kErrSessionStopped;    // session_stopped 409
extern const quillmere::Error kErrSessionEnded;      // session_ended 409
extern const quillmere::Error kErrDirectSeek;        // validation_failed 422: the player seeks by itself
extern const quillmere::Error kErrUnknownTrack;      // validation_failed 422
extern const quillmere::Error kErrStorageOffline;    // storage_offline 503
extern const quillmere::Error kErrMediaUnavailable;  // media_unavailable 409 "the file is no longer on disk"
extern const quillmere::Error kErrBadPosition;       // validation_failed 422 "invalid position or progress update"
extern const quillmere::Error kErrMediaUnreadable;   // media_unreadable 422
extern const quillmere::Error kErrTranscodeFailed;   // transcode_failed 502 "the media conversion failed"
extern const quillmere::Error kErrRoomExhausted;     // resources_exhausted 503 (the account's conversions)
extern const quillmere::Error kErrBadToken;          // forbidden 403 "invalid or expired playback token"
extern const quillmere::Error kErrNoOutput;          // not_found 404 "no such output"
extern const quillmere::Error kErrNoSubtitle;        // not_found 404 "no such subtitle track"

// A start whose plan is blocked: 503, the plan's blocking reason as its code
// ("transcoder_unavailable" when it names none), and the plan for whoever wants to show why.
class NeedsEngine final : public CodedError {
 public:
  explicit NeedsEngine(Plan p) : plan_(std::move(p)) {}
  std::string Message() const override;
  std::string_view TypeName() const override { return "playback.NeedsEngine"; }
  std::string_view ErrorCode() const override;
  int HTTPStatus() const override { return 503; }
  const playback::Plan& GetPlan() const { return plan_; }

 private:
  playback::Plan plan_;
};

// The playable file of an item's version as the caller may see it (the catalogue's
// Playable); without a version the catalogue picks one.
using Media = std::function<quillmere::Result<catalog::Playable>(
    const Context& ctx, const identity::Principal& p, const id::ID& item, const std::optional<id::ID>& version)>;

// What runs conversions: the conversion manager (ManagerRunner), or a fake in tests.
class Runner {
 public:
  virtual ~Runner() = default;
  virtual std::vector<id::ID> Active() = 0;
  virtual bool CanEncodeVideo() = 0;
  // The path of an output file of the session's running conversion, when it exists.
  virtual std::optional<std::string> File(const id::ID& session, std::string_view name) = 0;
  virtual transcoding::Hardware Hardware() = 0;
  virtual std::optional<transcoding::Info> Info(const id::ID& session) = 0;
  virtual Status Start(const Context& ctx, const id::ID& session, const transcoding::Spec& spec) = 0;
  virtual void Stop(const id::ID& session) = 0;
};

// A runner that places conversions on encode chains itself (found with dynamic_cast).
class Placer {
 public:
  virtual ~Placer() = default;
  virtual std::vector<transcoding::ChainState> Chains() = 0;
  virtual transcoding::Placement Placement() = 0;
  // The index of the request started, or -1 and the error of the attempt.
  virtual std::pair<int, quillmere::Error> StartFirst(const Context& ctx, const id::ID& session,
                                                      const std::vector<transcoding::Spec>& specs) = 0;
  virtual void WakeChain(const std::string& chain) = 0;
};

// A runner that can wake its hardware before a conversion (found with dynamic_cast).
class Waker {
 public:
  virtual ~Waker() = default;
  virtual void Wake() = 0;
};

// A runner that says whether a local conversion engine exists (found with dynamic_cast); a
// runner without it counts as one.
class LocalEngine {
 public:
  virtual ~LocalEngine() = default;
  virtual bool HasLocal() = 0;
};

// A runner told where players stand (found with dynamic_cast).
class PositionReporter {
 public:
  virtual ~PositionReporter() = default;
  virtual void Report(const id::ID& session, Duration position, bool playing) = 0;
};

// The conversion manager as playback's runner.
class ManagerRunner final : public Runner,
                            public Placer,
                            public Waker,
                            public PositionReporter,
                            public HybridSwitch,
                            public PolicyRunner,
                            public PlacementTaker {
 public:
  explicit ManagerRunner(std::shared_ptr<transcoding::Manager> m) : m_(std::move(m)) {}
  std::vector<id::ID> Active() override { return m_->Active(); }
  bool CanEncodeVideo() override { return m_->CanEncodeVideo(); }
  std::optional<std::string> File(const id::ID& s, std::string_view name) override { return m_->File(s, name); }
  transcoding::Hardware Hardware() override { return m_->Hardware(); }
  std::optional<transcoding::Info> Info(const id::ID& s) override { return m_->Info(s); }
  Status Start(const Context& ctx, const id::ID& s, const transcoding::Spec& spec) override {
    return m_->Start(ctx, s, spec);
  }
  void Stop(const id::ID& s) override { m_->Stop(s); }
  std::vector<transcoding::ChainState> Chains() override { return m_->Chains(); }
  transcoding::Placement Placement() override { return m_->Placement(); }
  std::pair<int, quillmere::Error> StartFirst(const Context& ctx, const id::ID& s,
                                              const std::vector<transcoding::Spec>& specs) override {
    return m_->StartFirst(ctx, s, specs);
  }
  void WakeChain(const std::string& chain) override { m_->WakeChain(chain); }
  void Wake() override { m_->Wake(); }
  void Report(const id::ID& s, Duration position, bool playing) override { m_->Report(s, position, playing); }
  std::pair<bool, bool> HybridState() override { return m_->HybridState(); }
  void SetHybrid(bool on) override { m_->SetHybrid(on); }
  Duration ReleaseAhead() override { return m_->ReleaseAhead(); }
  void SetReleaseAhead(Duration d) override { m_->SetReleaseAhead(d); }
  transcoding::Policy Policy() override { return m_->Policy(); }
  void SetPolicy(const transcoding::Policy& p) override { m_->SetPolicy(p); }
  void SetBench(const std::optional<transcoding::Bench>& b) override { m_->SetBench(b); }
  transcoding::Estimate Estimate(const transcoding::Policy& p) override { return m_->Estimate(p); }
  bool WaitDetected(const Context& ctx) override { return m_->WaitDetected(ctx); }
  void SetPlacement(const transcoding::Placement& p) override { m_->SetPlacement(p); }
  const std::shared_ptr<transcoding::Manager>& Manager() const { return m_; }

 private:
  std::shared_ptr<transcoding::Manager> m_;
};

// The WebVTT of embedded text subtitle streams (the conversion manager's subtitle cache).
class SubtitleReader {
 public:
  virtual ~SubtitleReader() = default;
  virtual quillmere::Result<transcoding::SubtitleData> Read(const Context& ctx,
                                                            const transcoding::SubtitleSource& src) = 0;
};

// The conversion manager's subtitle cache as playback's subtitle reader.
class CacheReader final : public SubtitleReader {
 public:
  explicit CacheReader(std::shared_ptr<transcoding::SubtitleCache> c) : c_(std::move(c)) {}
  quillmere::Result<transcoding::SubtitleData> Read(const Context& ctx, const transcoding::SubtitleSource& src) override {
    return c_->Read(ctx, src);
  }

 private:
  std::shared_ptr<transcoding::SubtitleCache> c_;
};

class Remote;

// The optional parts of the service; each may be absent.
struct Options {
  bool allow_experimental = false;             // experimental profile rows in play decisions
  std::shared_ptr<Runner> runner;              // none: nothing is converted
  std::shared_ptr<SubtitleReader> subtitles;   // none: embedded text subtitles are not served
  std::shared_ptr<events::Bus> events;         // the bus the sessions topic goes out on
  logging::Logger logger;                      // component "playback"
  std::function<Time()> now;                   // the clock; the system clock when absent
  readahead::Manager read_ahead;               // read-ahead of files served to players
  std::shared_ptr<Doctor> doctor;              // none: a doctor without a store, which never measures
  std::shared_ptr<HybridSwitch> hybrid;        // none: hybrid decoding and release lead only stored
  std::shared_ptr<PolicyRunner> policy;        // none: no power modes (the settings apply one by one)
  // Whether the account wants dialogue boosted in a downmix; false when absent.
  std::function<bool(const Context&, const identity::Principal&)> voice_boost;
  // The download state of a file still arriving (none once it has arrived).
  std::function<quillmere::Result<std::optional<catalog::Arrival>>(const Context&, const id::ID& file)> arrival;
  // Titles held by linked servers play through them; none: every title plays here.
  std::shared_ptr<Remote> remote;
};

// What a caller asks to play.
struct Request {
  id::ID item_id;
  std::optional<id::ID> version_id;       // absent: the catalogue picks one
  int64_t start_position_ms = 0;
  std::string audio_track_id;             // "a<index>"; empty: no explicit choice
  std::optional<std::string> subtitle_track_id;  // "s<index>"; absent or empty: none asked
  std::string quality;                    // "auto", "2160p", "1080p", "720p", "480p"; else no cap
  ClientCaps client;
  std::optional<id::ID> follows;          // the session this one continues
};

// The quality of one plan on one chain, compared field by field (higher is better).
struct Grade {
  int plays = 0, keep_hdr = 0, tones = 0, height = 0, hevc = 0, speed = 0;
  auto operator<=>(const Grade&) const = default;
};

// One way to run a conversion, in the order starting tries them.
struct Candidate {
  Plan plan;  // with its placement set
  transcoding::ChainState state;
  Grade grade;
  int tier = 0;  // 0 card, 1 card kept in reserve, 2 hybrid variant, 3 processor
  int rank = 0;  // position of the chain in the order of preference
  double free = 0;
};

// The conversion request of a plan from its start position.
transcoding::Spec SpecOf(const std::string& root, const std::string& rel_path, int64_t position_ms, const Plan& plan);
// "chain=load/room,runs/max_runs,MB" of each chain once, joined by spaces.
std::string ChainsLine(const std::vector<Candidate>& candidates);

// A text subtitle track of a view.
struct SubtitleView {
  std::string track_id;
  std::string url;
  bool external = false;
  std::string language;
  std::string title;
  bool is_default = false;
  bool forced = false;
  bool hearing_impaired = false;
};

// The picture size a keep-up conversion stepped down to.
struct Lowered {
  int width = 0;
  int height = 0;
};
nlohmann::ordered_json ToJSON(const Lowered& l);

// A session as its player sees it.
struct View {
  std::string id;     // "ses_..."
  std::string state;
  std::string mode;
  std::string protocol;
  std::string url;    // empty when no token was issued
  std::vector<SubtitleView> subtitles;
  int64_t duration_ms = 0;
  int64_t position_ms = 0;
  int64_t timeline_offset_ms = 0;
  bool output_complete = false;
  bool seek_to_continue = false;
  double conversion_speed = 0;
  bool software_fallback = false;
  std::optional<playback::Lowered> lowered;
  std::string version_id;  // "ver_..."
  std::optional<int> audio_stream;
  std::optional<int> subtitle_stream;
  std::string subtitle_delivery;
  std::vector<Reason> reasons;
  std::optional<playback::Output> output;
  std::string support;
  std::string client_profile;
  std::optional<Time> token_expires_at;
  int64_t renew_after_ms = 0;
};
nlohmann::ordered_json ToJSON(const View& v);

// A failure the player reports with its progress.
struct ClientError {
  std::string code;    // "decoder_failed", "audio_failed", "no_picture", "player_error"
  std::string detail;  // free text
  // The code alone, or the code, ": " and the detail trimmed, control characters blanked,
  // at most 200 characters.
  std::string DetailText() const;
};

// One progress report.
struct ProgressEvent {
  int64_t position_ms = 0;
  std::string state;  // "playing", "paused", "buffering"
  int64_t seq = 0;
  Time client_event_at{};  // the player's clock; never zero
  int64_t throughput_bps = 0;
  std::optional<int64_t> buffer_ms;
  std::optional<ClientError> error;
};

// What the player is told back.
struct ProgressReply {
  std::optional<Advice> adapt;
  bool server_behind = false;
  std::optional<playback::Lowered> lowered;
  bool Empty() const { return !adapt && !server_behind && !lowered; }
};
// Only the keys set: "adapt", "server_behind" (true), "lowered".
nlohmann::ordered_json ToJSON(const ProgressReply& r);

// A song played on demand, as the player reports it.
struct Listening {
  std::string key;  // the same key again continues the same listening
  std::string title;
  std::string artist;
  std::string image;
  Duration duration{0};  // 0: unknown
  std::string codec;
  int channels = 0;
};

// One row of the administrators' live list (a session or a listening).
struct AdminSession {
  View view;  // without media addresses
  id::ID account_id;
  std::string account_name;
  std::string device, client;
  std::optional<id::ID> item_id;  // none for a listening
  std::string title;
  bool is_private = false;
  std::string artist, image;  // listenings only
  std::optional<id::ID> parent_id;
  std::optional<EpisodeRef> episode;
  std::string network;
  std::optional<SourceTrack> source_video, source_audio;
  std::vector<Track> tracks;
  std::optional<std::string> encoder;
  std::optional<double> transcode_speed;
  std::optional<Placed> chain;
  Time started_at{}, last_activity_at{};
};
// The view's keys, then "account", "device", "client", "item_id", "title", "private",
// "artist", "image", "parent_id", "episode", "network", "source", "tracks", "encoder",
// "transcode_speed", "chain", "started_at", "last_activity_at".
nlohmann::ordered_json ToJSON(const AdminSession& a);

// One ended session of the history.
struct HistoryEntry {
  EndedRecord record;
};
nlohmann::ordered_json ToJSON(const HistoryEntry& h);
struct HistoryPage {
  std::vector<HistoryEntry> items;
  std::optional<std::string> next_cursor;
};
nlohmann::ordered_json ToJSON(const HistoryPage& p);

extern const quillmere::Error kErrMalformedCursor;  // bad_request 400 "malformed cursor"
extern const quillmere::Error kErrRetention;        // bad_request 400
extern const quillmere::Error kErrConfirmHistory;   // confirmation_required 428

// The direct-play file of a session, open. body is set when reads must go through the
// read-ahead reader; otherwise the file is sent straight from its descriptor.
struct MediaFile {
  std::unique_ptr<storage::File> file;
  std::unique_ptr<http::ReadSeeker> body;
  int64_t size = 0;
  std::string content_type;
  Time mod_time{};
  std::string etag;  // strong, quotes included
};

// A media body read from elsewhere (a linked server's file): its first range is asked for
// before an answer begins, so that a refusal is answered as one (found with dynamic_cast).
class RemoteBody {
 public:
  virtual ~RemoteBody() = default;
  // Asks for the bytes from at; a read from at goes on from that answer.
  virtual Status OpenAt(int64_t at) = 0;
};

// An output file of a session's conversion: a local path, or for a title held by a linked
// server the stream of that server's answer (read whole by the caller).
struct HLSOutput {
  std::string path;
  std::unique_ptr<http::BodyReader> stream;
  std::string content_type;
};

// A text subtitle track as WebVTT.
struct SubtitleOutput {
  std::string body;
  bool complete = false;
};

// A title held by a linked server: that server opens the session and converts; the
// federation relays its media and passes progress and the end on (its remote player).
class Remote {
 public:
  virtual ~Remote() = default;
  // Whether a library source root is a linked server's.
  virtual bool Owns(std::string_view root) = 0;
  // Opens the session on the holding server; its plan.
  virtual quillmere::Result<Plan> Begin(const Context& ctx, const identity::Principal& p, const id::ID& session,
                                        const catalog::Playable& playable, const Request& r) = 0;
  // Forgets a session (others are ignored) and ends it on the holding server.
  virtual void Ended(const id::ID& session) = 0;
  // A playlist or segment of the session.
  virtual quillmere::Result<std::unique_ptr<http::BodyReader>> HLS(const Context& ctx, const id::ID& session,
                                                                    std::string_view name) = 0;
  // A progress report, passed on for the sessions it holds.
  virtual void Heartbeat(const id::ID& session, int64_t position_ms, std::string_view state, int64_t seq) = 0;
  // The session's unconverted file of the given size.
  virtual quillmere::Result<std::unique_ptr<http::ReadSeeker>> OpenFile(const Context& ctx, const id::ID& session,
                                                                        int64_t size) = 0;
  virtual quillmere::Result<SubtitleOutput> Subtitle(const Context& ctx, const id::ID& session, std::string_view name,
                                                     int64_t offset_ms) = 0;
};

// What a linked server is told of a session it started here: the plan, and the state of its
// conversion when the runner knows one.
struct RunState {
  Plan plan;
  transcoding::Info info;
  bool known = false;
};

// One per process, shared by every caller.
class Service {
 public:
  Service(std::shared_ptr<Store> store, Media media, std::shared_ptr<const Signer> signer, Options o);

  // The plan a start would follow, without a session; it may wake the hardware it needs.
  quillmere::Result<Plan> Preview(const Context& ctx, const identity::Principal& p, const Request& r);
  // Opens a session.
  quillmere::Result<View> Start(const Context& ctx, const identity::Principal& p, const Request& r);
  // The caller's own session with a fresh media token.
  quillmere::Result<View> Get(const Context& ctx, const identity::Principal& p, const id::ID& session);
  // Ends the caller's own session; an ended one is stopped again without error.
  Status Stop(const Context& ctx, const identity::Principal& p, const id::ID& session);
  // The item of the caller's own session.
  quillmere::Result<id::ID> SessionItem(const Context& ctx, const identity::Principal& p, const id::ID& session);
  // The plan and conversion state of the caller's own live session.
  quillmere::Result<RunState> SessionState(const Context& ctx, const identity::Principal& p, const id::ID& session);
  // A media token for the session, valid 60 seconds.
  std::string MediaToken(const id::ID& session) const;
  // Whether a plan can be carried out.
  static bool CanRun(const Plan& p) { return p.blocked.empty(); }

  // Restarts the caller's conversion at a new position, with a fresh token.
  quillmere::Result<View> Seek(const Context& ctx, const identity::Principal& p, const id::ID& session,
                               int64_t position_ms);

  // Media serving: the token is the only authority.
  quillmere::Result<MediaFile> OpenFile(const Context& ctx, std::string_view token);
  // An output file of the session's conversion ("index.m3u8", "init*.mp4", "seg*.m4s").
  quillmere::Result<HLSOutput> OpenHLS(const Context& ctx, std::string_view token, std::string_view name);
  // A text subtitle track ("s<index>.vtt") as WebVTT moved back by offset_ms.
  quillmere::Result<SubtitleOutput> OpenSubtitle(const Context& ctx, std::string_view token, std::string_view name,
                                                 int64_t offset_ms);

  // A player's report: saves the position (the resume point at changes, on pause, every
  // 10 s and at completion), advises automatic quality.
  quillmere::Result<ProgressReply> ProgressAdvice(const Context& ctx, const identity::Principal& p,
                                                  const id::ID& session, const ProgressEvent& ev);
  // Ends the sessions idle for 5 minutes and stops conversions no live session needs.
  quillmere::Result<int> ExpireIdle(const Context& ctx);
  // Ends the conversions of the previous run (their engines died with it).
  quillmere::Result<int> Recover(const Context& ctx);

  // Administrators: the live list, stopping a session or listening, session events, the
  // history and its retention (days 1 to 3650, none: kept forever).
  quillmere::Result<std::vector<AdminSession>> LiveSessions(const Context& ctx, const identity::Principal& p);
  Status StopByAdmin(const Context& ctx, const identity::Principal& p, const id::ID& session);
  quillmere::Result<std::vector<SessionEvent>> SessionEvents(const Context& ctx, const identity::Principal& p,
                                                             const id::ID& session);
  quillmere::Result<HistoryPage> SessionHistory(const Context& ctx, const identity::Principal& p,
                                                std::string_view cursor, int limit);
  quillmere::Result<std::optional<int>> HistorySettings(const Context& ctx, const identity::Principal& p);
  quillmere::Result<std::optional<int>> SetHistorySettings(const Context& ctx, const identity::Principal& p,
                                                           std::optional<int> days);
  quillmere::Result<int64_t> EmptyHistory(const Context& ctx, std::string_view confirmation,
                                          const identity::Principal& p);
  // Deletes the ended sessions older than the retention; the count.
  quillmere::Result<int64_t> PurgeHistory(const Context& ctx);
  // Whether anything plays now (listenings count).
  quillmere::Result<bool> HasLive(const Context& ctx);
  // Ends the live sessions of an account ("account_deleted", "rights_withdrawn").
  Status EndAccount(const Context& ctx, const id::ID& account);
  Status RightsChanged(const Context& ctx, const id::ID& account);
  // A song fetched by a device: true when a new listening was registered.
  quillmere::Result<bool> Listen(const Context& ctx, const identity::Principal& p, const Listening& l);
  void EndListening(const id::ID& account, const id::ID& device);

  // Starts a background task: (its name, its body, given a context that ends with the run).
  using Spawn = std::function<void(std::string_view, std::function<void(const Context&)>)>;
  // At start: the saved power mode (or, without a policy runner, the hybrid switch and the
  // release lead). A preset mode is computed again once the hardware is detected, in a task
  // started through go (none: on the caller's thread); a policy saved meanwhile wins.
  Status ApplyTranscodeSettings(const Context& ctx, const Spawn& go = nullptr);
  Status ApplyPolicy(const Context& ctx, const Spawn& go = nullptr);
  // At start, without a policy runner: the saved placement, when the runner takes one.
  Status LoadPlacement(const Context& ctx);
  // Administrators: the power mode, the placement and the transcoding settings.
  quillmere::Result<PolicyView> PolicySettings(const Context& ctx, const identity::Principal& p);
  quillmere::Result<PolicyView> SetPolicySettings(const Context& ctx, const identity::Principal& p,
                                                  const playback::PolicySettings& s);
  quillmere::Result<PlacementView> PlacementSettings(const Context& ctx, const identity::Principal& p);
  quillmere::Result<PlacementView> SetPlacementSettings(const Context& ctx, const identity::Principal& p,
                                                        const transcoding::Placement& placement);
  quillmere::Result<playback::TranscodeSettings> TranscodeSettings(const Context& ctx,
                                                                   const identity::Principal& p);
  quillmere::Result<playback::TranscodeSettings> SetTranscodeSettings(const Context& ctx,
                                                                      const identity::Principal& p,
                                                                      const TranscodeChange& change);

  // Why the session played badly: for its owner or an administrator (not_found for anyone
  // else), while the playback doctor is on (module_disabled otherwise).
  quillmere::Result<Diagnosis> Diagnose(const Context& ctx, const identity::Principal& p, const id::ID& session);

  const logging::Logger& Log() const { return log_; }

 private:
  struct Planned;
  Time Clock() const { return now_(); }
  // given: the catalogue's answer when the caller already has it (taken from).
  quillmere::Result<Planned> PlanAll(const Context& ctx, const identity::Principal& p, const Request& r,
                                     catalog::Playable* given = nullptr);
  quillmere::Result<View> StartRemote(const Context& ctx, const identity::Principal& p, const Request& r,
                                      const catalog::Playable& playable);
  // Whether the session's file root is a linked server's.
  bool Federated(const std::string& root) const { return remote_ && remote_->Owns(root); }
  // The chains a converted plan may run on, best first; none when the manager places it.
  std::vector<Candidate> PlaceAll(const DecideInput& in, const Plan& plan);
  Status MakeRoom(const Context& ctx, Time now, const std::optional<id::ID>& follows, const identity::Principal& p);
  Status StartPlaced(const Context& ctx, Record& rec, const std::vector<Candidate>& candidates,
                     const catalog::Playable& playable);
  quillmere::Error RunError(const quillmere::Error& err);
  transcoding::Follow FollowOf(const catalog::Arrival& a) const;
  std::optional<transcoding::KeepUp> KeepUpOf(const Context& ctx, const Plan& plan);
  Status CheckRemoteCap(const Context& ctx, const identity::Principal& p, Record& r);
  void NoteFallback(const Context& ctx, int64_t position_ms, const id::ID& session);
  void NoteLowered(const Context& ctx, int64_t position_ms, const std::optional<playback::Lowered>& lowered,
                   const id::ID& session);
  quillmere::Result<Record> Own(const Context& ctx, const identity::Principal& p, const id::ID& session);
  Status CheckRights(const Context& ctx, const identity::Principal& p, Record& r);
  std::function<void()> LockAccount(const id::ID& account);
  std::string State(const Record& r, Time now) const;
  View BuildView(bool with_token, const Record& r);
  // The session check of the media routes: the session's file, or the refusal.
  quillmere::Result<FileRef> CheckMedia(const Context& ctx, std::string_view token, Time now, id::ID& session,
                                        bool need_runner = false);
  quillmere::Error EndedError(const id::ID& session) const;
  bool Stopped(const id::ID& session) const;
  void Note(const Context& ctx, std::string_view kind, int64_t position_ms, std::string_view detail,
            const id::ID& session);
  void PublishEnded(std::string_view state, const id::ID& session);
  void PublishLive(const Context& ctx, const id::ID& session);
  void EndQuietly(const Context& ctx, const Record& r, std::string_view state, std::string_view reason, Time now);

  struct Heard {
    id::ID id;
    id::ID account;
    std::string account_name;
    id::ID device;
    std::string network;
    Listening l;
    Time started{}, seen{};
  };
  quillmere::Result<std::vector<AdminSession>> LiveList(const Context& ctx);
  std::vector<AdminSession> ListenSessions(const Context& ctx, Time now);
  static bool ListenOver(const Heard& l, Time now);
  std::optional<Placed> ChainNow(const std::optional<Placed>& placement, const id::ID& session);
  Status EndAccountWith(const Context& ctx, std::string_view reason, const id::ID& account);

  quillmere::Result<transcoding::Policy> LegacyPolicy(const Context& ctx);
  Status ChangePolicy(const Context& ctx, const identity::Principal& p,
                      const std::function<void(transcoding::Policy&)>& change);
  Status SavePolicy(const Context& ctx, const identity::Principal& p, const transcoding::Policy& policy);
  PlacementView PlacementViewOf(bool saved);

  Adaptor adapt_;
  std::shared_ptr<Store> store_;
  Media media_;
  std::shared_ptr<const Signer> signer_;
  std::shared_ptr<Runner> runner_;
  std::shared_ptr<SubtitleReader> subtitles_;
  std::shared_ptr<events::Bus> events_;
  logging::Logger log_;
  bool allow_experimental_ = false;
  std::function<bool(const Context&, const identity::Principal&)> voice_boost_;
  std::function<quillmere::Result<std::optional<catalog::Arrival>>(const Context&, const id::ID&)> arrival_;
  readahead::Manager read_ahead_;
  std::function<Time()> now_;
  std::shared_ptr<Doctor> doc_;
  std::shared_ptr<HybridSwitch> hybrid_;
  std::shared_ptr<PolicyRunner> policy_;
  std::shared_ptr<Remote> remote_;
  // Increased at every saved policy: the start-up preset applies only when none was saved
  // meanwhile (shared with its task).
  std::shared_ptr<std::atomic<uint64_t>> policy_gen_ = std::make_shared<std::atomic<uint64_t>>(0);

  std::mutex starting_mu_;
  std::unordered_map<id::ID, std::shared_ptr<std::mutex>> starting_;
  mutable std::mutex maps_mu_;
  std::unordered_map<id::ID, Time> stopped_;  // stopped by an administrator, and when
  std::unordered_map<id::ID, playback::Lowered> lowered_;
  std::mutex listen_mu_;
  std::map<std::pair<id::ID, id::ID>, Heard> listens_;  // by account and device
};

std::shared_ptr<Service> NewService(std::shared_ptr<Store> store, Media media, std::shared_ptr<const Signer> signer,
                                    Options o);

// The media time a file still downloading can be played to: the share arrived of the
// duration, less a minute; 0 when the duration is unknown.
int64_t ReachableMs(const catalog::Arrival& a, int64_t duration_ms);
// The reason a start or seek was moved back to what has arrived.
Reason NotArrivedYet(int64_t reachable_ms);
// "a"/"s" and the stream index.
std::string TrackID(char kind, int stream);
// The height of a quality name ("2160p" 2160, "1080p", "720p", "480p"); 0 for any other.
int QualityHeight(std::string_view quality);
// The media addresses' ETag of a file: "<last 6 bytes of the id>-<size>-<mtime ms>", hex.
std::string MediaETag(const id::ID& file, int64_t size, int64_t mtime_ms);
// The bytes of a sidecar or saved subtitle file of at most 16 MiB: a saved subtitle's
// reference (NUL, root, NUL, path) names its own root, any other reference is a path under
// the media file's root. Reached only through storage::Root.
quillmere::Result<std::string> ReadSidecar(const std::string& media_root, std::string_view ref);
// The content type of a direct-play container.
std::string ContentTypeOf(std::string_view container);

}  // namespace quillmere::playback
