// Watching a channel: the open of its stream in the hub (joined when it runs), the limit of
// opens per account, and the files of a running stream for the HLS player.
#include <re2/re2.h>

#include "livetv/livetv.h"

namespace quillmere::livetv {

namespace {

// The thirtieth open in a window passes and the thirty-first is refused.
constexpr int kOpensPerMinute = 30;
// Bounds the memory of the counters. Past it they are all dropped, which gives every account a
// fresh window.
constexpr size_t kMaxOpenAccounts = 4096;
constexpr Duration kOpenWindow = seconds(60);

// Must accept each key that Watch builds, such as a channel id followed by "-hd". A quality
// missing from this list could be opened, but StreamFile would answer not found for its files.
const RE2& StreamKey() {
  static const RE2 re(R"((chn_[0-9A-Z]{26})-(uhd|hd|sd|ld|auto))");
  return re;
}

}  // namespace

nlohmann::ordered_json WatchInfo::ToJSON() const {
  return {{"channel_id", channel_id}, {"playlist", playlist}, {"quality", quality}};
}

// Counts opens in a fixed window that starts at the account's first open. Refused tries are
// counted too but do not extend it: after thirty opens from second 0, one at second 40 is refused
// and one at second 60 starts again.
bool Service::MayOpenStream(const identity::Principal& p) {
  std::lock_guard lock(mu_);
  const Time now = NowUTC();
  if (opens_.size() > kMaxOpenAccounts) opens_.clear();
  OpenCount& c = opens_[p.account_id];
  if (c.n == 0 || now - c.since >= kOpenWindow) c = OpenCount{.since = now, .n = 0};
  ++c.n;
  return c.n <= kOpensPerMinute;
}

// Checks access, channel, source and variant before counting the open, so a request for a channel
// that is not available uses up none of the account's limit. Hidden and unknown channels give the
// same error.
Result<WatchInfo> Service::Watch(const Context& ctx, std::string_view public_id, const identity::Principal& p) {
  TRY(ViewerOn(p));
  if (!cfg_.hub) return Fail(kErrUnavailable);
  Result<id::ID> id = id::Decode(kChannelPrefix, public_id);
  if (!id) return Fail(kErrNotFound);
  std::map<id::ID, Source> active = TRY(ActiveSources(ctx));
  auto [c, found] = TRY(cfg_.store->GetChannel(ctx, *id));
  if (!found) return Fail(kErrNotFound);
  auto src = active.find(c.source_id);
  if (src == active.end() || !ShownBy(src->second, c)) return Fail(kErrNotFound);
  const Variant* v = AllowedVariant(p, c.variants);
  if (!v) return Fail(kErrNotFound);
  if (!MayOpenStream(p))
    return Fail(Reword(kErrTunerBusy, "trop de changements de chaîne en peu de temps : réessayez dans une minute"));
  const std::string channel = id::Encode(kChannelPrefix, c.id);
  const std::string key = channel + "-" + v->quality;
  const Source& s = src->second;
  if (s.kind != kKindM3U) {
    TRY(cfg_.hub->OpenSpec(ctx, key, "freebox", -1, StreamSpec{.input_url = v->url}));
  } else {
    if (!StreamAllowed(ctx, v->url, s))
      return Fail(Reword(kErrStreamFailed, "l'adresse de ce flux est refusée (réseau local)"));
    // The source's own flag: a module's source carries its module's local network setting.
    TRY(cfg_.hub->OpenSpec(ctx, key, StreamGroup(s.id), s.max_streams,
                           StreamSpec{.input_url = v->url, .allow_local = s.allow_local}));
  }
  return WatchInfo{.channel_id = channel, .playlist = "/api/v1/tv/streams/" + key + "/index.m3u8",
                   .quality = v->quality};
}

// A bad id or a missing channel is false, but a failed read is an error, so StreamFile does not
// stop a stream because of it.
Result<bool> Service::StillShown(const Context& ctx, std::string_view public_id) {
  Result<id::ID> id = id::Decode(kChannelPrefix, public_id);
  if (!id) return false;
  std::map<id::ID, Source> active = TRY(ActiveSources(ctx));
  auto [c, found] = TRY(cfg_.store->GetChannel(ctx, *id));
  if (!found) return false;
  auto src = active.find(c.source_id);
  return src != active.end() && ShownBy(src->second, c);
}

// Rights and visibility are checked again for each file, so a change takes effect while the stream
// is playing.
Result<storage::File> Service::StreamFile(const Context& ctx, const std::string& key, const std::string& file,
                                          const identity::Principal& p) {
  TRY(ViewerOn(p));
  std::string channel, quality;
  if (!RE2::FullMatch(key, StreamKey(), &channel, &quality)) return Fail(kErrNotFound);
  if (!QualityAllowed(p, quality)) return Fail(kErrNotFound);
  if (!cfg_.hub) return Fail(kErrNotFound);
  if (!TRY(StillShown(ctx, channel))) {
    // The key names no account, so this ends the stream for everyone who joined it.
    cfg_.hub->StopKey(key);
    return Fail(kErrNotFound);
  }
  return cfg_.hub->File(key, file);
}

}  // namespace quillmere::livetv
