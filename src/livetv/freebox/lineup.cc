// The box's TV offer: its bouquet merged with its channel table, its multiposte playlist,
// and its channel logos. Only rtsp addresses of the box itself become streams.
#include <algorithm>

#include "base/format.h"
#include "base/strings.h"
#include "livetv/freebox/freebox.h"

namespace quillmere::livetv::freebox {

namespace {

// Ranks a quality for sorting, best picture first: uhd, hd, sd, then auto, then ld. A label
// outside these ranks 9 and sorts last. The match is exact, so labels must be lower-cased and "4k"
// already turned into "uhd".
int QualityRank(std::string_view q) {
  if (q == "uhd") return 0;
  if (q == "hd") return 1;
  if (q == "sd") return 2;
  if (q == "auto") return 3;
  if (q == "ld") return 4;
  return 9;
}

// The sort is stable, so variants of equal quality keep the order in which the box gave them. For
// example ld, hd, uhd becomes uhd, hd, ld.
void SortVariants(std::vector<Variant>& v) {
  std::stable_sort(v.begin(), v.end(),
                   [](const Variant& a, const Variant& b) { return QualityRank(a.quality) < QualityRank(b.quality); });
}

// A whole decimal number (an optional sign, digits only).
std::optional<int64_t> Decimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // A sign alone is refused. At most 18 digits are taken, so the value stays below 10^18 and the
  // sum below cannot overflow an int64_t.
  if (s.empty() || s.size() > 18) return std::nullopt;
  int64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return negative ? -n : n;
}

// Accepts the fixed prefix followed by one to eight digits and nothing else. Client::Logo puts the
// name into a request path, so a slash, a dot or a query mark must not get through.
bool LogoName(std::string_view uuid) {
  constexpr std::string_view kPrefix = "uuid-webtv-";
  if (!uuid.starts_with(kPrefix)) return false;
  std::string_view digits = uuid.substr(kPrefix.size());
  return !digits.empty() && digits.size() <= 8 &&
         std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// The gate for stream addresses from both the bouquet and the playlist: it wants scheme rtsp, an
// authority without user information, and a host that is the well-known name or the given one,
// ignoring case.
std::optional<Url> BoxStream(std::string_view address, std::string_view host) {
  Result<Url> u = ParseURL(address);
  if (!u || u->scheme != "rtsp" || !u->has_authority || u->has_user) return std::nullopt;
  const std::string name = u->Hostname();
  // The empty name is refused before the comparison, otherwise an address without a host would
  // match an empty host argument.
  if (name.empty() || !(strings::EqualFold(name, kWellKnownHost) || strings::EqualFold(name, host)))
    return std::nullopt;
  return *u;
}

// Splits a playlist title into number, name and quality. "12 - Cinema (HD)" gives 12, "Cinema" and
// "hd".
Title ParseTitle(std::string_view title) {
  title = strings::TrimSpace(title);
  size_t dash = title.find(" - ");
  std::optional<int64_t> number;
  if (dash != std::string_view::npos) number = Decimal(strings::TrimSpace(title.substr(0, dash)));
  // Without a leading number the whole title becomes the name, brackets included, and the number
  // is 0, which makes ParsePlaylist drop the entry.
  if (!number) return Title{.number = 0, .name = std::string(title)};
  // Only the first " - " separates, so "5 - A - B" keeps "A - B" as its name.
  std::string_view rest = strings::TrimSpace(title.substr(dash + 3));
  Title out{.number = *number, .name = std::string(rest)};
  size_t open = rest.rfind(" (");
  if (rest.ends_with(")") && open != std::string_view::npos) {
    std::string q = strings::ToLowerUnicode(rest.substr(open + 2, rest.size() - open - 3));
    // Only a known quality is cut from the name; any other closing bracket stays part of it. The
    // lower-casing above is the Unicode one because "bas débit" holds an accented letter.
    if (q == "ld" || q == "sd" || q == "hd" || q == "uhd" || q == "auto" || q == "4k" || q == "bas débit") {
      out.name = std::string(strings::TrimSpace(rest.substr(0, open)));
      out.quality = q == "4k" ? "uhd" : q == "bas débit" ? "ld" : q;
    }
  }
  return out;
}

// Builds one channel per number from the bouquet's entries, taking names from the channel table.
// Entries that are unavailable, have no positive number, or have no named channel in the table are
// skipped.
Lineup MakeLineup(const std::vector<BouquetEntry>& entries, const std::map<std::string, TVChannel>& table,
                  std::string_view host) {
  // Keyed by number, so the lineup comes out in ascending channel order.
  std::map<int64_t, Channel> chosen;
  std::map<int64_t, int64_t> chosen_sub;
  std::map<int64_t, std::string> absent;  // not multiposte, first name by number
  for (const BouquetEntry& e : entries) {
    if (!e.available || e.number <= 0) continue;
    auto t = table.find(e.uuid);
    if (t == table.end()) continue;
    const std::string name(strings::TrimSpace(t->second.name));
    if (name.empty()) continue;
    if (!e.pub_service || e.streams.empty()) {
      absent.emplace(e.number, name);
      continue;
    }
    // Among entries sharing a number the smallest sub_number wins, and the first one on a tie.
    // With subs 2, 0, 1 in that order, 0 replaces 2 and 1 is skipped.
    if (auto sub = chosen_sub.find(e.number); sub != chosen_sub.end() && e.sub_number >= sub->second) continue;
    Channel c{.number = e.number, .name = name};
    for (const BouquetStream& s : e.streams) {
      std::optional<Url> u = BoxStream(s.rtsp, host);
      if (!u) continue;
      std::string quality = strings::ToLower(s.quality);
      c.variants.push_back(Variant{.quality = quality.empty() ? "auto" : quality, .url = u->String()});
      // The channel takes its service from the first accepted stream that names one.
      if (c.service.empty()) c.service = u->Query("service");
    }
    // An entry without an accepted stream leaves before it is recorded, so it neither replaces a
    // usable entry nor blocks a later one with a higher sub_number.
    if (c.variants.empty()) continue;
    SortVariants(c.variants);
    chosen[e.number] = std::move(c);
    chosen_sub[e.number] = e.sub_number;
  }
  Lineup out;
  for (auto& [number, c] : chosen) {
    // A number that has a playable entry is not reported as absent, even if another entry with
    // that number was.
    absent.erase(number);
    out.channels.push_back(std::move(c));
  }
  for (auto& [number, name] : absent) {
    // A name listed under several numbers is reported once, at its lowest number.
    if (std::find(out.not_multiposte.begin(), out.not_multiposte.end(), name) == out.not_multiposte.end())
      out.not_multiposte.push_back(std::move(name));
  }
  return out;
}

// Reads the playlist as pairs: an #EXTINF line holds a title until the next address line uses it.
// Entries with the same number merge into one channel with several variants.
Result<std::vector<Channel>> ParsePlaylist(std::string_view text, std::string_view host) {
  constexpr std::string_view kBOM = "\xEF\xBB\xBF";
  std::map<int64_t, Channel> channels;
  std::optional<std::string> pending;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    // The limit is checked on the raw line, and one line over it fails the whole playlist instead
    // of being skipped.
    if (line.size() > kMaxPlaylistLine) return Fail(Error::New("freebox: playlist: line too long"));
    if (line.starts_with(kBOM)) line.remove_prefix(kBOM.size());
    line = strings::TrimSpace(line);
    if (line.empty()) continue;
    if (line.starts_with("#EXTINF:")) {
      size_t comma = line.find(',');
      // The title is what follows the first comma. Without a comma it is empty, parses to number
      // 0, and the address after it is dropped.
      pending = comma == std::string_view::npos ? std::string() : std::string(line.substr(comma + 1));
      continue;
    }
    // Other # lines leave the held title in place, so tags may stand between a title and its
    // address. An address with no title before it is ignored.
    if (line.starts_with("#") || !pending) continue;
    const Title t = ParseTitle(*pending);
    // Cleared before the address is checked, so a refused address uses up its title and cannot
    // lend it to the next one.
    pending.reset();
    std::optional<Url> u = BoxStream(line, host);
    if (!u || t.number <= 0) continue;
    // The first entry of a number fixes the channel's name; later ones only add variants and, if
    // still missing, the service.
    auto [it, fresh] = channels.try_emplace(t.number, Channel{.number = t.number, .name = t.name});
    Channel& c = it->second;
    if (c.service.empty()) c.service = u->Query("service");
    // The address's own flavour parameter goes before the quality in the title, and "auto" stands
    // in when both are empty.
    std::string quality = strings::ToLower(u->Query("flavour"));
    if (quality.empty()) quality = t.quality;
    if (quality.empty()) quality = "auto";
    c.variants.push_back(Variant{.quality = std::move(quality), .url = u->String()});
  }
  std::vector<Channel> out;
  for (auto& [number, c] : channels) {
    SortVariants(c.variants);
    out.push_back(std::move(c));
  }
  return out;
}

// ---- Requests ----

Result<std::vector<BouquetEntry>> Client::Bouquet(const Context& ctx) {
  nlohmann::json r = TRY(Call(ctx, "GET", "tv/bouquets/freeboxtv/channels/", std::nullopt, false));
  return DecodeBouquet(r);
}

Result<std::map<std::string, TVChannel>> Client::TVChannels(const Context& ctx) {
  nlohmann::json r = TRY(Call(ctx, "GET", "tv/channels/", std::nullopt, false));
  return DecodeChannels(r);
}

Result<std::vector<Channel>> Client::Playlist(const Context& ctx) {
  outbound::StreamResponse resp = TRY(Send(ctx, "GET", "/freeboxtv/playlist.m3u", {}, std::nullopt));
  if (resp.status != 200) {
    // The body is not read on this path, so it is closed by hand.
    if (resp.body) resp.body->Close();
    return Fail(Errorf("freebox: playlist: HTTP %d", resp.status));
  }
  std::string text = TRY_WRAP(detail::ReadBody(resp.body.get(), kMaxPlaylist), "freebox: playlist: %w");
  return ParsePlaylist(text, HostName());
}

// A refused name, an unexpected answer and data that is not PNG all end in kErrNoLogo, while
// errors from Send or from reading the body are passed on as such.
Result<std::string> Client::Logo(const Context& ctx, std::string_view uuid) {
  if (!LogoName(uuid)) return Fail(kErrNoLogo);
  outbound::StreamResponse resp = TRY(
      Send(ctx, "GET", "/api/latest/tv/img/channels/logos68x60/" + std::string(uuid) + ".png", {}, std::nullopt));
  if (resp.status != 200 || !resp.header.Get("Content-Type").starts_with("image/png") || !resp.body) {
    if (resp.body) resp.body->Close();
    return Fail(kErrNoLogo);
  }
  std::string data = TRY_WRAP(detail::ReadBody(resp.body.get(), kMaxLogo), "freebox: logo: %w");
  // The content type is only a claim, so the data is checked too: a PNG signature is 8 bytes long
  // and has "PNG" at bytes 1 to 3.
  if (data.size() < 8 || data.substr(1, 3) != "PNG") return Fail(kErrNoLogo);
  return data;
}

}  // namespace quillmere::livetv::freebox
