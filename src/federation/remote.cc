// The requesting side of playing through the holding server: the remote player, the runner
// that answers for its sessions, and the messages both sides read and write.
#include "federation/remote.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <limits>
#include <optional>

#include "base/base64.h"
#include "federation/catalog.h"
#include "federation/peer.h"
#include "federation/service.h"

namespace quillmere::federation {

namespace {

// Relays playback sessions to the linked server that holds the title. Begin opens a session there
// and stores the peer's name for it under the local session's id; the later calls look that entry
// up and build their request path from it. The table of sessions is shared under mu_, which is let
// go before a request goes out. What is known of the peer's conversion comes from its answers to
// opening, seeking and heartbeats, so InfoOf reads it without a request. Runner asks Holds first:
// held sessions go to the remote player, the others to the local engine, if there is one.
constexpr std::string_view kSessionsPath = "/api/v1/federation/peer/playback/sessions";
// Marks a source root as another server's. SourceRoot writes it, Owns tests for it and LinkOfRoot
// parses what follows, so the three must change together.
constexpr std::string_view kRootPrefix = "federation:";
// Bounds a seek as well as an open.
constexpr Duration kOpenLimit = std::chrono::seconds(60);
constexpr Duration kBeatLimit = std::chrono::seconds(20);
constexpr Duration kEndLimit = std::chrono::seconds(15);
// The least gap between two relayed heartbeats while the state stays the same.
constexpr Duration kBeatEvery = std::chrono::seconds(10);
// 32 MiB: Subtitle holds the whole text in memory, and this bounds how much it takes from the
// peer.
constexpr size_t kMaxSubtitle = 32 << 20;
// Produced of a relayed conversion: the other server's output counts as always ahead.
constexpr Duration kFarAhead = Duration((int64_t{1} << 62) - 1);

// Two lowercase digits a byte, high half first: 0x3f gives "3f". A 16-byte id thus gives the 32
// characters HexID asks for.
std::string Hex(const id::ID& id) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : id.Raw()) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// Absent and null both read as an empty list. A wrong type clears ok, and nothing here sets it
// back to true, so a caller can run many of these readers on one flag and test it once at the end.
std::vector<std::string> Texts(const nlohmann::json& j, const char* key, bool& ok) {
  std::vector<std::string> out;
  if (!j.contains(key) || j[key].is_null()) return out;
  if (!j[key].is_array()) {
    ok = false;
    return out;
  }
  for (const auto& v : j[key]) {
    if (!v.is_string()) {
      ok = false;
      return out;
    }
    out.push_back(v.get<std::string>());
  }
  return out;
}

// Absent and null read as zero. A number written with a fraction is refused even when it is whole:
// 2 passes, 2.0 clears ok.
template <class T>
T Number(const nlohmann::json& j, const char* key, bool& ok) {
  if (!j.contains(key) || j[key].is_null()) return T{};
  if (!j[key].is_number_integer()) {
    ok = false;
    return T{};
  }
  return j[key].get<T>();
}

std::string Text(const nlohmann::json& j, const char* key, bool& ok) {
  if (!j.contains(key) || j[key].is_null()) return "";
  if (!j[key].is_string()) {
    ok = false;
    return "";
  }
  return j[key].get<std::string>();
}

// An answer's body handed to playback as a readable stream, closed with it.
class StreamBody final : public http::BodyReader {
 public:
  explicit StreamBody(std::unique_ptr<outbound::Body> b) : b_(std::move(b)) {}
  // Playback may drop the stream before its end; closing here ends the peer's answer in that case
  // too.
  ~StreamBody() override {
    if (b_) b_->Close();
  }
  Result<size_t> Read(std::span<char> buf) override { return b_->Read(buf); }

 private:
  std::unique_ptr<outbound::Body> b_;
};

}  // namespace

