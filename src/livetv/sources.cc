// TV sources from modules and recordings: an installed module with the role "tv" becomes a
// source of kind "m3u" (its address "module:<id>") while it is enabled, its channels asked
// with "tv.channels" and imported like a playlist's; modules with the role "recordings"
// and the paired box (its recordings switched on) fill one list of finished recordings with
// identifiers of the server's own, whose bytes are relayed with byte ranges.
#include <openssl/evp.h>

#include <algorithm>
#include <set>

#include <re2/re2.h>

#include "base/format.h"
#include "base/strings.h"
#include "base/url.h"
#include "livetv/livetv.h"
#include "modules/external/module.h"
#include "modules/protocol/protocol.h"

namespace quillmere::livetv {

namespace {

// Counts for each call by itself: modules are asked for their recordings one after the other, so
// three silent ones can take 180 s.
constexpr Duration kModuleCallLimit = seconds(60);
constexpr size_t kMaxModuleRecordings = 5000;
constexpr size_t kMaxModuleVariants = 5;
constexpr size_t kMaxHeaderValue = 4096;

// Best first: the position is the rank, from 0 for "uhd" to 4 for "ld". The order decides which
// variant becomes a channel's main address.
const std::vector<std::string_view> kRanked = {"uhd", "hd", "sd", "auto", "ld"};

// "hd" gives 1 and an unknown word gives -1, which drops the variant. The comparison is exact, so
// the caller trims and lowers the case first.
int Rank(std::string_view q) {
  auto it = std::find(kRanked.begin(), kRanked.end(), q);
  return it == kRanked.end() ? -1 : static_cast<int>(it - kRanked.begin());
}

// The name and value of a member of an answer: absent reads as empty; another kind than the
// one expected makes the whole answer the wrong shape.
const Error kErrShape = Error::Fixed("tv module: the answer has the wrong shape");

// A null reads like an absent member. A number is not turned into text: it fails the whole answer.
Result<std::string> Text(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return std::string();
  if (!it->is_string()) return Fail(kErrShape);
  return it->get<std::string>();
}

// Takes whole numbers: 12.0 is refused just as the text "12" is, while absent and null read as 0.
Result<int64_t> Number(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return int64_t{0};
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_unsigned()) return INT64_MAX;
  return Fail(kErrShape);
}

// An absent or empty time becomes the zero Time; a text that does not parse as RFC 3339 fails the
// answer.
Result<Time> When(const nlohmann::json& o, const char* key) {
  std::string text = TRY(Text(o, key));
  if (text.empty()) return Time{};
  Result<Time> t = ParseRFC3339(text);
  if (!t) return Fail(kErrShape);
  return *t;
}

// Returns a pointer into o, or to the shared empty array, and copies nothing, so o must outlive
// the result.
Result<const nlohmann::json*> List(const nlohmann::json& o, const char* key) {
  static const nlohmann::json kEmpty = nlohmann::json::array();
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return &kEmpty;
  if (!it->is_array()) return Fail(kErrShape);
  return &*it;
}

// An address a module may hand as a channel's stream: http, https or rtsp with a host, no
// user information, 2000 bytes at most.
bool ModuleStream(std::string_view address) {
  // The length is tested before parsing, so an overlong text costs no parse.
  if (address.size() > kMaxAddress) return false;
  Result<Url> u = ParseURL(address);
  return u && (u->scheme == "http" || u->scheme == "https" || u->scheme == "rtsp") && !u->Hostname().empty() &&
         !u->has_user;
}

// An http(s) address with a host, without user information, 2000 bytes at most.
bool HTTPAddress(std::string_view address) {
  if (address.size() > kMaxAddress) return false;
  Result<Url> u = ParseURL(address);
  // Unlike ModuleStream, rtsp is refused here, because the recording is fetched with an HTTP GET.
  return u && (u->scheme == "http" || u->scheme == "https") && !u->Hostname().empty() && !u->has_user;
}

// One channel of a module's answer as it came.
struct RawChannel {
  // Kept as the module gave them: at this stage only their JSON kinds are checked. FetchModule
  // clips the texts, ranks the variants and tests the addresses.
  std::string name, guide_id, logo, group, url;
  // 0 also stands for an absent number; it lies outside the 1 to 99999 that FetchModule accepts.
  int64_t number = 0;
  std::vector<std::pair<std::string, std::string>> variants;  // quality, address
};

// One member of the wrong kind fails the channel, and FetchModule then fails the whole answer.
Result<RawChannel> DecodeChannel(const nlohmann::json& c) {
  if (!c.is_object()) return Fail(kErrShape);
  RawChannel r{.name = TRY(Text(c, "name")),
               .guide_id = TRY(Text(c, "guide_id")),
               .logo = TRY(Text(c, "logo")),
               .group = TRY(Text(c, "group")),
               .url = TRY(Text(c, "url")),
               .number = TRY(Number(c, "number"))};
  const nlohmann::json* variants = TRY(List(c, "variants"));
  for (const nlohmann::json& v : *variants) {
    if (!v.is_object()) return Fail(kErrShape);
    // An empty quality or address is let through here and dropped later, since neither Rank nor
    // ModuleStream accepts it.
    r.variants.emplace_back(TRY(Text(v, "quality")), TRY(Text(v, "url")));
  }
  return r;
}

// A box's Unix seconds, held within the range a time can hold (nanoseconds: about 292 years
// either side of 1970).
Time FromUnixSeconds(int64_t s) {
  // 9,000,000,000 s is 9.0e18 ns, just under the 9.22e18 a signed 64-bit count can hold. The clamp
  // comes before the multiplication by 1000, so a huge value from the box cannot overflow it
  // either.
  constexpr int64_t kMax = 9'000'000'000;
  return FromUnixMilli(std::clamp(s, -kMax, kMax) * 1000);
}

Error StreamRefused(std::string message) { return Reword(kErrStreamFailed, std::move(message)); }

// A header name in its canonical form: the first letter and each one after a hyphen in
// upper case, the rest lower case.
std::string Canonical(std::string_view name) {
  // "x-api-KEY" becomes "X-Api-Key": up starts true and is set again after each hyphen.
  std::string out(name);
  bool up = true;
  for (char& c : out) {
    // The cast to unsigned char is required: toupper and tolower are undefined for a negative
    // char.
    c = up ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
           : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    up = c == '-';
  }
  return out;
}

// Names a module may not set on a recording's request. They are stored in the form Canonical
// gives, "Te" and not "TE", so a name must go through Canonical before it is looked up.
const std::set<std::string>& ReservedHeaders() {
  static const std::set<std::string> names = {"Host",    "Connection", "Content-Length", "Transfer-Encoding", "Range",
                                              "Cookie",  "Upgrade",    "Te",             "Trailer"};
  return names;
}

// The headers of a recording's answer that are relayed, with "video/mp2t" when the source
// named no type.
http::Header RelayedHeaders(const http::Header& from, bool force_ts) {
  // Built from nothing, so a header of the source outside this short list, such as Set-Cookie,
  // does not reach the viewer.
  http::Header out;
  for (const char* k : {"Content-Length", "Content-Range", "Accept-Ranges"})
    if (std::string v = from.Get(k); !v.empty()) out.Set(k, v);
  // With force_ts the source's type is replaced even when it named one. Recordings of modules pass
  // true, those of the box false.
  std::string type = from.Get("Content-Type");
  out.Set("Content-Type", force_ts || type.empty() ? "video/mp2t" : type);
  return out;
}

}  // namespace

