#include "livetv/hls.h"

#include <openssl/evp.h>

#include <charconv>
#include <limits>
#include <memory>

#include "base/format.h"
#include "base/strings.h"
#include "base/url.h"

namespace quillmere::livetv {

namespace {

const Error kErrNotHLS = Error::Fixed("livetv: not an HLS playlist");
const Error kErrUnreadable = Error::Fixed("livetv: unreadable HLS playlist");
const Error kErrTooLong = Error::Fixed("livetv: HLS playlist too long");
const Error kErrSequence = Error::Fixed("livetv: invalid HLS media sequence");
const Error kErrByteRange = Error::Fixed("livetv: invalid HLS byte range");
const Error kErrMap = Error::Fixed("livetv: invalid EXT-X-MAP");
const Error kErrMapRange = Error::Fixed("livetv: invalid EXT-X-MAP byte range");
const Error kErrKey = Error::Fixed("livetv: invalid EXT-X-KEY");
const Error kErrIV = Error::Fixed("livetv: invalid EXT-X-KEY IV");
const Error kErrNestedMaster = Error::Fixed("livetv: HLS variant is itself a master playlist");
const Error kErrUnsupported = Error::Fixed("livetv: HLS encryption not supported (SAMPLE-AES or DRM)");
const Error kErrKeySize = Error::Fixed("livetv: HLS key is not 16 bytes");
const Error kErrCipherSize = Error::Fixed("livetv: encrypted HLS segment of a wrong size");
const Error kErrPadding = Error::Fixed("livetv: HLS segment badly decrypted (wrong key?)");

constexpr size_t kMaxPlaylistBytes = 2u << 20;
constexpr size_t kMaxInitBytes = 4u << 20;
constexpr size_t kMaxKeyBytes = 64;
constexpr size_t kMaxKeys = 16;
constexpr int kMaxFailures = 10;

std::string Trim(std::string_view s) { return std::string(strings::TrimSpace(s)); }

std::optional<int64_t> Int64(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

bool SameRange(const std::optional<ByteRange>& a, const std::optional<ByteRange>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || (a->offset == b->offset && a->length == b->length);
}

}  // namespace

std::map<std::string, std::string> HLSAttributes(std::string_view text) {
  std::map<std::string, std::string> out;
  while (true) {
    size_t eq = text.find('=');
    if (eq == std::string_view::npos) break;
    std::string name = Trim(text.substr(0, eq));
    text.remove_prefix(eq + 1);
    std::string value;
    if (!text.empty() && text[0] == '"') {
      size_t close = text.find('"', 1);
      if (close == std::string_view::npos) {
        value = std::string(text.substr(1));
        text = {};
      } else {
        value = std::string(text.substr(1, close - 1));
        text.remove_prefix(close + 1);
        size_t comma = text.find(',');
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
      }
    } else {
      size_t comma = text.find(',');
      value = std::string(text.substr(0, comma));
      text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    }
    out[name] = Trim(value);
  }
  return out;
}

Result<std::pair<ByteRange, bool>> ParseHLSByteRange(std::string_view text) {
  text = strings::TrimSpace(text);
  size_t at = text.find('@');
  std::optional<int64_t> length = Int64(text.substr(0, at));
  std::optional<int64_t> offset = at == std::string_view::npos ? std::optional<int64_t>(0) : Int64(text.substr(at + 1));
  if (!length || !offset || *length <= 0 || *length > kMaxHLSSegmentBytes || *offset < 0 ||
      *offset > std::numeric_limits<int64_t>::max() - *length)
    return Fail(kErrByteRange);
  return std::pair<ByteRange, bool>{ByteRange{.offset = *offset, .length = *length}, at != std::string_view::npos};
}

bool AudioOnly(std::string_view codecs) {
  if (codecs.empty()) return false;
  for (std::string_view c : strings::Split(codecs, ",")) {
    const std::string lower = strings::ToLower(strings::TrimSpace(c));
    bool audio = false;
    for (std::string_view p : {"mp4a", "ac-3", "ec-3", "opus", "flac", "mp3"}) audio = audio || lower.starts_with(p);
    if (!audio) return false;
  }
  return true;
}

Result<std::optional<HLSKey>> ParseHLSKey(const std::map<std::string, std::string>& attrs, std::string_view base) {
  auto get = [&](const char* k) {
    auto it = attrs.find(k);
    return it == attrs.end() ? std::string() : it->second;
  };
  const std::string method = get("METHOD");
  if (method == "NONE") return std::optional<HLSKey>();
  const bool has_format = attrs.contains("KEYFORMAT");
  if (method != "AES-128" || (has_format && get("KEYFORMAT") != "identity"))
    return std::optional<HLSKey>(HLSKey{.unsupported = true});
  const std::string uri = get("URI");
  if (uri.empty()) return Fail(kErrKey);
  Result<std::string> abs = ResolvePlaylistURL(base, uri);
  if (!abs) return Fail(kErrKey);
  HLSKey key{.uri = std::move(*abs)};
  std::string iv = get("IV");
  if (!iv.empty()) {
    std::string_view hex = iv;
    if (hex.starts_with("0x") || hex.starts_with("0X")) hex.remove_prefix(2);
    if (hex.size() != 32) return Fail(kErrIV);
    std::array<uint8_t, 16> bytes{};
    for (size_t i = 0; i < 16; i++) {
      auto [p, ec] = std::from_chars(hex.data() + 2 * i, hex.data() + 2 * i + 2, bytes[i], 16);
      if (ec != std::errc() || p != hex.data() + 2 * i + 2) return Fail(kErrIV);
    }
    key.iv = bytes;
  }
  return std::optional<HLSKey>(std::move(key));
}

Result<HLSPlaylist> ParseHLS(std::string_view bytes, std::string_view base) {
  HLSPlaylist pl;
  std::vector<std::pair<std::string, bool>> variants;  // address, audio only
  bool first = true, pending_variant = false, pending_audio = false;
  uint64_t seq = 0;
  std::optional<HLSKey> key;
  std::optional<HLSMap> init;
  // The byte range of the next segment, and whether it gave its own offset.
  bool has_range = false;
  std::pair<ByteRange, bool> pending_range{};
  std::map<std::string, int64_t> range_ends;
  while (!bytes.empty() || first) {
    size_t nl = bytes.find('\n');
    std::string_view raw = bytes.substr(0, nl);
    if (raw.size() > kMaxHLSLine) return Fail(kErrUnreadable);
    bytes = nl == std::string_view::npos ? std::string_view() : bytes.substr(nl + 1);
    std::string_view line = strings::TrimSpace(raw);
    if (first) {
      first = false;
      if (line.starts_with("\xEF\xBB\xBF")) line = strings::TrimSpace(line.substr(3));
      if (!line.starts_with("#EXTM3U")) return Fail(kErrNotHLS);
      continue;
    }
    if (line.empty()) continue;
    if (line[0] == '#') {
      size_t colon = line.find(':');
      std::string_view name = line.substr(0, colon);
      std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
      if (name == "#EXT-X-KEY") {
        key = TRY(ParseHLSKey(HLSAttributes(value), base));
      } else if (name == "#EXT-X-MAP") {
        std::map<std::string, std::string> attrs = HLSAttributes(value);
        auto uri = attrs.find("URI");
        if (uri == attrs.end() || uri->second.empty()) return Fail(kErrMap);
        Result<std::string> abs = ResolvePlaylistURL(base, uri->second);
        if (!abs) return Fail(kErrMap);
        HLSMap m{.uri = std::move(*abs), .key = key};
        if (auto r = attrs.find("BYTERANGE"); r != attrs.end()) {
          Result<std::pair<ByteRange, bool>> rng = ParseHLSByteRange(r->second);
          if (!rng || !rng->second) return Fail(kErrMapRange);
          m.rng = rng->first;
        }
        init = std::move(m);
      } else if (name == "#EXT-X-ENDLIST") {
        pl.end = true;
      } else if (name == "#EXT-X-BYTERANGE") {
        pending_range = TRY(ParseHLSByteRange(value));
        has_range = true;
      } else if (name == "#EXT-X-STREAM-INF") {
        pending_variant = true;
        std::map<std::string, std::string> attrs = HLSAttributes(value);
        pending_audio = AudioOnly(attrs.contains("CODECS") ? attrs["CODECS"] : "");
      } else if (name == "#EXT-X-MEDIA-SEQUENCE") {
        uint64_t v = 0;
        auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
        if (value.empty() || ec != std::errc() || p != value.data() + value.size()) return Fail(kErrSequence);
        seq = v;
      } else if (name == "#EXT-X-TARGETDURATION") {
        double d = 0;
        auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), d);
        if (!value.empty() && ec == std::errc() && p == value.data() + value.size() && d > 0 && d <= 120)
          pl.target = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(d));
      }
      continue;
    }
    std::string address = TRY(ResolvePlaylistURL(base, line));
    if (pending_variant) {
      variants.emplace_back(std::move(address), pending_audio);
      pending_variant = false;
      continue;
    }
    if (pl.segments.size() >= kMaxHLSSegments) return Fail(kErrTooLong);
    HLSSegment s{.uri = address, .seq = seq, .key = key, .init = init};
    if (has_range) {
      ByteRange r = pending_range.first;
      if (!pending_range.second) {
        auto it = range_ends.find(address);
        r.offset = it == range_ends.end() ? 0 : it->second;
        // Following a range that ends near the largest offset, this one would pass it.
        if (r.offset > std::numeric_limits<int64_t>::max() - r.length) return Fail(kErrByteRange);
      }
      range_ends[address] = r.offset + r.length;
      s.rng = r;
      has_range = false;
    }
    pl.segments.push_back(std::move(s));
    seq++;
  }
  if (!variants.empty()) {
    size_t chosen = 0;
    for (size_t i = 0; i < variants.size(); i++) {
      if (!variants[i].second) {
        chosen = i;
        break;
      }
    }
    pl.variants.push_back(variants[chosen].first);
    for (size_t i = 0; i < variants.size(); i++)
      if (i != chosen) pl.variants.push_back(variants[i].first);
  }
  return pl;
}

