// IPTV playlists: the administrator's operations, the fetch and import of a list with
// channel identifiers that survive re-imports, the periodic refresh of every playlist-like
// source, and the logos of their channels, kept in memory.
#include <zlib.h>

#include <algorithm>
#include <set>

#include "base/format.h"
#include "base/http/http.h"
#include "base/strings.h"
#include "base/url.h"
#include "livetv/livetv.h"

namespace quillmere::livetv {

namespace {

// The hints below end up beside the refused key in the validation error that Invalid builds, so
// each states the accepted form, not what went wrong.
constexpr std::string_view kNameHint = "un nom de 1 à 80 caractères";
constexpr std::string_view kURLHint = "l'adresse http(s) d'une liste M3U";
constexpr std::string_view kGuideHint = "adresse http(s) d'un guide XMLTV";
constexpr std::string_view kStreamsHint = "entre 0 (sans limite) et 16";
constexpr std::string_view kUpdateFailed = "échec de la mise à jour";
// Bounds the guide fetch that GuideSoon runs in the background, where no request context exists to
// end it.
constexpr Duration kGuideSoonLimit = minutes(5);

Error Invalid(std::string_view field, std::string_view hint) {
  return WithFields(kErrValidationFailed, {{std::string(field), std::string(hint)}});
}

Error Unavailable(std::string message) { return Reword(kErrPlaylistUnavailable, std::move(message)); }

// Inflates a gzip body (members one after another) into at most limit bytes. A header that
// cannot be read is "illisible"; damage further on is a malformed list; input that stops
// early is a malformed list unless the raw body was itself cut by its cap.
Result<std::string> Gunzip(std::string_view in, size_t limit, bool raw_cut, bool& cut) {
  // The caller's flag is reset first and set at two places only: when the output reaches the
  // limit, and when input that was already cut runs out.
  cut = false;
  z_stream z{};
  // Adding 16 to the window bits makes zlib expect a gzip wrapper, with its header and trailing
  // checksum, and refuse a bare zlib stream.
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return Fail(Unavailable("la liste compressée est illisible"));
  gz_header head{};
  // zlib sets head.done to 1 once the header has been read in full. That is how the branches below
  // tell an unreadable header from damage in the data after it.
  inflateGetHeader(&z, &head);
  std::string out;
  char buf[64 * 1024];
  // inflate only reads its input, so casting const away is harmless. The whole body is handed over
  // once; avail_in reaching 0 therefore means that nothing more will come.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  Error failure;
  bool later_member = false;
  for (;;) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof(buf);
    int rc = inflate(&z, Z_NO_FLUSH);
    size_t got = sizeof(buf) - z.avail_out;
    // out never exceeds limit, so the subtraction cannot wrap. With a limit of 100, 90 bytes held
    // and 30 new ones, 10 are appended and cut is set; landing exactly on 100 is not a cut.
    if (out.size() + got > limit) {
      out.append(buf, limit - out.size());
      cut = true;
      break;
    }
    out.append(buf, got);
    if (rc == Z_STREAM_END) {
      if (z.avail_in == 0) break;
      // Another member follows.
      later_member = true;
      // The reset leaves next_in where it is, just after the finished member, but drops the header
      // registration. Clearing and registering head again makes head.done speak of the new member
      // and not the previous one.
      inflateReset(&z);
      head = gz_header{};
      inflateGetHeader(&z, &head);
      continue;
    }
    // Z_BUF_ERROR is left out on purpose: it only says that no progress was possible, and the test
    // on exhausted input below deals with it.
    if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT || rc == Z_MEM_ERROR || rc == Z_STREAM_ERROR) {
      // Bytes after a whole member that are no member (padding) end the list, as gzip does.
      if (later_member && head.done != 1) break;
      failure = head.done == 1 ? Unavailable("la liste M3U est trop grande ou mal formée")
                               : Unavailable("la liste compressée est illisible");
      break;
    }
    // Empty input alone is not the end: a full 64 KiB buffer may leave output waiting inside zlib.
    // The loop goes round until a call yields nothing as well.
    if (z.avail_in == 0 && got == 0) {
      // The input ran out before the end of the stream.
      if (later_member && head.done != 1) break;
      // What was inflated so far is kept and marked as cut, which lets FetchPlaylist drop the
      // unfinished last line and import the rest.
      if (raw_cut) {
        cut = true;
      } else {
        failure = head.done == 1 ? Unavailable("la liste M3U est trop grande ou mal formée")
                                 : Unavailable("la liste compressée est illisible");
      }
      break;
    }
  }
  // Past the initialisation, the loop is left by break alone, so this one call frees zlib's state
  // on success and failure alike.
  inflateEnd(&z);
  if (failure) return Fail(failure);
  return out;
}

