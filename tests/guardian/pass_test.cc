// Checksum passes over a migrated database and a temporary library: the decisions that tell a
// touched, replaced or rewritten file from corruption, unstable reads and unreadable files;
// the throttle (rate windows, busy waits, budget); accepting, acknowledging and the sums.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <future>
#include <sstream>

#include "guardian/fixture.h"

namespace quillmere::guardian {
namespace {

using namespace std::chrono_literals;

// The counters of a result that are not zero, bytes and pause left out: "hashed=1 left=2".
std::string Counters(const PassResult& r) {
  // Since zero counters are dropped, an expected string also claims that the ones it leaves out
  // are zero. A result with hashed 3 and left 1 gives "hashed=3 left=1", and a result with nothing
  // counted gives an empty string.
  std::string out;
  auto add = [&](const char* name, int64_t v) {
    if (v == 0) return;
    if (!out.empty()) out += " ";
    out += std::string(name) + "=" + std::to_string(v);
  };
  // The order of these calls fixes the order of the words, so the expected strings in the tests
  // must follow it.
  add("hashed", r.hashed);
  add("verified", r.verified);
  add("replaced", r.replaced);
  add("rewritten", r.rewritten);
  add("corrupted", r.corrupted);
  add("unreadable", r.unreadable);
  add("skipped", r.skipped);
  add("left", r.left);
  return out;
}

// Runs the service on fake time and doctored reads. The hooks capture this and look at the members
// at each call, so a test can set ctime_zero_, flaky_, fail_errno_ or now_ after Make() and the
// running service sees the change. Settings such as rate_mib are plain values, so the tests set
// them before Make().
class PassTest : public testing::Fixture {
 public:
  void SetUp() override {
    Fixture::SetUp();
    opts_.store = store_;
    // High enough that the few bytes most tests write owe practically no wait. The throttle tests
    // go down to 1 MiB/s, where 3 MiB owe 3 s.
    opts_.rate_mib = 4096;
    opts_.publish = [this] { ++published_; };
    opts_.logger = logging::NewWith(logging::StreamSink(log_), "json", nullptr, nullptr);
    // There are two separate clocks. now_ dates references and events and is moved by the tests;
    // clock_ measures the throttle and moves only through sleep, so the jump of a hundred days
    // between passes doesn't count as elapsed reading time. now_ is read without the lock, so it
    // must not be changed while a pass runs on another thread.
    opts_.now = [this] { return now_; };
    opts_.clock = [this] {
      std::lock_guard lock(mu_);
      return clock_;
    };
    // No real time goes by: the wait is noted and clock_ advances by exactly that much, which
    // makes the waits exact enough to compare. A context that is already done fails before
    // anything is recorded, so sleeps_ holds completed waits.
    opts_.sleep = [this](const Context& ctx, Duration d) -> Status {
      if (ctx.Done()) return Fail(ctx.Err());
      std::lock_guard lock(mu_);
      sleeps_.push_back(d);
      clock_ += d;
      return Ok();
    };
    // Writing a file or setting its date moves its change time, and a program can't set that time
    // back. Returning 0 takes this evidence away, which lets a test write other bytes and have
    // them look as if they had changed by themselves.
    opts_.ctime_of = [this](const struct stat& st) -> int64_t {
      if (ctime_zero_) return 0;
      return static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    };
    // Every read from the start of a file gives another first byte while flaky; a set errno
    // makes every read fail.
    opts_.read = [this](int fd, void* buf, size_t n) -> int64_t {
      // Errors come back as a negative errno, not through the errno variable; the failed read
      // below follows the same convention.
      if (fail_errno_ != 0) return -fail_errno_;
      // The offset has to be taken before the read moves it, since only a read that starts at 0 is
      // altered.
      off_t at = ::lseek(fd, 0, SEEK_CUR);
      ssize_t got = ::read(fd, buf, n);
      if (got < 0) return -errno;
      // The counter grows with each altered read, so two reads in a row differ from each other as
      // well as from the file: the 'h' of "hello" (0x68) becomes 'i' with 1 and 'j' with 2. At the
      // end of a file got is 0 and the buffer is left alone.
      if (flaky_ && at == 0 && got > 0) static_cast<uint8_t*>(buf)[0] ^= static_cast<uint8_t>(++flips_);
      return got;
    };
  }
  std::shared_ptr<Service> Make() { return New(opts_); }

