// Playback: an app posts what it wants to play with its player's abilities and gets a
// session whose media addresses carry a playback token; the player fetches those addresses
// without sign-in (the token is their whole authority), reports its progress, seeks and
// stops. Every handler makes one call of the playback service.
#include "playback/service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>

#include "base/http/fileserve.h"
#include "base/strings.h"
#include "transport/httpapi/caps.h"
#include "transport/httpapi/httpapi.h"
#include "transport/httpapi/internal.h"

namespace quillmere::httpapi {

namespace {

// Turns HTTP requests about playback into calls of one playback::Service and writes the results as
// JSON, media bytes or WebVTT. The structs marked with QM_JSON_BODY are the accepted bodies:
// handlers decode into them, check what belongs to this layer and copy the fields into the
// service's own types. Handlers mounted through MountAuthed receive a Principal, while File, HLS
// and Subtitle work from the token in the path. ParseRequest feeds both Preview and Start, and
// uses ClientOf to bound and convert the capabilities. RegisterPlayback ties the patterns to the
// handlers.
struct RequestIn {
  std::string item_id;
  std::string version_id;
  int64_t start_position_ms = 0;
  std::string audio_track_id;
  // Optional, unlike audio_track_id, so a body that leaves the key out can be told from one that
  // sends an empty string. ParseRequest passes the difference on to the service.
  std::optional<std::string> subtitle_track_id;
  std::string quality;
  CapsIn capabilities;
  std::string follows;
};
// The field names are the JSON keys. A field added to the struct must be listed here too, or the
// body cannot carry it.
QM_JSON_BODY(RequestIn, item_id, version_id, start_position_ms, audio_track_id, subtitle_track_id, quality,
             capabilities, follows)

struct ErrorIn {
  std::string code;
  std::string detail;
};
QM_JSON_BODY(ErrorIn, code, detail)

// Where the answer to a Range header will most likely begin: the start of a first range
// "N-" within the file, the start of a suffix range, else 0.
int64_t FirstByte(std::string_view range, int64_t size) {
  // The unit is compared exactly, so any other unit, and a missing header, gives 0.
  if (!range.starts_with("bytes=")) return 0;
  std::string_view first = range.substr(6);
  // Only the first of several ranges counts: "bytes=500-999,0-9" leaves "500-999", which gives 500
  // in a file of 1000 bytes.
  first = strings::TrimSpace(first.substr(0, first.find(',')));
  const size_t dash = first.find('-');
  if (dash == std::string_view::npos) return 0;
  int64_t n = 0;
  // A leading dash makes the number a suffix length; otherwise it is the start, and the end after
  // the dash is not read.
  std::string_view digits = dash == 0 ? first.substr(1) : first.substr(0, dash);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // from_chars stops at the first character that is no digit, so the check of end refuses "12x-".
  // A number too large for int64 and the lone dash of "bytes=-" give 0 as well.
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) return 0;
  // With a size of 1000, "-200" gives 800, and "-5000" gives 0 because the suffix covers the whole
  // file. A plain start of 1000 or more lies outside the file and gives 0 too.
  if (dash == 0) return n >= size ? 0 : size - n;
  return n < size ? n : 0;
}

struct ProgressIn {
  int64_t position_ms = 0;
  std::string state;
  int64_t seq = 0;
  // Kept as text and parsed in Progress, which can then name this key in its refusal.
  std::string client_event_at;
  int64_t throughput_bps = 0;
  // Optional so that a player that reports no buffer differs from one whose buffer has run down to
  // 0.
  std::optional<int64_t> buffer_ms;
  std::optional<ErrorIn> error;
};
QM_JSON_BODY(ProgressIn, position_ms, state, seq, client_event_at, throughput_bps, buffer_ms, error)

struct RetentionIn {
  std::optional<int> retention_days;
};
QM_JSON_BODY(RetentionIn, retention_days)

struct TranscodeChangeIn {
  // All three are optional so that a key left out differs from an explicit false or 0.
  // SetTranscodeSettings hands that difference to the service and asks for at least one of them.
  std::optional<bool> hybrid_decode;
  std::optional<std::string> when_too_slow;
  std::optional<int> release_ahead_minutes;
};
QM_JSON_BODY(TranscodeChangeIn, hybrid_decode, when_too_slow, release_ahead_minutes)

struct PolicyIn {
  // Plain values, unlike TranscodeChangeIn: a key left out reaches the service as its default
  // (false, 0 or empty). A PUT therefore has to carry the whole policy, not just the part that
  // changes.
  std::string mode;
  bool all_cards = false;
  std::vector<std::string> disabled;
  std::vector<std::string> order;
  std::map<std::string, int> max_encodes;
  bool reserve = false;
  bool processor = false;
  bool hybrid = false;
  bool release = false;
  int release_ahead_minutes = 0;
};
QM_JSON_BODY(PolicyIn, mode, all_cards, disabled, order, max_encodes, reserve, processor, hybrid, release,
             release_ahead_minutes)

// The placement's hybrid flag has no key: a body carrying one is refused.
struct PlacementIn {
  bool all_cards = false;
  std::vector<std::string> disabled;
  std::vector<std::string> order;
  std::map<std::string, int> max_encodes;
  bool reserve = false;
  bool processor = false;
};
QM_JSON_BODY(PlacementIn, all_cards, disabled, order, max_encodes, reserve, processor)

nlohmann::ordered_json RetentionJSON(const std::optional<int>& days) {
  // A default-built JSON value is null, so the key is present even when no period is set.
  return {{"retention_days", days ? nlohmann::ordered_json(*days) : nlohmann::ordered_json()}};
}

struct SeekIn {
  // Optional because 0 is a real target, the start of the title; a plain number could not tell it
  // from a missing key.
  std::optional<int64_t> position_ms;
};
QM_JSON_BODY(SeekIn, position_ms)

constexpr int64_t kDefaultTestBytes = 4194304;
// The bounds are 1 KiB and 32 MiB, both accepted, and the default is 4 MiB. BandwidthTest repeats
// the two bounds as text in its refusal, so change them together.
constexpr int64_t kMinTestBytes = 1024;
constexpr int64_t kMaxTestBytes = 33554432;

// Errors returned by the service go out through auth_.WriteError; problems that a handler finds by
// itself are written with WriteProblem. The object holds no state of a request, so one const
// instance can serve them all.
class PlaybackAPI {
 public:
  PlaybackAPI(const AuthAPI& auth, std::shared_ptr<playback::Service> svc) : auth_(auth), svc_(std::move(svc)) {}