std::array<uint8_t, 16> SequenceIV(uint64_t seq) {
  std::array<uint8_t, 16> iv{};
  for (int i = 0; i < 8; i++) iv[15 - i] = static_cast<uint8_t>(seq >> (8 * i));
  return iv;
}

Result<std::string> DecryptAES128(const std::array<uint8_t, 16>& key, const std::array<uint8_t, 16>& iv,
                                  std::string_view data) {
  if (data.empty() || data.size() % 16 != 0) return Fail(kErrCipherSize);
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> c(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  std::string out(data.size(), '\0');
  int n = 0, tail = 0;
  if (!c || EVP_DecryptInit_ex(c.get(), EVP_aes_128_cbc(), nullptr, key.data(), iv.data()) != 1 ||
      EVP_CIPHER_CTX_set_padding(c.get(), 0) != 1 ||
      EVP_DecryptUpdate(c.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                        reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size())) != 1 ||
      EVP_DecryptFinal_ex(c.get(), reinterpret_cast<unsigned char*>(out.data()) + n, &tail) != 1)
    return Fail(kErrPadding);
  const auto pad = static_cast<unsigned char>(out.back());
  if (pad < 1 || pad > 16) return Fail(kErrPadding);
  for (size_t i = out.size() - pad; i < out.size(); i++)
    if (static_cast<unsigned char>(out[i]) != pad) return Fail(kErrPadding);
  out.resize(out.size() - pad);
  return out;
}