// The format is judged by its first two bytes, not by a response header or a file extension. A
// body shorter than two bytes is plain text.
bool IsGzip(std::string_view body) { return body.size() >= 2 && body[0] == '\x1F' && body[1] == '\x8B'; }

}  // namespace

// Keeps everything up to the last newline: "a\nb\nhtt" gives "a\nb\n", and text without a newline
// gives nothing. The result points into the argument, which has to outlive it.
std::string_view WholeLines(std::string_view cut) {
  size_t end = cut.find_last_of('\n');
  if (end == std::string_view::npos) return {};
  return cut.substr(0, end + 1);
}

// StopPlaylistStreams compares a stream's group with this exact string, so a stream is stopped
// along with its source only if it was opened under the same key.
std::string StreamGroup(const id::ID& source) { return "src:" + source.String(); }

// PlaylistLogo passes the type detected from the bytes. Anything outside these four, SVG included,
// is refused.
bool ImageType(std::string_view t) {
  return t == "image/jpeg" || t == "image/png" || t == "image/webp" || t == "image/gif";
}

// An empty address is valid and means no guide. Otherwise the address needs http or https and a
// host, must not carry a user name, and has to fit in kMaxAddress bytes.
Status ValidGuideURL(std::string_view address) {
  if (address.empty()) return Ok();
  Result<Url> u = ParseURL(address);
  if (!u || (u->scheme != "http" && u->scheme != "https") || u->Hostname().empty() || u->has_user ||
      address.size() > kMaxAddress)
    return Fail(Invalid("xmltv_url", kGuideHint));
  return Ok();
}

nlohmann::ordered_json PlaylistView::ToJSON() const {
  nlohmann::ordered_json j = {{"id", id},
                              {"name", name},
                              {"url", url},
                              {"enabled", enabled},
                              {"allow_local", allow_local},
                              {"xmltv_url", xmltv_url},
                              {"max_streams", max_streams},
                              {"channels", channels}};
  // The two optional keys are left out rather than sent empty: a playlist that was never imported
  // has no last_sync_at, and one whose last refresh succeeded has no last_error.
  if (last_sync_at != Time{}) j["last_sync_at"] = FormatRFC3339(last_sync_at);
  if (!last_error.empty()) j["last_error"] = last_error;
  return j;
}

namespace {

// Module sources share the m3u kind but are not the administrator's to edit. PlaylistOf and
// Playlists filter with this test, while RefreshPlaylists looks at the kind alone and so covers
// both.
bool IsPlaylist(const Source& s) { return s.kind == kKindM3U && !s.IsModule(); }

// Checks and applies the present keys in order; the first refusal ends it.
Status Apply(Source& s, const PlaylistInput& in) {
  // An absent key leaves its field as it was. A refusal can leave s partly changed, so callers
  // must drop it instead of saving it, as both do by returning at once.
  if (in.name) {
    std::string_view name = strings::TrimSpace(*in.name);
    if (name.empty() || name.size() > kMaxPlaylistName) return Fail(Invalid("name", kNameHint));
    s.name = std::string(name);
  }
  if (in.url) {
    std::string_view url = strings::TrimSpace(*in.url);
    if (!m3u::HTTPURL(url) || url.size() > kMaxAddress) return Fail(Invalid("url", kURLHint));
    s.url = std::string(url);
  }
  if (in.xmltv_url) {
    // Blank text trims to an empty address, which ValidGuideURL accepts: sending it is the way to
    // remove a guide.
    std::string_view guide = strings::TrimSpace(*in.xmltv_url);
    TRY(ValidGuideURL(guide));
    s.xmltv_url = std::string(guide);
  }
  if (in.enabled) s.state = std::string(*in.enabled ? kStateActive : kStateDisabled);
  if (in.allow_local) s.allow_local = *in.allow_local;
  if (in.max_streams) {
    // The range is tested before the cast to int, so an oversized number is refused instead of
    // being narrowed into something that looks valid.
    if (*in.max_streams < 0 || *in.max_streams > kMaxPlaylistStreams) return Fail(Invalid("max_streams", kStreamsHint));
    s.max_streams = static_cast<int>(*in.max_streams);
  }
  return Ok();
}

}  // namespace