  // The principal has no name because the answer does not depend on the account, but the route is
  // still mounted through MountAuthed.
  void BandwidthTest(http::ResponseWriter& w, http::Request& r, const identity::Principal&) const {
    int64_t size = kDefaultTestBytes;
    // A missing or empty parameter keeps the default size; one that is present must be a number
    // within the bounds.
    if (std::string q = r.Query("bytes"); !q.empty()) {
      std::optional<int64_t> n = ParseQueryInt(q);
      if (!n || *n < kMinTestBytes || *n > kMaxTestBytes) {
        return WriteProblem(w, r, BadRequest("bytes: from 1024 to 33554432"));
      }
      size = *n;
    }
    w.Headers().Set("Content-Type", "application/octet-stream");
    w.Headers().Set("Content-Length", std::to_string(size));
    // An answer from a cache would measure the cache instead of the connection.
    w.Headers().Set("Cache-Control", "no-store");
    std::string_view block = RandomBlock();
    // The same block is sent again and again and the last piece is cut to what is left, so the
    // body matches the Content-Length announced above.
    for (int64_t left = size; left > 0;) {
      int64_t n = std::min<int64_t>(left, static_cast<int64_t>(block.size()));
      // A failed write ends the transfer; the status and headers are already out, so no error can
      // be answered any more.
      if (!w.Write(block.substr(0, static_cast<size_t>(n)))) return;
      left -= n;
    }
  }

