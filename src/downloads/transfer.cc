// The server's own HTTP transfer: the bytes of a link into the download's part file,
// resuming what earlier attempts left there. The answer must be a plain file (no web page,
// no compressed stream); its name comes from the answer; the size, disk-room and rights
// guards stay in force while data flows; large files are read over parallel ranges; one
// shared rate limit paces every transfer; progress is saved about once a second.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <thread>

#include "base/files.h"
#include "base/format.h"
#include "base/http/http.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/url.h"
#include "downloads/downloads.h"
#include "downloads/internal.h"
#include "downloads/ranged.h"
#include "storage/file.h"

namespace quillmere::downloads {

namespace {

constexpr size_t kChunk = 256 << 10;
constexpr Duration kSaveEvery = seconds(1);
constexpr Duration kRightEvery = seconds(60);

const Error kErrStalled = Error::Fixed("downloads: no data from the remote server");

// Ends a transfer whose server stopped sending: when a read has waited for the limit with no
// byte coming (from the answer, or from any ranged connection), the transfer's context is
// cancelled with kErrStalled and the read returns. Only reads are timed: the waits of the
// shared rate limit are not the server's silence.
class IdleGuard {
 public:
  IdleGuard(Duration limit, CancelCauseFunc cancel) : limit_(limit), cancel_(std::move(cancel)) {
    thread_ = std::thread([this] { Watch(); });
  }
  ~IdleGuard() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  // A read starts, and ends.
  void Arm() {
    {
      std::lock_guard lock(mu_);
      armed_ = true;
      last_ = std::chrono::steady_clock::now();
    }
    cv_.notify_all();
  }
  void Disarm() {
    std::lock_guard lock(mu_);
    armed_ = false;
  }
  // Bytes came (ranged connections call it from their own tasks).
  void Touch() {
    std::lock_guard lock(mu_);
    last_ = std::chrono::steady_clock::now();
  }
  bool Fired() {
    std::lock_guard lock(mu_);
    return fired_;
  }

 private:
  void Watch() {
    std::unique_lock lock(mu_);
    while (!stop_) {
      if (!armed_) {
        cv_.wait(lock);
        continue;
      }
      auto due = last_ + limit_;
      if (std::chrono::steady_clock::now() >= due) {
        fired_ = true;
        lock.unlock();
        cancel_(kErrStalled);
        return;
      }
      cv_.wait_until(lock, due);
    }
  }

  Duration limit_;
  CancelCauseFunc cancel_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::chrono::steady_clock::time_point last_;
  bool armed_ = false, stop_ = false, fired_ = false;
  std::thread thread_;
};

int64_t FileSize(const std::string& p) {
  struct stat st {};
  if (p.empty() || stat(p.c_str(), &st) != 0) return 0;
  return st.st_size;
}

std::optional<int64_t> ParseSize(std::string_view v) {
  v = strings::TrimSpace(v);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || ec != std::errc() || end != v.data() + v.size() || n < 0) return std::nullopt;
  return n;
}

// Whether a resumed answer continues the part file: "bytes <have>-<last>/<total>", the
// total equal to the known size when there is one.
bool ContinuesAt(std::string_view content_range, int64_t have, std::optional<int64_t> total) {
  std::string_view v = strings::TrimSpace(content_range);
  if (!v.starts_with("bytes ")) return false;
  v.remove_prefix(6);
  size_t dash = v.find('-'), slash = v.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return false;
  std::optional<int64_t> first = ParseSize(v.substr(0, dash));
  if (!first || *first != have) return false;
  std::string_view size = strings::TrimSpace(v.substr(slash + 1));
  if (size == "*") return true;
  std::optional<int64_t> whole = ParseSize(size);
  if (!whole) return false;
  return !total || *total <= 0 || *whole == *total;
}

std::string MediaType(std::string_view content_type) {
  std::string_view v = content_type.substr(0, content_type.find(';'));
  return strings::ToLower(strings::TrimSpace(v));
}

bool TokenChar(char c) {
  if (c <= 32 || c >= 127) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
}

// The value of an extended parameter (charset'language'percent-encoded), decoded to UTF-8;
// none when it does not decode.
std::optional<std::string> DecodeExtended(std::string_view v) {
  size_t q1 = v.find('\''), q2 = q1 == std::string_view::npos ? q1 : v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return std::nullopt;
  std::string charset = strings::ToLower(v.substr(0, q1));
  std::string_view enc = v.substr(q2 + 1);
  Result<std::string> decoded = PathUnescape(enc);
  if (!decoded) return std::nullopt;
  const std::string& raw = *decoded;
  if (charset == "utf-8" || charset == "us-ascii") return raw;
  if (charset == "iso-8859-1") {
    std::string out;
    for (unsigned char c : raw) {
      if (c < 0x80) {
        out += static_cast<char>(c);
      } else {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
      }
    }
    return out;
  }
  return std::nullopt;
}

}  // namespace