// "module:abc" gives "abc"; a source of another kind or address gives an empty text, which callers
// read as "not a module's".
std::string ModuleIDOf(const Source& s) {
  if (s.kind != kKindM3U || !s.url.starts_with(kModulePrefix)) return "";
  return s.url.substr(kModulePrefix.size());
}

// Derives the identifier from the source and the recording's own id, so each listing gives the
// same one and no table is needed; opening a recording recomputes it and compares. The zero bytes
// keep the parts apart: without them "ab" with "c" would hash like "a" with "bc". A change to this
// input changes the identifiers viewers already hold.
std::string RecordingIDOf(std::string_view own_id, const Source& src) {
  std::string input = "freebox-recording";
  input.push_back('\0');
  input += src.id.String();
  input.push_back('\0');
  input += own_id;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(input.data(), input.size(), digest, &len, EVP_sha256(), nullptr);
  // The first 16 of the 32 bytes of the SHA-256 digest make the identifier.
  return id::Encode("rec", id::FromBytes(std::span<const uint8_t>(digest, 16)).value());
}

// Members come out in the order they are set here; an empty subtitle is left out, the others are
// present even when empty.
nlohmann::ordered_json RecordingView::ToJSON() const {
  nlohmann::ordered_json j = {{"id", id}, {"title", title}};
  if (!subtitle.empty()) j["subtitle"] = subtitle;
  j["channel"] = channel;
  j["start"] = FormatRFC3339(start);
  j["end"] = FormatRFC3339(end);
  j["size"] = size;
  j["state"] = state;
  return j;
}