// ---- Finding and showing ----

Result<Source> Service::PlaylistOf(const Context& ctx, std::string_view public_id) {
  // An identifier that does not decode, an unknown source and a module's source all give the same
  // not-found error, so the answer does not reveal which case it was.
  Result<id::ID> id = id::Decode(kSourcePrefix, public_id);
  if (!id) return Fail(kErrNotFound);
  auto [src, found] = TRY(cfg_.store->GetSource(ctx, *id));
  if (!found || !IsPlaylist(src)) return Fail(kErrNotFound);
  return src;
}

// The channel count is not kept on the source; it is counted from the store's channels at each
// call, which means that Playlists reads them once per playlist.
Result<PlaylistView> Service::ViewOf(const Context& ctx, const Source& src) {
  std::vector<Channel> channels = TRY(cfg_.store->Channels(ctx));
  PlaylistView v{.id = id::Encode(kSourcePrefix, src.id),
                 .name = src.name,
                 .url = src.url,
                 .enabled = src.state == kStateActive,
                 .allow_local = src.allow_local,
                 .xmltv_url = src.xmltv_url,
                 .max_streams = src.max_streams,
                 .last_sync_at = src.last_sync_at,
                 .last_error = src.last_error};
  v.channels = static_cast<int>(
      std::count_if(channels.begin(), channels.end(), [&](const Channel& c) { return c.source_id == src.id; }));
  return v;
}

// Operations answer with a fresh read because StorePlaylist and RecordSourceError save their own
// copy of the source. The caller's copy would lack the new last_sync_at or last_error.
Result<PlaylistView> Service::Reload(const Context& ctx, const id::ID& source) {
  auto [src, found] = TRY(cfg_.store->GetSource(ctx, source));
  if (!found) return Fail(kErrNotFound);
  return ViewOf(ctx, src);
}

void Service::StopPlaylistStreams(const id::ID& source) {
  if (!cfg_.hub) return;
  const std::string group = StreamGroup(source);
  cfg_.hub->StopWhere([&](std::string_view g) { return g == group; });
}

// ---- The administrator's operations ----

Result<std::vector<PlaylistView>> Service::Playlists(const Context& ctx, const identity::Principal& p) {
  // Each administrator operation makes this check before it touches the store.
  TRY(AdminIPTV(p));
  std::vector<Source> sources = TRY(cfg_.store->Sources(ctx));
  std::vector<PlaylistView> out;
  for (const Source& s : sources) {
    if (IsPlaylist(s)) out.push_back(TRY(ViewOf(ctx, s)));
  }
  return out;
}