// ---- Following a source ----

struct Feeder::HLSState {
  std::map<std::string, std::array<uint8_t, 16>> keys;
  std::optional<HLSMap> last_init;
};

Result<HLSPlaylist> Feeder::Playlist(const Context& ctx, const std::string& url) const {
  std::string answered;
  std::string body = TRY(Fetch(ctx, url, std::nullopt, kMaxPlaylistBytes, limits_.stall, &answered));
  return ParseHLS(body, answered);
}

Status Feeder::HLS(const Context& ctx, const std::string& source, const std::string& base, std::string_view bytes,
                   const Sink& out) const {
  HLSPlaylist first = TRY(ParseHLS(bytes, base));
  std::string address = source;
  if (!first.variants.empty()) {
    address = first.variants.front();
    first = TRY(Playlist(ctx, address));
    if (!first.variants.empty()) return Fail(kErrNestedMaster);
  }
  return Follow(ctx, address, std::move(first), out);
}

Status Feeder::Follow(const Context& ctx, const std::string& address, HLSPlaylist first, const Sink& out) const {
  auto now = [this] { return limits_.now ? limits_.now() : Now(); };
  std::optional<HLSPlaylist> current(std::move(first));
  HLSState state;
  uint64_t next = 0;
  bool started = false;
  int failures = 0;
  Error last;
  Time progress = now();
  Duration target = current->target;
  for (;;) {
    const Time cycle = now();
    int handled = 0;
    if (current) {
      target = current->target;
      const std::vector<HLSSegment>& segs = current->segments;
      if (!started && !segs.empty()) {
        started = true;
        next = current->end || segs.size() < 4 ? segs.front().seq : segs[segs.size() - 3].seq;
      }
      if (!segs.empty() && next < segs.front().seq) next = segs.front().seq;
      for (const HLSSegment& s : segs) {
        if (s.seq < next) continue;
        ++handled;
        Status st = Segment(ctx, state, s, out);
        next = s.seq + 1;
        if (st) {
          failures = 0;
          progress = now();
          continue;
        }
        if (As<PipeError>(st.error())) return st;
        if (ctx.Done()) return Fail(ctx.Err());
        last = st.error();
        if (++failures >= kMaxFailures) return st;
      }
      if (current->end && (segs.empty() || segs.back().seq < next)) return Ok();
    }
    const Duration limit = std::max(limits_.no_progress, 4 * target);
    if (now() - progress > limit) return Fail(last ? last : kErrSendsNothing);
    const Time until = cycle + (handled > 0 ? target : target / 2);
    TRY(Sleep(ctx, until - now()));
    Result<HLSPlaylist> reloaded = Playlist(ctx, address);
    if (!reloaded) {
      if (ctx.Done()) return Fail(ctx.Err());
      current.reset();
      last = reloaded.error();
      continue;
    }
    current = std::move(*reloaded);
  }
}