// The form is "federation:", the link in 32 hex digits, ":", then the library in 32 hex digits.
std::string SourceRoot(const id::ID& link, const id::ID& remote_library) {
  return std::string(kRootPrefix) + Hex(link) + ":" + Hex(remote_library);
}

// Takes exactly 32 digits, in either case, though Hex writes lowercase only.
std::optional<id::ID> HexID(std::string_view hex) {
  if (hex.size() != 32) return std::nullopt;
  std::array<uint8_t, 16> raw{};
  for (size_t i = 0; i < 16; ++i) {
    auto digit = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int hi = digit(hex[2 * i]), lo = digit(hex[2 * i + 1]);
    // Tested before the halves are joined, since a -1 would otherwise be packed into the byte.
    // With "3f", hi is 3 and lo is 15, giving 3 * 16 + 15 = 63.
    if (hi < 0 || lo < 0) return std::nullopt;
    raw[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return id::ID(raw);
}

// Only the link part is read; the library part is not checked. With no second colon, find gives
// npos and the whole rest is taken as the link.
std::optional<id::ID> LinkOfRoot(std::string_view root) {
  if (!root.starts_with(kRootPrefix)) return std::nullopt;
  std::string_view rest = root.substr(kRootPrefix.size());
  return HexID(rest.substr(0, rest.find(':')));
}

// The key names, capitals included, must match those CapsFromJSON reads.
nlohmann::json CapsToJSON(const playback::ClientCaps& c) {
  // An empty list goes out as null, not []. Texts reads null as empty, so the round trip keeps the
  // value.
  auto list = [](const auto& v) { return v.empty() ? nlohmann::json(nullptr) : nlohmann::json(v); };
  // These start as null and become arrays at the first push_back, so a client that declares
  // nothing sends null here as well.
  nlohmann::json video = nlohmann::json(nullptr), audio = nlohmann::json(nullptr);
  for (const playback::VideoDecl& d : c.video) {
    video.push_back({{"Codec", d.codec}, {"MaxWidth", d.max_width}, {"MaxHeight", d.max_height},
                     {"BitDepths", list(d.bit_depths)}, {"HDR", list(d.hdr)}});
  }
  for (const playback::AudioDecl& d : c.audio) audio.push_back({{"Codec", d.codec}, {"MaxChannels", d.max_channels}});
  return {{"Profile", c.profile},    {"Containers", list(c.containers)}, {"Video", video},
          {"Audio", audio},          {"MaxBitrate", c.max_bitrate},      {"Subtitles", list(c.subtitles)}};
}

// Strict about types but not about presence: a missing field keeps its empty or zero value, while
// one wrong type anywhere refuses the whole object through the shared ok flag.
Result<playback::ClientCaps> CapsFromJSON(const nlohmann::json& j) {
  if (!j.is_object()) return Fail(Invalid("bad client capabilities"));
  bool ok = true;
  playback::ClientCaps c;
  c.profile = Text(j, "Profile", ok);
  c.containers = Texts(j, "Containers", ok);
  c.max_bitrate = Number<int64_t>(j, "MaxBitrate", ok);
  c.subtitles = Texts(j, "Subtitles", ok);
  // Runs f on each object of the array under key. The first element that is not an object stops
  // the walk and clears ok.
  auto each = [&](const char* key, auto f) {
    if (!j.contains(key) || j[key].is_null()) return;
    if (!j[key].is_array()) {
      ok = false;
      return;
    }
    for (const auto& d : j[key]) {
      if (!d.is_object()) {
        ok = false;
        return;
      }
      f(d);
    }
  };
  each("Video", [&](const nlohmann::json& d) {
    playback::VideoDecl v{.codec = Text(d, "Codec", ok), .max_width = Number<int>(d, "MaxWidth", ok),
                          .max_height = Number<int>(d, "MaxHeight", ok)};
    if (d.contains("BitDepths") && !d["BitDepths"].is_null()) {
      // The loop below still runs after this, but what it gathers is thrown away, because ok is
      // already false.
      if (!d["BitDepths"].is_array()) ok = false;
      for (const auto& b : d["BitDepths"]) {
        if (!b.is_number_integer()) ok = false;
        else v.bit_depths.push_back(b.get<int>());
      }
    }
    v.hdr = Texts(d, "HDR", ok);
    c.video.push_back(std::move(v));
  });
  each("Audio", [&](const nlohmann::json& d) {
    c.audio.push_back({.codec = Text(d, "Codec", ok), .max_channels = Number<int>(d, "MaxChannels", ok)});
  });
  // Zero passes, being also what an absent MaxBitrate reads as.
  if (!ok || c.max_bitrate < 0) return Fail(Invalid("bad client capabilities"));
  return c;
}

// The offset is cut to whole milliseconds, toward zero. The produced length is not sent, as
// ConversionFromJSON sets its own; known tells the reader whether the other fields count.
nlohmann::ordered_json ConversionToJSON(const transcoding::Info& info, bool known) {
  return {{"offset_ms", std::chrono::duration_cast<std::chrono::milliseconds>(info.offset).count()},
          {"ended", info.ended},
          {"failed", info.failed},
          {"capped", info.capped},
          {"speed", info.speed},
          {"software_fallback", info.software_fallback},
          {"known", known}};
}

// Never fails: a field that is missing or of the wrong type keeps its default, and a value that is
// no object gives an Info with known false.
transcoding::Info ConversionFromJSON(const nlohmann::json& j, bool* known) {
  transcoding::Info info;
  auto flag = [&](const char* key) { return j.is_object() && j.contains(key) && j[key].is_boolean() && j[key].get<bool>(); };
  // An offset no duration holds (past about 292 years either way) reads as absent rather
  // than overflowing.
  constexpr int64_t kMaxOffsetMS = std::numeric_limits<int64_t>::max() / 1'000'000;
  // The bound is 9,223,372,036,854 ms; one more, turned into nanoseconds, would pass the end of
  // int64_t.
  if (std::optional<int64_t> ms = j.is_object() ? WholeNumber(j, "offset_ms") : std::nullopt;
      ms && *ms <= kMaxOffsetMS && *ms >= -kMaxOffsetMS)
    info.offset = std::chrono::milliseconds(*ms);
  if (j.is_object() && j.contains("speed") && j["speed"].is_number()) info.speed = j["speed"].get<double>();
  info.ended = flag("ended");
  info.failed = flag("failed");
  info.capped = flag("capped");
  info.software_fallback = flag("software_fallback");
  // The value is 2^62 - 1, half of the range, so adding another duration of up to that size does
  // not overflow.
  info.produced = kFarAhead;
  if (known) *known = flag("known");
  return info;
}

// The plan is taken by value, so the replaced references change this copy and not the caller's
// plan.
std::string PeerPlanJSON(playback::Plan plan) {
  // The reference names a file of this server; the other server needs only to know the
  // track comes from a file.
  for (playback::TextSubtitle& t : plan.text_subtitles)
    if (!t.external.empty()) t.external = playback::TrackID('s', t.stream);
  // With the replace handler, text that is not valid UTF-8 gets substitute characters; the default
  // handler would throw.
  return playback::ToJSON(plan).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The remote player.

bool RemotePlayer::Owns(std::string_view root) { return root.size() > kRootPrefix.size() && root.starts_with(kRootPrefix); }

// Gives a copy, so that callers can talk to the peer without holding mu_. The session may end
// meanwhile; the copy's link and path stay usable for the request under way.
std::optional<RemotePlayer::Session> RemotePlayer::Find(const id::ID& session) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(session);
  if (it == sessions_.end()) return std::nullopt;
  return it->second;
}

bool RemotePlayer::Holds(const id::ID& session) {
  std::lock_guard lock(mu_);
  return sessions_.contains(session);
}

// The peer's session name goes into the path as it stands; Begin has put it through id::Decode
// before storing it.
std::string RemotePlayer::PathOf(const Session& s, std::string_view suffix) {
  return std::string(kSessionsPath) + "/" + s.remote + std::string(suffix);
}

// Overwrites what was known, even with nothing: an answer without "conversion" sets known to
// false, and InfoOf then gives no value.
void RemotePlayer::Keep(const id::ID& session, const nlohmann::json& answer) {
  bool known = false;
  transcoding::Info info =
      ConversionFromJSON(answer.is_object() && answer.contains("conversion") ? answer["conversion"] : nlohmann::json(),
                         &known);
  std::lock_guard lock(mu_);
  auto it = sessions_.find(session);
  // The session may have ended while the request ran. Its entry must not come back, as nothing
  // would then end it a second time.
  if (it == sessions_.end()) return;
  it->second.info = info;
  it->second.known = known;
}

// Checks the link and the title's level, opens the session at the peer, and stores the entry only
// after the whole answer has been read and checked. A failure at any step therefore leaves nothing
// held here.
Result<playback::Plan> RemotePlayer::Begin(const Context& ctx, const identity::Principal&, const id::ID& session,
                                           const catalog::Playable& playable, const playback::Request& r) {
  std::optional<id::ID> link_id = LinkOfRoot(playable.source_root);
  if (!link_id) return Fail(kErrNotFound);
  Link link = TRY(s_->store_->Link(ctx, *link_id));
  if (link.state != kStateActive) return Fail(kErrLinkSuspended);
  federation::Remote title = TRY(s_->store_->RemoteOf(ctx, "item", playable.item_id));
  if (!Level(title.level).AtLeast(kLevelPlay)) return Fail(kErrPlayDenied);
  // Nothing of the local account is sent: the holding server plays in its owner's name.
  nlohmann::json body = {{"item", id::Encode("itm", title.remote_id)}, {"start_position_ms", r.start_position_ms}};
  if (!r.audio_track_id.empty()) body["audio_track_id"] = r.audio_track_id;
  // Tested for presence, not for emptiness, unlike the audio track and the quality: an empty
  // subtitle id is still sent as a choice.
  if (r.subtitle_track_id) body["subtitle_track_id"] = *r.subtitle_track_id;
  if (!r.quality.empty()) body["quality"] = r.quality;
  body["client"] = EncodeBase64(CapsToJSON(r.client).dump());
  nlohmann::json answer;
  {
    auto [c, cancel] = WithTimeout(ctx, kOpenLimit);
    Result<std::string> got = s_->Call(c, "POST", kSessionsPath, link, body.dump(), &answer);
    cancel();
    if (!got) return Fail(got.error());
  }
  // From here on, whatever does not read in the answer gives the same error, kErrPeerRefused.
  if (!answer.is_object() || !answer.contains("plan") || !answer["plan"].is_string() || !answer.contains("session") ||
      !answer["session"].is_string())
    return Fail(kErrPeerRefused);
  Result<std::vector<uint8_t>> plan_text = DecodeBase64(answer["plan"].get<std::string>());
  if (!plan_text) return Fail(kErrPeerRefused);
  // The last argument turns exceptions off, so bad text comes back as a discarded value, tested
  // below.
  nlohmann::ordered_json plan_json = nlohmann::ordered_json::parse(plan_text->begin(), plan_text->end(), nullptr, false);
  if (plan_json.is_discarded()) return Fail(kErrPeerRefused);
  Result<playback::Plan> plan = playback::PlanFromJSON(plan_json);
  if (!plan) return Fail(kErrPeerRefused);
  const std::string remote = answer["session"].get<std::string>();
  if (!id::Decode("ses", remote)) return Fail(kErrPeerRefused);
  // Counting from the opening, a heartbeat that leaves the state unchanged is held back for the
  // first 10 s.
  Session made{.link = std::move(link), .remote = remote, .last_beat = s_->o_.now()};
  made.info = ConversionFromJSON(answer.contains("conversion") ? answer["conversion"] : nlohmann::json(), &made.known);
  std::lock_guard lock(mu_);
  sessions_[session] = std::move(made);
  return std::move(*plan);
}

// The entry is taken out under the lock before the peer is told, so a second call for the same
// session finds nothing and sends no second DELETE.
void RemotePlayer::Ended(const id::ID& session) {
  std::optional<Session> gone;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(session);
    if (it == sessions_.end()) return;
    gone = std::move(it->second);
    sessions_.erase(it);
  }
  Service* s = s_;
  // The task may outlive this call: it owns copies of the link and path, and keep holds the
  // service alive.
  s->Go("federation session end", [s, keep = s->shared_from_this(), link = gone->link,
                                    path = PathOf(*gone)](const Context& ctx) {
    // Detached from the task's cancellation, so that the peer still hears of the end while tasks
    // are being stopped; the limit keeps that wait to 15 s.
    auto [c, cancel] = WithTimeout(WithoutCancel(ctx), kEndLimit);
    (void)s->Call(c, "DELETE", path, link, "");
    cancel();
  });
}

Result<std::unique_ptr<http::BodyReader>> RemotePlayer::HLS(const Context& ctx, const id::ID& session,
                                                            std::string_view name) {
  // The whole name must match, which leaves no room for a slash or a query: "seg_12.m4s" passes,
  // "../a.ts" does not. The pattern is built once and never freed, so no destructor runs on it at
  // exit.
  static const RE2* kName = new RE2(R"([a-z0-9_-]{1,40}\.(m3u8|m4s|mp4|ts))");
  std::optional<Session> s = Find(session);
  if (!s || !RE2::FullMatch(re2::StringPiece(name.data(), name.size()), *kName))
    return Fail(playback::kErrMediaUnavailable);
  outbound::StreamResponse resp = TRY(s_->Stream(ctx, "GET", PathOf(*s, "/hls/" + std::string(name)), {}, s->link));
  return std::unique_ptr<http::BodyReader>(std::make_unique<StreamBody>(std::move(resp.body)));
}

Result<std::unique_ptr<http::ReadSeeker>> RemotePlayer::OpenFile(const Context& ctx, const id::ID& session,
                                                                 int64_t size) {
  std::optional<Session> s = Find(session);
  if (!s) return Fail(playback::kErrMediaUnavailable);
  return s_->RemoteReader(ctx, s->link, PathOf(*s, "/file"), size);
}

// Reads the text to its end before returning, where HLS hands the stream on. A read that fails
// midway drops what has come so far.
Result<playback::SubtitleOutput> RemotePlayer::Subtitle(const Context& ctx, const id::ID& session,
                                                        std::string_view name, int64_t offset_ms) {
  static const RE2* kName = new RE2(R"(s[0-9]{1,6}\.vtt)");
  std::optional<Session> s = Find(session);
  if (!s || !RE2::FullMatch(re2::StringPiece(name.data(), name.size()), *kName)) return Fail(playback::kErrNoSubtitle);
  outbound::StreamResponse resp = TRY(s_->Stream(
      ctx, "GET", PathOf(*s, "/subtitles/" + std::string(name) + "?offset_ms=" + std::to_string(offset_ms)), {},
      s->link));
  playback::SubtitleOutput out;
  char buf[32 << 10];
  while (out.body.size() < kMaxSubtitle) {
    // Asks for no more than the room left, so the body cannot grow past kMaxSubtitle.
    Result<size_t> n = resp.body->Read(std::span(buf, std::min(sizeof buf, kMaxSubtitle - out.body.size())));
    if (!n) {
      resp.body->Close();
      return Fail(kErrPeerUnreachable);
    }
    if (*n == 0) break;
    out.body.append(buf, *n);
  }
  resp.body->Close();
  // Only the exact value "false" marks the text as unfinished; without the header it counts as
  // complete.
  out.complete = resp.header.Get("X-Subtitles-Complete") != "false";
  return out;
}

// Does not wait for the peer: the request runs as a task of the service, and its answer refreshes
// the conversion state through Keep.
void RemotePlayer::Heartbeat(const id::ID& session, int64_t position_ms, std::string_view state, int64_t seq) {
  const Time now = s_->o_.now();
  std::optional<Session> s;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(session);
    if (it == sessions_.end()) return;
    Session& held = it->second;
    // With the last beat at 0 s and the state "playing", another "playing" at 4 s is dropped and
    // one at 10 s goes out; "paused" at 4 s goes out at once.
    if (now - held.last_beat < kBeatEvery && held.state == state) return;
    // Noted before the request is made, so a failed beat is not tried again until the next
    // interval or change of state.
    held.last_beat = now;
    held.state = std::string(state);
    s = held;
  }
  const std::string body =
      nlohmann::json{{"position_ms", position_ms}, {"state", std::string(state)}, {"seq", seq}}.dump();
  Service* svc = s_;
  // The task uses this, and the service owns the player, so keep is what holds both alive until it
  // ends.
  svc->Go("federation heartbeat", [this, svc, keep = svc->shared_from_this(), session, link = s->link, path = PathOf(*s, "/heartbeat"),
                                   body](const Context& ctx) {
    auto [c, cancel] = WithTimeout(WithoutCancel(ctx), kBeatLimit);
    nlohmann::json answer;
    Result<std::string> got = svc->Call(c, "PUT", path, link, body, &answer);
    cancel();
    // A lost beat is only logged; the session and its last known conversion stay as they are.
    if (!got) {
      svc->log_.Info(ctx, "federation: heartbeat not passed on",
                     logging::String("peer", federation::Fingerprint(link.peer_key)), logging::Err(got.error()));
      return;
    }
    Keep(session, answer);
  });
}