// The list is fetched, and must hold at least one channel, before anything is saved. A wrong
// address therefore leaves no source behind, only the error.
Result<PlaylistView> Service::AddPlaylist(const Context& ctx, const identity::Principal& p, const PlaylistInput& in) {
  TRY(AdminIPTV(p));
  if (!in.name || !in.url) return Fail(Invalid("url", "un nom et l'adresse de la liste sont requis"));
  std::vector<Source> sources = TRY(cfg_.store->Sources(ctx));
  size_t m3u = std::count_if(sources.begin(), sources.end(), [](const Source& s) { return s.kind == kKindM3U; });
  if (m3u >= kMaxSourcesM3U) return Fail(Invalid("url", Sprintf("%d listes au plus", kMaxSourcesM3U)));
  const Time now = NowUTC();
  Source src{.id = id::New(),
             .kind = std::string(kKindM3U),
             .allow_local = false,
             .state = std::string(kStateActive),
             .scope = "all",
             .epg = true,
             .pvr = false,
             .max_streams = 0,
             .created_at = now,
             .updated_at = now};
  TRY(Apply(src, in));
  m3u::Playlist list = TRY(FetchPlaylist(ctx, src));
  if (list.entries.empty())
    return Fail(Invalid("url", "la liste ne contient aucune chaîne lisible (flux http ou https)"));
  // The guide named by the list itself is used only when the caller did not send the key. An empty
  // xmltv_url that was sent is a choice of no guide and is respected. An invalid address in the
  // list is ignored without failing the addition.
  if (!in.xmltv_url && ValidGuideURL(list.guide_url)) src.xmltv_url = list.guide_url;
  // The source has to be saved before its channels: StorePlaylist looks it up by id and writes
  // nothing when it is not found.
  TRY(cfg_.store->SaveSource(ctx, src));
  TRY(StorePlaylist(ctx, list, src));
  GuideSoon(src);
  NotifySources(ctx);
  return Reload(ctx, src.id);
}

Result<PlaylistView> Service::UpdatePlaylist(const Context& ctx, const identity::Principal& p,
                                             std::string_view public_id, const PlaylistInput& in) {
  TRY(AdminIPTV(p));
  Source src = TRY(PlaylistOf(ctx, public_id));
  // Apply overwrites src, so the values needed to see what changed are copied beforehand.
  const std::string old_url = src.url, old_guide = src.xmltv_url;
  const bool old_local = src.allow_local;
  TRY(Apply(src, in));
  src.updated_at = NowUTC();
  TRY(cfg_.store->SaveSource(ctx, src));
  // allow_local counts as a move because it selects the HTTP client for the fetch: the same
  // address may become reachable, or stop being so.
  const bool moved = src.url != old_url || src.allow_local != old_local;
  if (moved || src.state == kStateDisabled) StopPlaylistStreams(src.id);
  // The settings are already saved here. A failed import is returned to the caller and recorded on
  // the source, but does not undo them.
  if (moved) TRY(ImportPlaylist(ctx, src.id));
  if (src.xmltv_url != old_guide) GuideSoon(src);
  return Reload(ctx, src.id);
}

Status Service::DeletePlaylist(const Context& ctx, const identity::Principal& p, std::string_view public_id) {
  TRY(AdminIPTV(p));
  // Resolving the identifier through PlaylistOf keeps a module's source from being deleted by this
  // route.
  Source src = TRY(PlaylistOf(ctx, public_id));
  TRY(cfg_.store->DeleteSource(ctx, src.id));
  StopPlaylistStreams(src.id);
  NotifySources(ctx);
  return Ok();
}

Result<PlaylistView> Service::RefreshPlaylist(const Context& ctx, const identity::Principal& p,
                                              std::string_view public_id) {
  TRY(AdminIPTV(p));
  Source src = TRY(PlaylistOf(ctx, public_id));
  TRY(ImportPlaylist(ctx, src.id));
  auto [now, found] = TRY(cfg_.store->GetSource(ctx, src.id));
  if (found && now.epg && !now.xmltv_url.empty()) {
    // A guide failure does not fail the refresh, since the channels are already stored. The import
    // has just cleared last_error, so what the reply shows there is the guide's error.
    if (Status s = RefreshGuideFor(ctx, now); !s) RecordSourceError(ctx, s.error(), now.id);
  }
  return Reload(ctx, src.id);
}

// ---- Import ----