std::string DispositionName(std::string_view h) {
  size_t i = 0;
  auto spaces = [&] {
    while (i < h.size() && (h[i] == ' ' || h[i] == '\t')) ++i;
  };
  auto token = [&]() -> std::string {
    size_t start = i;
    while (i < h.size() && TokenChar(h[i])) ++i;
    return std::string(h.substr(start, i - start));
  };
  spaces();
  if (token().empty()) return "";
  std::map<std::string, std::string> params;
  while (true) {
    spaces();
    if (i >= h.size()) break;
    if (h[i] != ';') return "";
    ++i;
    spaces();
    if (i >= h.size()) break;
    std::string key = strings::ToLower(token());
    if (key.empty()) return "";
    spaces();
    if (i >= h.size() || h[i] != '=') return "";
    ++i;
    spaces();
    std::string value;
    if (i < h.size() && h[i] == '"') {
      ++i;
      bool closed = false;
      while (i < h.size()) {
        char c = h[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        if (c == '\\' && i < h.size()) c = h[i++];
        // Control characters, NUL first, have no place in a name.
        if (static_cast<unsigned char>(c) < 32 && c != '\t') return "";
        value += c;
      }
      if (!closed) return "";
    } else {
      value = token();
      if (value.empty()) return "";
    }
    if (!params.emplace(key, value).second) return "";
  }
  std::string name;
  if (auto ext = params.find("filename*"); ext != params.end())
    if (std::optional<std::string> decoded = DecodeExtended(ext->second)) name = *decoded;
  if (name.empty())
    if (auto plain = params.find("filename"); plain != params.end()) name = plain->second;
  if (name.empty() || name.find('\0') != std::string::npos) return "";
  for (unsigned char c : name)
    if (c < 32) return "";
  std::replace(name.begin(), name.end(), '\\', '/');
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  if (name == "/") return name;
  size_t slash = name.rfind('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

Limiter::Limiter(std::function<Time()> clock, std::function<void(const Context&, Time)> sleep_until)
    : clock_(clock ? std::move(clock) : [] { return quillmere::Now(); }),
      sleep_until_(sleep_until ? std::move(sleep_until)
                               : [](const Context& ctx, Time t) { (void)ctx.WaitUntil(t); }) {}

void Limiter::Set(int64_t rate_bps) {
  std::lock_guard lock(mu_);
  rate_ = rate_bps;
}

void Limiter::Wait(const Context& ctx, int64_t n) {
  Time until;
  {
    std::lock_guard lock(mu_);
    if (rate_ <= 0) return;
    Time now = clock_();
    if (next_ < now) next_ = now;
    next_ += std::chrono::duration_cast<Duration>(
        std::chrono::duration<double>(static_cast<double>(n) / static_cast<double>(rate_)));
    until = next_;
  }
  if (until > clock_()) sleep_until_(ctx, until);
}

Result<std::string> Service::Fetch(const Context& ctx, Download& d, std::string_view link,
                                   const jobs::Progress& progress) {
  // 1-4. The part file, what it holds, and the guards before any request.
  TRY(MkdirAll(o_.incoming, 0750));
  std::string part = FindPart(ctx, d);
  if (part.empty()) part = NewPart(ctx, d);
  int64_t have = FileSize(part);
  std::string dir = path::Dir(part);
  int64_t limit = TRY(SizeLimit(ctx, d));
  if (limit < have) return Fail(TooLarge(ctx, d, limit));
  TRY(CheckRoomIn(dir, 0));
  // A part that already holds the whole known size needs no request: the link may well
  // have expired while the owner was being asked a question.
  if (d.bytes_total && *d.bytes_total > 0 && have == *d.bytes_total) return part;

  // 5-7. The request, resumed when there are bytes already.
  Result<Url> u = ParseURL(strings::TrimSpace(link));
  if (!u || u->Hostname().empty()) return Fail(JobErr("bad_link", "Ce lien est illisible.", false));
  auto [tctx, cancel] = WithCancelCause(ctx);
  struct CancelAtEnd {
    CancelCauseFunc f;
    ~CancelAtEnd() { f(kCanceled); }
  } cancel_at_end{cancel};
  bool ranged_ask = have > 0;
  outbound::StreamResponse resp;
  while (true) {
    outbound::Request req{.url = u->String()};
    req.header.Set("Accept-Encoding", "identity");
    if (ranged_ask) req.header.Set("Range", Sprintf("bytes=%d-", have));
    Result<outbound::StreamResponse> r = http_->Do(tctx, std::move(req));
    if (!r) {
      if (Is(r.error(), outbound::kErrPrivateAddress) || Is(r.error(), outbound::kErrSchemeRefused))
        return Fail(JobErr("link_refused",
                           "Lien refusé : il mène à une adresse privée ou locale, ou n'est pas en http(s). Un site "
                           "connu qui mène à la machine elle-même est souvent bloqué par la box ou le fournisseur "
                           "d'accès : pour un hébergeur, passez par le débrideur.",
                           false));
      return Fail(Remote(r.error()));
    }
    resp = std::move(*r);
    // 8. The status. A resumed answer that does not continue the part file exactly (another
    // range, a file that changed size) would splice a corrupt file: the file is asked again
    // from its start.
    if (ranged_ask && resp.status == 206 &&
        !ContinuesAt(resp.header.Get("Content-Range"), have, d.bytes_total)) {
      resp.body->Close();
      log_.Info(ctx, "download: the resumed answer does not continue the part, starting again",
                logging::String("content_range", resp.header.Get("Content-Range")));
      ranged_ask = false;
      continue;
    }
    break;
  }
  struct CloseAtEnd {
    outbound::Body* b;
    ~CloseAtEnd() { b->Close(); }
  } close_at_end{resp.body.get()};
  int st = resp.status;
  if (st == 416 && ranged_ask) return part;
  if (st == 206 && ranged_ask) {
    // resumed: the bytes are appended
  } else if (st == 200) {
    have = 0;
  } else if (st == 401 || st == 403 || st == 404 || st == 410) {
    return Fail(JobErr("link_dead", Sprintf("Le lien ne répond plus (HTTP %d).", st), false));
  } else {
    return Fail(Say(Sprintf("Le serveur distant a répondu HTTP %d.", st)));
  }

  // 9-10. A plain file, not a compressed stream nor a web page.
  std::string encoding = strings::ToLower(strings::TrimSpace(resp.header.Get("Content-Encoding")));
  if (!encoding.empty() && encoding != "identity")
    return Fail(JobErr("compressed_response",
                       "Le serveur distant envoie ce fichier compressé : il ne serait pas lisible.", false));
  if (have == 0 && MediaType(resp.header.Get("Content-Type")) == "text/html")
    return Fail(JobErr("not_a_file",
                       "Le lien mène à une page web, pas à un fichier (lien expiré ou page d’attente de l’hébergeur ?).",
                       false));

  // 11. The name the answer gives.
  if (std::string named = DispositionName(resp.header.Get("Content-Disposition")); !named.empty()) {
    d.name = std::string(strings::TruncateUTF8(strings::TrimSpace(named), kMaxName));
  } else {
    std::string final_path = u->path;
    if (Result<Url> landed = ParseURL(resp.url.empty() ? u->String() : resp.url); landed) final_path = landed->path;
    std::string candidate(strings::TruncateUTF8(strings::TrimSpace(NameFromURL(final_path)), kMaxName));
    if (d.name.empty() || BetterName(d.name, candidate)) d.name = candidate;
  }

  // 12. From zero, the part may belong elsewhere now (a new name, an automatic library).
  if (have == 0) {
    std::string fresh = NewPart(ctx, d);
    if (fresh != part) {
      std::remove(part.c_str());
      part = fresh;
      dir = path::Dir(part);
    }
  }

  // 13. A known length is checked against the limit and the room.
  if (std::optional<int64_t> length = ParseSize(resp.header.Get("Content-Length")); length) {
    int64_t total = have + *length;
    if (limit < total) return Fail(TooLarge(ctx, d, limit));
    TRY(CheckRoomIn(dir, *length));
    d.bytes_total = total;
  }

  // 14-15. The part file, and the row "downloading".
  int fd = open(part.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (have == 0 ? O_TRUNC : O_APPEND), 0640);
  if (fd < 0) return Fail(Error::PathErrno("open", part, errno));
  storage::File file(fd, part);
  d.state = std::string(kDownloading);
  d.bytes_done = have;
  d.cached_ratio.reset();
  d.err_code.clear();
  d.err_msg.clear();
  d.updated_at = now_();
  TRY(Save(ctx, d));

  // 16. An early extraction started for this transfer is stopped when it does not end well;
  // after a success it waits in the service's map for the final extraction.
  std::shared_ptr<Early> early = EarlyRunning(d.id);
  bool early_tried = false, fetched = false;
  struct StopEarlyAtEnd {
    Service& s;
    const id::ID& id;
    std::shared_ptr<Early>& early;
    bool& fetched;
    ~StopEarlyAtEnd() {
      if (!fetched && early) s.StopEarly(id);
    }
  } stop_early{*this, d.id, early, fetched};

  // 17. Large files over parallel ranges; the first answer is then closed at once.
  IdleGuard guard(o_.idle_limit > Duration::zero() ? o_.idle_limit : seconds(60), cancel);
  int connections = o_.connections < 1 ? 4 : o_.connections;
  outbound::Body* body = resp.body.get();
  std::unique_ptr<RangedBody> ranged;
  if (d.bytes_total && RangedOrNot(st, resp.header.Get("Accept-Ranges"), have, *d.bytes_total, connections)) {
    ranged = std::make_unique<RangedBody>(
        RangedBody::Options{.http = http_,
                            .log = log_,
                            .url = resp.url.empty() ? u->String() : resp.url,
                            .from = have,
                            .total = *d.bytes_total,
                            .connections = connections,
                            .retry_wait = o_.range_retry_wait > Duration::zero() ? o_.range_retry_wait : seconds(1),
                            .alive = [&guard] { guard.Touch(); }},
        tctx);
    resp.body->Close();
    body = ranged.get();
  }

  // 18. The copy loop.
  std::vector<char> buf(kChunk);
  StreamWriter writer(file.Fd(), have);
  auto last_save = std::chrono::steady_clock::now();
  auto last_right = last_save;
  int64_t at_save = d.bytes_done;
  bool sniffed = have > 0;
  ArrivalRun arrival;
  double x = d.route == "debrid" && d.source_kind == "magnet" ? 0.5 : 0;
  while (true) {
    guard.Arm();
    Result<size_t> n = body->Read(std::span<char>(buf.data(), buf.size()));
    guard.Disarm();
    if (n && *n > 0) {
      if (limit < d.bytes_done + static_cast<int64_t>(*n)) {
        (void)file.Close();
        return Fail(TooLarge(ctx, d, limit));
      }
      if (!sniffed) {
        sniffed = true;
        if (http::DetectContentType(std::string_view(buf.data(), std::min<size_t>(*n, 512))).starts_with("text/html")) {
          (void)file.Close();
          std::remove(part.c_str());
          return Fail(JobErr("not_a_file", "Le lien renvoie une page web, pas un fichier.", false));
        }
      }
      TRY(writer.Write(buf.data(), *n));
      d.bytes_done += static_cast<int64_t>(*n);
      if (early) {
        early->g->Add(static_cast<int64_t>(*n));
      } else if (!early_tried && d.bytes_total && d.bytes_done >= 8) {
        // Once per run: an archive announced with its size is extracted while it arrives.
        early_tried = true;
        early = TryEarly(ctx, part, d.bytes_done, *d.bytes_total, d);
      }
      limiter_.Wait(tctx, static_cast<int64_t>(*n));
    }
    bool end = n && *n == 0;
    auto now = std::chrono::steady_clock::now();
    if (!n || end || now - last_save >= kSaveEvery) {
      // A read that fails right after a save still gives a finite rate.
      double secs = std::max(0.001, std::chrono::duration<double>(now - last_save).count());
      d.rate_bps = static_cast<int64_t>(static_cast<double>(d.bytes_done - at_save) / secs);
      last_save = now;
      at_save = d.bytes_done;
      d.updated_at = now_();
      TRY(Save(ctx, d));
      if (!early) ConsiderArrival(ctx, d, part, arrival);
      if (progress && d.bytes_total && *d.bytes_total > 0)
        progress(x + (1 - x) * static_cast<double>(d.bytes_done) / static_cast<double>(*d.bytes_total));
      TRY(CheckRoomIn(dir, 0));
      if (now - last_right >= kRightEvery) {
        TRY(CheckRight(ctx, d));
        last_right = now;
      }
    }
    if (end) {
      if (fsync(file.Fd()) != 0) return Fail(Error::PathErrno("fsync", part, errno));
      TRY(file.Close());
      if (d.bytes_total && d.bytes_done < *d.bytes_total)
        return Fail(Say(Sprintf("Transfert incomplet (%d sur %d octets).", d.bytes_done, *d.bytes_total)));
      fetched = true;
      return part;
    }
    if (!n) {
      (void)file.Close();
      if (guard.Fired() && !ctx.Done())
        return Fail(Remote(Errorf("%w: nothing for %v", kErrStalled, o_.idle_limit > Duration::zero() ? o_.idle_limit : seconds(60))));
      return Fail(Remote(n.error()));
    }
  }
}

}  // namespace quillmere::downloads
