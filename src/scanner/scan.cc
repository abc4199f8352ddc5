// The scan of one source: probe, walk, plan, batched writes, and the run's record.
#include <openssl/evp.h>

#include <algorithm>
#include <array>

#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "scanner/scanner.h"

namespace quillmere::scanner {

const Error kErrSourceNotOnline = Error::Fixed("scanner: source is not online; nothing scanned");

namespace {

// Entries must be lower case, because IgnoredDir lowers the name before it compares.
constexpr std::array<std::string_view, 10> kIgnoredDirs = {
    "@eadir", "#recycle", "#snapshot", "$recycle.bin", "system volume information",
    "lost+found", ".trash", ".trashes", ".snapshot", "@recycle"};

constexpr std::array<std::string_view, 8> kPartialSuffixes = {".part", ".partial", ".!qb", ".!ut",
                                                              ".crdownload", ".download", ".tmp", ".temp"};

// Lower case with the leading dot, since Indexable looks up the text from the last dot on. Keep
// the array size equal to the number of entries.
constexpr std::array<std::string_view, 68> kMediaExtensions = {
    ".mkv", ".mp4", ".m4v",  ".avi", ".mov", ".wmv", ".ts",  ".m2ts", ".mts", ".webm", ".mpg", ".mpeg",
    ".flv", ".ogv", ".3gp",  ".mp3", ".flac", ".m4a", ".aac", ".ogg",  ".opus", ".wav", ".wma", ".alac",
    ".aiff", ".aif", ".m4b", ".oga", ".ape", ".wv",  ".mka", ".dsf",  ".dff", ".mpc",  ".tta", ".rm",
    ".rmvb", ".vob", ".asf", ".divx", ".dv", ".m2t", ".trp", ".wtv",  ".dvr-ms", ".ty", ".nuv", ".pva",
    ".nsv", ".ivr", ".bik", ".smk", ".tak", ".shn", ".oma", ".aea",  ".wsd", ".vqf",  ".spx", ".mp2",
    ".ac3", ".eac3", ".dts", ".thd", ".amr", ".au",  ".caf", ".w64"};

// The block size for both head and tail. Changing it changes the fingerprint of longer files, so
// Plan could no longer match them with rows stored earlier.
constexpr int64_t kHead = 65536;
constexpr int64_t kProgressEvery = 500;

template <size_t N>
bool In(const std::array<std::string_view, N>& table, std::string_view s) {
  return std::find(table.begin(), table.end(), s) != table.end();
}

}  // namespace

bool Indexable(std::string_view name) {
  std::string lower = strings::ToLower(name);
  if (lower.starts_with('.')) return false;
  for (std::string_view suffix : kPartialSuffixes) {
    if (lower.ends_with(suffix)) return false;
  }
  size_t dot = lower.rfind('.');
  // The last dot decides: "Film.MKV" looks up ".mkv" and passes, while "film" has no dot and is
  // refused.
  if (dot == std::string::npos) return false;
  return In(kMediaExtensions, std::string_view(lower).substr(dot));
}

bool IgnoredDir(std::string_view name) {
  std::string lower = strings::ToLower(name);
  return lower.starts_with('.') || In(kIgnoredDirs, lower);
}

Result<Fingerprint> FingerprintFile(const storage::Root& root, std::string_view rel, int64_t size) {
  storage::File f = TRY(root.Open(rel));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) {
    return Fail(Error::New("scanner: fingerprint: digest unavailable"));
  }
  std::array<uint8_t, 8> be{};
  // Big-endian by shifting, so the digest does not depend on the machine's byte order: size 65537
  // becomes 0 0 0 0 0 1 0 1.
  for (int i = 0; i < 8; ++i) be[static_cast<size_t>(i)] = static_cast<uint8_t>(static_cast<uint64_t>(size) >> (56 - 8 * i));
  EVP_DigestUpdate(md.get(), be.data(), be.size());
  std::vector<uint8_t> buf(static_cast<size_t>(kHead));
  // The head: up to 64 KiB, fewer when the file is shorter.
  size_t got = 0;
  while (got < buf.size()) {
    // A read may return less than asked, so the loop goes on until the buffer is full or the file
    // ends. An empty file hashes its size alone.
    size_t n = TRY(f.Read(buf.data() + got, buf.size() - got));
    if (n == 0) break;
    got += n;
  }
  EVP_DigestUpdate(md.get(), buf.data(), got);
  // The tail, only for files longer than two blocks; reading nothing there is an error.
  if (size > 2 * kHead) {
    size_t tail = 0;
    while (tail < buf.size()) {
      // The offset moves with what was already read: for 200000 bytes the tail starts at 134464.
      size_t n = TRY(f.ReadAt(buf.data() + tail, buf.size() - tail, size - kHead + static_cast<int64_t>(tail)));
      if (n == 0) break;
      tail += n;
    }
    // Happens when the file has shrunk since it was listed. Plan turns this error into a missing
    // fingerprint, not a failed scan.
    if (tail == 0) return Fail(Errorf("scanner: fingerprint: %s: nothing to read at the end", f.Name()));
    EVP_DigestUpdate(md.get(), buf.data(), tail);
  }
  Fingerprint out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(md.get(), out.data(), &len) != 1 || len != out.size()) {
    return Fail(Error::New("scanner: fingerprint: digest failed"));
  }
  return out;
}