  void Preview(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    std::optional<playback::Request> req = ParseRequest(w, r);
    if (!req) return;
    Result<playback::Plan> plan = svc_->Preview(r.ctx, p, *req);
    if (!plan) return auth_.WriteError(w, r, plan.error());
    // The full rendering is only the source of reasons and output. The other keys are set one by
    // one, so a field added to the plan's JSON does not appear in this answer by itself.
    nlohmann::ordered_json whole = playback::ToJSON(*plan);
    nlohmann::ordered_json j;
    j["mode"] = plan->mode;
    j["partial"] = plan->partial;
    // A plan without reasons gives an empty array, so clients can loop over it without a test.
    j["reasons"] = whole.value("reasons", nlohmann::ordered_json::array());
    j["support"] = plan->support;
    j["client_profile"] = plan->client_profile;
    nlohmann::ordered_json tracks = nlohmann::ordered_json::array();
    for (const playback::Track& t : plan->tracks) tracks.push_back(playback::ToJSON(t));
    j["tracks"] = std::move(tracks);
    // Unlike reasons, a missing output is written as null; the key stays present.
    j["output"] = whole.contains("output") ? whole["output"] : nlohmann::ordered_json();
    // The plan's blocked value is condensed into this flag: a plan can be computed and shown
    // although playing it now is not possible.
    j["playable_now"] = plan->blocked.empty();
    WriteJSON(w, 200, j);
  }

  void Start(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    std::optional<playback::Request> req = ParseRequest(w, r);
    if (!req) return;
    Result<playback::View> v = svc_->Start(r.ctx, p, *req);
    if (!v) return auth_.WriteError(w, r, v.error());
    // 201 because the call made a session; Get answers with the same JSON form and 200.
    WriteJSON(w, 201, playback::ToJSON(*v));
  }

  void Get(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    std::optional<id::ID> session = PathID(w, r, "sessionId", "ses");
    if (!session) return;
    Result<playback::View> v = svc_->Get(r.ctx, p, *session);
    if (!v) return auth_.WriteError(w, r, v.error());
    WriteJSON(w, 200, playback::ToJSON(*v));
  }

  void Change(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    std::optional<id::ID> session = PathID(w, r, "sessionId", "ses");
    if (!session) return;
    SeekIn in;
    if (!DecodeJSON(w, r, in)) return;
    // Only a missing value is refused here. 0 passes, as the optional is tested and not the
    // number.
    if (!in.position_ms) return WriteProblem(w, r, BadRequest("position_ms is required"));
    Result<playback::View> v = svc_->Seek(r.ctx, p, *session, *in.position_ms);
    if (!v) return auth_.WriteError(w, r, v.error());
    WriteJSON(w, 200, playback::ToJSON(*v));
  }

  void Progress(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    std::optional<id::ID> session = PathID(w, r, "sessionId", "ses");
    if (!session) return;
    ProgressIn in;
    if (!DecodeJSON(w, r, in)) return;
    // client_event_at and error are left at their defaults here and filled in below only when the
    // body has them.
    playback::ProgressEvent ev{.position_ms = in.position_ms, .state = in.state, .seq = in.seq,
                               .throughput_bps = in.throughput_bps, .buffer_ms = in.buffer_ms};
    // A missing time stays the zero time, which the service refuses.
    if (!in.client_event_at.empty()) {
      Result<Time> t = ParseRFC3339(in.client_event_at);
      if (!t) return WriteProblem(w, r, BadRequest("invalid JSON body: client_event_at: an RFC 3339 time is expected"));
      ev.client_event_at = *t;
    }
    // The error is copied only when the player sent one, so ev.error stays unset in an ordinary
    // report.
    if (in.error) ev.error = playback::ClientError{in.error->code, in.error->detail};
    Result<playback::ProgressReply> reply = svc_->ProgressAdvice(r.ctx, p, *session, ev);
    if (!reply) return auth_.WriteError(w, r, reply.error());
    // Players report often, so a reply with nothing to say is sent as a 204 without a body;
    // clients must accept both forms.
    if (reply->Empty()) return w.WriteHeader(204);
    WriteJSON(w, 200, playback::ToJSON(*reply));
  }