// ---- The table of TV modules ----

std::shared_ptr<std::mutex> Service::BindingLock(const std::string& module_id) {
  // Makes the module's mutex on first use. mu_ covers just the lookup; the caller locks the
  // returned mutex after mu_ is released, so a binding that waits on the store does not hold up
  // the rest of the service.
  std::lock_guard lock(mu_);
  std::shared_ptr<std::mutex>& m = binding_locks_[module_id];
  if (!m) m = std::make_shared<std::mutex>();
  return m;
}

// For a source that is not a module's, the returned lock owns no mutex, so callers need not tell
// the two cases apart.
std::unique_lock<std::mutex> Service::LockModuleOf(const Source& src) {
  const std::string module_id = ModuleIDOf(src);
  if (module_id.empty()) return {};
  // The map never drops a binding, so its mutex outlives the lock.
  return std::unique_lock<std::mutex>(*BindingLock(module_id));
}

// Registers the module's call, then finds or makes its source, then imports the channels in the
// background. The call has to be in modules_ before the import starts, because FetchModule looks
// it up there.
void Service::AttachModule(const Context& ctx, const std::string& module_id, const std::string& name,
                           ModuleCall call, bool allow_local, bool recordings) {
  {
    std::lock_guard lock(mu_);
    modules_[module_id] = ModuleEntry{.call = std::move(call), .allow_local = allow_local, .recordings = recordings};
  }
  // One binding of a module at a time: two enabling calls (start and a change of settings)
  // must not each make a source.
  std::shared_ptr<std::mutex> binding = BindingLock(module_id);
  std::lock_guard bound(*binding);
  Result<std::vector<Source>> sources = cfg_.store->Sources(ctx);
  if (!sources) {
    log_.Warn(ctx, "tv module: sources", logging::Err(sources.error()));
    return;
  }
  // A source left from an earlier enabling is taken up again. Its id stays the same, and so do the
  // recording identifiers derived from it.
  std::optional<Source> src;
  for (const Source& s : *sources)
    if (ModuleIDOf(s) == module_id) src = s;  // the last in the store's order
  const Time now = NowUTC();
  if (!src) {
    src = Source{.id = id::New(),
                 .kind = std::string(kKindM3U),
                 .url = std::string(kModulePrefix) + module_id,
                 .scope = "all",
                 .epg = true,
                 .pvr = false,
                 .max_streams = 0,
                 .created_at = now};
  }
  // These fields follow the module at each enabling. Those set only at creation, such as scope and
  // epg, keep what the store holds.
  src->name = m3u::Clip(name, kMaxPlaylistName);
  src->state = std::string(kStateActive);
  src->allow_local = allow_local;
  src->updated_at = now;
  if (Status s = cfg_.store->SaveSource(ctx, *src); !s) {
    log_.Warn(ctx, "tv module: saving its source", logging::Err(s.error()));
    return;
  }
  const id::ID source = src->id;
  // The import may outlast the call that enabled the module, so it runs on a context without that
  // call's cancellation. It carries the id alone and reads the source again afterwards, since the
  // copy saved above may be out of date by then.
  Go("livetv: channels of a tv module", [this, source, ctx = WithoutCancel(ctx)] {
    if (!ImportPlaylist(ctx, source)) return;  // the import wrote its failure on the source
    Result<std::pair<Source, bool>> fresh = cfg_.store->GetSource(ctx, source);
    if (fresh && fresh->second) GuideSoon(fresh->first);
  });
}

// The source stays in the store for the next enabling. The entry goes first, so from then on
// FetchModule finds no call for this module, and the streams are stopped after that.
void Service::DetachModule(const std::string& module_id) {
  {
    std::lock_guard lock(mu_);
    modules_.erase(module_id);
  }
  // Its streams stop with it.
  if (!cfg_.hub) return;
  Result<std::vector<Source>> sources = cfg_.store->Sources(Context());
  if (!sources) return;
  for (const Source& s : *sources)
    if (ModuleIDOf(s) == module_id) StopPlaylistStreams(s.id);
}