// Of the spec only the seek position is sent, in whole milliseconds. Unlike a heartbeat this waits
// for the peer, and on failure the conversion state held before stays.
Status RemotePlayer::Seek(const Context& ctx, const id::ID& session, const transcoding::Spec& spec) {
  std::optional<Session> s = Find(session);
  if (!s) return Fail(kErrNotFound);
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(spec.seek).count();
  nlohmann::json answer;
  auto [c, cancel] = WithTimeout(ctx, kOpenLimit);
  Result<std::string> got =
      s_->Call(c, "POST", PathOf(*s, "/seek"), s->link, nlohmann::json{{"position_ms", ms}}.dump(), &answer);
  cancel();
  if (!got) return Fail(got.error());
  Keep(session, answer);
  return Ok();
}

// No value means either that the session is not held or that the peer's last answer reported no
// known conversion.
std::optional<transcoding::Info> RemotePlayer::InfoOf(const id::ID& session) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(session);
  if (it == sessions_.end() || !it->second.known) return std::nullopt;
  return it->second.info;
}

std::vector<id::ID> RemotePlayer::Sessions() {
  std::lock_guard lock(mu_);
  std::vector<id::ID> out;
  out.reserve(sessions_.size());
  for (const auto& [sid, s] : sessions_) out.push_back(sid);
  return out;
}