  // A pass a hundred days later, when every reference is due again.
  PassResult Pass(Service& svc, Duration budget = hours(1)) {
    // A hundred days is longer than each of the waits these tests expect: 90 days after a good
    // check, 7 after a mismatch, 1 after an unreadable file. The first pass moves the date too.
    now_ += hours(24 * 100);
    PassOutcome out = svc.RunPass(ctx_, budget, nullptr);
    // The ASSERT macros need a function that returns void, so a failure is only noted here and the
    // result still goes back to the caller.
    EXPECT_FALSE(out.error) << out.error.Message();
    return out.result;
  }
  guardian::Checksum Ref(const id::ID& file) {
    std::optional<guardian::Checksum> c = store_->Checksum(ctx_, file).value();
    EXPECT_TRUE(c.has_value());
    // A missing reference is reported above; the empty one returned here lets the caller's
    // comparisons fail without reading an empty optional.
    return c.value_or(guardian::Checksum{});
  }
  // Every event of the file, oldest first: "kind/severity/detail", "+resolved" when resolved.
  std::vector<std::string> Events(const id::ID& file) {
    std::vector<std::string> out;
    std::vector<Event> all = store_->RecentEvents(ctx_, 100).value();
    // The store lists the newest events first, so the list is walked backwards. The limit of 100
    // covers the events of all files together, before this filter.
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
      if (it->file_id != file) continue;
      out.push_back(it->kind + "/" + it->severity + "/" + it->detail + (it->resolved_at ? "+resolved" : ""));
    }
    return out;
  }