Status Service::ImportPlaylist(const Context& ctx, const id::ID& source) {
  auto [src, found] = TRY(cfg_.store->GetSource(ctx, source));
  // A source deleted in the meantime is no failure: there is nothing left to import into.
  if (!found) return Ok();
  Result<m3u::Playlist> list = FetchPlaylist(ctx, src);
  if (!list) {
    // The failure is written to the source for the administrator to see. Channels from the last
    // good import stay, because StorePlaylist is not reached.
    RecordSourceError(ctx, list.error(), source);
    return Fail(list.error());
  }
  return StorePlaylist(ctx, *list, src);
}

// A module's source gets its list from FetchModule. For the others the body is read up to a cap,
// inflated if needed, trimmed to whole lines when cut, then parsed. Cancellation passes through
// unchanged so that it is not mistaken for a server that fails to answer.
Result<m3u::Playlist> Service::FetchPlaylist(const Context& ctx, const Source& src) {
  if (!ModuleIDOf(src).empty()) return FetchModule(ctx, src);
  const HTTPClient& client = src.allow_local ? LocalClient() : PublicClient();
  outbound::Request req{.method = "GET", .url = src.url};
  req.header.Set("User-Agent", "Quillmere/" + cfg_.app_version);
  Result<outbound::StreamResponse> resp = client.Do(ctx, std::move(req));
  if (!resp) {
    if (Is(resp.error(), kErrLocalRefused))
      return Fail(Unavailable("la liste est sur le réseau local : autorisez le réseau local pour cette liste si "
                              "c'est voulu"));
    if (Is(resp.error(), kCanceled)) return Fail(resp.error());
    return Fail(Unavailable("la liste M3U ne répond pas"));
  }
  // Set up before the status is looked at, so that each return below closes the body.
  BodyCloser closer{resp->body.get()};
  if (resp->status != 200) return Fail(Unavailable(Sprintf("la liste M3U répond HTTP %d", resp->status)));
  if (!resp->body) return Fail(Unavailable("la liste M3U ne répond pas"));
  bool raw_cut = false;
  // A list larger than the cap is shortened, not refused; raw_cut carries that news to the
  // inflation and to the trimming.
  Result<std::string> raw = ReadCapped(*resp->body, kMaxListBytes, raw_cut);
  if (!raw) {
    if (Is(raw.error(), kCanceled)) return Fail(raw.error());
    return Fail(Unavailable("la liste M3U est trop grande ou mal formée"));
  }
  std::string text = std::move(*raw);
  bool cut = raw_cut;
  if (IsGzip(text)) {
    bool out_cut = false;
    // The cap applies a second time to the inflated text, since a small compressed body can expand
    // far beyond it.
    text = TRY(Gunzip(text, kMaxListBytes, raw_cut, out_cut));
    cut = out_cut;
  }
  // A list cut by a cap ends where its last whole line ends: half an address is no address.
  std::string_view whole = cut ? WholeLines(text) : std::string_view(text);
  auto [list, err] = m3u::Parse(whole);
  if (err) return Fail(Unavailable("la liste M3U est trop grande ou mal formée"));
  return list;
}

