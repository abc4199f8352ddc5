// The music player: the queue of the caller's device (read, start, settings, play reports,
// position, songs to come), the queues of the account's other devices, and moving a queue
// between devices. Every queue answer carries its version as ETag "q<version>"; edits of the
// songs to come and of the queue's settings may send it back in If-Match, and a stale one is
// answered 409 with the queue as it stands.
#include "base/strings.h"
#include "musicplayer/musicplayer.h"
#include "platform/apierror/apierror.h"
#include "platform/logging/logger.h"
#include "transport/httpapi/httpapi.h"
#include "transport/httpapi/internal.h"

namespace quillmere::musicplayer {
// The request records are the service's own (found by argument-dependent lookup).
QM_JSON_BODY(SongMeta, video_id, track_id, title, artist, album, duration_ms, image)
}  // namespace quillmere::musicplayer

namespace quillmere::httpapi {

namespace {

// What a new queue is to be made from. The start route copies the three fields into a
// musicplayer::ContextRef as they came and leaves judging kind and id to the service.
struct ContextBody {
  std::string kind;
  std::string id;
  std::optional<musicplayer::SongMeta> song;
};
QM_JSON_BODY(ContextBody, kind, id, song)

struct StartBody {
  ContextBody context;
  std::string start;
  // Left out, this stays without a value and reaches Start that way, so the service can tell "not
  // said" from an explicit false.
  std::optional<bool> shuffle;
};
QM_JSON_BODY(StartBody, context, start, shuffle)

struct ChangeBody {
  // All three are optional so that a partial edit stays partial: {"shuffle": true} reaches Change
  // with autoplay and repeat unset, not as false and "".
  std::optional<bool> autoplay;
  std::optional<bool> shuffle;
  std::optional<std::string> repeat;
};
QM_JSON_BODY(ChangeBody, autoplay, shuffle, repeat)

struct ReportBody {
  // One play report as sent. The advance route turns it into a musicplayer::Report field by field,
  // so a field added here must be added there too.
  std::string item_id;
  std::string track_id;
  std::string video_id;
  std::string reason;
  int64_t played_ms = 0;
  // Text of an RFC 3339 time. A missing key, a null and an empty string all count as no time
  // given.
  std::optional<std::string> at;
  std::string next_item_id;
};
QM_JSON_BODY(ReportBody, item_id, track_id, video_id, reason, played_ms, at, next_item_id)

struct AdvanceBody {
  std::vector<ReportBody> reports;
};
QM_JSON_BODY(AdvanceBody, reports)

struct PositionBody {
  std::string item_id;
  int64_t position_ms = 0;
};
QM_JSON_BODY(PositionBody, item_id, position_ms)

struct AddBody {
  // Passed on as text; the route does not test it, so an unknown mode is for the service to judge.
  std::string mode;
  std::vector<musicplayer::SongMeta> tracks;
};
QM_JSON_BODY(AddBody, mode, tracks)

struct OrderBody {
  std::vector<std::string> item_ids;
};
QM_JSON_BODY(OrderBody, item_ids)

struct TransferBody {
  // Either side may be left out. An empty string is never decoded and leaves that device's id at
  // its default value.
  std::string from;
  std::string to;
};
QM_JSON_BODY(TransferBody, from, to)

// The account settings read over the defaults: a key left out takes its default.
struct SettingsBody {
  // These values matter on every PUT, since the whole record is sent to the service. A body of
  // {"crossfade_s": 5} also sends shuffle false and repeat "off", whatever was stored before, so a
  // client must send back the settings it wants to keep.
  bool autoplay = true;
  bool shuffle = false;
  std::string repeat = "off";
  int64_t crossfade_s = 0;
  std::string normalize = "auto";
  bool gapless = true;
};
QM_JSON_BODY(SettingsBody, autoplay, shuffle, repeat, crossfade_s, normalize, gapless)

struct FeedbackBody {
  std::string action;
  std::string track_id;
  std::string video_id;
  std::string item_id;
  std::optional<musicplayer::SongMeta> song;
};
QM_JSON_BODY(FeedbackBody, action, track_id, video_id, item_id, song)

// A whole number of a query value, 0 when it is not one.
int64_t QueryIntOrZero(const http::Request& r, std::string_view key) {
  // For hints such as a duration, where a malformed value is not worth a 400: "duration_ms=abc" is
  // treated like a missing one. Limits do not use this, because they must refuse bad input.
  return ParseQueryInt(r.Query(std::string(key))).value_or(0);
}

// Version 12 becomes "q12", quotes included, as HTTP asks of an entity tag. ExpectedVersion undoes
// exactly this form, so the two must change together.
std::string ETagOf(int64_t version) { return "\"q" + std::to_string(version) + "\""; }

// A JSON answer that keeps the Cache-Control of the player's answers (only this device may
// keep them, and not even it).
void WritePrivateJSON(http::ResponseWriter& w, int status, const nlohmann::ordered_json& value) {
  // Headers come before the status and the body, the order they take on the wire.
  w.Headers().Set("Content-Type", "application/json");
  w.Headers().Set("Cache-Control", "private, no-store");
  w.WriteHeader(status);
  (void)w.Write(MarshalJSON(value) + "\n");
}

}  // namespace

// Reads an If-Match value into one of three results: 0 for no condition, the version itself, or -1
// for a header that names no version. For example W/"q12" loses W/, then its quotes, then the q,
// and gives 12. A list such as "q1", "q2" still has quotes inside after the stripping, is not a
// number and gives -1. Keeping -1 apart from 0 stops a garbled condition from passing as an
// unconditional edit.
int64_t ExpectedVersion(std::string_view header) {
  std::string_view v = strings::TrimSpace(header);
  // In HTTP a star matches whatever is stored, so it asks for no particular version.
  if (v.empty() || v == "*") return 0;
  // A weak tag is taken like a strong one: only the version number inside it counts here.
  if (v.size() > 1 && v.starts_with("W/")) v.remove_prefix(2);
  while (!v.empty() && v.front() == '"') v.remove_prefix(1);
  while (!v.empty() && v.back() == '"') v.remove_suffix(1);
  // The q is optional, so a bare 12 is read as version 12 as well.
  if (!v.empty() && v.front() == 'q') v.remove_prefix(1);
  std::optional<int64_t> n = ParseQueryInt(v);
  // "q0" must not come out as 0, which would mean no condition at all; it gives -1 like other
  // unusable tags.
  if (!n || *n < 1) return -1;
  return *n;
}

namespace {

// Each route reads its input, makes one call of the service and hands the result to a writer:
// WriteQueue for answers that hold the queue, auth_.WriteError for the failures of the others.
// Input refused here with a 400 never reaches the service.
class MusicPlayerAPI {
 public:
  MusicPlayerAPI(const AuthAPI& auth, std::shared_ptr<musicplayer::Service> svc) : auth_(auth), svc_(std::move(svc)) {}