// Puts the address that last worked first and keeps the others in their order: a, b, c with c
// preferred gives c, a, b. An address since removed from the link is ignored.
std::vector<std::string> RemotePlayer::Order(const Link& link) {
  std::string preferred;
  {
    std::lock_guard lock(mu_);
    if (auto it = preferred_.find(link.id); it != preferred_.end()) preferred = it->second;
  }
  if (preferred.empty() || std::find(link.addresses.begin(), link.addresses.end(), preferred) == link.addresses.end())
    return link.addresses;
  std::vector<std::string> out{preferred};
  for (const std::string& a : link.addresses)
    if (a != preferred) out.push_back(a);
  return out;
}

// Remembers one address for each link; a later one replaces it.
void RemotePlayer::Worked(const id::ID& link, std::string_view address) {
  std::lock_guard lock(mu_);
  preferred_[link] = std::string(address);
}

// The runner.

std::vector<id::ID> Runner::Active() {
  // local_ is null on a server without an engine, and the methods here must allow for that.
  std::vector<id::ID> out = local_ ? local_->Active() : std::vector<id::ID>{};
  std::vector<id::ID> remote = rp_->Sessions();
  out.insert(out.end(), remote.begin(), remote.end());
  return out;
}

std::optional<std::string> Runner::File(const id::ID& session, std::string_view name) {
  // A held session has no files here; its segments come through RemotePlayer::HLS.
  if (rp_->Holds(session) || !local_) return std::nullopt;
  return local_->File(session, name);
}