Scanner::Scanner(std::shared_ptr<Store> store, Options opts) : store_(std::move(store)), opts_(std::move(opts)) {
  if (!opts_.now) opts_.now = [] { return Now(); };
  if (!opts_.probe) opts_.probe = [](std::string_view folder) { return storage::Probe(folder); };
  // A batch size of zero would keep the write loop in Scan from ever advancing.
  if (opts_.batch_size <= 0) opts_.batch_size = 300;
  // Copied from opts_, because the parameter opts has already been moved from.
  log_ = opts_.log;
}

Time Scanner::Clock() const { return TruncateToMillis(opts_.now()); }

Result<Scanner::Listing> Scanner::Walk(const Context& ctx, const storage::Root& root,
                                       const std::function<void(int64_t)>& progress) const {
  Listing out;
  Status st = root.GetFS().WalkDir(".", [&](std::string_view rel, const storage::DirEntry& e,
                                             const Error& err) -> Status {
    // Stops the walk; Scan then checks the context to tell a cancellation from a failed walk.
    if (ctx.Done()) return Fail(ctx.Err());
    if (err) {
      if (rel == ".") return Fail(err);  // the top folder itself cannot be listed
      ++out.unreadable;
      return Ok();
    }
    // Must come before the folder test, or a top folder whose name starts with a dot would be
    // skipped whole.
    if (rel == ".") return Ok();
    if (e.IsDir()) return IgnoredDir(e.name) ? Fail(storage::kErrSkipDir) : Ok();
    if (!Indexable(e.name)) return Ok();
    // A type of 0 is let through, and the Stat below decides.
    if (e.type != 0 && !e.IsRegular() && !e.IsSymlink()) return Ok();  // devices, pipes, sockets
    // The size and time of what a link leads to, inside the folder only: a linked film is
    // listed as the film, and a link out of the folder is refused by the root.
    Result<struct stat> s = root.Stat(rel);
    // For example a dangling link, or a file removed since its folder was read. It is counted and
    // the walk goes on.
    if (!s) {
      ++out.unreadable;
      return Ok();
    }
    if (!S_ISREG(s->st_mode)) {
      // Reached only by links with a media name, so a link "x.mkv" to a folder counts as
      // unreadable and is not followed.
      if (e.IsSymlink()) ++out.unreadable;
      return Ok();
    }
    Time mtime = TruncateToMillis(Time(seconds(s->st_mtim.tv_sec) + nanoseconds(s->st_mtim.tv_nsec)));
    out.files.push_back(Seen{std::string(rel), static_cast<int64_t>(s->st_size), mtime});
    // Called at exact multiples only: 1200 files give calls with 500 and 1000, and none for the
    // final total.
    if (progress && out.files.size() % kProgressEvery == 0) progress(static_cast<int64_t>(out.files.size()));
    return Ok();
  });
  if (!st) return Fail(st.error());
  return out;
}

Status Scanner::Finish(const Context& ctx, Run& run, std::string_view state, std::string_view reason) {
  // The run is filled before it is written, so the Run that Scan returns carries the same end
  // state as its row.
  run.state = std::string(state);
  run.abort_reason = std::string(reason);
  run.finished_at = Clock();
  return store_->FinishRun(WithoutCancel(ctx), run);
}