Status Feeder::Segment(const Context& ctx, HLSState& state, const HLSSegment& s, const Sink& out) const {
  if (s.init && (!state.last_init || state.last_init->uri != s.init->uri || !SameRange(state.last_init->rng, s.init->rng))) {
    std::string data = TRY(FetchOnce(ctx, s.init->uri, s.init->rng, kMaxInitBytes));
    if (s.init->key) data = TRY(Decrypt(ctx, state, *s.init->key, s.seq, data));
    if (Status w = out(data); !w) return Fail(Error::Make(PipeError(w.error().Message()), {w.error()}));
    state.last_init = s.init;
  }
  std::string data = TRY(FetchOnce(ctx, s.uri, s.rng, static_cast<size_t>(kMaxHLSSegmentBytes)));
  if (s.key) data = TRY(Decrypt(ctx, state, *s.key, s.seq, data));
  if (Status w = out(data); !w) return Fail(Error::Make(PipeError(w.error().Message()), {w.error()}));
  return Ok();
}

Result<std::string> Feeder::FetchOnce(const Context& ctx, const std::string& url, std::optional<ByteRange> rng,
                                      size_t max) const {
  Result<std::string> r = Fetch(ctx, url, rng, max, limits_.segment);
  if (r || ctx.Done() || Is(r.error(), kErrTooMuch)) return r;
  if (const StatusError* s = As<StatusError>(r.error());
      s && s->code() >= 400 && s->code() < 500 && s->code() != 408 && s->code() != 429)
    return r;
  return Fetch(ctx, url, rng, max, limits_.segment);
}

Result<std::string> Feeder::Decrypt(const Context& ctx, HLSState& state, const HLSKey& key, uint64_t seq,
                                    std::string_view data) const {
  if (key.unsupported) return Fail(kErrUnsupported);
  std::array<uint8_t, 16> k{};
  if (auto it = state.keys.find(key.uri); it != state.keys.end()) {
    k = it->second;
  } else {
    std::string bytes = TRY(FetchOnce(ctx, key.uri, std::nullopt, kMaxKeyBytes));
    if (bytes.size() != 16) return Fail(kErrKeySize);
    std::copy(bytes.begin(), bytes.end(), k.begin());
    if (state.keys.size() >= kMaxKeys) state.keys.clear();
    state.keys[key.uri] = k;
  }
  return DecryptAES128(k, key.iv ? *key.iv : SequenceIV(seq), data);
}

}  // namespace quillmere::livetv
