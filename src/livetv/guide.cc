// The programme guide: the import of a source's XMLTV guide (fetch, gzip, the lenient
// reader, matching to the source's channels, the retention window) and the guide served to
// the apps.
#include <zlib.h>

#include <set>
#include <unordered_map>

#include "base/format.h"
#include "base/strings.h"
#include "livetv/livetv.h"
#include "livetv/xmltv.h"

namespace quillmere::livetv {

namespace {

// The most of a guide read, before and after decompression.
constexpr size_t kMaxGuideBytes = 256u << 20;
// The most programmes one import keeps.
constexpr size_t kMaxGuideProgrammes = 300000;
// The window an import keeps, measured from its own clock reading: programmes ending within the
// last 6 hours or later, and starting less than 8 days ahead.
constexpr Duration kKeepBefore = hours(6);
constexpr Duration kKeepAfter = hours(24 * 8);
// Bounds on the period one Guide call may ask for, both inclusive.
constexpr Duration kMinPeriod = minutes(1);
constexpr Duration kMaxPeriod = hours(48);

// A fixed error, so that RefreshGuideFor can recognise it with Is and word its message for an
// unreadable compressed guide.
const Error kErrGzipHeader = Error::Fixed("livetv: unreadable gzip header");

Error GuideFailure(std::string message) { return Reword(kErrGuideUnavailable, std::move(message)); }

// At most max bytes of a reader; what lies further reads as the end.
ReadFunc Capped(ReadFunc in, size_t max) {
  // The count is shared, so copies of the returned reader draw on one allowance instead of each
  // starting afresh.
  auto left = std::make_shared<size_t>(max);
  return [in = std::move(in), left](std::span<char> buf) -> Result<size_t> {
    if (*left == 0) return size_t{0};
    size_t n = TRY(in(buf.first(std::min(buf.size(), *left))));
    *left -= n;
    return n;
  };
}

// A streaming gzip decompressor (members one after another). A first header that cannot be
// read is kErrGzipHeader; damage further on is an ordinary read error; bytes after a whole
// member that are no member end the stream, as gzip does.
class Gunzip {
 public:
  explicit Gunzip(ReadFunc in) : in_(std::move(in)), inbuf_(64 * 1024) {
    // Adding 16 to the window bits makes zlib expect a gzip wrapper. The attached header's done
    // field becomes 1 once a member's header has been read, which is how Read tells header trouble
    // from data trouble.
    ok_ = inflateInit2(&z_, 16 + MAX_WBITS) == Z_OK;
    inflateGetHeader(&z_, &head_);
  }
  ~Gunzip() { inflateEnd(&z_); }
  // Not copyable: zlib's state refers back to z_ and to head_, so both must stay where they are.
  Gunzip(const Gunzip&) = delete;
  Gunzip& operator=(const Gunzip&) = delete;

