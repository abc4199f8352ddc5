// What analysis costs, each figure against a reference timed in the same run ("ratio"):
//   - the analysis pass over 200 small files through the launcher, as files per second
//     (probe, detail runs, guarded save);
//   - one confined ffprobe run per file against the same run started directly.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "base/format.h"
#include "base/process.h"
#include "mediaanalysis/analyzer.h"
#include "mediaanalysis/ffprobe/ffprobe.h"
#include "mediaanalysis/sqlstore/sqlstore.h"
#include "platform/mediaexec/confine.h"
#include "storage/root.h"
#include "tests/testing/migrated_db.h"
#include "tests/testing/tempdir.h"

namespace {

using namespace quillmere;

// Sets the number of copies and rows made, the count a pass must report and the divisor of the
// per-file figures, so all of them change together.
constexpr int kFiles = 200;

// Seconds as a double, from a monotonic clock that a change of the system time can't disturb.
double Since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// A source folder of 200 copies of one small film (H.264 and AAC, 64x64, 0.2 s), each with
// its file row, and engines confined as serve confines them.
class Fixture {
 public:
  // Any early return leaves ready_ false, and the benchmark then skips instead of timing a
  // half-built fixture.
  Fixture() : db_(testing::OpenMigrated(Context(), dir_.Join("quillmere.db"), 2)) {
    setenv("TMPDIR", dir_.path().c_str(), 1);
    ffprobe_ = LookPath("ffprobe");
    std::string ffmpeg = LookPath("ffmpeg");
    if (ffprobe_.empty() || ffmpeg.empty()) return;
    root_ = dir_.Join("films");
    std::filesystem::create_directories(root_);
    // Named as the loop below names index 0, so the generated film serves as the first file and
    // only the other 199 are copied from it.
    std::string first = root_ + "/film 000.mp4";
    Command make;
    make.path = ffmpeg;
    make.args = {ffmpeg, "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=64x64:rate=25", "-f", "lavfi", "-i",
                 "sine=d=0.2", "-t", "0.2", "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac", first};
    if (!Output(ctx_, make)) return;
    Exec("INSERT INTO libraries (id, name, kind, created_at, updated_at) VALUES (?, 'F', 'movies', 1, 1)",
         {lib_.Bytes()});
    Exec("INSERT INTO library_sources (id, library_id, root_path, state, state_since, created_at) "
         "VALUES (?, ?, ?, 'online', 1, 1)",
         {src_.Bytes(), lib_.Bytes(), root_});
    for (int i = 0; i < kFiles; ++i) {
      std::string rel = Sprintf("film %03d.mp4", i);
      if (i > 0) std::filesystem::copy_file(first, root_ + "/" + rel);
      struct stat st {};
      ::stat((root_ + "/" + rel).c_str(), &st);
      rels_.push_back(rel);
      // The size comes from the file on disk, and i goes into first_seen_at, which gives the rows
      // distinct values from 0 to 199.
      Exec("INSERT INTO media_files (id, source_id, rel_path, size_bytes, mtime, presence, presence_since, "
           "first_seen_at, last_seen_at, created_at, updated_at) VALUES (?, ?, ?, ?, 1, 'present', 1, ?, 1, 1, 1)",
           {id::New().Bytes(), src_.Bytes(), rel, static_cast<int64_t>(st.st_size), i});
    }
    if (!mediaexec::Configure(QM_BINARY_DIR "/quillmere")) return;
    prober_ = mediaanalysis::ffprobe::New(ctx_, ffprobe_);
    store_ = mediaanalysis::sqlstore::New(*db_);
    // ok_ gathers the result of every insert above; an empty engine also keeps the fixture from
    // being used.
    ready_ = ok_ && !prober_->Engine().empty();
  }
  ~Fixture() { mediaexec::detail::Publish(nullptr); }