  void Live(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    // No role is checked in this class, here or on the other admin routes. The principal goes to
    // the service, and a refusal comes back as an error.
    Result<std::vector<playback::AdminSession>> live = svc_->LiveSessions(r.ctx, p);
    if (!live) return auth_.WriteError(w, r, live.error());
    // Starting from an explicit array makes an empty result [] and not null.
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const playback::AdminSession& a : *live) list.push_back(playback::ToJSON(a));
    WriteJSON(w, 200, list);
  }

  void AdminStop(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    std::optional<id::ID> session = PathID(w, r, "sessionId", "ses");
    if (!session) return;
    // Differs from Stop only in the service call, which receives the administrator as p and not
    // the viewer.
    if (Status st = svc_->StopByAdmin(r.ctx, p, *session); !st) return auth_.WriteError(w, r, st.error());
    w.WriteHeader(204);
  }

  void SessionEvents(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    std::optional<id::ID> session = PathID(w, r, "sessionId", "ses");
    if (!session) return;
    Result<std::vector<playback::SessionEvent>> events = svc_->SessionEvents(r.ctx, p, *session);
    if (!events) return auth_.WriteError(w, r, events.error());
    nlohmann::ordered_json items = nlohmann::ordered_json::array();
    for (const playback::SessionEvent& e : *events) items.push_back(playback::ToJSON(e));
    // The events are wrapped in an object under "items", while Live answers with a bare array;
    // clients depend on both shapes.
    WriteJSON(w, 200, nlohmann::ordered_json{{"items", std::move(items)}});
  }

  void History(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    std::optional<int64_t> limit = LimitOf(w, r);
    if (!limit) return;
    Result<playback::HistoryPage> page = svc_->SessionHistory(r.ctx, p, r.Query("cursor"), static_cast<int>(*limit));
    if (!page) return auth_.WriteError(w, r, page.error());
    WriteJSON(w, 200, playback::ToJSON(*page));
  }

  void EmptyHistory(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    // The confirmation header is passed on as it came, and the service judges it. The answer gives
    // the number of deleted entries in place of a 204.
    Result<int64_t> n = svc_->EmptyHistory(r.ctx, r.header.Get("X-Confirm-Delete"), p);
    if (!n) return auth_.WriteError(w, r, n.error());
    WriteJSON(w, 200, nlohmann::ordered_json{{"deleted", *n}});
  }

  void HistorySettings(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    // Two layers: the Result says whether the call worked, the optional whether a period is set.
    // "!days" is thus true only for a failure, and a successful call without a period goes on to
    // RetentionJSON.
    Result<std::optional<int>> days = svc_->HistorySettings(r.ctx, p);
    if (!days) return auth_.WriteError(w, r, days.error());
    WriteJSON(w, 200, RetentionJSON(*days));
  }

  void SetHistorySettings(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    RetentionIn in;
    if (!DecodeJSON(w, r, in)) return;
    Result<std::optional<int>> days = svc_->SetHistorySettings(r.ctx, p, in.retention_days);
    if (!days) return auth_.WriteError(w, r, days.error());
    // Shows the value the service returned and not the one in the request, so the client sees what
    // is in force.
    WriteJSON(w, 200, RetentionJSON(*days));
  }

  void TranscodeSettings(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    Result<playback::TranscodeSettings> t = svc_->TranscodeSettings(r.ctx, p);
    if (!t) return auth_.WriteError(w, r, t.error());
    WriteJSON(w, 200, playback::ToJSON(*t));
  }

  void SetTranscodeSettings(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    TranscodeChangeIn in;
    if (!DecodeJSON(w, r, in)) return;
    // The presence of the keys is tested, not their values: {"hybrid_decode": false} is a valid
    // change, {} is not.
    if (!in.hybrid_decode && !in.when_too_slow && !in.release_ahead_minutes) {
      return WriteProblem(
          w, r, apierror::New(400, "bad_request", "hybrid_decode, when_too_slow or release_ahead_minutes is required"));
    }
    Result<playback::TranscodeSettings> t = svc_->SetTranscodeSettings(
        r.ctx, p, {.hybrid_decode = in.hybrid_decode, .when_too_slow = in.when_too_slow,
                   .release_ahead_minutes = in.release_ahead_minutes});
    if (!t) return auth_.WriteError(w, r, t.error());
    WriteJSON(w, 200, playback::ToJSON(*t));
  }