  // A queue answer: the view with its ETag, the 409 conflict with the stored view, or the
  // service's problem.
  void WriteQueue(http::ResponseWriter& w, const http::Request& r, const Result<musicplayer::View>& v) const {
    // The tag is taken from the very view being sent, so a client that returns it in If-Match
    // names the state it has just seen.
    if (v) {
      w.Headers().Set("ETag", ETagOf(v->version));
      return WritePrivateJSON(w, 200, v->ToJSON());
    }
    // ConflictView gives null for an error that is not a version conflict; such an error falls
    // through to the common error answer below.
    if (const musicplayer::View* stored = musicplayer::ConflictView(v.error())) {
      apierror::Problem p = apierror::New(409, "queue_conflict", "The queue changed meanwhile");
      // This branch writes its answer by itself instead of going through WriteProblem, so the
      // correlation id is filled in by hand.
      p.correlation_id = logging::CorrelationID(r.ctx);
      // The problem is rendered and parsed back so that the queue can be added as one more member
      // beside its standard fields.
      nlohmann::ordered_json body = nlohmann::ordered_json::parse(p.JSON());
      body["queue"] = stored->ToJSON();
      w.Headers().Set("Content-Type", "application/problem+json");
      w.Headers().Set("Cache-Control", "no-store");
      // The tag is that of the stored queue, not the stale one received, so the client can redo
      // its edit on the enclosed queue and send this tag with it.
      w.Headers().Set("ETag", ETagOf(stored->version));
      w.WriteHeader(409);
      (void)w.Write(MarshalJSON(body) + "\n");
      return;
    }
    auth_.WriteError(w, r, v.error());
  }

  // Used by Change, Add, Remove, Order and Clear. Start, Advance, Position and Transfer take no
  // expected version, so a header sent with them has no effect.
  static int64_t IfMatch(const http::Request& r) { return ExpectedVersion(r.header.Get("If-Match")); }