Status Service::StorePlaylist(const Context& ctx, const m3u::Playlist& list, const Source& src) {
  std::vector<Channel> stored = TRY(cfg_.store->Channels(ctx));
  // Favourites or links may hold a channel's id, so a re-import looks for the stored channel first
  // by the address of its first variant, then by guide id. When several stored channels share a
  // key, the last one read wins.
  std::map<std::string, id::ID> by_url, by_guide;
  for (const Channel& c : stored) {
    if (c.source_id != src.id) continue;
    if (!c.variants.empty()) by_url[c.variants.front().url] = c.id;
    if (!c.guide_id.empty()) by_guide[c.guide_id] = c.id;
  }
  const Time now = NowUTC();
  std::set<id::ID> given;
  std::vector<Channel> channels;
  channels.reserve(list.entries.size());
  int64_t position = 0;
  for (const m3u::Entry& e : list.entries) {
    // Counts every entry, numbered or not, and serves as the number of those without one. Entries
    // numbered 5, none, none become 5, 2 and 3, which the sort below puts in the order 2, 3, 5.
    ++position;
    std::optional<id::ID> id;
    if (auto it = by_url.find(e.url); it != by_url.end()) {
      id = it->second;
    } else if (!e.guide_id.empty()) {
      if (auto g = by_guide.find(e.guide_id); g != by_guide.end()) id = g->second;
    }
    // An id is given once per import. If two entries carry the same guide id and neither address
    // is known, the first keeps the stored id and the second gets a new one.
    if (!id || given.contains(*id)) id = id::New();
    given.insert(*id);
    Channel c{.id = *id,
              .source_id = src.id,
              .number = e.number >= 1 ? e.number : position,
              .name = e.name,
              .logo = e.logo,
              .group = e.group,
              .guide_id = e.guide_id,
              .updated_at = now};
    // Every channel leaves with at least one variant; the next import relies on the first one to
    // recognise it by address.
    if (e.variants.empty()) {
      c.variants.push_back(Variant{.quality = "auto", .url = e.url});
    } else {
      for (const m3u::Variant& v : e.variants) c.variants.push_back(Variant{.quality = v.quality, .url = v.url});
    }
    channels.push_back(std::move(c));
  }
  // Stability matters when numbers repeat: such channels keep the order of the list.
  std::stable_sort(channels.begin(), channels.end(),
                   [](const Channel& a, const Channel& b) { return a.number < b.number; });
  // A module's source may be erased by a purge while its list was fetched: the writes below
  // happen under the module's binding, which the purge holds while it erases, and only if the
  // source is still there, so that an import never brings an erased source back.
  std::unique_lock<std::mutex> bound = LockModuleOf(src);
  // This copy, not src, is the one saved, so settings changed while the list was being fetched are
  // not overwritten with older values.
  auto [fresh, found] = TRY(cfg_.store->GetSource(ctx, src.id));
  if (!found) return Ok();
  // Channels are replaced before the source is marked as synced. If the replacement fails,
  // last_sync_at and last_error keep their former values.
  TRY(cfg_.store->ReplaceChannels(ctx, src.id, channels));
  fresh.last_sync_at = now;
  fresh.updated_at = now;
  fresh.last_error.clear();
  // A module's guide address follows its list at each import, even to empty. A playlist's belongs
  // to the administrator and is left alone.
  if (fresh.IsModule()) fresh.xmltv_url = list.guide_url;
  log_.Info(ctx, "tv playlist imported", logging::String("name", fresh.name),
            logging::Int("channels", static_cast<int64_t>(channels.size())), logging::Int("skipped", list.skipped));
  return cfg_.store->SaveSource(ctx, fresh);
}

// One pass handles either the lists or, with guide set, the guides. A source that fails does not
// stop the following ones; the errors are joined and returned at the end.
Status Service::RefreshPlaylists(const Context& ctx, bool guide) {
  {
    // The lock covers only this test and is released before the fetches, which would otherwise
    // hold up everyone else who needs mu_.
    std::lock_guard lock(mu_);
    if (!iptv_on_ && modules_.empty()) return Ok();
  }
  std::vector<Source> sources = TRY(cfg_.store->Sources(ctx));
  std::vector<Error> failures;
  for (const Source& s : sources) {
    if (s.kind != kKindM3U || s.state != kStateActive || !SourceOn(s)) continue;
    if (!guide) {
      if (Status st = ImportPlaylist(ctx, s.id); !st) failures.push_back(st.error());
    } else if (s.epg && !s.xmltv_url.empty()) {
      // Unlike ImportPlaylist, which records its own failure, the guide refresh leaves that to its
      // caller.
      if (Status st = RefreshGuideFor(ctx, s); !st) {
        RecordSourceError(ctx, st.error(), s.id);
        failures.push_back(st.error());
      }
    }
  }
  if (!failures.empty()) return Fail(Join(failures));
  return Ok();
}