// Detaches first, then waits for a binding in progress, then deletes: a source that AttachModule
// was just saving is removed as well.
Status Service::ForgetModule(const Context& ctx, const std::string& module_id) {
  DetachModule(module_id);
  std::shared_ptr<std::mutex> binding = BindingLock(module_id);
  std::lock_guard bound(*binding);
  // Read with the binding lock held; an earlier reading could miss a source saved in between.
  std::vector<Source> sources = TRY(cfg_.store->Sources(ctx));
  // Every source of the module: a database that holds two loses both.
  for (const Source& s : sources)
    if (ModuleIDOf(s) == module_id) TRY(cfg_.store->DeleteSource(ctx, s.id));
  return Ok();
}

bool Service::AnyModule() const {
  std::lock_guard lock(mu_);
  return !modules_.empty();
}

// Turns a module's answer into the form of a parsed playlist. A wrong JSON shape fails the whole
// answer, whereas a channel without a name or a usable address is left out and counted in skipped.
Result<m3u::Playlist> Service::FetchModule(const Context& ctx, const Source& src) {
  ModuleCall call;
  {
    // The call is copied so that it can run for up to 60 s without mu_. A module detached
    // meanwhile does not invalidate the copy.
    std::lock_guard lock(mu_);
    auto it = modules_.find(ModuleIDOf(src));
    if (it != modules_.end()) call = it->second.call;
  }
  if (!call) return Fail(Reword(kErrPlaylistUnavailable, "le module de cette source n'est pas actif"));
  nlohmann::json answer;
  {
    auto [cctx, done] = WithTimeout(ctx, kModuleCallLimit);
    Status called = call(cctx, "tv.channels", nlohmann::json::object(), answer);
    done();
    if (!called || !answer.is_object()) {
      // A cancelled caller gets its own error. The 60 s limit belongs to cctx, so running into it
      // does not count as a cancellation and is reported as a module that does not answer.
      if (ctx.Done()) return Fail(ctx.Err());
      return Fail(Reword(kErrPlaylistUnavailable, "le module de cette source ne répond pas"));
    }
  }
  // A wrong shape is reported in the same words as no answer; the detail is dropped.
  auto shape = [&](const Error&) { return Reword(kErrPlaylistUnavailable, "le module de cette source ne répond pas"); };
  m3u::Playlist out;
  Result<std::string> guide = Text(answer, "guide_url");
  if (!guide) return Fail(shape(guide.error()));
  // A guide address that is refused is left out, and the channels are still imported.
  if (ValidGuideURL(*guide)) out.guide_url = *guide;
  Result<const nlohmann::json*> channels = List(answer, "channels");
  if (!channels) return Fail(shape(channels.error()));
  for (const nlohmann::json& c : **channels) {
    Result<RawChannel> raw = DecodeChannel(c);
    if (!raw) return Fail(shape(raw.error()));
    m3u::Entry e{.name = m3u::Clip(raw->name, 128)};
    std::set<std::string> seen;
    for (const auto& [q, vu] : raw->variants) {
      const std::string quality = strings::ToLower(strings::TrimSpace(q));
      // The first usable variant of a quality wins: after "HD ", a later "hd" is a duplicate. A
      // variant refused for its address is not entered in seen, so a later one of the same quality
      // can still take the place.
      if (Rank(quality) < 0 || seen.contains(quality) || !ModuleStream(vu) || e.variants.size() >= kMaxModuleVariants)
        continue;
      seen.insert(quality);
      e.variants.push_back(m3u::Variant{.quality = quality, .url = vu});
    }
    // Given sd, uhd and hd, the list becomes uhd, hd, sd, and its front is the channel's main
    // address.
    std::stable_sort(e.variants.begin(), e.variants.end(),
                     [](const m3u::Variant& a, const m3u::Variant& b) { return Rank(a.quality) < Rank(b.quality); });
    // The channel's own url counts only when no variant was kept. It has not been checked yet,
    // hence the ModuleStream test that follows.
    const std::string address = e.variants.empty() ? raw->url : e.variants.front().url;
    if (!ModuleStream(address) || e.name.empty()) {
      out.skipped++;
      continue;
    }
    // Counts the channels kept, not those skipped. One too many refuses the whole list instead of
    // cutting it short.
    if (out.entries.size() >= m3u::kMaxEntries)
      return Fail(Reword(kErrPlaylistUnavailable, "le module donne trop de chaînes"));
    e.url = address;
    e.guide_id = m3u::Clip(raw->guide_id, 128);
    e.group = m3u::Clip(raw->group, 64);
    // The range is tested on the 64-bit value before the cast to int. A number outside it leaves
    // the entry's default, and the channel stays.
    if (raw->number >= 1 && raw->number <= 99999) e.number = static_cast<int>(raw->number);
    if (m3u::HTTPURL(raw->logo)) e.logo = m3u::Clip(raw->logo, 1000);
    out.entries.push_back(std::move(e));
  }
  return out;
}