  bool ready() const { return ready_; }
  // Every file waits again.
  void Reset() { Exec("UPDATE media_files SET analysis_version = 0"); }
  // A failed run sets analysed to -1, which can never equal kFiles, so the caller's one comparison
  // catches both an error and an incomplete pass.
  mediaanalysis::Counters Pass() {
    mediaanalysis::Counters c;
    mediaanalysis::Analyzer a(store_, prober_, logging::Logger());
    if (!a.AnalyseSource(ctx_, src_, root_, nullptr, c)) c.analysed = -1;
    return c;
  }
  // Probes every file once, confined or directly; false on any failure.
  bool ProbeAll(bool confined) {
    // The configuration is process-wide: this copy keeps it so that it can be published again
    // after a direct run, and the next pass is confined as before.
    std::shared_ptr<const mediaexec::ConfineConfig> cfg = mediaexec::Current();
    if (!confined) mediaexec::detail::Publish(nullptr);
    storage::Root root = storage::OpenRoot(root_).value();
    bool ok = true;
    // After a first failure the && skips the remaining probes, but the loop still ends normally,
    // so the root is closed and the configuration restored.
    for (const std::string& rel : rels_) ok = ok && prober_->Probe(ctx_, root, rel).has_value();
    (void)root.Close();
    if (!confined) mediaexec::detail::Publish(cfg);
    return ok;
  }

 private:
  // A failure is remembered in ok_ and never cleared, which lets the constructor test all its
  // statements once at the end.
  void Exec(const std::string& sql, sqlitedb::Args args = {}) {
    if (!sqlitedb::Exec(ctx_, db_->Writer(), sql, args)) ok_ = false;
  }

  Context ctx_;
  // Must stay declared before db_: members are initialised in this order and db_ takes its path
  // from dir_. Destruction runs in reverse, so the database goes before its folder.
  testing::TempDir dir_;
  std::unique_ptr<sqlitedb::DB> db_;
  std::string ffprobe_, root_;
  std::vector<std::string> rels_;
  id::ID lib_ = id::New(), src_ = id::New();
  std::shared_ptr<mediaanalysis::ffprobe::Prober> prober_;
  std::shared_ptr<mediaanalysis::sqlstore::Store> store_;
  bool ok_ = true, ready_ = false;
};

// Built on the first call and kept for the life of the process, so the films are encoded and
// copied once.
Fixture& Shared() {
  static Fixture* f = new Fixture();
  return *f;
}

// Each iteration times three stretches separately: the pass, the direct probes and the confined
// probes. Reset stays outside them. The benchmark's own time covers everything, so the counters
// are the figures to read.
void BM_PassThroughTheLauncher(benchmark::State& state) {
  Fixture& f = Shared();
  if (!f.ready()) return state.SkipWithError("ffmpeg, ffprobe or confinement unavailable");
  double secs = 0, direct = 0, confined = 0;
  for (auto _ : state) {
    f.Reset();
    auto t0 = std::chrono::steady_clock::now();
    mediaanalysis::Counters c = f.Pass();
    secs += Since(t0);
    if (c.analysed != kFiles) state.SkipWithError("the pass failed");
    t0 = std::chrono::steady_clock::now();
    if (!f.ProbeAll(false)) state.SkipWithError("direct probe failed");
    direct += Since(t0);
    t0 = std::chrono::steady_clock::now();
    if (!f.ProbeAll(true)) state.SkipWithError("confined probe failed");
    confined += Since(t0);
  }
  double n = static_cast<double>(state.iterations());
  state.counters["files_per_s"] = secs > 0 ? kFiles * n / secs : 0;
  // Seconds become milliseconds per file: 4 s of direct probes in one iteration give 4 * 1000 /
  // 200 = 20 ms.
  state.counters["ref_direct_probe_ms"] = direct * 1000 / (kFiles * n);
  state.counters["confined_probe_ms"] = confined * 1000 / (kFiles * n);
  // Compares the two probe runs only; the pass has no part in it.
  state.counters["ratio"] = direct > 0 ? confined / direct : 0;
}
// One iteration is already 200 analysed files plus 400 separate probes.
BENCHMARK(BM_PassThroughTheLauncher)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