std::optional<transcoding::Info> Runner::Info(const id::ID& session) {
  if (rp_->Holds(session)) return rp_->InfoOf(session);
  return local_ ? local_->Info(session) : std::nullopt;
}

Status Runner::Start(const Context& ctx, const id::ID& session, const transcoding::Spec& spec) {
  // The peer's session is already open, so starting a held one means moving it to the spec's
  // position.
  if (rp_->Holds(session)) return rp_->Seek(ctx, session, spec);
  if (!local_) return Fail(kErrNoEngine);
  return local_->Start(ctx, session, spec);
}

void Runner::Stop(const id::ID& session) {
  // Drops the entry here and tells the peer in the background.
  if (rp_->Holds(session)) return rp_->Ended(session);
  if (local_) local_->Stop(session);
}

std::vector<transcoding::ChainState> Runner::Chains() {
  // A cast of null gives null, so the one test below covers both a missing engine and an engine
  // that is no Placer. The methods below rely on the same.
  auto* p = dynamic_cast<playback::Placer*>(local_.get());
  return p ? p->Chains() : std::vector<transcoding::ChainState>{};
}

transcoding::Placement Runner::Placement() {
  auto* p = dynamic_cast<playback::Placer*>(local_.get());
  return p ? p->Placement() : transcoding::Placement{};
}

