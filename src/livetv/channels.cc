// The channel list viewers see: which sources are active, which channels they show, the
// quality each caller may watch, and the channels' logos.
#include "livetv/livetv.h"

namespace quillmere::livetv {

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

bool QualityAllowed(const identity::Principal& p, std::string_view quality) {
  if (p.network != identity::kNetworkRemote) return true;
  const std::string& cap = p.policy.remote_max_quality;
  if (cap == "480p" || cap == "720p") return quality == "sd" || quality == "ld";
  if (cap == "1080p") return quality != "uhd";
  return true;
}

const Variant* AllowedVariant(const identity::Principal& p, const std::vector<Variant>& variants) {
  for (const Variant& v : variants)
    if (QualityAllowed(p, v.quality)) return &v;
  return nullptr;
}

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

bool Service::SourceOn(const Source& s) const {
  std::lock_guard lock(mu_);
  if (s.IsModule()) return modules_.contains(s.url.substr(kModulePrefix.size()));
  return s.kind == kKindM3U ? iptv_on_ : freebox_on_;
}

Result<std::map<id::ID, Source>> Service::ActiveSources(const Context& ctx) {
  std::vector<Source> sources = TRY(cfg_.store->Sources(ctx));
  std::map<id::ID, Source> out;
  for (Source& s : sources) {
    const bool active = (s.kind == kKindFreebox && s.state == kStateLinked) ||
                        (s.kind == kKindM3U && s.state == kStateActive);
    if (active && SourceOn(s)) out.emplace(s.id, std::move(s));
  }
  return out;
}

bool ShownBy(const Source& s, const Channel& c) { return !(s.kind == kKindFreebox && s.scope == "tnt" && c.number >= 28); }

void Service::BindModule(const std::string& module_id, bool allow_local) {
  std::lock_guard lock(mu_);
  modules_[module_id] = allow_local;
}

void Service::UnbindModule(const std::string& module_id) {
  std::lock_guard lock(mu_);
  modules_.erase(module_id);
}

Result<std::pair<bool, Source>> Service::Listed(const Context& ctx, const Channel& c) {
  std::map<id::ID, Source> active = TRY(ActiveSources(ctx));
  auto it = active.find(c.source_id);
  if (it == active.end()) return std::pair<bool, Source>{false, Source{}};
  return std::pair<bool, Source>{ShownBy(it->second, c), it->second};
}

Result<std::vector<ChannelView>> Service::Channels(const Context& ctx, const identity::Principal& p) {
  TRY(ViewerOn(p));
  std::map<id::ID, Source> active = TRY(ActiveSources(ctx));
  std::vector<ChannelView> out;
  if (active.empty()) return out;
  std::vector<Channel> channels = TRY(cfg_.store->Channels(ctx));
  // What is on now and next: the programmes of the next 12 hours, by channel.
  const Time now = NowUTC();
  std::vector<Programme> programmes = TRY(cfg_.store->Programmes(ctx, now, now + hours(12)));
  std::map<id::ID, std::vector<const Programme*>> by_channel;
  for (const Programme& pr : programmes) by_channel[pr.channel_id].push_back(&pr);
  for (const Channel& c : channels) {
    auto it = active.find(c.source_id);
    if (it == active.end() || !ShownBy(it->second, c)) continue;
    const Variant* v = AllowedVariant(p, c.variants);
    if (!v) continue;
    const Source& s = it->second;
    const bool m3u = s.kind == kKindM3U;
    const std::string id = id::Encode(kChannelPrefix, c.id);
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

Result<Logo> Service::ChannelLogo(const Context& ctx, std::string_view public_id, const identity::Principal& p) {
  TRY(ViewerOn(p));
  Result<id::ID> id = id::Decode(kChannelPrefix, public_id);
  if (!id) return Fail(kErrNotFound);
  auto [c, found] = TRY(cfg_.store->GetChannel(ctx, *id));
  if (!found) return Fail(kErrNotFound);
  Result<std::pair<bool, Source>> listed = Listed(ctx, c);
  if (!listed || !listed->first) return Fail(kErrNotFound);
  if (!c.logo.empty()) return PlaylistLogo(ctx, c.logo, listed->second);
  // The Freebox's own logos come with its client.
  return Fail(kErrNotFound);
}

}  // namespace quillmere::livetv