// ---- Recordings of modules ----

Result<std::vector<Service::ModuleSource>> Service::ModuleSources(const Context& ctx) {
  // Copies the entries with the recordings role under mu_, then reads the store without it. A
  // module without a source in the active state yields nothing.
  std::map<std::string, ModuleEntry> entries;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, e] : modules_)
      if (e.recordings && e.call) entries[id] = e;
  }
  std::vector<ModuleSource> out;
  if (entries.empty()) return out;
  std::vector<Source> sources = TRY(cfg_.store->Sources(ctx));
  for (Source& s : sources) {
    auto it = entries.find(ModuleIDOf(s));
    if (it == entries.end() || s.state != kStateActive) continue;
    // s is moved away here, so nothing may read it later in the loop; it points into the local
    // copy and stays valid.
    out.push_back(ModuleSource{.source = std::move(s), .module_id = it->first, .entry = it->second});
  }
  return out;
}

// Returns the plain error, without a text for viewers, because its callers log it or pass over the
// module.
Result<std::vector<Service::ModuleRecording>> Service::ListModule(const Context& ctx, const ModuleCall& call) {
  nlohmann::json answer;
  {
    auto [cctx, done] = WithTimeout(ctx, kModuleCallLimit);
    Status called = call(cctx, "tv.recordings", nlohmann::json::object(), answer);
    // Called before TRY, which may return, so the time limit is released on failure too.
    done();
    TRY(called);
  }
  if (!answer.is_object()) return Fail(kErrShape);
  const nlohmann::json* list = TRY(List(answer, "recordings"));
  std::vector<ModuleRecording> out;
  for (const nlohmann::json& r : *list) {
    if (!r.is_object()) return Fail(kErrShape);
    std::string id = m3u::Clip(TRY(Text(r, "id")), 200);
    std::string title = m3u::Clip(TRY(Text(r, "title")), 300);
    ModuleRecording m{.own_id = std::move(id),
                      .view = {.title = std::move(title),
                               .subtitle = m3u::Clip(TRY(Text(r, "subtitle")), 300),
                               .channel = m3u::Clip(TRY(Text(r, "channel")), 128),
                               .start = TRY(When(r, "start")),
                               .end = TRY(When(r, "end")),
                               .size = std::max<int64_t>(0, TRY(Number(r, "size"))),
                               .state = m3u::Clip(TRY(Text(r, "state")), 32)}};
    // Entries without an id, or past 5000, are dropped only after they were decoded. A malformed
    // one far down the list therefore still fails the whole answer.
    if (m.own_id.empty() || out.size() >= kMaxModuleRecordings) continue;
    out.push_back(std::move(m));
  }
  return out;
}

// Does not fail: a module that gives no list is logged and passed over, and the recordings of the
// others remain.
std::vector<RecordingView> Service::ModuleRecordings(const Context& ctx) {
  std::vector<RecordingView> out;
  Result<std::vector<ModuleSource>> sources = ModuleSources(ctx);
  if (!sources) {
    log_.Warn(ctx, "tv module: sources", logging::Err(sources.error()));
    return out;
  }
  for (const ModuleSource& ms : *sources) {
    Result<std::vector<ModuleRecording>> list = ListModule(ctx, ms.entry.call);
    if (!list) {
      log_.Info(ctx, "tv module: recordings unavailable", logging::String("module", ms.module_id),
                logging::Err(list.error()));
      continue;
    }
    for (ModuleRecording& r : *list) {
      // The module's own id stays inside the server; viewers get the derived one.
      r.view.id = RecordingIDOf(r.own_id, ms.source);
      out.push_back(std::move(r.view));
    }
  }
  return out;
}