// An unreadable root, a failed walk or a plan's abort returns a Run in state "aborted", not an
// error. An offline source, a cancelled walk or a store failure returns an error.
Result<Run> Scanner::Scan(const Context& ctx, bool full, bool force, const std::function<void(int64_t)>& progress,
                          const id::ID& source, const std::string& root_path) {
  // 1.
  Run run{.id = id::New(), .source_id = source, .full = full, .state = "running", .started_at = Clock()};
  // 2. A folder that is not there is never scanned: its rows keep their state.
  storage::Check check = opts_.probe(root_path);
  if (check.state != storage::kStateOnline) return Fail(Errorf("%w (%s)", kErrSourceNotOnline, check.state));
  // 3.
  TRY(store_->StartRun(ctx, run));
  // A failure of the store after the start still ends the run, never leaving it running.
  auto store_failed = [&](const Error& err) -> Error {
    // A second failure is only logged, so the caller gets the error that came first.
    if (Status st = Finish(ctx, run, "aborted", "store_failed"); !st) {
      log_.Warn(ctx, "scanner: run not finished", logging::Err(st.error()));
    }
    return err;
  };
  // 4.
  Result<storage::Root> root = storage::OpenRoot(root_path);
  if (!root) {
    ++run.errors;
    TRY(Finish(ctx, run, "aborted", "root_unreadable"));
    return run;
  }
  struct CloseRoot {
    storage::Root& r;
    // Covers every later return. The root must stay open past the walk, since Plan reads files
    // through it.
    ~CloseRoot() { (void)r.Close(); }
  } close_root{*root};
  // 5.
  Result<Listing> listing = Walk(ctx, *root, progress);
  if (!listing) {
    if (ctx.Done()) {
      TRY(Finish(ctx, run, "aborted", "cancelled"));
      return Fail(ctx.Err());
    }
    TRY(Finish(ctx, run, "aborted", "walk_failed"));
    return run;
  }
  run.errors += listing->unreadable;
  // 6.
  Result<std::vector<Known>> known = store_->LiveFiles(ctx, source);
  if (!known) return Fail(store_failed(known.error()));
  // 7.
  const storage::Root& r = *root;
  // File contents are read here, through the callback. A file that cannot be fingerprinted does
  // not add to run.errors.
  PlanResult plan = Plan(*known, listing->files, opts_.now(), full, force, opts_.rules,
                         [&r](const Seen& s) { return FingerprintFile(r, s.rel_path, s.size); });
  // Set before the abort check, so a mass disappearance records what was counted. After an empty
  // root the counters are all zero.
  run.counters = plan.counters;
  // 8.
  if (!plan.abort.empty()) {
    log_.Warn(ctx, "scan aborted to protect the library", logging::String("source_id", id::Encode("src", source)),
              logging::String("reason", plan.abort), logging::Int64("seen", plan.counters.seen),
              logging::Int64("vanished", plan.counters.missing));
    TRY(Finish(ctx, run, "aborted", plan.abort));
    return run;
  }
  // 9. Batches, each its own transaction.
  const size_t batch = static_cast<size_t>(opts_.batch_size);
  // With 700 operations and a batch of 300, the groups hold 300, 300 and 100. Groups already
  // applied stay when a later one fails, and the next scan plans from the rows as they then stand.
  for (size_t i = 0; i < plan.ops.size(); i += batch) {
    std::vector<Op> group(plan.ops.begin() + static_cast<ptrdiff_t>(i),
                          plan.ops.begin() + static_cast<ptrdiff_t>(std::min(plan.ops.size(), i + batch)));
    if (Status st = store_->Apply(ctx, source, group, Clock()); !st) {
      ++run.errors;
      (void)Finish(ctx, run, "aborted", "write_failed");
      return Fail(st.error());
    }
  }
  // 10.
  if (full) {
    // Only after every batch is written, so a scan that failed midway is not recorded as a full
    // one.
    if (Status st = store_->SetFullScan(ctx, source, run.started_at); !st) return Fail(store_failed(st.error()));
  }
  // 11.
  TRY(Finish(ctx, run, "completed", ""));
  return run;
}

}  // namespace quillmere::scanner
