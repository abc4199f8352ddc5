// RAR archives through the RAR module ("downloads.archives.more"): the server lists the
// archive and reads its entries through the module, which never opens the file: it asks the
// archive's bytes back ("archive.source") under a random reference valid only while the
// server extracts it, within a budget of bytes per archive. The module's refusals become the
// refusals of the ZIP extraction.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>

#include "base/random.h"
#include "base/strings.h"
#include "downloads/archivewire/archivewire.h"
#include "downloads/downloads.h"
#include "downloads/internal.h"
#include "modules/external/module.h"

namespace quillmere::downloads {

namespace {

constexpr int64_t kMaxRead = int64_t{1} << 20;        // archive.read at most
constexpr int64_t kMaxSource = int64_t{4} << 20;      // archive.source at most
constexpr int64_t kBudgetExtra = int64_t{64} << 20;   // the budget beyond 8 times the archive
constexpr size_t kMaxPage = 500, kMaxEntries = 10000, kMaxEntryName = 1024;
constexpr Duration kListLimit = seconds(300), kReadLimit = seconds(120), kCloseLimit = seconds(5);
constexpr std::string_view kNoAnswer = "Le module Archives RAR ne répond pas : nouvel essai bientôt.";

// How many bytes the module may ask back for one archive, repeats included: 100 MiB give 800 + 64
// = 864 MiB. A negative size counts as zero, and a size whose product would overflow gets the
// largest value instead.
int64_t Budget(int64_t size) {
  int64_t s = std::max<int64_t>(size, 0);
  if (s > (std::numeric_limits<int64_t>::max() - kBudgetExtra) / 8) return std::numeric_limits<int64_t>::max();
  return 8 * s + kBudgetExtra;
}

// Sixteen random bytes written as 32 hexadecimal digits, high half first: 0xAF becomes "af".
// Without random bytes it fails rather than hand out a guessable reference.
Result<std::string> NewRef() {
  std::vector<uint8_t> b(16);
  if (!RandomBytes(b)) return Fail(Error::New("downloads: no random bytes for an archive reference"));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (uint8_t x : b) {
    out += kHex[x >> 4];
    out += kHex[x & 15];
  }
  return out;
}

Error ProtocolError(std::string code, std::string message) {
  return Error::Make(protocol::Error(std::move(code), std::move(message)));
}

}  // namespace

// One archive served to the module.
struct RarSource {
  int fd = -1;
  int64_t size = 0;
  int64_t budget = 0;
  // Atomic because several source requests for one archive may run at once.
  std::atomic<int64_t> served{0};
  // Set while the archive is still being downloaded, null once it is whole.
  std::shared_ptr<Growing> grow;
};

void Service::AttachRar(const void* owner, std::shared_ptr<modules::external::Program> program, bool on) {
  std::unique_lock lock(mu_);
  AttachTo(rar_owner_, rar_, owner, std::move(program), on);
}

// Hands out a shared copy, so the lock is not held during calls and a caller keeps its program
// even if the module is detached meanwhile.
std::shared_ptr<modules::external::Program> Service::RarProgram() const {
  std::shared_lock lock(mu_);
  return rar_;
}

// Turns a module error into what the user is told. The module's own message goes to the log only;
// the user gets this server's sentence for the code, and an unknown code counts as a module that
// does not answer.
Error Service::RarRefusal(const Error& err) {
  if (const protocol::Error* pe = As<protocol::Error>(err)) {
    log_.Info("download: archive refused by the module", logging::String("code", pe->code),
              logging::String("detail", protocol::Text(pe->message)));
    const std::string& c = pe->code;
    if (c == "archive_corrupt" || c == "archive_overread") return ArchiveCorrupt();
    if (c == "archive_volumes")
      return ArchiveUnsupported(
          "Cette archive RAR continue dans d’autres fichiers (.part2.rar, .r00…) : les archives en plusieurs parties "
          "ne sont pas encore prises en charge.");
    if (c == "archive_too_many") return ArchiveTooMany();
    if (c == "archive_encrypted") return ArchiveEncrypted();
    if (c == "archive_unsupported")
      return ArchiveUnsupported("Cette archive RAR utilise une variante que Quillmere ne sait pas lire.");
    return JoinErrors(Say(std::string(kNoAnswer)), err);
  }
  // A cancellation, a deadline or a stop is no verdict on the archive, so it passes unchanged for
  // the callers to recognise.
  if (Is(err, kCanceled) || Is(err, kDeadlineExceeded) || Is(err, kErrStopped)) return err;
  return JoinErrors(Say(std::string(kNoAnswer)), err);
}

// Registers the archive under ref and returns the function that ends the serving. The registration
// has to come before the first call to the module, which asks for bytes while it handles that
// call.
std::pair<std::string, std::function<void()>> Service::ServeArchive(std::shared_ptr<modules::external::Program> prog,
                                                                    int fd, int64_t size, std::shared_ptr<Growing> grow,
                                                                    const std::string& ref) {
  auto src = std::make_shared<RarSource>();
  src->fd = fd;
  src->size = size;
  src->budget = Budget(size);
  src->grow = std::move(grow);
  {
    std::lock_guard lock(work_mu_);
    // From here ServeSource answers for this reference, until close erases it.
    sources_[ref] = src;
  }
  // Once: the reference is forgotten, then the module is told, under a limit of its own.
  auto closed = std::make_shared<std::atomic<bool>>(false);
  auto close = [this, prog, ref, size, closed] {
    // The flag is shared by every copy of this function, so the second and later calls do nothing.
    if (closed->exchange(true)) return;
    {
      std::lock_guard lock(work_mu_);
      sources_.erase(ref);
    }
    // Not derived from the caller's context, which may already be cancelled when the closing is
    // most needed.
    auto [c, cancel] = WithTimeout(Context::Background(), kCloseLimit);
    (void)prog->Call(c, "archive.close", archivewire::Archive{ref, size}.ToJSON(), nullptr);
    cancel();
  };
  return {ref, close};
}

// Answers one request of the module for archive bytes. The answer may be shorter than asked, at
// the end of the archive or at the edge of what has arrived, and the module has to ask again from
// where it stopped.
Result<protocol::Reply> Service::ServeSource(const Context& ctx, const nlohmann::json& params) {
  Result<archivewire::SourceRequest> req = archivewire::SourceRequest::FromJSON(params);
  if (!req) return Fail(ProtocolError("bad_request", "source"));
  std::shared_ptr<RarSource> src;
  {
    std::lock_guard lock(work_mu_);
    // The shared pointer is copied out, so that the lock is not held while waiting for bytes or
    // reading the disk.
    if (auto it = sources_.find(req->ref); it != sources_.end()) src = it->second;
  }
  if (!src) return Fail(ProtocolError("archive_unknown_ref", "no archive under this reference"));
  if (req->offset < 0 || req->length < 1 || req->length > kMaxSource)
    return Fail(ProtocolError("bad_request", "outside the archive"));
  // Asking at or past the end is no error: it gets an empty answer, like a read at the end of a
  // file.
  if (req->offset >= src->size)
    return protocol::Reply(std::make_shared<archivewire::SourceResult>(protocol::Bytes{}));
  // For a 10 MiB archive, 4 MiB asked at offset 9 MiB become 1 MiB. The subtraction can't go
  // negative, as the offset was checked just above.
  int64_t n = std::min(req->length, src->size - req->offset);
  if (src->grow) {
    // Bytes not written yet are waited for.
    int64_t past = src->grow->Past(ctx, req->offset);
    // Nothing beyond the offset after the wait means that no more will come, so the module is told
    // that the reference is dead.
    if (past <= req->offset) return Fail(ProtocolError("archive_unknown_ref", "the archive stopped arriving"));
    n = std::min(n, past - req->offset);
  }
  // The old total plus n is the total with this request, so concurrent requests each see their own
  // share counted. The charge precedes the read and is not given back; reaching the budget exactly
  // is still allowed.
  if (src->served.fetch_add(n) + n > src->budget)
    return Fail(ProtocolError("archive_overread", "archive read too many times"));
  protocol::Bytes data(static_cast<size_t>(n));
  size_t got = 0;
  while (got < data.size()) {
    // Reading at an explicit position leaves the shared file offset alone, so parallel requests
    // don't disturb each other.
    ssize_t r = pread(src->fd, data.data() + got, data.size() - got, req->offset + static_cast<int64_t>(got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(ProtocolError("unavailable", "archive unreadable"));
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  // If the file ended early, the module gets the bytes read and no padding of zeros.
  data.resize(got);
  return protocol::Reply(std::make_shared<archivewire::SourceResult>(std::move(data)));
}

// The reader of one RAR entry through the module.
ReadFunc Service::RarEntry(std::shared_ptr<modules::external::Program> prog, const Context& ctx,
                           archivewire::Archive ar, int64_t index, bool patient) {
  struct State {
    int64_t off = 0;
    bool eof = false;
  };
  // Held by pointer so that copies of the returned function advance one common position.
  auto st = std::make_shared<State>();
  return [this, prog, ctx, ar, index, patient, st](std::span<char> buf) -> Result<size_t> {
    if (st->eof || buf.empty()) return size_t{0};
    int64_t max = std::min<int64_t>(static_cast<int64_t>(buf.size()), kMaxRead);
    Context c = ctx;
    CancelFunc cancel = [] {};
    // An impatient read gets 120 seconds. A patient one has only the caller's context, since the
    // module may be waiting for parts of the archive that are still arriving.
    if (!patient) std::tie(c, cancel) = WithTimeout(ctx, kReadLimit);
    protocol::Answer answer;
    Status s = prog->Call(c, "archive.read",
                          archivewire::ReadRequest{.archive = ar, .index = index, .offset = st->off, .max = max}.ToJSON(),
                          &answer);
    cancel();
    if (!s) {
      // Tells the caller's own cancellation from a failure or a timeout of this single read.
      if (ctx.Done()) return Fail(ctx.Err());
      return Fail(RarRefusal(s.error()));
    }
    Result<archivewire::ReadResult> r = archivewire::ReadResult::FromAnswer(answer);
    if (!r) return Fail(RarRefusal(r.error()));
    // This has to precede the copy: more bytes than asked would run past the end of buf.
    if (static_cast<int64_t>(r->data.size()) > max) return Fail(ArchiveBomb());
    // Returning 0 here would look like the end of the entry and pass a truncated file off as
    // complete.
    if (r->data.empty() && !r->eof) return Fail(ArchiveCorrupt());
    std::memcpy(buf.data(), r->data.data(), r->data.size());
    st->off += static_cast<int64_t>(r->data.size());
    // The last bytes are returned now; the next call returns 0 without asking the module.
    if (r->eof) st->eof = true;
    return r->data.size();
  };
}

// Lists the whole archive page by page and returns entries that are read only when opened. On
// success the serving goes on and the caller must call close when done with the entries; on
// failure it is ended here.
Result<OpenedArchive> Service::OpenRar(const Context& ctx, int fd, int64_t size) {
  std::shared_ptr<modules::external::Program> prog = RarProgram();
  if (!prog)
    return Fail(ArchiveUnsupported(
        "Cette archive est un RAR : installez et activez le module « Archives RAR » pour en extraire les vidéos et "
        "les sons. Elle reste dans le dossier d’arrivée."));
  std::string ref = TRY(NewRef());
  auto [r, close] = ServeArchive(prog, fd, size, nullptr, ref);
  bool ok = false;
  // Covers each early return below, so that a failed listing leaves no reference behind.
  struct CloseOnError {
    std::function<void()>& close;
    bool& ok;
    ~CloseOnError() {
      if (!ok) close();
    }
  } guard{close, ok};
  archivewire::Archive ar{ref, size};
  OpenedArchive out{.by_name = false, .close = close};
  while (true) {
    // The limit applies to one page, not to the whole listing.
    auto [c, cancel] = WithTimeout(ctx, kListLimit);
    protocol::Answer answer;
    Status s = prog->Call(
        c, "archive.list",
        archivewire::ListRequest{.archive = ar, .from = static_cast<int64_t>(out.entries.size())}.ToJSON(), &answer);
    cancel();
    if (!s) {
      if (ctx.Done()) return Fail(ctx.Err());
      return Fail(RarRefusal(s.error()));
    }
    Result<archivewire::ListResult> page = archivewire::ListResult::FromJSON(answer.result);
    if (!page) return Fail(RarRefusal(page.error()));
    // An empty page that announces more would repeat the same request forever, as from would not
    // move.
    if (page->entries.size() > kMaxPage || (page->entries.empty() && page->more)) return Fail(ArchiveCorrupt());
    for (const archivewire::Entry& e : page->entries) {
      // Each index must equal the number of entries already taken, which rules out gaps, repeats
      // and a changed order. After 500 entries, the next one must be 500.
      if (e.index != static_cast<int64_t>(out.entries.size()) || e.name.size() > kMaxEntryName || e.size < 0)
        return Fail(ArchiveCorrupt());
      int64_t index = e.index;
      out.entries.push_back(Archived{
          .name = e.name,
          .size = static_cast<uint64_t>(e.size),
          .regular = e.regular,
          .encrypted = e.encrypted,
          .unsupported = e.unknown_size ? "Cette archive RAR ne dit pas la taille de ses fichiers : elle ne peut pas "
                                          "être extraite sans risque."
                                        : "",
          .key = "r" + std::to_string(index),
          .crc = 0,
          .open = [this, prog, ar, index](const Context& c) -> Result<ReadFunc> {
            return RarEntry(prog, c, ar, index, false);
          }});
      // Checked after the insertion: 10000 entries pass, and the next one is refused.
      if (out.entries.size() > kMaxEntries) return Fail(ArchiveTooMany());
    }
    if (!page->more) break;
  }
  ok = true;
  return out;
}

// Extracts entries while the archive is still being downloaded. Whatever it doesn't accept by its
// own checks returns kErrLeftToEnd, without giving the user a refusal from here.
Status Service::EarlyRar(const Context& ctx, Early& e, int fd, int64_t archive_size, const Download& d) {
  // 1-2.
  std::shared_ptr<modules::external::Program> prog = RarProgram();
  if (!prog) return Fail(kErrLeftToEnd);
  int64_t limit = TRY(SizeLimit(ctx, d));
  uint64_t size_limit = static_cast<uint64_t>(std::max<int64_t>(limit, 0));
  uint64_t ratio = static_cast<uint64_t>(std::max<int64_t>(archive_size, 0));
  // At most 100 times the archive: 50 MiB may announce up to 5000 MiB of kept files. The product
  // is capped instead of wrapping round.
  ratio = ratio > std::numeric_limits<uint64_t>::max() / 100 ? std::numeric_limits<uint64_t>::max() : ratio * 100;
  // 3-4. The module's reads of bytes not written yet wait for them.
  std::string ref = TRY(NewRef());
  auto [r, close] = ServeArchive(prog, fd, archive_size, e.g, ref);
  // Closes on success too, unlike OpenRar, because no entry is read after this function returns.
  struct CloseAtEnd {
    std::function<void()>& close;
    ~CloseAtEnd() { close(); }
  } close_at_end{close};
  archivewire::Archive ar{ref, archive_size};
  std::string container = ContainerName(d.name);
  int64_t kept = 0;
  uint64_t bytes = 0;
  // 5. One entry per listing call, so that the walk goes on as the headers arrive.
  for (int64_t j = 0;; ++j) {
    protocol::Answer answer;
    // No time limit of its own: the header of entry j may lie in a part that has not arrived yet.
    TRY(prog->Call(ctx, "archive.list", archivewire::ListRequest{.archive = ar, .from = j, .max = 1}.ToJSON(), &answer));
    archivewire::ListResult page = TRY(archivewire::ListResult::FromJSON(answer.result));
    if (page.entries.empty()) return Ok();
    const archivewire::Entry& en = page.entries.front();
    if (en.index != j || en.name.size() > kMaxEntryName || en.size < 0) return Fail(kErrLeftToEnd);
    if (j + 1 > static_cast<int64_t>(kMaxEntries)) return Fail(kErrLeftToEnd);
    if (!LocalName(en.name)) return Fail(kErrLeftToEnd);
    Archived a{.name = en.name, .size = static_cast<uint64_t>(en.size), .regular = en.regular};
    // Entries that won't be kept are passed over before the checks on encryption and size, so an
    // encrypted text file doesn't stop the walk.
    if (KeptName(a).empty()) continue;
    if (en.encrypted || en.unknown_size) return Fail(kErrLeftToEnd);
    ++kept;
    bytes = bytes > std::numeric_limits<uint64_t>::max() - a.size ? std::numeric_limits<uint64_t>::max() : bytes + a.size;
    // Tested before the entry is staged, on the announced sizes added up so far, this entry
    // included.
    if (kept > static_cast<int64_t>(500) || bytes > ratio || bytes > size_limit) return Fail(kErrLeftToEnd);
    // The key has the same form as in OpenRar, "r" and the index, so both walks name an entry
    // alike.
    TRY(Stage(ctx, e, "r" + std::to_string(j), en.name, a.size, d, ArrivedAs(container, en.name), 0,
              RarEntry(prog, ctx, ar, j, true)));
  }
}

}  // namespace quillmere::downloads