std::pair<int, quillmere::Error> Runner::StartFirst(const Context& ctx, const id::ID& session,
                                                    const std::vector<transcoding::Spec>& specs) {
  auto* p = dynamic_cast<playback::Placer*>(local_.get());
  if (!p) return {-1, transcoding::kErrBusy};
  return p->StartFirst(ctx, session, specs);
}

void Runner::WakeChain(const std::string& chain) {
  if (auto* p = dynamic_cast<playback::Placer*>(local_.get())) p->WakeChain(chain);
}

void Runner::Wake() {
  if (auto* w = dynamic_cast<playback::Waker*>(local_.get())) w->Wake();
}

void Runner::Report(const id::ID& session, Duration position, bool playing) {
  // The position of a held session reaches the peer through Heartbeat, so the local engine is not
  // told.
  if (rp_->Holds(session)) return;
  if (auto* r = dynamic_cast<playback::PositionReporter*>(local_.get())) r->Report(session, position, playing);
}

void Runner::SetPlacement(const transcoding::Placement& p) {
  if (auto* t = dynamic_cast<playback::PlacementTaker*>(local_.get())) t->SetPlacement(p);
}

// On the service.

std::shared_ptr<playback::Remote> Service::Player() {
  // The player lives as long as the service: whoever holds it holds the service.
  return std::shared_ptr<playback::Remote>(shared_from_this(), rp_.get());
}

std::shared_ptr<federation::Runner> Service::NewRunner(std::shared_ptr<playback::Runner> local) {
  // The pointer names the player but shares ownership of the service, so a runner keeps the whole
  // service alive. A service that stored such a runner in itself would never be freed.
  return std::make_shared<federation::Runner>(std::move(local),
                                              std::shared_ptr<RemotePlayer>(shared_from_this(), rp_.get()));
}

}  // namespace quillmere::federation