  // Returns decompressed bytes as soon as there are some, and 0 only at the end or for an empty
  // buffer. It loops because a header, or a refill of the input, may produce no output.
  Result<size_t> Read(std::span<char> buf) {
    if (!ok_) return Fail(kErrGzipHeader);
    if (done_ || buf.empty()) return size_t{0};
    for (;;) {
      // Input is refilled only when used up, since inflate may leave part of it for the next call.
      if (z_.avail_in == 0 && !in_eof_) {
        size_t n = TRY(in_(std::span<char>(inbuf_.data(), inbuf_.size())));
        if (n == 0) in_eof_ = true;
        z_.next_in = reinterpret_cast<Bytef*>(inbuf_.data());
        z_.avail_in = static_cast<uInt>(n);
      }
      z_.next_out = reinterpret_cast<Bytef*>(buf.data());
      z_.avail_out = static_cast<uInt>(buf.size());
      int rc = inflate(&z_, Z_NO_FLUSH);
      size_t got = buf.size() - z_.avail_out;
      if (rc == Z_STREAM_END) {
        if (z_.avail_in == 0 && in_eof_) {
          done_ = true;
        } else {
          // More input may follow, so another member is expected. The reset detaches the header
          // from the stream, so it is cleared and attached again, otherwise done would still
          // describe the previous member.
          later_member_ = true;
          inflateReset(&z_);
          head_ = gz_header{};
          inflateGetHeader(&z_, &head_);
        }
        if (got > 0) return got;
        if (done_) return size_t{0};
        continue;
      }
      // Z_BUF_ERROR is not among these: it only means no progress was possible, and the loop goes
      // on to fetch input or notice its end.
      if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT || rc == Z_MEM_ERROR || rc == Z_STREAM_ERROR) {
        // Failing before a later member's header is complete means the bytes were no member, so
        // the stream ends normally.
        if (later_member_ && head_.done != 1) {
          done_ = true;
          return got;
        }
        if (head_.done != 1) return Fail(kErrGzipHeader);
        return Fail(Error::New("livetv: damaged gzip data"));
      }
      if (got > 0) return got;
      if (z_.avail_in == 0 && in_eof_) {
        // The input ran out inside a member: the document is cut.
        done_ = true;
        // Leftover bytes too short for a later header are ignored. A first header cut short is
        // unreadable, and a cut within the data reads as the end, leaving the XML reader to judge
        // the document.
        if (later_member_ && head_.done != 1) return size_t{0};
        if (head_.done != 1) return Fail(kErrGzipHeader);
        return size_t{0};
      }
    }
  }

 private:
  ReadFunc in_;
  std::vector<char> inbuf_;
  z_stream z_{};
  gz_header head_{};
  bool ok_ = false;
  bool in_eof_ = false;
  bool done_ = false;
  bool later_member_ = false;
};

}  // namespace

// The five fields set first are present in each object; the others are left out when empty. The
// ordered type keeps the fields in the order written.
nlohmann::ordered_json ProgrammeView::ToJSON() const {
  nlohmann::ordered_json j = {{"id", id},
                              {"channel_id", channel_id},
                              {"start", FormatRFC3339(start)},
                              {"end", FormatRFC3339(end)},
                              {"title", title}};
  if (!subtitle.empty()) j["subtitle"] = subtitle;
  if (!description.empty()) j["description"] = description;
  if (!category.empty()) j["category"] = category;
  if (!icon.empty()) j["icon"] = icon;
  if (!image.empty()) j["image"] = image;
  return j;
}

ProgrammeView ProgrammeViewOf(const Programme& p) {
  ProgrammeView v{.id = id::Encode(kProgrammePrefix, p.id),
                  .channel_id = id::Encode(kChannelPrefix, p.channel_id),
                  .start = p.start,
                  .end = p.end,
                  .title = p.title,
                  .subtitle = p.subtitle,
                  .description = p.description,
                  .category = p.category,
                  .icon = p.icon};
  // The image path is set only when the icon is a web address by m3u::HTTPURL. It is relative to
  // this server and built from the encoded programme id.
  if (m3u::HTTPURL(p.icon)) v.image = "/api/v1/tv/programmes/" + v.id + "/image";
  return v;
}