void Service::GuideSoon(const Source& src) {
  if (!src.epg || src.xmltv_url.empty()) return;
  // The task outlives the request that started it, hence the copy of src and a new context with
  // its own limit. The Service must still exist when it runs.
  Go("livetv: guide of a playlist", [this, src] {
    auto [ctx, done] = WithTimeout(Context(), kGuideSoonLimit);
    if (Status s = RefreshGuideFor(ctx, src); !s) RecordSourceError(ctx, s.error(), src.id);
    done();
  });
}

void Service::RecordSourceError(const Context& ctx, const Error& err, const id::ID& source) {
  log_.Warn(ctx, "tv source refresh failed", logging::Err(err));
  // This first read only finds out which module's binding to take; its content is not saved.
  Result<std::pair<Source, bool>> got = cfg_.store->GetSource(ctx, source);
  if (!got || !got->second) return;
  std::unique_lock<std::mutex> bound = LockModuleOf(got->first);
  got = cfg_.store->GetSource(ctx, source);  // again, under the binding: a purge may have erased it
  if (!got || !got->second) return;
  Source src = got->first;
  std::string message = MessageOf(err);
  // An empty last_error means that all went well, so an error without a message gets a general
  // text instead.
  src.last_error = message.empty() ? std::string(kUpdateFailed) : message;
  src.updated_at = NowUTC();
  (void)cfg_.store->SaveSource(ctx, src);
}

// ---- Logos ----

void Service::Remember(const std::string& address, Logo entry) {
  // Takes mu_ itself, so the caller must not hold it. logo_bytes_ is kept equal to the total size
  // of the cached bodies, and the size is measured before entry is moved away.
  std::lock_guard lock(mu_);
  const int64_t size = static_cast<int64_t>(entry.body.size());
  // There is no eviction by age: when a limit is passed the whole cache is emptied and fills again
  // on demand.
  if (remote_logos_.size() > kMaxLogoEntries || logo_bytes_ + size > kMaxLogoCache) {
    remote_logos_.clear();
    logo_bytes_ = 0;
  }
  // Two requests may fetch the same logo at once, because the lock is not held meanwhile.
  // Replacing 3000 bytes with 5000 must raise the total by 2000, so the old size is taken off
  // first.
  if (auto it = remote_logos_.find(address); it != remote_logos_.end()) {
    logo_bytes_ -= static_cast<int64_t>(it->second.body.size());
  }
  remote_logos_[address] = std::move(entry);
  logo_bytes_ += size;
}

Result<Logo> Service::PlaylistLogo(const Context& ctx, const std::string& address, const Source& src) {
  {
    std::lock_guard lock(mu_);
    if (auto it = remote_logos_.find(address); it != remote_logos_.end()) {
      // An empty body is a remembered refusal, answered without asking the remote server again.
      if (it->second.body.empty()) return Fail(kErrNotFound);
      return it->second;
    }
  }
  const HTTPClient& client = src.allow_local ? LocalClient() : PublicClient();
  outbound::Request req{.method = "GET", .url = address};
  req.header.Set("User-Agent", "Quillmere/" + cfg_.app_version);
  Result<outbound::StreamResponse> resp = client.Do(ctx, std::move(req));
  if (!resp) return Fail(kErrNotFound);  // a network failure is tried again next time
  BodyCloser closer{resp->body.get()};
  if (resp->status != 200 || !resp->body) {
    Remember(address, {});
    return Fail(kErrNotFound);
  }
  bool cut = false;
  Result<std::string> body = ReadCapped(*resp->body, kMaxLogoBytes, cut);
  // Half an image is of no use, so a logo over the cap is refused, whereas a list over its cap is
  // shortened.
  if (!body || cut) {
    Remember(address, {});
    return Fail(kErrNotFound);
  }
  // The type comes from the bytes, not from the Content-Type the server announces.
  std::string type = http::DetectContentType(*body);
  if (!ImageType(type) || body->empty()) {
    Remember(address, {});
    return Fail(kErrNotFound);
  }
  Logo logo{.body = std::move(*body), .content_type = std::move(type)};
  Remember(address, logo);
  return logo;
}

}  // namespace quillmere::livetv