// Asks the module where the recording is, checks the address and the optional header it gives,
// then sends the request with the caller's range. The body is handed on unread, so a long
// recording is not held in memory here.
Result<RecordingFile> Service::FetchModuleRecording(const Context& ctx, const ModuleCall& call,
                                                    const std::string& own_id, const Source& src,
                                                    std::string_view range) {
  nlohmann::json answer;
  {
    auto [cctx, done] = WithTimeout(ctx, kModuleCallLimit);
    Status called = call(cctx, "tv.recording", nlohmann::json{{"id", own_id}}, answer);
    done();
    if (!called || !answer.is_object()) {
      if (ctx.Done()) return Fail(ctx.Err());
      return Fail(StreamRefused("le module ne donne pas cet enregistrement"));
    }
  }
  Result<std::string> url = Text(answer, "url"), header = Text(answer, "header"), value = Text(answer, "value");
  if (!url || !header || !value) return Fail(StreamRefused("le module ne donne pas cet enregistrement"));
  // The form of the address is checked first, then whether this source may use it, both before a
  // request goes out.
  if (!HTTPAddress(*url)) return Fail(StreamRefused("l'adresse de cet enregistrement est refusée"));
  if (!StreamAllowed(ctx, *url, src))
    return Fail(StreamRefused("l'adresse de cet enregistrement est refusée (réseau local)"));
  outbound::Request req{.method = "GET", .url = *url};
  // Sent only when name and value are both given; one without the other is ignored, not refused.
  if (!header->empty() && !value->empty()) {
    static const RE2 kName(R"([A-Za-z][A-Za-z0-9-]{0,63})");
    const std::string name = Canonical(*header);
    // A CR or LF in the value would end the header line and begin another, so a control character
    // refuses the recording.
    const bool plain = std::none_of(value->begin(), value->end(), [](char c) {
      return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
    });
    // The reserved names are compared with the canonical form, so "range" or "HOST" is refused
    // like "Range" or "Host".
    if (!RE2::FullMatch(*header, kName) || ReservedHeaders().contains(name) || !plain ||
        value->size() > kMaxHeaderValue)
      return Fail(StreamRefused("l'en-tête de cet enregistrement est refusé"));
    req.header.Set(name, *value);
    req.secret_headers.push_back(name);
  }
  // Range is a reserved name, so the module's header cannot have set it and the caller's range is
  // the one sent.
  if (!range.empty()) req.header.Set("Range", range);
  Result<outbound::StreamResponse> resp = RecordingClient(src.allow_local).Do(ctx, std::move(req));
  if (!resp) {
    if (ctx.Done()) return Fail(ctx.Err());
    return Fail(StreamRefused("l'enregistrement ne répond pas"));
  }
  // 206 answers a range and 200 the whole file; the status is passed on, so the viewer can tell
  // which it got. With another status the body is closed here, as nobody else will receive it.
  if (resp->status != 200 && resp->status != 206) {
    if (resp->body) resp->body->Close();
    return Fail(StreamRefused(Sprintf("l'enregistrement répond HTTP %d", resp->status)));
  }
  if (!resp->body) return Fail(StreamRefused("l'enregistrement ne répond pas"));
  return RecordingFile{.body = std::move(resp->body), .status = resp->status,
                       .header = RelayedHeaders(resp->header, true)};
}

// An identifier cannot be turned back into a module and its own id, so each module is asked for
// its list again and the identifiers are recomputed until one matches. An empty optional means
// that no list held it; once there is a match, a failure to fetch it is returned as an error.
Result<std::optional<RecordingFile>> Service::OpenModuleRecording(const Context& ctx, std::string_view recording_id,
                                                                  std::string_view range) {
  std::vector<ModuleSource> sources = TRY(ModuleSources(ctx));
  for (const ModuleSource& ms : sources) {
    Result<std::vector<ModuleRecording>> list = ListModule(ctx, ms.entry.call);
    // A module that does not answer is passed over, since the recording may belong to another one
    // or to the box.
    if (!list) continue;
    for (const ModuleRecording& r : *list) {
      if (RecordingIDOf(r.own_id, ms.source) != recording_id) continue;
      RecordingFile f = TRY(FetchModuleRecording(ctx, ms.entry.call, r.own_id, ms.source, range));
      return std::optional<RecordingFile>(std::move(f));
    }
  }
  return std::optional<RecordingFile>();
}

// ---- The one list of recordings ----