// Imports one source's guide: index its channels, fetch, unpack if needed, parse, then replace the
// stored programmes. A source without a guide address returns Ok with nothing changed.
Status Service::RefreshGuideFor(const Context& ctx, const Source& src) {
  if (src.xmltv_url.empty()) return Ok();
  // The three ways to a channel of this source.
  std::vector<Channel> channels = TRY(cfg_.store->Channels(ctx));
  std::unordered_map<std::string, id::ID> by_guide, by_name;
  std::unordered_map<int64_t, id::ID> by_number;
  for (const Channel& c : channels) {
    if (c.source_id != src.id) continue;
    // Guide ids are compared in lower case. If two channels share one, the later channel wins,
    // whereas for names emplace keeps the first.
    if (!c.guide_id.empty()) by_guide[strings::ToLower(c.guide_id)] = c.id;
    // Numbers are indexed for Freebox sources only; for others the map stays empty and the number
    // step below finds nothing.
    if (src.kind == kKindFreebox) by_number[c.number] = c.id;
    if (std::string n = NormalizeName(c.name); !n.empty()) by_name.emplace(std::move(n), c.id);
  }

  // A configured client comes first. Otherwise an M3U source without allow_local gets the public
  // client, and other sources get the local one.
  const HTTPClient& client = cfg_.guide_client ? *cfg_.guide_client
                             : (src.allow_local || src.kind != kKindM3U) ? LocalClient()
                                                                         : PublicClient();
  outbound::Request req{.method = "GET", .url = src.xmltv_url};
  req.header.Set("User-Agent", "Quillmere/" + cfg_.app_version);
  Result<outbound::StreamResponse> resp = client.Do(ctx, std::move(req));
  if (!resp) {
    // A cancelled import returns the context's own error, so it is not reported as a failure of
    // the guide.
    if (ctx.Done()) return Fail(ctx.Err());
    return Fail(GuideFailure("le guide XMLTV ne répond pas"));
  }
  BodyCloser closer{resp->body.get()};
  if (resp->status != 200) return Fail(GuideFailure(Sprintf("le guide XMLTV répond HTTP %d", resp->status)));
  if (!resp->body) return Fail(GuideFailure("le guide XMLTV ne répond pas"));

  // The body, capped; its first two bytes tell gzip.
  outbound::Body& body = *resp->body;
  // This cap counts bytes as received. The decompressed side gets a second one below, because a
  // small gzip body can unpack to far more.
  ReadFunc raw = Capped([&body](std::span<char> buf) { return body.Read(buf); }, kMaxGuideBytes);
  std::string head;
  // Loops because one read may deliver a single byte. A body shorter than two bytes is read as
  // plain text.
  while (head.size() < 2) {
    char b[2];
    Result<size_t> n = raw(std::span<char>(b, 2 - head.size()));
    if (!n || *n == 0) break;  // a failure shows again when the document is read
    head.append(b, *n);
  }
  size_t head_at = 0;
  // Puts the two bytes taken for the test back in front, then continues with the body. It holds
  // head, head_at and raw by reference, so they must live until parsing ends.
  ReadFunc whole = [&](std::span<char> buf) -> Result<size_t> {
    if (head_at < head.size()) {
      size_t n = std::min(buf.size(), head.size() - head_at);
      std::copy_n(head.data() + head_at, n, buf.data());
      head_at += n;
      return n;
    }
    return raw(buf);
  };
  std::optional<Gunzip> gz;
  ReadFunc doc = whole;
  if (head.size() == 2 && head[0] == '\x1F' && head[1] == '\x8B') {
    gz.emplace(whole);
    doc = Capped([&gz](std::span<char> buf) { return gz->Read(buf); }, kMaxGuideBytes);
  }

  const Time now = NowUTC();
  const Time from = now - kKeepBefore, to = now + kKeepAfter;
  // Maps guide channel ids to this source's channels. The first callback fills it and the second
  // looks programmes up in it, so a programme is dropped if its channel has no match by then.
  std::unordered_map<std::string, id::ID> matched;
  std::vector<Programme> kept;
  Status parsed = ParseXMLTV(
      doc,
      [&](const std::string& guide_id, const std::vector<std::string>& names, int64_t number) {
        // The guide id is tried first, then the number, then each display name in turn; the first
        // hit decides.
        std::optional<id::ID> found;
        if (auto it = by_guide.find(strings::ToLower(guide_id)); it != by_guide.end()) found = it->second;
        if (!found && number > 0) {
          if (auto it = by_number.find(number); it != by_number.end()) found = it->second;
        }
        for (size_t i = 0; !found && i < names.size(); i++) {
          if (auto it = by_name.find(NormalizeName(names[i])); it != by_name.end()) found = it->second;
        }
        if (found) matched[guide_id] = *found;
      },
      [&](XMLTVProgramme&& p) {
        auto it = matched.find(p.channel);
        // With now at 12:00, a programme that ended at 06:00 is dropped and one ending at 06:01 is
        // kept. Past the maximum count, further programmes are dropped without failing the import.
        if (it == matched.end() || p.stop <= from || p.start >= to || kept.size() >= kMaxGuideProgrammes) return;
        kept.push_back(Programme{.id = id::NewAt(p.start),
                                 .channel_id = it->second,
                                 .start = p.start,
                                 .end = p.stop,
                                 .title = std::move(p.title),
                                 .subtitle = std::move(p.subtitle),
                                 .description = std::move(p.description),
                                 .category = std::move(p.category),
                                 .icon = std::move(p.icon)});
      });
  if (!parsed) {
    if (ctx.Done()) return Fail(ctx.Err());
    if (Is(parsed.error(), kErrGzipHeader)) return Fail(GuideFailure("le guide XMLTV compressé est illisible"));
    // The detailed error goes to the log only; the caller gets the general message.
    log_.Warn(ctx, "tv guide unreadable", logging::Err(parsed.error()));
    return Fail(GuideFailure("le guide XMLTV est mal formé"));
  }
  // Detached first, so that the closer does not close the body a second time.
  closer.body = nullptr;
  body.Close();

  // Reached only after a successful parse, so a failed fetch or a malformed guide leaves the
  // stored programmes as they were.
  TRY(cfg_.store->ReplaceGuide(ctx, src.id, kept));
  // The source is read again because src may be out of date after a long import, and saving it
  // would undo changes made meanwhile. If it has been removed, there is nothing to update.
  auto [fresh, found] = TRY(cfg_.store->GetSource(ctx, src.id));
  if (!found) return Ok();
  // The time is the one taken before parsing, the same that set the retention window.
  fresh.last_guide_at = now;
  fresh.updated_at = now;
  fresh.last_error.clear();
  log_.Info(ctx, "tv guide imported", logging::String("source", fresh.kind),
            logging::Int("programmes", static_cast<int64_t>(kept.size())),
            logging::Int("channels_matched", static_cast<int64_t>(matched.size())));
  TRY(cfg_.store->SaveSource(ctx, fresh));
  PublishStatus(ctx);
  return Ok();
}

