// The channel list viewers see: which sources are active, which channels they show, the
// quality each caller may watch, and the channels' logos.
#include "livetv/livetv.h"

namespace quillmere::livetv {

// Optional fields are left out when empty or unset, so a reader must take a missing group,
// source_name, logo, now or next as none. The six fields of the first statement are written even
// when empty.
nlohmann::ordered_json ChannelView::ToJSON() const {
  nlohmann::ordered_json j = {{"id", id},         {"number", number},     {"name", name},
                              {"quality", quality}, {"source", source}, {"category", category}};
  if (!group.empty()) j["group"] = group;
  if (!source_name.empty()) j["source_name"] = source_name;
  if (!logo.empty()) j["logo"] = logo;
  if (now) j["now"] = now->ToJSON();
  if (next) j["next"] = next->ToJSON();
  return j;
}

// The remote cap binds callers on the remote network alone; others pass at once. Under a 720p cap,
// "hd" is refused and "sd" passes; under 1080p, "hd" passes and "uhd" does not. A cap with another
// value, the empty one included, limits nothing.
bool QualityAllowed(const identity::Principal& p, std::string_view quality) {
  if (p.network != identity::kNetworkRemote) return true;
  const std::string& cap = p.policy.remote_max_quality;
  if (cap == "480p" || cap == "720p") return quality == "sd" || quality == "ld";
  if (cap == "1080p") return quality != "uhd";
  return true;
}

// Takes the first variant that passes, so the stored order decides the preference. The pointer
// leads into the caller's vector and is valid only while that vector is unchanged; nullptr means
// that nothing may be watched, as with an empty list.
const Variant* AllowedVariant(const identity::Principal& p, const std::vector<Variant>& variants) {
  for (const Variant& v : variants)
    if (QualityAllowed(p, v.quality)) return &v;
  return nullptr;
}

// The bounds are inclusive and tested in rising order, so each range begins where the one before
// ends: 27 is "tnt", 28 "entertainment", 600 "news", 1000 "international". Moving a test changes
// the ranges after it. The bound 27 matches the cutoff in ShownBy.
std::string_view FreeboxCategory(int64_t n) {
  if (n <= 27) return "tnt";
  if (n <= 199) return "entertainment";
  if (n <= 299) return "sport";
  if (n <= 399) return "kids";
  if (n <= 599) return "discovery";
  if (n <= 699) return "news";
  if (n <= 899) return "music";
  if (n <= 999) return "regional";
  return "international";
}

// Takes mu_ itself, so it must be called without that lock held.
bool Service::SourceOn(const Source& s) const {
  std::lock_guard lock(mu_);
  // For a module's source the binding alone decides; iptv_on_ and freebox_on_ are not consulted.
  if (const std::string module = ModuleIDOf(s); !module.empty()) return modules_.contains(module);
  return s.kind == kKindM3U ? iptv_on_ : freebox_on_;
}

// A source must pass two tests: its stored state and the switch or binding that SourceOn reads
// from memory. The state that counts depends on the kind: linked for a Freebox, active for an M3U
// list.
Result<std::map<id::ID, Source>> Service::ActiveSources(const Context& ctx) {
  std::vector<Source> sources = TRY(cfg_.store->Sources(ctx));
  std::map<id::ID, Source> out;
  for (Source& s : sources) {
    const bool active = (s.kind == kKindFreebox && s.state == kStateLinked) ||
                        (s.kind == kKindM3U && s.state == kStateActive);
    // The key is copied from s.id before the source is moved, because a pair builds its first
    // member first.
    if (active && SourceOn(s)) out.emplace(s.id, std::move(s));
  }
  return out;
}

// Hides channels from 28 up when a Freebox source has the "tnt" scope: 27 is shown, 28 is not.
// Sources of other kinds or scopes show all their channels.
bool ShownBy(const Source& s, const Channel& c) { return !(s.kind == kKindFreebox && s.scope == "tnt" && c.number >= 28); }

// Binding an id again replaces its entry, so the latest allow_local counts. The module's sources
// can become active from the next SourceOn.
void Service::BindModule(const std::string& module_id, bool allow_local) {
  std::lock_guard lock(mu_);
  modules_[module_id] = ModuleEntry{.allow_local = allow_local};
}

// Nothing stored is touched: the module's sources merely fail SourceOn from now on. An unknown id
// changes nothing.
void Service::UnbindModule(const std::string& module_id) {
  std::lock_guard lock(mu_);
  modules_.erase(module_id);
}

// The flag must be tested before the source is used. An inactive source comes back empty, while an
// active one that hides the channel comes back filled, with false.
Result<std::pair<bool, Source>> Service::Listed(const Context& ctx, const Channel& c) {
  std::map<id::ID, Source> active = TRY(ActiveSources(ctx));
  auto it = active.find(c.source_id);
  if (it == active.end()) return std::pair<bool, Source>{false, Source{}};
  return std::pair<bool, Source>{ShownBy(it->second, c), it->second};
}

Result<std::vector<ChannelView>> Service::Channels(const Context& ctx, const identity::Principal& p) {
  // Checked before the store is read, so a refused viewer costs no query.
  TRY(ViewerOn(p));
  std::map<id::ID, Source> active = TRY(ActiveSources(ctx));
  std::vector<ChannelView> out;
  if (active.empty()) return out;
  std::vector<Channel> channels = TRY(cfg_.store->Channels(ctx));
  // What is on now and next: the programmes of the next 12 hours, by channel.
  const Time now = NowUTC();
  std::vector<Programme> programmes = TRY(cfg_.store->Programmes(ctx, now, now + hours(12)));
  std::map<id::ID, std::vector<const Programme*>> by_channel;
  // The lists hold pointers into programmes, which must therefore stay unchanged until the views
  // are built.
  for (const Programme& pr : programmes) by_channel[pr.channel_id].push_back(&pr);
  for (const Channel& c : channels) {
    auto it = active.find(c.source_id);
    if (it == active.end() || !ShownBy(it->second, c)) continue;
    // A channel without a variant for this caller is left out of the list, not shown as locked.
    // Otherwise the view carries the quality of the variant found, so two callers may see
    // different qualities for one channel.
    const Variant* v = AllowedVariant(p, c.variants);
    if (!v) continue;
    const Source& s = it->second;
    const bool m3u = s.kind == kKindM3U;
    const std::string id = id::Encode(kChannelPrefix, c.id);
    // The logo path is set when the channel has a service or a logo, the two fields from which
    // ChannelLogo finds an image. Group and source name are filled for M3U sources alone.
    out.push_back(ChannelView{
        .id = id,
        .number = c.number,
        .name = c.name,
        .quality = v->quality,
        .source = s.kind,
        .category = m3u ? "iptv" : std::string(FreeboxCategory(c.number)),
        .group = m3u ? c.group : "",
        .source_name = m3u ? s.name : "",
        .logo = !c.service.empty() || !c.logo.empty() ? "/api/v1/tv/channels/" + id + "/logo" : "",
    });
    if (auto g = by_channel.find(c.id); g != by_channel.end()) {
      ChannelView& view = out.back();
      // Needs the programmes in order of start. At 20:30, with starts at 20:00, 21:00 and 22:00,
      // the first becomes now, the second next, and the loop stops. A programme starting at this
      // very moment counts as now.
      for (const Programme* pr : g->second) {
        if (pr->start <= now) {
          if (!view.now) view.now = ProgrammeViewOf(*pr);
        } else {
          view.next = ProgrammeViewOf(*pr);
          break;
        }
      }
    }
  }
  return out;
}

// A malformed id, an unknown channel, an inactive source and a channel hidden by scope all give
// kErrNotFound, so the answer does not reveal that a hidden channel exists.
Result<Logo> Service::ChannelLogo(const Context& ctx, std::string_view public_id, const identity::Principal& p) {
  TRY(ViewerOn(p));
  Result<id::ID> id = id::Decode(kChannelPrefix, public_id);
  if (!id) return Fail(kErrNotFound);
  auto [c, found] = TRY(cfg_.store->GetChannel(ctx, *id));
  if (!found) return Fail(kErrNotFound);
  Result<std::pair<bool, Source>> listed = Listed(ctx, c);
  if (!listed || !listed->first) return Fail(kErrNotFound);
  // A logo address of the channel's own goes before the box's image, which is looked up by
  // service.
  if (!c.logo.empty()) return PlaylistLogo(ctx, c.logo, listed->second);
  if (!c.service.empty()) {
    std::string png = TRY(FreeboxLogo(ctx, c.service));
    return Logo{.body = std::move(png), .content_type = "image/png"};
  }
  return Fail(kErrNotFound);
}


// ---- The Freebox lineup ----

namespace {

// What keeps a box channel's identifier from one import to the next.
std::string IdentityKey(int64_t number, const std::string& service) {
  // The prefixes keep number 5 and a service named "5" apart. A channel with a service keeps its
  // identifier when renumbered; one without is recognised by its number alone.
  return service.empty() ? "n:" + std::to_string(number) : "s:" + service;
}

}  // namespace

Result<std::pair<std::shared_ptr<freebox::Client>, Source>> Service::Linked(const Context& ctx, Source* read) {
  auto [src, found] = TRY(cfg_.store->Freebox(ctx));
  // Filled before the link is tested, so the caller gets the stored source even when the call
  // fails as not paired.
  if (read && found) *read = src;
  std::shared_ptr<freebox::Client> client;
  {
    std::lock_guard lock(mu_);
    // Copying the pointer under the lock lets requests run without it and keeps the client alive
    // if client_ is replaced meanwhile.
    client = client_;
  }
  if (!found || src.state != kStateLinked || !client) return Fail(kErrFreeboxNotPaired);
  return std::pair<std::shared_ptr<freebox::Client>, Source>{std::move(client), std::move(src)};
}

Status Service::ImportChannels(const Context& ctx) {
  auto [client, src] = TRY(Linked(ctx));
  freebox::Lineup lineup;
  Error failed;
  Result<std::vector<freebox::BouquetEntry>> bouquet = client->Bouquet(ctx);
  if (!bouquet) {
    failed = bouquet.error();
  } else {
    Result<std::map<std::string, freebox::TVChannel>> table = client->TVChannels(ctx);
    if (!table) {
      failed = table.error();
    } else {
      lineup = freebox::MakeLineup(*bouquet, *table, client->HostName());
      // An empty lineup is treated like a failed request, so that the playlist gets its turn.
      if (lineup.channels.empty()) failed = Error::New("empty bouquet");
    }
  }
  if (failed) {
    log_.Info(ctx, "freebox bouquet unavailable, using the multiposte playlist", logging::Err(failed));
    Result<std::vector<freebox::Channel>> playlist = client->Playlist(ctx);
    // Both ways have failed; the stored channels have not been touched yet.
    if (!playlist) return Fail(BoxErr(playlist.error()));
    lineup = freebox::Lineup{.channels = std::move(*playlist)};
  }
  {
    std::lock_guard lock(mu_);
    not_multiposte_ = lineup.not_multiposte;
  }
  std::vector<Channel> stored = TRY(cfg_.store->Channels(ctx));
  std::map<std::string, id::ID> ids;
  for (const Channel& c : stored)
    if (c.source_id == src.id) ids[IdentityKey(c.number, c.service)] = c.id;
  const Time now = NowUTC();
  std::vector<Channel> channels;
  channels.reserve(lineup.channels.size());
  for (const freebox::Channel& fc : lineup.channels) {
    auto it = ids.find(IdentityKey(fc.number, fc.service));
    Channel c{.id = it != ids.end() ? it->second : id::New(),
              .source_id = src.id,
              .number = fc.number,
              .name = fc.name,
              .service = fc.service,
              .updated_at = now};
    for (const freebox::Variant& v : fc.variants) c.variants.push_back(Variant{.quality = v.quality, .url = v.url});
    channels.push_back(std::move(c));
  }
  TRY(cfg_.store->ReplaceChannels(ctx, src.id, channels));
  // The source is read again because the requests above take time: saving the first copy would
  // undo changes made meanwhile. If the link was lost, the import ends here without saving the
  // source.
  auto [again_client, fresh] = TRY(Linked(ctx));
  fresh.last_sync_at = now;
  fresh.updated_at = now;
  fresh.last_error.clear();
  TRY(cfg_.store->SaveSource(ctx, fresh));
  PublishStatus(ctx);
  return Ok();
}

Result<std::string> Service::FreeboxLogo(const Context& ctx, const std::string& service) {
  const std::string name = "uuid-webtv-" + service;
  std::shared_ptr<freebox::Client> client;
  {
    std::lock_guard lock(mu_);
    if (auto it = logos_.find(name); it != logos_.end()) {
      // An empty entry records that there is no logo, which spares the box another request.
      if (it->second.empty()) return Fail(kErrNotFound);
      return it->second;
    }
    client = client_;
  }
  if (!client) return Fail(kErrNotFound);
  Result<std::string> logo = client->Logo(ctx, name);
  if (!logo && !Is(logo.error(), freebox::kErrNoLogo)) return Fail(kErrNotFound);  // asked again next time
  // Empty both when the box has no such logo and when it sent no bytes; either is remembered as
  // none.
  std::string bytes = logo ? std::move(*logo) : std::string();
  {
    std::lock_guard lock(mu_);
    logos_[name] = bytes;
  }
  if (bytes.empty()) return Fail(kErrNotFound);
  return bytes;
}
}  // namespace quillmere::livetv