Result<std::vector<RecordingView>> Service::Recordings(const Context& ctx, const identity::Principal& p) {
  // Lists the modules' recordings first and adds the box's when it is on, paired and has its
  // recordings switched on. Where one of these is missing, the modules' part is returned alone.
  // Another failure of the box fails the whole call, the modules' part included.
  TRY(ViewerOn(p));
  std::vector<RecordingView> out = ModuleRecordings(ctx);
  if (!KindOn(kKindFreebox)) return out;
  Result<std::pair<std::shared_ptr<freebox::Client>, Source>> linked = Linked(ctx);
  if (!linked) {
    if (Is(linked.error(), kErrFreeboxNotPaired)) return out;
    return Fail(linked.error());
  }
  auto& [client, src] = *linked;
  if (!src.pvr) return out;
  Result<std::vector<freebox::Recording>> recs = client->FinishedRecordings(ctx);
  if (!recs) return Fail(BoxErr(recs.error()));
  for (const freebox::Recording& r : *recs) {
    out.push_back(RecordingView{.id = RecordingIDOf(r.id, src),
                                .title = r.name,
                                .subtitle = r.subname,
                                .channel = r.channel_name,
                                .start = FromUnixSeconds(r.start),
                                .end = FromUnixSeconds(r.end),
                                .size = r.byte_size,
                                .state = r.state});
  }
  return out;
}

Result<RecordingFile> Service::OpenRecording(const Context& ctx, const identity::Principal& p,
                                             std::string_view recording_id, std::string_view range) {
  TRY(ViewerOn(p));
  // Modules are tried before the Freebox switch is looked at, so their recordings open with the
  // box turned off.
  std::optional<RecordingFile> module = TRY(OpenModuleRecording(ctx, recording_id, range));
  if (module) return std::move(*module);
  // With the box off, an identifier no module claimed ends as kErrModuleDisabled rather than
  // kErrNotFound.
  if (!KindOn(kKindFreebox)) return Fail(kErrModuleDisabled);
  auto [client, src] = TRY(Linked(ctx));
  if (!src.pvr) return Fail(kErrNotFound);
  Result<std::vector<freebox::Recording>> recs = client->FinishedRecordings(ctx);
  if (!recs) return Fail(BoxErr(recs.error()));
  for (const freebox::Recording& r : *recs) {
    // A recording without a path has nothing to download and cannot match.
    if (r.path.empty() || RecordingIDOf(r.id, src) != recording_id) continue;
    Result<outbound::StreamResponse> got = client->Download(ctx, r.path, range);
    if (!got) return Fail(BoxErr(got.error()));
    return RecordingFile{.body = std::move(got->body), .status = got->status,
                         .header = RelayedHeaders(got->header, false)};
  }
  return Fail(kErrNotFound);
}

// ---- The binding of an installed TV module ----

SourceModule::SourceModule(std::shared_ptr<modules::external::Program> program, std::shared_ptr<Service> s,
                           bool recordings)
    : program_(std::move(program)), s_(std::move(s)), recordings_(recordings) {}

// These four go straight to the program; Configure, Close and Purge also act on the live TV
// service.
modules::Manifest SourceModule::Manifest() const { return program_->Manifest(); }
Status SourceModule::Check(const Context& ctx) { return program_->Check(ctx); }
std::string SourceModule::Unavailable() const { return program_->Unavailable(); }
std::vector<modules::Notice> SourceModule::Notices() const { return program_->Notices(); }

// The program gets its settings before the service hears of it, because AttachModule starts an
// import that calls the module.
void SourceModule::Configure(const Context& ctx, bool enabled, const modules::Values& settings) {
  program_->Configure(ctx, enabled, settings);
  const modules::Manifest m = program_->Manifest();
  if (!enabled) {
    s_->DetachModule(m.id);
    return;
  }
  // Local addresses need an explicit true: an absent setting, or the text "true" in place of a
  // boolean, leaves this false.
  bool allow_local = false;
  if (auto it = settings.find("local_network"); it != settings.end() && it->second.is_boolean())
    allow_local = it->second.get<bool>();
  s_->AttachModule(ctx, m.id, m.name, modules::external::CallerOf(program_), allow_local, recordings_);
}

// Keeps the module's source in the store, unlike Purge, so the next enabling finds it again.
void SourceModule::Close() {
  program_->Close();
  s_->DetachModule(program_->Manifest().id);
}

// When the program's own purge fails, the source is kept and the error returned, so a second purge
// still finds both.
Status SourceModule::Purge(const Context& ctx) {
  TRY(program_->Purge(ctx));
  return s_->ForgetModule(ctx, program_->Manifest().id);
}

}  // namespace quillmere::livetv