  void Policy(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    Result<playback::PolicyView> v = svc_->PolicySettings(r.ctx, p);
    if (!v) return auth_.WriteError(w, r, v.error());
    WriteJSON(w, 200, playback::ToJSON(*v));
  }

  void SetPolicy(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    PolicyIn in;
    if (!DecodeJSON(w, r, in)) return;
    // Designated initializers must follow the order in which PolicySettings declares its members,
    // so reordering them there stops this from compiling. The values are not checked here.
    playback::PolicySettings s{.mode = in.mode, .all_cards = in.all_cards, .disabled = in.disabled,
                               .order = in.order, .max_encodes = in.max_encodes, .reserve = in.reserve,
                               .processor = in.processor, .hybrid = in.hybrid, .release = in.release,
                               .release_ahead_minutes = in.release_ahead_minutes};
    Result<playback::PolicyView> v = svc_->SetPolicySettings(r.ctx, p, s);
    if (!v) return auth_.WriteError(w, r, v.error());
    WriteJSON(w, 200, playback::ToJSON(*v));
  }

  void Placement(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    Result<playback::PlacementView> v = svc_->PlacementSettings(r.ctx, p);
    if (!v) return auth_.WriteError(w, r, v.error());
    WriteJSON(w, 200, playback::ToJSON(*v));
  }

  void SetPlacement(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    PlacementIn in;
    if (!DecodeJSON(w, r, in)) return;
    // Names only the members that PlacementIn has keys for; any other member of the placement
    // keeps its default.
    transcoding::Placement placement{.all_cards = in.all_cards, .disabled = in.disabled, .order = in.order,
                                     .max_encodes = in.max_encodes, .reserve = in.reserve,
                                     .processor = in.processor};
    Result<playback::PlacementView> v = svc_->SetPlacementSettings(r.ctx, p, placement);
    if (!v) return auth_.WriteError(w, r, v.error());
    WriteJSON(w, 200, playback::ToJSON(*v));
  }

  void Diagnosis(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    std::optional<id::ID> session = PathID(w, r, "sessionId", "ses");
    if (!session) return;
    Result<playback::Diagnosis> d = svc_->Diagnose(r.ctx, p, *session);
    if (!d) return auth_.WriteError(w, r, d.error());
    WriteJSON(w, 200, playback::ToJSON(*d));
  }

  void Stop(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    std::optional<id::ID> session = PathID(w, r, "sessionId", "ses");
    if (!session) return;
    if (Status st = svc_->Stop(r.ctx, p, *session); !st) return auth_.WriteError(w, r, st.error());
    w.WriteHeader(204);
  }

  void File(http::ResponseWriter& w, http::Request& r) const {
    // The token takes the place of a principal. A token the service refuses is answered here,
    // before a media header is set.
    Result<playback::MediaFile> f = svc_->OpenFile(r.ctx, r.PathValue("playbackToken"));
    if (!f) return auth_.WriteError(w, r, f.error());
    // A linked server's file: its refusal is answered before any byte of ours.
    if (auto* remote = dynamic_cast<playback::RemoteBody*>(f->body.get())) {
      // Opening at the expected first byte spares a remote start at 0: with "bytes=1000-" and a
      // larger file it opens at 1000. FirstByte only estimates; ServeContent gets the request and
      // works out the range itself.
      if (Status st = remote->OpenAt(FirstByte(r.header.Get("Range"), f->size)); !st)
        return auth_.WriteError(w, r, st.error());
    }
    http::Header& h = w.Headers();
    h.Set("Content-Type", f->content_type);
    h.Set("ETag", f->etag);
    h.Set("Cache-Control", "private, no-store");
    // Should a browser open the file as a page, this policy lets it load nothing further, and
    // nosniff holds it to the declared type.
    h.Set("Content-Security-Policy", "default-src 'none'");
    h.Set("X-Content-Type-Options", "nosniff");
    // The content comes from a body or from an open file, and the body wins. Without a body
    // f->file is dereferenced, so the service has to supply one of the two.
    if (f->body) {
      http::ServeContent(w, r, "", f->mod_time, *f->body, f->size);
    } else {
      http::ServeContent(w, r, "", f->mod_time, f->file->Fd(), f->size);
    }
  }