  Options opts_;
  std::ostringstream log_;
  Time now_ = FromUnixMilli(1800000000000);
  std::mutex mu_;
  Time clock_ = FromUnixMilli(1800000000000);
  std::vector<Duration> sleeps_;
  bool ctime_zero_ = false, flaky_ = false;
  int fail_errno_ = 0, flips_ = 0, published_ = 0;
};

// One file through passes: each step changes the file (or the readers), runs a pass and
// checks its counters; then the reference and the file's events.
TEST_F(PassTest, DecidesEachCaseFromSizeDateAndContent) {
  // What a step may act on. The date is the one the file had before any step, which lets a later
  // rewrite put it back to the nanosecond.
  struct Env {
    PassTest* t;
    Source src;
    std::string rel;
    struct timespec mtime;  // of the first write
  };
  struct Step {
    std::function<void(Env&)> change;
    std::string counters;
  };
  // Builds a step. Content and flag are captured by copy because the step runs long after this
  // call has returned. Writing sets a new date; with keep_date the first one is put back, so the
  // date no longer gives the write away.
  auto rewrite = [](std::string content, bool keep_date) {
    return [content, keep_date](Env& e) {
      e.t->WriteFile(e.src, e.rel, content);
      if (keep_date) e.t->Touch(e.src, e.rel, e.mtime.tv_sec, e.mtime.tv_nsec);
    };
  };
  auto nothing = [](Env&) {};
  struct Case {
    std::string name;
    std::vector<Step> steps;
    std::string state;
    std::string detail;
    Duration due;  // after the last pass
    std::vector<std::string> events;
    std::string digest_of;  // the reference's content
  };
  // Each step is followed by one pass, and the steps of a case share one service. The last fields
  // describe the end: state, detail, time until the next check, events, and the content the
  // reference must stand for. After a corruption that content is still "hello", not what lies on
  // the disk.
  const Case cases[] = {
      {"new file: first reference", {{nothing, "hashed=1"}}, "ok", "", hours(24 * 90), {}, "hello"},
      {"unchanged file verified", {{nothing, "hashed=1"}, {nothing, "verified=1"}}, "ok", "", hours(24 * 90), {},
       "hello"},
      {"touched: same bytes, new date",
       {{nothing, "hashed=1"}, {[](Env& e) { e.t->Touch(e.src, e.rel, 1700000000, 5); }, "verified=1"}},
       "ok", "", hours(24 * 90), {}, "hello"},
      {"replaced by another size",
       {{nothing, "hashed=1"}, {rewrite("good morning", false), "replaced=1"}},
       "ok", "", hours(24 * 90), {"replaced/info/size 5 → 12"}, "good morning"},
      {"rewritten under the same size and date",
       {{nothing, "hashed=1"}, {rewrite("jello", true), "rewritten=1"}},
       "ok", "", hours(24 * 90), {"rewritten/warning/content changed, date kept"}, "jello"},
      {"silent corruption: two equal reads",
       {{nothing, "hashed=1"},
        {[&](Env& e) {
           // This flag alone separates the case from the one before it: "jello" has the five bytes
           // of "hello" and the same date, and with a real change time the pass reports it as
           // rewritten.
           e.t->ctime_zero_ = true;
           rewrite("jello", true)(e);
         },
         "corrupted=1"}},
       "mismatch", "same size and date, another content", hours(24 * 7),
       {"corrupted/critical/same size and date, another content"}, "hello"},
      {"the same wrong bytes again: no second alert",
       {{nothing, "hashed=1"},
        {[&](Env& e) {
           e.t->ctime_zero_ = true;
           rewrite("jello", true)(e);
         },
         "corrupted=1"},
        {nothing, "corrupted=1"}},
       "mismatch", "same size and date, another content", hours(24 * 7),
       {"corrupted/critical/same size and date, another content"}, "hello"},
      {"the old bytes back: recovered",
       {{nothing, "hashed=1"},
        {[&](Env& e) {
           // The change time stays hidden in the last step as well, so the matching content is
           // what brings the file back to ok. The old alert ends up resolved and a separate
           // recovered event is added.
           e.t->ctime_zero_ = true;
           rewrite("jello", true)(e);
         },
         "corrupted=1"},
        {rewrite("hello", true), "verified=1"}},
       "ok", "", hours(24 * 90),
       {"corrupted/critical/same size and date, another content+resolved",
        "recovered/info/the content matches its reference again"},
       "hello"},
      {"two reads that differ: unstable",
       {{nothing, "hashed=1"},
        {[&](Env& e) {
           // The file itself isn't touched. Both reads of the pass get different first bytes, so
           // neither can be taken as its content: the reference keeps the digest of "hello" and
           // the next try is due after one day.
           e.t->ctime_zero_ = true;
           e.t->flaky_ = true;
         },
         "unreadable=1"}},
       "unreadable", "two reads gave different contents", hours(24),
       {"unstable/critical/two reads gave different contents"}, "hello"},
      {"unreadable at first: a zero placeholder, then hashed",
       {{[](Env& e) { e.t->fail_errno_ = EIO; }, "unreadable=1"},
        {[](Env& e) { e.t->fail_errno_ = 0; }, "hashed=1"}},
       "ok", "", hours(24 * 90), {"unreadable/critical/input/output error+resolved"}, "hello"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A pass takes files from all sources, so the file of an earlier case would show up in the
    // counters of this one.
    Exec("DELETE FROM media_files", {});
    ctime_zero_ = flaky_ = false;
    fail_errno_ = 0;
    // The distance from the start of the table is the index of the case, which gives each one a
    // source of its own: "case0", "case1" and so on.
    Env e{this, AddSource("case" + std::to_string(&c - cases)), "film.mkv", {}};
    id::ID file = AddFile(e.src, e.rel, "hello");
    struct stat st {};
    // Taken before the first step, as a later write would replace the date that rewrite has to
    // restore.
    ASSERT_EQ(::stat((e.src.root + "/" + e.rel).c_str(), &st), 0);
    e.mtime = st.st_mtim;
    std::shared_ptr<Service> svc = Make();
    Time last{};
    for (const Step& s : c.steps) {
      s.change(e);
      // Pass() moves now_ by the same hundred days, so this is the time the pass will run at. It
      // is compared with verified_at below, which shows that a check with a bad outcome is dated
      // too.
      last = now_ + hours(24 * 100);
      EXPECT_EQ(Counters(Pass(*svc)), s.counters);
    }
    guardian::Checksum ref = Ref(file);
    EXPECT_EQ(ref.state, c.state);
    EXPECT_EQ(ref.detail, c.detail);
    // The wait depends on the outcome: the worse the state, the sooner the file is read again.
    EXPECT_EQ(ref.due_at - ref.verified_at, c.due);
    EXPECT_EQ(ref.verified_at, last);
    ASSERT_EQ(::stat((e.src.root + "/" + e.rel).c_str(), &st), 0);
    // Size and date are compared with the disk only for a good state. With a problem the reference
    // goes on describing the last good content.
    if (c.state == "ok") {
      EXPECT_EQ(ref.mtime_ns, static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec);
      EXPECT_EQ(ref.size, st.st_size);
    }
    // The reference's digest is the one of the expected content.
    id::ID probe = AddFile(e.src, "expected", c.digest_of);
    // The probe needs an honest read: if flaky_ were still set it would end as unreadable, without
    // a digest to compare.
    ctime_zero_ = flaky_ = false;
    fail_errno_ = 0;
    // Pass() would move the date and make the case's own file due again, adding to its events.
    // Called directly, now_ stays where it is and that file is due in a day at the earliest, while
    // the probe has never been hashed.
    PassOutcome o = svc->RunPass(ctx_, hours(1), nullptr);
    ASSERT_FALSE(o.error);
    EXPECT_EQ(Ref(probe).digest, ref.digest);
    EXPECT_EQ(Events(file), c.events);
  }
}

// The same file goes through a first reference, a touch and a corruption, to see which fields each
// outcome may replace. A touch renews date and hash time around an equal digest; a corruption
// leaves those alone and puts the other digest beside them.
TEST_F(PassTest, AMismatchKeepsItsReferenceAndTheTouchedFileTakesANewHashTime) {
  Source s = AddSource("films");
  id::ID a = AddFile(s, "a.mkv", "hello");
  std::shared_ptr<Service> svc = Make();
  Pass(*svc);
  guardian::Checksum first = Ref(a);
  Touch(s, "a.mkv", 1700000000, 0);
  Pass(*svc);
  guardian::Checksum touched = Ref(a);
  EXPECT_EQ(touched.digest, first.digest);
  EXPECT_GT(touched.hashed_at, first.hashed_at);
  EXPECT_EQ(touched.mtime_ns, int64_t{1700000000} * 1000000000);
  // Corrupted: the reference keeps its digest, size, dates and hash time.
  ctime_zero_ = true;
  WriteFile(s, "a.mkv", "jello");
  // The date of the touch above, to the nanosecond. Any other date would make this an ordinary
  // change instead of a corruption.
  Touch(s, "a.mkv", 1700000000, 0);
  Pass(*svc);
  guardian::Checksum bad = Ref(a);
  EXPECT_EQ(bad.digest, first.digest);
  EXPECT_EQ(bad.hashed_at, touched.hashed_at);
  // Must stop the test when empty, because the next line reads the value.
  ASSERT_TRUE(bad.seen_digest);
  EXPECT_NE(*bad.seen_digest, first.digest);
  EXPECT_NE(log_.str().find("guardian: a file changed without its size or date: probable corruption"),
            std::string::npos);
}

// Both errors get a general wording in the reference, where a file of a shared library has
// "input/output error". The severity still depends on the error: EIO is critical, EACCES a
// warning.
TEST_F(PassTest, APrivateFileNeverShowsItsPathOrItsError) {
  struct Case {
    int err;
    std::string severity;
    std::string detail;
  };
  for (const Case& c : {Case{EIO, "critical", "read error"}, Case{EACCES, "warning", "permission denied"}}) {
    SCOPED_TRACE(c.detail);
    Exec("DELETE FROM media_files", {});
    Source s = AddSource("private-" + std::to_string(c.err), "online", true);
    id::ID f = AddFile(s, "secret-holiday.mkv", "x");
    fail_errno_ = c.err;
    std::shared_ptr<Service> svc = Make();
    std::string paused_file;
    // The busy question is asked in the middle of a pass, which makes it a way to look at the
    // running state: the file name shown there must already be the neutral label.
    svc->SetBusy([&](const Context&) -> Result<bool> {
      paused_file = svc->Pass().file;
      return false;
    });
    EXPECT_EQ(Counters(Pass(*svc)), "unreadable=1");
    EXPECT_EQ(paused_file, "(espace privé)");
    guardian::Checksum ref = Ref(f);
    EXPECT_EQ(ref.detail, c.detail);
    // The file could never be read, so its reference carries 32 zero bytes in place of a digest.
    EXPECT_EQ(ref.digest, Digest(32, 0));
    std::optional<Event> open = store_->OpenEvent(ctx_, kKindUnreadable, f, std::nullopt).value();
    ASSERT_TRUE(open);
    EXPECT_EQ(open->severity, c.severity);
    // Read back, a private file's event shows neither its detail nor its path.
    EXPECT_EQ(open->detail, "");
    EXPECT_EQ(open->rel_path, "");
    EXPECT_EQ(open->source_id, s.id);
    // The label must be present as well as the name absent, as an empty log would satisfy the
    // first check alone.
    EXPECT_EQ(log_.str().find("secret-holiday"), std::string::npos);
    EXPECT_NE(log_.str().find("(espace privé)"), std::string::npos);
  }
}

// Three ways for a file to be gone: nothing at the path, a folder in its place, and a source whose
// root has vanished. None of them says anything about the content, so no reference is written.
TEST_F(PassTest, GoneFilesAreSkippedWithoutARecordAndWithoutANotice) {
  Source s = AddSource("films");
  id::ID gone = AddFile(s, "gone.mkv", std::nullopt);
  id::ID folder = AddFile(s, "a-folder", std::nullopt);
  std::filesystem::create_directories(s.root + "/a-folder");
  Source lost = AddSource("lost");
  id::ID in_lost = AddFile(lost, "b.mkv", "b");
  // Removed only now, because AddFile has to write b.mkv into it first.
  std::filesystem::remove_all(lost.root);
  EXPECT_EQ(Counters(Pass(*Make())), "skipped=3");
  for (const id::ID& f : {gone, folder, in_lost}) EXPECT_FALSE(store_->Checksum(ctx_, f).value());
  EXPECT_EQ(published_, 0);
}

// A rate of 0 switches checksums off. The pass still succeeds, and its JSON keeps these five keys
// at zero while the problem counters don't appear.
TEST_F(PassTest, WithChecksumsOffNothingIsRead) {
  Source s = AddSource("films");
  AddFile(s, "a.mkv", "a");
  opts_.rate_mib = 0;
  std::shared_ptr<Service> svc = Make();
  EXPECT_FALSE(svc->Enabled());
  PassOutcome out = svc->RunPass(ctx_, hours(1), nullptr);
  EXPECT_FALSE(out.error);
  EXPECT_EQ(ToJSON(out.result).dump(), R"({"hashed":0,"verified":0,"replaced":0,"bytes":0,"left":0})");
  EXPECT_EQ(Int("SELECT count(*) FROM file_checksums"), 0);
}

// 1 MiB/s over files of 3 MiB (one read each): the window owes 3 s before the second file;
// a busy server stops the pass in 5 s waits and starts a new window afterwards.
TEST_F(PassTest, ThrottleKeepsTheRateWaitsWhileBusyAndResetsItsWindow) {
  opts_.rate_mib = 1;
  Source s = AddSource("films");
  std::string big(3 << 20, 'x');
  for (std::string name : {"1.mkv", "2.mkv", "3.mkv", "4.mkv"}) AddFile(s, name, big);
  std::shared_ptr<Service> svc = Make();
  int calls = 0;
  bool paused_seen = false;
  // Scripted by call number: the first answer is an error and doesn't hold the pass up, the second
  // is busy and starts a 5 s pause, the third ends it. The third call is made while the pass is
  // still paused, so that is where the flag can be seen.
  svc->SetBusy([&](const Context&) -> Result<bool> {
    ++calls;
    if (calls == 3) paused_seen = svc->Pass().paused;
    if (calls == 1) return Fail(Error::New("hub unreachable"));  // counts as idle
    return calls == 2;
  });
  std::vector<double> progress;
  PassOutcome out = svc->RunPass(ctx_, hours(1), [&](double f) { progress.push_back(f); });
  ASSERT_FALSE(out.error);
  EXPECT_EQ(Counters(out.result), "hashed=4");
  EXPECT_EQ(out.result.bytes, 4 * (3 << 20));
  // Only the busy wait counts as a pause; the two waits of 3 s for the rate don't.
  EXPECT_EQ(out.result.paused_ms, 5000);
  EXPECT_TRUE(paused_seen);
  // Without the new window after the pause the last wait would be 1 s.
  EXPECT_EQ(sleeps_, (std::vector<Duration>{seconds(3), seconds(5), seconds(3)}));
  EXPECT_EQ(progress, (std::vector<double>{0.25, 0.5, 0.75, 1.0}));
  EXPECT_FALSE(svc->Pass().running);
  EXPECT_EQ(published_, 1);
}

// The budget is looked at between files, not during a wait. The second file starts at 3 s, and the
// third is still begun within the 4 s although its own wait takes the clock to 6 s; only the
// fourth is left.
TEST_F(PassTest, ABudgetStopsThePassAndCountsWhatIsLeft) {
  opts_.rate_mib = 1;
  Source s = AddSource("films");
  std::string big(3 << 20, 'x');
  std::vector<id::ID> files;
  for (std::string name : {"1.mkv", "2.mkv", "3.mkv", "4.mkv"}) files.push_back(AddFile(s, name, big));
  std::shared_ptr<Service> svc = Make();
  PassOutcome out = svc->RunPass(ctx_, seconds(4), nullptr);
  ASSERT_FALSE(out.error);
  EXPECT_EQ(Counters(out.result), "hashed=3 left=1");
  // What was left is still a candidate, first in line.
  std::vector<Candidate> next = store_->Candidates(ctx_, now_, 10).value();
  // The three hashed files are due in 90 days, so the fourth is the only candidate at this date.
  ASSERT_EQ(next.size(), 1u);
}

// The first pass is held inside its busy question on another thread while the second is tried on
// this one. The second must return at once, empty and without error: if it waited for its turn the
// test would hang, as the first is released only afterwards.
TEST_F(PassTest, ASecondPassGivesWayWhileOneRuns) {
  Source s = AddSource("films");
  AddFile(s, "a.mkv", "a");
  std::shared_ptr<Service> svc = Make();
  std::promise<void> inside, release;
  std::shared_future<void> go = release.get_future().share();
  bool once = false;
  svc->SetBusy([&](const Context&) -> Result<bool> {
    // The question may be asked again, and a promise throws when it is set a second time.
    if (!once) {
      once = true;
      inside.set_value();
      go.wait();
    }
    return false;
  });
  std::future<PassOutcome> first = std::async(std::launch::async, [&] { return svc->RunPass(ctx_, hours(1), nullptr); });
  // Without this wait the second pass could start before the first and take its place.
  inside.get_future().wait();
  EXPECT_TRUE(svc->Pass().running);
  PassOutcome second = svc->RunPass(ctx_, hours(1), nullptr);
  EXPECT_FALSE(second.error);
  EXPECT_EQ(Counters(second.result), "");
  release.set_value();
  EXPECT_EQ(Counters(first.get().result), "hashed=1");
}

TEST_F(PassTest, ACancelledPassEndsWithItsContextAndClearsItsState) {
  opts_.rate_mib = 1;
  Source s = AddSource("films");
  std::string big(3 << 20, 'x');
  AddFile(s, "1.mkv", big);
  AddFile(s, "2.mkv", big);
  auto [ctx, cancel] = WithCancel(ctx_);
  // Cancels from inside the first wait, the 3 s owed before the second file. One file is therefore
  // done, and the outcome carries both the error and that partial result.
  opts_.sleep = [cancel = cancel](const Context& c, Duration) -> Status {
    cancel();
    return Fail(c.Err());
  };
  std::shared_ptr<Service> svc = Make();
  PassOutcome out = svc->RunPass(ctx, hours(1), nullptr);
  EXPECT_TRUE(Is(out.error, kCanceled)) << out.error.Message();
  EXPECT_EQ(out.result.hashed, 1);
  EXPECT_FALSE(svc->Pass().running);
  EXPECT_EQ(published_, 0);
}

// Accepting makes the digest already seen by the pass the new reference. It needs a mismatch to
// work on, so it is refused both before the corruption and after a first acceptance.
TEST_F(PassTest, AcceptTakesTheOtherContentWithoutReadingTheFile) {
  Source s = AddSource("films");
  id::ID f = AddFile(s, "a.mkv", "hello");
  struct stat st {};
  // The date has to be kept before the overwrite below, as only the same size and date lead to a
  // mismatch.
  ASSERT_EQ(::stat((s.root + "/a.mkv").c_str(), &st), 0);
  std::shared_ptr<Service> svc = Make();
  Pass(*svc);
  EXPECT_TRUE(Is(svc->Accept(ctx_, f).error(), kErrNothingToAccept));
  ctime_zero_ = true;
  WriteFile(s, "a.mkv", "jello");
  Touch(s, "a.mkv", st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  Pass(*svc);
  // Copied now, since accepting clears it from the reference.
  Digest seen = *Ref(f).seen_digest;
  fail_errno_ = EIO;  // the file is not read again
  int before = published_;
  // Sets the moment of acceptance apart from the last pass, so the checks on hashed_at and due_at
  // can tell which of the two was used.
  now_ += hours(1);
  ASSERT_TRUE(svc->Accept(ctx_, f));
  guardian::Checksum ref = Ref(f);
  EXPECT_EQ(ref.state, "ok");
  EXPECT_EQ(ref.digest, seen);
  EXPECT_FALSE(ref.seen_digest);
  EXPECT_EQ(ref.detail, "");
  EXPECT_EQ(ref.hashed_at, now_);
  EXPECT_EQ(ref.due_at, now_ + hours(24 * 90));
  EXPECT_EQ(published_, before + 1);
  EXPECT_EQ(Events(f), (std::vector<std::string>{"corrupted/critical/same size and date, another content+resolved",
                                                 "accepted/info/content accepted by an administrator"}));
  EXPECT_TRUE(Is(svc->Accept(ctx_, f).error(), kErrNothingToAccept));
  EXPECT_TRUE(Is(svc->Accept(ctx_, id::New()).error(), kErrNotFound));
}

// One open event per kind and file: a repeated alert succeeds but adds no row, even when the first
// has been acknowledged and no longer shows among the alerts. Only resolving it makes room for a
// second.
TEST_F(PassTest, AnAcknowledgedAlertStillHoldsBackASecondOneUntilResolved) {
  Source s = AddSource("films");
  id::ID f = AddFile(s, "a.mkv", "hello");
  std::shared_ptr<Service> svc = Make();
  ASSERT_TRUE(svc->Alert(ctx_, kKindUnreadable, kSeverityCritical, f, std::nullopt, "read error"));
  std::vector<Event> alerts = store_->Alerts(ctx_, 10).value();
  ASSERT_EQ(alerts.size(), 1u);
  ASSERT_TRUE(svc->Acknowledge(ctx_, alerts[0].id));
  Time first = now_;
  now_ += hours(1);
  ASSERT_TRUE(svc->Acknowledge(ctx_, alerts[0].id));
  // Acknowledging again is no error, but the time of the first one stays.
  EXPECT_EQ(store_->RecentEvents(ctx_, 10).value()[0].acknowledged_at, first);
  EXPECT_TRUE(Is(svc->Acknowledge(ctx_, id::New()).error(), kErrNotFound));
  EXPECT_TRUE(store_->Alerts(ctx_, 10).value().empty());
  ASSERT_TRUE(svc->Alert(ctx_, kKindUnreadable, kSeverityCritical, f, std::nullopt, "read error"));
  EXPECT_EQ(store_->RecentEvents(ctx_, 10).value().size(), 1u);
  ASSERT_TRUE(svc->ResolveFile(ctx_, f, now_));
  ASSERT_TRUE(svc->Alert(ctx_, kKindUnreadable, kSeverityCritical, f, std::nullopt, "read error"));
  EXPECT_EQ(store_->RecentEvents(ctx_, 10).value().size(), 2u);
}

// The listing is what sha256sum -c reads back in the source folder, odd names included.
TEST_F(PassTest, SumsAreCheckedBySha256sumInTheSourceFolder) {
  // The tool is needed as an independent reader of the format, so the test is skipped where it is
  // missing.
  if (access("/usr/bin/sha256sum", X_OK) != 0) GTEST_SKIP() << "sha256sum is not installed";
  Source s = AddSource("films");
  AddFile(s, "plain.mkv", "plain");
  AddFile(s, "back\\slash.mkv", "back");
  AddFile(s, "line\nfeed.mkv", "line");
  AddFile(s, "sub/dir/é t é.mp4", "summer");
  AddFile(s, "missing.mkv", std::nullopt, "missing");
  std::shared_ptr<Service> svc = Make();
  EXPECT_EQ(Counters(Pass(*svc)), "hashed=4");
  std::string sums;
  ASSERT_TRUE(svc->SourceSums(
      ctx_, [&](std::string_view l) { sums += l; return Ok(); }, s.id));
  // In the listing this is a name with two backslashes: each one is doubled, and a line feed
  // becomes a backslash and an n.
  EXPECT_NE(sums.find("  back\\\\slash.mkv\n"), std::string::npos) << sums;
  EXPECT_NE(sums.find("  line\\nfeed.mkv\n"), std::string::npos) << sums;
  // Four files and four line feeds: the one inside a name must be escaped, or it would split its
  // line and make five.
  EXPECT_EQ(std::count(sums.begin(), sums.end(), '\n'), 4);
  std::string list = tmp_.Join("SHA256SUMS");
  std::ofstream(list, std::ios::binary) << sums;
  // The names are relative to the source, so the tool has to run in its root. It exits with 0 only
  // if each listed file is found and matches.
  std::string cmd = "cd '" + s.root + "' && sha256sum --quiet -c '" + list + "' > /dev/null 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << sums;
  // A write failure stops the listing.
  int writes = 0;
  Status st = svc->SourceSums(
      ctx_, [&](std::string_view) -> Status { return ++writes == 2 ? Fail(Error::New("broken pipe")) : Ok(); }, s.id);
  EXPECT_FALSE(st);
  EXPECT_EQ(writes, 2);
  // An unknown source, or a private library's, is not found before anything is written.
  Source priv = AddSource("private", "online", true);
  for (const id::ID& src : {id::New(), priv.id}) {
    writes = 0;
    EXPECT_TRUE(Is(svc->SourceSums(ctx_, [&](std::string_view) { ++writes; return Ok(); }, src).error(),
                   kErrNotFound));
    EXPECT_EQ(writes, 0);
  }
}

TEST(SumsLine, EscapesOnlyNamesWithABackslashOrALineFeed) {
  Digest d(32, 0xab);
  std::string hex(64, ' ');
  // The byte 0xab written 32 times gives "abab…", 64 characters in lower case.
  for (size_t i = 0; i < 64; i += 2) hex[i] = 'a', hex[i + 1] = 'b';
  struct Case {
    std::string name, line;
  };
  // A name with a backslash or a line feed is escaped and its whole line gets a backslash in
  // front, which tells the reader to undo the escapes. The two characters of the fourth name turn
  // into four, while a tab is left as it is and needs no mark.
  for (const Case& c : {Case{"a b.mkv", hex + "  a b.mkv\n"}, Case{"a\\b", "\\" + hex + "  a\\\\b\n"},
                        Case{"a\nb", "\\" + hex + "  a\\nb\n"}, Case{"\\\n", "\\" + hex + "  \\\\\\n\n"},
                        Case{"tab\there", hex + "  tab\there\n"}}) {
    EXPECT_EQ(SumsLine({c.name, d}), c.line);
  }
}

}  // namespace
}  // namespace quillmere::guardian