  // self must be this same object, held by a shared_ptr: every route keeps a copy of it, which is
  // what keeps the object alive after registration.
  void Register(http::ServeMux& mux, std::shared_ptr<MusicPlayerAPI> self) {
    // Wraps a handler so that it runs only through auth_.Authed, which supplies the Principal. The
    // outer lambda may capture by reference because it is used only during Register; the inner one
    // outlives this call and so copies self and fn. The handlers capture nothing and reach the
    // object through their first parameter.
    auto route = [&](std::string pattern, auto fn) {
      mux.Handle(pattern, auth_.Authed([self, fn](http::ResponseWriter& w, http::Request& r,
                                                 const identity::Principal& p) { fn(*self, w, r, p); }));
    };
    route("GET /api/v1/music/queue", [](MusicPlayerAPI& a, http::ResponseWriter& w, http::Request& r,
                                        const identity::Principal& p) {
      // 0 tells the service that no limit was given. It cannot be asked for by hand, since limit=0
      // is refused below; the same check keeps the value well inside an int.
      int window = 0;
      if (std::string limit = r.Query("limit"); !limit.empty()) {
        std::optional<int64_t> n = ParseQueryInt(limit);
        if (!n || *n < 1 || *n > 500) return WriteProblem(w, r, BadRequest("limit: 1 to 500"));
        window = static_cast<int>(*n);
      }
      Result<musicplayer::View> v = a.svc_->Get(r.ctx, p, window);
      // Having no queue yet is a normal state, answered 204 without a body. The test must come
      // before WriteQueue, which would answer it as an error.
      if (!v && Is(v.error(), musicplayer::kErrNoQueue)) return w.WriteHeader(204);
      a.WriteQueue(w, r, v);
    });
    route("POST /api/v1/music/queue", [](MusicPlayerAPI& a, http::ResponseWriter& w, http::Request& r,
                                         const identity::Principal& p) {
      StartBody b;
      if (!DecodeJSON(w, r, b)) return;
      musicplayer::ContextRef ref{.kind = b.context.kind, .id = b.context.id, .song = b.context.song};
      // Starting replaces nothing conditionally: no If-Match is read, and the answer carries the
      // ETag for the edits that follow.
      a.WriteQueue(w, r, a.svc_->Start(r.ctx, p, ref, b.start, b.shuffle));
    });
    route("PATCH /api/v1/music/queue", [](MusicPlayerAPI& a, http::ResponseWriter& w, http::Request& r,
                                          const identity::Principal& p) {
      ChangeBody b;
      if (!DecodeJSON(w, r, b)) return;
      a.WriteQueue(w, r, a.svc_->Change(r.ctx, p, IfMatch(r), b.autoplay, b.shuffle, b.repeat));
    });
    route("POST /api/v1/music/queue/advance", [](MusicPlayerAPI& a, http::ResponseWriter& w, http::Request& r,
                                                 const identity::Principal& p) {
      AdvanceBody b;
      if (!DecodeJSON(w, r, b)) return;
      // All reports are converted before Advance is called, so a bad time in the third one answers
      // 400 and none of the batch is recorded.
      std::vector<musicplayer::Report> reports;
      reports.reserve(b.reports.size());
      for (const ReportBody& rb : b.reports) {
        musicplayer::Report rep{.item_id = rb.item_id,
                                .track_id = rb.track_id,
                                .video_id = rb.video_id,
                                .reason = rb.reason,
                                .played_ms = rb.played_ms,
                                .next_item_id = rb.next_item_id};
        // Without a time, rep.at keeps the default of musicplayer::Report.
        if (rb.at && !rb.at->empty()) {
          Result<Time> at = ParseRFC3339(*rb.at);
          if (!at) return WriteProblem(w, r, BadRequest("at: an RFC 3339 time expected"));
          rep.at = *at;
        }
        reports.push_back(std::move(rep));
      }
      a.WriteQueue(w, r, a.svc_->Advance(r.ctx, p, reports));
    });
    route("PUT /api/v1/music/queue/position", [](MusicPlayerAPI& a, http::ResponseWriter& w, http::Request& r,
                                                 const identity::Principal& p) {
      PositionBody b;
      if (!DecodeJSON(w, r, b)) return;
      // Answers 204 without queue or ETag, so a client saving its position learns no new version
      // from it.
      if (Status st = a.svc_->Position(r.ctx, p, b.item_id, b.position_ms); !st) {
        return a.auth_.WriteError(w, r, st.error());
      }
      w.WriteHeader(204);
    });
    route("POST /api/v1/music/queue/items", [](MusicPlayerAPI& a, http::ResponseWriter& w, http::Request& r,
                                               const identity::Principal& p) {
      AddBody b;
      if (!DecodeJSON(w, r, b)) return;
      a.WriteQueue(w, r, a.svc_->Add(r.ctx, p, IfMatch(r), b.mode, b.tracks));
    });
    route("DELETE /api/v1/music/queue/items/{itemId}", [](MusicPlayerAPI& a, http::ResponseWriter& w,
                                                          http::Request& r, const identity::Principal& p) {
      // The item id goes to the service as the plain text of the path; unlike the device ids of a
      // transfer it is not decoded here.
      a.WriteQueue(w, r, a.svc_->Remove(r.ctx, p, IfMatch(r), r.PathValue("itemId")));
    });
    route("PUT /api/v1/music/queue/order", [](MusicPlayerAPI& a, http::ResponseWriter& w, http::Request& r,
                                              const identity::Principal& p) {
      OrderBody b;
      if (!DecodeJSON(w, r, b)) return;
      // The ids are passed in the order received, with no test here for missing, unknown or
      // repeated ones.
      a.WriteQueue(w, r, a.svc_->Order(r.ctx, p, IfMatch(r), b.item_ids));
    });
    route("DELETE /api/v1/music/queue/upcoming", [](MusicPlayerAPI& a, http::ResponseWriter& w, http::Request& r,
                                                    const identity::Principal& p) {
      // part is free text for the service, and empty when the query has none.
      a.WriteQueue(w, r, a.svc_->Clear(r.ctx, p, IfMatch(r), r.Query("part")));
    });
    route("POST /api/v1/music/queue/transfer", [](MusicPlayerAPI& a, http::ResponseWriter& w, http::Request& r,
                                                  const identity::Principal& p) {
      TransferBody b;
      if (!DecodeJSON(w, r, b)) return;
      // Both ids are decoded before the service is called, so a malformed one on either side moves
      // nothing. A side left empty stays a default id::ID, and the service settles what that
      // means.
      id::ID from, to;
      if (!b.from.empty()) {
        Result<id::ID> d = id::Decode("dev", b.from);
        if (!d) return WriteProblem(w, r, BadRequest("from: malformed device identifier"));
        from = *d;
      }
      if (!b.to.empty()) {
        Result<id::ID> d = id::Decode("dev", b.to);
        if (!d) return WriteProblem(w, r, BadRequest("to: malformed device identifier"));
        to = *d;
      }
      a.WriteQueue(w, r, a.svc_->Transfer(r.ctx, p, from, to));
    });
    route("GET /api/v1/music/queues", [](MusicPlayerAPI& a, http::ResponseWriter& w, http::Request& r,
                                         const identity::Principal& p) {
      // The summaries carry no ETag: a queue's version tag comes only with an answer of
      // WriteQueue.
      Result<std::vector<musicplayer::Summary>> list = a.svc_->Queues(r.ctx, p);
      if (!list) return a.auth_.WriteError(w, r, list.error());
      nlohmann::ordered_json items = nlohmann::ordered_json::array();
      for (const musicplayer::Summary& s : *list) items.push_back(s.ToJSON());
      WritePrivateJSON(w, 200, nlohmann::ordered_json{{"items", std::move(items)}});
    });
    route("GET /api/v1/me/music-settings", [](MusicPlayerAPI& a, http::ResponseWriter& w, http::Request& r,
                                              const identity::Principal& p) {
      Result<musicplayer::AccountSettings> s = a.svc_->Settings(r.ctx, p);
      if (!s) return a.auth_.WriteError(w, r, s.error());
      WriteJSON(w, 200, s->ToJSON());
    });
    route("PUT /api/v1/me/music-settings", [](MusicPlayerAPI& a, http::ResponseWriter& w, http::Request& r,
                                              const identity::Principal& p) {
      SettingsBody b;
      if (!DecodeJSON(w, r, b)) return;
      // The answer shows the settings as the service returns them, not an echo of the body.
      Result<musicplayer::AccountSettings> s = a.svc_->SetSettings(
          r.ctx, p,
          {.autoplay = b.autoplay, .shuffle = b.shuffle, .repeat = b.repeat, .crossfade_s = b.crossfade_s,
           .normalize = b.normalize, .gapless = b.gapless});
      if (!s) return a.auth_.WriteError(w, r, s.error());
      WriteJSON(w, 200, s->ToJSON());
    });
    route("GET /api/v1/music/radio", [](MusicPlayerAPI& a, http::ResponseWriter& w, http::Request& r,
                                        const identity::Principal& p) {
      // 30 songs unless asked otherwise. A limit out of range is refused rather than cut down: 101
      // answers 400, not 100 songs.
      int64_t limit = 30;
      if (std::string text = r.Query("limit"); !text.empty()) {
        std::optional<int64_t> n = ParseQueryInt(text);
        if (!n || *n < 1 || *n > 100) return WriteProblem(w, r, BadRequest("limit: 1 to 100"));
        limit = *n;
      }
      std::string seed = r.Query("seed");
      if (seed.empty()) return WriteProblem(w, r, BadRequest("seed expected"));
      // The kind is fixed here, so the seed alone says what the radio starts from.
      musicplayer::ContextRef ref{.kind = "radio", .id = seed};
      // The song's details count only with a title: a query with artist and album but no title
      // leaves ref.song empty, and those values are dropped. When the song is filled in, its
      // track_id and video_id keep their defaults.
      if (std::string title = r.Query("title"); !title.empty()) {
        ref.song = musicplayer::SongMeta{.title = title,
                                         .artist = r.Query("artist"),
                                         .album = r.Query("album"),
                                         .duration_ms = QueryIntOrZero(r, "duration_ms"),
                                         .image = r.Query("image")};
      }
      Result<musicplayer::RadioView> v = a.svc_->Radio(r.ctx, p, ref, limit);
      if (!v) return a.auth_.WriteError(w, r, v.error());
      WriteJSON(w, 200, v->ToJSON());
    });
    route("POST /api/v1/music/feedback", [](MusicPlayerAPI& a, http::ResponseWriter& w, http::Request& r,
                                            const identity::Principal& p) {
      FeedbackBody b;
      if (!DecodeJSON(w, r, b)) return;
      // The body is passed on whole and only success or failure comes back, hence the 204.
      Status st = a.svc_->SendFeedback(
          r.ctx, p,
          {.action = b.action, .track_id = b.track_id, .video_id = b.video_id, .item_id = b.item_id, .song = b.song});
      if (!st) return a.auth_.WriteError(w, r, st.error());
      w.WriteHeader(204);
    });
    route("GET /api/v1/music/liked", [](MusicPlayerAPI& a, http::ResponseWriter& w, http::Request& r,
                                        const identity::Principal& p) {
      // LimitOf takes the writer and answers a bad limit itself, so there is nothing left to write
      // when it returns no value.
      std::optional<int64_t> limit = LimitOf(w, r);
      if (!limit) return;
      Result<std::vector<musicplayer::LikedView>> liked = a.svc_->Liked(r.ctx, p, *limit);
      if (!liked) return a.auth_.WriteError(w, r, liked.error());
      nlohmann::ordered_json items = nlohmann::ordered_json::array();
      for (const musicplayer::LikedView& v : *liked) items.push_back(v.ToJSON());
      WriteJSON(w, 200, nlohmann::ordered_json{{"items", std::move(items)}});
    });
    route("GET /api/v1/music/youtube/radio", [](MusicPlayerAPI& a, http::ResponseWriter& w, http::Request& r,
                                                const identity::Principal& p) {
      // Missing video, artist or title are passed as empty strings, and an unreadable duration as
      // 0, rather than being refused here.
      Result<musicplayer::YouTubeRadioAnswer> radio =
          a.svc_->YouTubeRadio(r.ctx, p, r.Query("video"), r.Query("artist"), r.Query("title"),
                               QueryIntOrZero(r, "duration_ms"));
      if (!radio) return a.auth_.WriteError(w, r, radio.error());
      nlohmann::ordered_json items = nlohmann::ordered_json::array();
      for (const musicplayer::YouTubeItem& it : radio->items) items.push_back(musicplayer::YouTubeItemJSON(it));
      // The headers are set by hand because this answer, unlike the queue's, may be kept by the
      // client for 300 seconds. The video it names is the one in the service's answer, not the one
      // in the query.
      w.Headers().Set("Content-Type", "application/json");
      w.Headers().Set("Cache-Control", "private, max-age=300");
      w.WriteHeader(200);
      (void)w.Write(MarshalJSON(nlohmann::ordered_json{{"video", radio->video}, {"items", std::move(items)}}) + "\n");
    });
  }

 private:
  // Held by reference: the AuthAPI must outlive every route registered with it.
  const AuthAPI& auth_;
  std::shared_ptr<musicplayer::Service> svc_;
};

}  // namespace

void RegisterMusicPlayer(http::ServeMux& mux, const AuthAPI& auth, std::shared_ptr<musicplayer::Service> svc) {
  // The local pointer ends with this function; the copies held by the routes then own the object.
  auto api = std::make_shared<MusicPlayerAPI>(auth, std::move(svc));
  api->Register(mux, api);
}

}  // namespace quillmere::httpapi