  void HLS(http::ResponseWriter& w, http::Request& r) const {
    // The service turns token and name into one of two outputs: a stream that is copied through,
    // or the path of a file that is opened here.
    Result<playback::HLSOutput> out = svc_->OpenHLS(r.ctx, r.PathValue("playbackToken"), r.PathValue("name"));
    if (!out) return auth_.WriteError(w, r, out.error());
    if (out->stream) {
      // A linked server's playlist or segment, copied out as it arrives.
      http::Header& h = w.Headers();
      h.Set("Content-Type", out->content_type);
      h.Set("Cache-Control", "no-store");
      h.Set("X-Content-Type-Options", "nosniff");
      // The status goes out before the first read, so a read that fails later can only cut the
      // body short, not turn into an error answer.
      w.WriteHeader(200);
      // A fixed 32 KiB buffer bounds the memory of a request however long the segment is.
      char buf[32 << 10];
      while (true) {
        // A read error, the end of the stream (0 bytes) and a client that has gone all end the
        // loop in the same way.
        Result<size_t> n = out->stream->Read(buf);
        if (!n || *n == 0 || !w.Write(std::string_view(buf, *n))) break;
      }
      return;
    }
    // O_CLOEXEC keeps child processes started meanwhile from inheriting the descriptor.
    int fd = ::open(out->path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    // The file can vanish between the service's answer and this open, so both failures become a
    // 404. When only fstat failed, the descriptor is open and must be closed before returning.
    if (fd < 0 || ::fstat(fd, &st) != 0) {
      if (fd >= 0) ::close(fd);
      return WriteProblem(w, r, apierror::New(404, "not_found", "Resource not found"));
    }
    http::Header& h = w.Headers();
    h.Set("Content-Type", out->content_type);
    h.Set("Cache-Control", "no-store");
    h.Set("X-Content-Type-Options", "nosniff");
    // Joins the two parts of the file time, so 10 s and 500000000 ns become 10.5 s, as finely as
    // Duration can hold it.
    Time modtime = Time(std::chrono::duration_cast<Duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                             std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    // ServeContent reads from the descriptor, so it must stay open until the call returns and is
    // closed right after.
    http::ServeContent(w, r, "", modtime, fd, static_cast<int64_t>(st.st_size));
    ::close(fd);
  }

  void Subtitle(http::ResponseWriter& w, http::Request& r) const {
    // The offset is checked before the token, so a bad one never says whether a token works.
    int64_t offset = 0;
    if (std::string q = r.Query("offset_ms"); !q.empty()) {
      std::optional<int64_t> n = ParseQueryInt(q);
      // The upper bound of 360000000 ms is 100 hours; 0 and the bound itself are accepted.
      if (!n || *n < 0 || *n > 360000000) return WriteProblem(w, r, BadRequest("offset_ms: out of range"));
      offset = *n;
    }
    Result<playback::SubtitleOutput> out =
        svc_->OpenSubtitle(r.ctx, r.PathValue("playbackToken"), r.PathValue("name"), offset);
    if (!out) return auth_.WriteError(w, r, out.error());
    http::Header& h = w.Headers();
    h.Set("Content-Type", "text/vtt; charset=utf-8");
    h.Set("Cache-Control", "no-store");
    h.Set("Content-Security-Policy", "default-src 'none'");
    h.Set("X-Content-Type-Options", "nosniff");
    // The text is sent with 200 in both cases. When it is not complete yet, the body holds what
    // there is so far, and Retry-After asks the client to come back in 5 seconds.
    if (out->complete) {
      h.Set("X-Subtitles-Complete", "true");
    } else {
      h.Set("X-Subtitles-Complete", "false");
      h.Set("Retry-After", "5");
    }
    w.WriteHeader(200);
    (void)w.Write(out->body);
  }

  // The request body of a plan preview or a start, checked in the order of its keys; a
  // refusal has been answered when it gives nothing.
  std::optional<playback::Request> ParseRequest(http::ResponseWriter& w, http::Request& r) const {
    RequestIn in;
    if (!DecodeJSON(w, r, in)) return std::nullopt;
    // Writes the refusal and yields the empty result in one step, so a check can simply return
    // bad(...) and cannot forget the answer.
    auto bad = [&](std::string_view detail) -> std::optional<playback::Request> {
      WriteProblem(w, r, BadRequest(std::string(detail)));
      return std::nullopt;
    };
    playback::Request out;
    Result<id::ID> item = id::Decode("itm", in.item_id);
    if (!item) return bad("item_id: malformed");
    out.item_id = *item;
    // A negative start becomes 0 and is not refused: -500 plays from the beginning.
    out.start_position_ms = in.start_position_ms > 0 ? in.start_position_ms : 0;
    out.audio_track_id = in.audio_track_id;
    out.subtitle_track_id = in.subtitle_track_id;
    out.quality = in.quality;
    // Version and follows may be left out; an empty string counts as absent, and only a value that
    // is present must decode.
    if (!in.version_id.empty()) {
      Result<id::ID> v = id::Decode("ver", in.version_id);
      if (!v) return bad("version_id: malformed");
      out.version_id = *v;
    }
    if (!in.follows.empty()) {
      Result<id::ID> f = id::Decode("ses", in.follows);
      if (!f) return bad("follows: malformed");
      out.follows = *f;
    }
    // The empty string stands for a request without a choice and is valid. The comparison is
    // exact, so "1080P" is refused, and a new quality has to be added here before clients can ask
    // for it.
    static constexpr std::string_view kQualities[] = {"", "480p", "720p", "auto", "1080p", "2160p", "original"};
    if (std::find(std::begin(kQualities), std::end(kQualities), in.quality) == std::end(kQualities)) {
      return bad("quality: unknown value");
    }
    // ClientOf writes no answer itself, so its empty result still has to be turned into a refusal
    // here.
    std::optional<playback::ClientCaps> caps = ClientOf(in.capabilities);
    if (!caps) return bad("capabilities: too many entries");
    out.client = std::move(*caps);
    return out;
  }


 private:
  // Only a reference: the AuthAPI must live as long as the routes that hold this object.
  const AuthAPI& auth_;
  std::shared_ptr<playback::Service> svc_;
};

}  // namespace

// Has external linkage, unlike the helpers above, so other request handlers can apply the same
// bounds to their capabilities.
std::optional<playback::ClientCaps> ClientOf(const CapsIn& in) {
  // Too large an input is refused whole and not cut down. Exactly 32 video entries pass, 33 do
  // not; the profile is counted in bytes.
  if (in.video.size() > 32 || in.audio.size() > 32 || in.containers.size() > 32 || in.subtitles.size() > 16 ||
      in.profile.size() > 64) {
    return std::nullopt;
  }
  playback::ClientCaps c;
  c.profile = in.profile;
  c.containers = in.containers;
  c.subtitles = in.subtitles;
  for (const VideoIn& v : in.video) {
    // Negative dimensions become 0, so the service never sees a size below 0. Codec names are
    // copied unchecked.
    c.video.push_back({.codec = v.codec,
                       .max_width = std::max(v.max_width, 0),
                       .max_height = std::max(v.max_height, 0),
                       .bit_depths = v.bit_depths,
                       .hdr = v.hdr});
  }
  for (const AudioIn& a : in.audio) c.audio.push_back({.codec = a.codec, .max_channels = std::max(a.max_channels, 0)});
  // A negative bitrate is treated like a missing one and becomes 0.
  c.max_bitrate = in.max_bitrate_bps > 0 ? in.max_bitrate_bps : 0;
  return c;
}

void RegisterPlayback(http::ServeMux& mux, const AuthAPI& auth, std::shared_ptr<playback::Service> svc) {
  // One object is shared by all routes; the lambdas below copy the pointer and so keep it alive
  // after this function returns.
  auto api = std::make_shared<const PlaybackAPI>(auth, std::move(svc));
  MountAuthed(mux, auth, api, "POST /api/v1/playback/plan-preview", &PlaybackAPI::Preview);
  MountAuthed(mux, auth, api, "GET /api/v1/playback/bandwidth-test", &PlaybackAPI::BandwidthTest);
  MountAuthed(mux, auth, api, "POST /api/v1/playback/sessions", &PlaybackAPI::Start);
  MountAuthed(mux, auth, api, "GET /api/v1/playback/sessions/{sessionId}", &PlaybackAPI::Get);
  MountAuthed(mux, auth, api, "DELETE /api/v1/playback/sessions/{sessionId}", &PlaybackAPI::Stop);
  // Bare: the playback token in the path is the only authority.
  mux.Handle("GET /api/v1/media/s/{playbackToken}/file",
             [api](http::ResponseWriter& w, http::Request& r) { api->File(w, r); });
  mux.Handle("GET /api/v1/media/s/{playbackToken}/hls/{name}",
             [api](http::ResponseWriter& w, http::Request& r) { api->HLS(w, r); });
  mux.Handle("GET /api/v1/media/s/{playbackToken}/subtitles/{name}",
             [api](http::ResponseWriter& w, http::Request& r) { api->Subtitle(w, r); });
  MountAuthed(mux, auth, api, "PUT /api/v1/playback/sessions/{sessionId}/progress", &PlaybackAPI::Progress);
  MountAuthed(mux, auth, api, "PATCH /api/v1/playback/sessions/{sessionId}", &PlaybackAPI::Change);
  MountAuthed(mux, auth, api, "GET /api/v1/playback/sessions/{sessionId}/diagnosis", &PlaybackAPI::Diagnosis);
  MountAuthed(mux, auth, api, "GET /api/v1/admin/sessions", &PlaybackAPI::Live);
  MountAuthed(mux, auth, api, "GET /api/v1/admin/sessions/history", &PlaybackAPI::History);
  // This path also fits the DELETE pattern with {sessionId} mounted further down. The literal one
  // has to win, so that "history" is not taken for a session id.
  MountAuthed(mux, auth, api, "DELETE /api/v1/admin/sessions/history", &PlaybackAPI::EmptyHistory);
  MountAuthed(mux, auth, api, "GET /api/v1/admin/sessions/history/settings", &PlaybackAPI::HistorySettings);
  MountAuthed(mux, auth, api, "PUT /api/v1/admin/sessions/history/settings", &PlaybackAPI::SetHistorySettings);
  MountAuthed(mux, auth, api, "GET /api/v1/admin/sessions/{sessionId}/events", &PlaybackAPI::SessionEvents);
  MountAuthed(mux, auth, api, "DELETE /api/v1/admin/sessions/{sessionId}", &PlaybackAPI::AdminStop);
  // Each settings path has a GET and a PUT that answer in the same JSON form, so a client can show
  // the result of a PUT without asking again.
  MountAuthed(mux, auth, api, "GET /api/v1/admin/server/transcoding", &PlaybackAPI::TranscodeSettings);
  MountAuthed(mux, auth, api, "PUT /api/v1/admin/server/transcoding", &PlaybackAPI::SetTranscodeSettings);
  MountAuthed(mux, auth, api, "GET /api/v1/admin/transcoding/policy", &PlaybackAPI::Policy);
  MountAuthed(mux, auth, api, "PUT /api/v1/admin/transcoding/policy", &PlaybackAPI::SetPolicy);
  MountAuthed(mux, auth, api, "GET /api/v1/admin/transcoding/placement", &PlaybackAPI::Placement);
  MountAuthed(mux, auth, api, "PUT /api/v1/admin/transcoding/placement", &PlaybackAPI::SetPlacement);
}

}  // namespace quillmere::httpapi