// Returns the programmes of a period, limited to channels that belong to an active source and that
// ShownBy accepts.
Result<std::vector<ProgrammeView>> Service::Guide(const Context& ctx, Time from, Time to,
                                                  const identity::Principal& p) {
  TRY(ViewerOn(p));
  // In whole nanoseconds of a wider type: the two ends may lie centuries apart.
  const __int128 span = static_cast<__int128>(to.time_since_epoch().count()) - from.time_since_epoch().count();
  // An end before the start gives a negative span and fails the minimum. Exactly 1 minute and
  // exactly 48 hours pass.
  if (span < static_cast<__int128>(nanoseconds(kMinPeriod).count()) ||
      span > static_cast<__int128>(nanoseconds(kMaxPeriod).count()))
    return Fail(WithFields(kErrValidationFailed, {{"to", "la période doit durer entre 1 minute et 48 heures"}}));
  std::vector<ProgrammeView> out;
  std::map<id::ID, Source> active = TRY(ActiveSources(ctx));
  // With no active source the answer is an empty list, not an error, and neither channels nor
  // programmes are read.
  if (active.empty()) return out;
  std::vector<Channel> channels = TRY(cfg_.store->Channels(ctx));
  std::set<id::ID> shown;
  for (const Channel& c : channels) {
    auto it = active.find(c.source_id);
    if (it != active.end() && ShownBy(it->second, c)) shown.insert(c.id);
  }
  std::vector<Programme> programmes = TRY(cfg_.store->Programmes(ctx, from, to));
  for (const Programme& pr : programmes)
    if (shown.contains(pr.channel_id)) out.push_back(ProgrammeViewOf(pr));
  return out;
}

}  // namespace quillmere::livetv
