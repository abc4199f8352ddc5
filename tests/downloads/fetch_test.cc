// The fetch job and the direct transfer against loopback servers: a link that ends as a
// file in its library, resumption, the answers that fail or retry a download, the guards,
// the owner's question, pause and deletion during a transfer, and the job's own refusals.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "debrid/debrid.h"
#include "downloads/bindings.h"
#include "modules/protocol/protocol.h"
#include "downloads/fetch_fixture.h"
#include "jobs/queue.h"
#include "mediaanalysis/mediaanalysis.h"
#include "storage/root.h"
#include "testing/eventually.h"

namespace quillmere::downloads {
namespace {

using ::testing::HasSubstr;
using testing::Reply;
using testing::SeenRequest;
using testing::TestServer;

// Names the suite without adding to the fixture; the prober and private space tests further down
// belong to it too.
class FetchTest : public FetchFixture {};

// Keeps the fixture's default content type for whole answers, so a body served here is not taken
// for a web page by its header.
Reply Serve(const SeenRequest& r, const std::string& body) { return ServeFile(r, body); }

TEST_F(FetchTest, ALinkEndsAsAFileInItsLibrary) {
  std::string body = Bytes(300'000);
  TestServer srv([&](const SeenRequest& r) { return Serve(r, body); });
  Download d = Queue(srv.URL("/files/Film.2019.1080p.mkv?token=abc"), movies_, "Film.2019.1080p.mkv");
  // The bytes are staged on the library's disk, in its hidden folder.
  EXPECT_EQ(svc_->NewPart(ctx_, d), movies_root_ + "/.quillmere/" + d.id.String() + ".part");

  // The fixture's logger writes to lines_, so a failed run prints the service's log beside the
  // assertion.
  ASSERT_TRUE(RunJob(d)) << lines_.str();
  Download got = Stored(d.id);
  EXPECT_EQ(got.state, "completed");
  // The title and year read from the name make the folder, "Film (2019)", while the file keeps its
  // full name with the quality mark.
  EXPECT_EQ(got.imported_as, "Film (2019)/Film.2019.1080p.mkv");
  EXPECT_EQ(got.bytes_done, 300'000);
  EXPECT_EQ(got.bytes_total, 300'000);
  EXPECT_EQ(got.err_code, "");
  EXPECT_EQ(got.finished_at, now_);
  std::string placed = movies_root_ + "/Film (2019)/Film.2019.1080p.mkv";
  // Compared inside EXPECT_TRUE so that a mismatch does not print 300,000 binary bytes.
  EXPECT_TRUE(Read(placed) == body);
  struct stat st {};
  ASSERT_EQ(stat(placed.c_str(), &st), 0);
  // The stored time is in milliseconds and st_mtime in seconds, hence the division. The date comes
  // from the fixture's clock, not from the moment the file was written.
  EXPECT_EQ(st.st_mtime, UnixMilli(now_ - minutes(10)) / 1000) << "dated 10 minutes back";
  EXPECT_FALSE(Exists(movies_root_ + "/.quillmere")) << "the empty staging folder goes";
  // The completed download asks for one scan, of the source root that received the file.
  EXPECT_EQ(scans_, std::vector<std::string>{movies_root_});
  ASSERT_FALSE(progress_.empty());
  EXPECT_DOUBLE_EQ(progress_.back(), 1.0);

  std::vector<SeenRequest> seen = srv.Requests();
  ASSERT_EQ(seen.size(), 1u);
  // Asking for the identity encoding keeps byte counts and range offsets those of the file itself;
  // a compressed body would break both.
  EXPECT_EQ(seen[0].header.Get("Accept-Encoding"), "identity");
  EXPECT_FALSE(seen[0].header.Has("Range"));
  EXPECT_EQ(seen[0].header.Get("User-Agent"), "Quillmere downloads");
  // Every change went out as an event; the last one is the completion.
  std::vector<events::Event> evs = Events();
  ASSERT_FALSE(evs.empty());
  EXPECT_EQ((*evs.back().data)["state"], "completed");

  // A job for a download already completed does nothing.
  ASSERT_TRUE(RunJob(d));
  // The count is still one, so the second run returned success without contacting the server.
  EXPECT_EQ(srv.Requests().size(), 1u);
}

TEST_F(FetchTest, ACutBodyIsResumedFromWhereItStopped) {
  std::string body = Bytes(200'000, 3);
  std::atomic<int> calls{0};
  TestServer srv([&](const SeenRequest& r) {
    // The first request gets the cut answer and later ones the normal server, which honours
    // ranges.
    if (calls++ == 0) {
      // The headers promise the whole file; the connection closes after 70,000 bytes.
      return Reply{.raw = "HTTP/1.1 200 OK\r\nContent-Length: 200000\r\nContent-Type: application/octet-stream\r\n\r\n" +
                          body.substr(0, 70'000),
                   .close = true};
    }
    return Serve(r, body);
  });
  // The name is left empty, so the job has to take it from the last part of the address.
  Download d = Queue(srv.URL("/Film.2019.mkv"), movies_, "");
  // Attempt 1 of the 8 that LeaseOf allows, so a broken transfer can still be retried.
  jobs::JobError first = JobErrorOf(RunJob(d, 1));
  EXPECT_EQ(first.code, "download_retry");
  EXPECT_TRUE(first.retryable);
  Download mid = Stored(d.id);
  EXPECT_EQ(mid.state, "downloading") << "a retry leaves the state";
  EXPECT_EQ(mid.err_code, "retrying");
  EXPECT_THAT(mid.err_msg, ::testing::StartsWith("Nouvel essai bientôt : "));
  EXPECT_EQ(mid.bytes_done, 70'000);
  EXPECT_EQ(mid.name, "Film.2019.mkv") << "named from the address";

  ASSERT_TRUE(RunJob(d, 2)) << lines_.str();
  std::vector<SeenRequest> seen = srv.Requests();
  ASSERT_EQ(seen.size(), 2u);
  // Offsets start at zero: with 70,000 bytes on disk, numbers 0 to 69,999, the next one wanted is
  // 70000.
  EXPECT_EQ(seen[1].header.Get("Range"), "bytes=70000-");
  EXPECT_EQ(Stored(d.id).state, "completed");
  // The final file joins 70,000 bytes from the first run to 130,000 from the second; a gap or an
  // overlap at the seam would make the comparison fail.
  EXPECT_TRUE(Read(movies_root_ + "/Film (2019)/Film.2019.mkv") == body);
}

TEST_F(FetchTest, AResumeAnsweredWholeRestartsAndA416IsAlreadyWhole) {
  std::string body = Bytes(50'000, 5);
  // The server ignores ranges: 200 with the whole file, which replaces the part.
  TestServer whole([&](const SeenRequest&) { return Reply{.body = body}; });
  Download d = Queue(whole.URL("/Film.2019.mkv"), movies_, "Film.2019.mkv");
  std::string part = svc_->NewPart(ctx_, d);
  // The part is longer than the real file. Appending would give 130,000 bytes, and writing over it
  // without truncating would leave 30,000 "x" at the end, so equality with the body proves the
  // part was emptied first.
  Write(part, std::string(80'000, 'x'));
  ASSERT_TRUE(RunJob(d)) << lines_.str();
  EXPECT_EQ(whole.Requests().at(0).header.Get("Range"), "bytes=80000-");
  EXPECT_TRUE(Read(movies_root_ + "/Film (2019)/Film.2019.mkv") == body) << "truncated, not appended";

  // 416 to the range: the part is the file.
  TestServer done([&](const SeenRequest&) { return Reply{.status = 416}; });
  Download e = Queue(done.URL("/Other.2018.mkv"), movies_, "Other.2018.mkv");
  // The part already holds the 50,000 bytes of the file. The server never sends a body, so the
  // finished file can come from the part alone.
  Write(svc_->NewPart(ctx_, e), body);
  ASSERT_TRUE(RunJob(e)) << lines_.str();
  EXPECT_EQ(Stored(e.id).state, "completed");
  EXPECT_TRUE(Read(movies_root_ + "/Other (2018)/Other.2018.mkv") == body);
}

TEST_F(FetchTest, AResumedAnswerOfAnotherRangeIsAskedAgainFromZero) {
  std::string body = Bytes(40'000, 9);
  TestServer srv([&](const SeenRequest& r) {
    // The job asked from byte 10,000 and is answered from byte 0. Appending that would give 50,000
    // bytes, the first 10,000 of them twice, so the start in Content-Range has to match the one
    // requested.
    if (r.header.Has("Range"))  // the whole file, announced as a range: it would be spliced
      return Reply{.status = 206, .headers = {{"Content-Range", "bytes 0-39999/40000"}}, .body = body};
    return Reply{.body = body};
  });
  Download d = Queue(srv.URL("/Film.2019.mkv"), movies_, "Film.2019.mkv");
  Write(svc_->NewPart(ctx_, d), body.substr(0, 10'000));
  ASSERT_TRUE(RunJob(d)) << lines_.str();
  std::vector<SeenRequest> seen = srv.Requests();
  // Both requests belong to one run: the wrong range is dropped and the file asked for again
  // without a Range header, with no retry of the job.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].header.Get("Range"), "bytes=10000-");
  EXPECT_FALSE(seen[1].header.Has("Range"));
  EXPECT_TRUE(Read(movies_root_ + "/Film (2019)/Film.2019.mkv") == body);
}

TEST_F(FetchTest, AnswersThatFailOrRetry) {
  std::string html = "<!DOCTYPE html><html><body>Lien expiré</body></html>";
  struct Case {
    std::string name;
    Reply reply;
    std::string code;
    bool retryable;
    std::string message;  // empty: not checked
    // False makes the test check that the part is gone; true asserts nothing about it.
    bool part_kept;
  };
  // The client errors listed here end the download at once, while 500, 429 and a 206 nobody asked
  // for are retried. A page announced as HTML is refused by its header; the same page sent as
  // octet-stream is recognised by its first bytes, once some have been written, hence a part to
  // remove.
  const std::vector<Case> cases = {
      {"401", Reply{.status = 401}, "link_dead", false, "Le lien ne répond plus (HTTP 401).", true},
      {"403", Reply{.status = 403}, "link_dead", false, "Le lien ne répond plus (HTTP 403).", true},
      {"404", Reply{.status = 404}, "link_dead", false, "Le lien ne répond plus (HTTP 404).", true},
      {"410", Reply{.status = 410}, "link_dead", false, "Le lien ne répond plus (HTTP 410).", true},
      {"500", Reply{.status = 500}, "download_retry", true, "Le serveur distant a répondu HTTP 500.", true},
      {"429", Reply{.status = 429, .headers = {{"Retry-After", "0"}}}, "download_retry", true,
       "Le serveur distant a répondu HTTP 429.", true},
      {"206 unasked", Reply{.status = 206, .headers = {{"Content-Range", "bytes 0-2/3"}}, .body = "abc"},
       "download_retry", true, "Le serveur distant a répondu HTTP 206.", true},
      {"gzip", Reply{.headers = {{"Content-Encoding", "gzip"}}, .body = "x"}, "compressed_response", false,
       "Le serveur distant envoie ce fichier compressé : il ne serait pas lisible.", true},
      {"html page", Reply{.headers = {{"Content-Type", "text/html; charset=utf-8"}}, .body = html}, "not_a_file",
       false, "Le lien mène à une page web, pas à un fichier (lien expiré ou page d’attente de l’hébergeur ?).", true},
      {"html as a file", Reply{.headers = {{"Content-Type", "application/octet-stream"}}, .body = html},
       "not_a_file", false, "Le lien renvoie une page web, pas un fichier.", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer srv([&](const SeenRequest&) { return c.reply; });
    // A new download for each case, so no part from an earlier case turns the request into a
    // resume.
    Download d = Queue(srv.URL("/Film.2019.mkv"), movies_, "Film.2019.mkv");
    jobs::JobError err = JobErrorOf(RunJob(d));
    EXPECT_EQ(err.code, c.code);
    EXPECT_EQ(err.retryable, c.retryable);
    Download got = Stored(d.id);
    // A retry has two codes: the job error says download_retry, while the download says "retrying"
    // with the cause behind a prefix. A final failure gives both the same code and leaves the
    // message bare.
    if (c.retryable) {
      EXPECT_EQ(got.err_code, "retrying");
      EXPECT_EQ(got.err_msg, "Nouvel essai bientôt : " + c.message);
    } else {
      EXPECT_EQ(got.state, "failed");
      EXPECT_EQ(got.err_code, c.code);
      EXPECT_EQ(got.err_msg, c.message);
    }
    if (!c.part_kept) {
      EXPECT_FALSE(Exists(svc_->NewPart(ctx_, d))) << "the sniffed page is removed";
    }
  }
  // identity, in capitals and spaces, is no compression.
  std::string body = Bytes(1000);
  // The header value is compared after trimming and without regard to case, so " IDENTITY " passes
  // where "gzip" was refused.
  TestServer plain([&](const SeenRequest&) { return Reply{.headers = {{"Content-Encoding", " IDENTITY "}}, .body = body}; });
  Download ok = Queue(plain.URL("/Film.2019.mkv"), movies_, "Film.2019.mkv");
  EXPECT_TRUE(RunJob(ok)) << lines_.str();
}

TEST_F(FetchTest, A502KeepsRetryingThenFailsOnTheLastAttempt) {
  TestServer srv([](const SeenRequest&) { return Reply{.status = 502}; });
  Download d = Queue(srv.URL("/Film.2019.mkv"), movies_, "Film.2019.mkv");
  // Attempts 1 to 7 of 8 leave the download waiting for another try; the rows above it in the
  // queue are not involved, since each run is called directly.
  for (int attempt = 1; attempt <= 7; ++attempt) {
    jobs::JobError err = JobErrorOf(RunJob(d, attempt));
    EXPECT_EQ(err.code, "download_retry");
    EXPECT_EQ(Stored(d.id).err_code, "retrying");
  }
  // The attempt now equals max_attempts, so the same 502 becomes final: the code changes, the job
  // may not be retried, and the message loses its "Nouvel essai" prefix.
  jobs::JobError last = JobErrorOf(RunJob(d, 8));
  EXPECT_EQ(last.code, "download_failed");
  EXPECT_FALSE(last.retryable);
  Download got = Stored(d.id);
  EXPECT_EQ(got.state, "failed");
  EXPECT_EQ(got.err_msg, "Le serveur distant a répondu HTTP 502.");
}

TEST_F(FetchTest, GuardsBeforeAndDuringTheTransfer) {
  TestServer srv([](const SeenRequest&) { return Reply{.body = Bytes(5000)}; });
  // A part already above the limit: removed, refused before any request.
  svc_->SetLimits(kGiB, 0);
  Download big = Queue(srv.URL("/Film.2019.mkv"), movies_, "Film.2019.mkv");
  std::string part = svc_->NewPart(ctx_, big);
  // The comma runs Write first, because truncate needs an existing file. It then extends the empty
  // file to one byte over the 1 GiB limit without writing that much data.
  ASSERT_EQ(truncate((Write(part, ""), part.c_str()), kGiB + 1), 0);
  jobs::JobError err = JobErrorOf(RunJob(big));
  EXPECT_EQ(err.code, "too_large");
  EXPECT_EQ(err.message, "Fichier trop volumineux : la limite est de 1 Gio (réglage du module).");
  EXPECT_FALSE(Exists(part));
  // The size of the part was enough to refuse the download, so the server was never asked.
  EXPECT_TRUE(srv.Requests().empty());

  // Free space under what must be kept.
  Build([](Options& o) { o.free_space = [](std::string_view) { return std::optional<uint64_t>(5 * kGiB); }; });
  // Set after Build, which makes a new service and puts back a reserve of zero. With 5 GiB
  // reported free and 10 GiB to keep, no download can start.
  svc_->SetLimits(200 * kGiB, 10 * kGiB);
  Download full = Queue(srv.URL("/Film.2019.mkv"), movies_, "Film.2019.mkv");
  err = JobErrorOf(RunJob(full));
  EXPECT_EQ(err.code, "disk_full");
  EXPECT_EQ(Stored(full.id).err_msg,
            "Espace disque insuffisant : le serveur doit garder 10 Gio libres (réglage du module).");

  // The owner lost the right: refused before the transfer.
  Build([](Options& o) {
    // The right is asked again when the job runs, not just when the link is added, so a download
    // queued earlier is refused once the owner has lost it.
    o.may_download = [](const Context&, const id::ID&, const id::ID&) -> Result<bool> { return false; };
  });
  Download forbidden = Queue(srv.URL("/Film.2019.mkv"), movies_, "Film.2019.mkv");
  EXPECT_EQ(JobErrorOf(RunJob(forbidden)).code, "download_forbidden");
}

TEST_F(FetchTest, TheDefaultClientRefusesALoopbackLink) {
  // The change runs after Build has set the loopback client, so null wins and the service uses its
  // own client, which does not reach private addresses.
  Build([](Options& o) { o.http = nullptr; });
  TestServer srv([](const SeenRequest&) { return Reply{.body = "x"}; });
  Download d = Queue(srv.URL("/Film.2019.mkv"), movies_, "Film.2019.mkv");
  jobs::JobError err = JobErrorOf(RunJob(d));
  EXPECT_EQ(err.code, "link_refused");
  EXPECT_FALSE(err.retryable);
  EXPECT_THAT(Stored(d.id).err_msg, ::testing::StartsWith("Lien refusé : il mène à une adresse privée ou locale"));
  // The refusal came before any request arrived, and it is final, since trying again would lead to
  // the same address.
  EXPECT_TRUE(srv.Requests().empty());
}

TEST_F(FetchTest, AnAutomaticDestinationAsksFilmOrSeriesThenCompletes) {
  // The owner may download into the film library alone (the fixture's older libraries have
  // no folder).
  Build([this](Options& o) {
    o.may_download = [this](const Context&, const id::ID&, const id::ID& lib) -> Result<bool> { return lib == movies_; };
  });
  std::string body = Bytes(20'000, 11);
  // Changed by the test while the server is running and read in its handler, hence atomic.
  std::atomic<bool> expired{false};
  TestServer srv([&](const SeenRequest& r) {
    if (expired) return Reply{.status = 404};
    return Serve(r, body);
  });
  // The name has no year or episode number, and the destination is automatic, so nothing in it
  // settles whether this is a film or a series.
  Download d = Queue(srv.URL("/Film.1080p.mkv"), movies_, "Film.1080p.mkv", true);
  // Asking the owner is a success for the job: an error would send it through the retries while
  // the download waits for an answer.
  Result<std::string> first = RunJob(d);
  ASSERT_TRUE(first) << first.error().Message();
  Download asked = Stored(d.id);
  EXPECT_EQ(asked.state, "paused");
  EXPECT_EQ(asked.err_code, "needs_choice");
  EXPECT_EQ(asked.err_msg,
            "Film ou série ? Quillmere n’a pas su le dire d’après le nom : choisissez, et le téléchargement reprend.");
  std::string part = svc_->FindPart(ctx_, asked);
  ASSERT_FALSE(part.empty());
  EXPECT_TRUE(Read(part) == body) << "the whole part waits for the answer";

  // The link has expired meanwhile: the whole part needs no request.
  expired = true;
  // The answer puts the paused download back in the queue with its type and identifier; the file
  // already on disk is untouched.
  Download answered = svc_->Classify(ctx_, owner_, d.id, "movie", "603").value();
  EXPECT_EQ(answered.state, "queued");
  Result<std::string> second = RunJob(d);
  ASSERT_TRUE(second) << second.error().Message();
  Download got = Stored(d.id);
  EXPECT_EQ(got.state, "completed") << got.err_code << " " << got.err_msg;
  // Without a year in the name the folder is the bare title, "Film", where the earlier tests got
  // "Film (2019)".
  EXPECT_EQ(got.imported_as, "Film/Film.1080p.mkv");
  EXPECT_THAT(Read(movies_root_ + "/Film/Film.1080p.nfo"), HasSubstr("/movie/603"));
  // Still the one request of the first run, although the server would now answer 404: a complete
  // part goes straight to the import.
  EXPECT_EQ(srv.Requests().size(), 1u);
}

TEST_F(FetchTest, PauseAndDeleteDuringAThrottledTransfer) {
  std::string body = Bytes(2 << 20, 13);
  TestServer srv([&](const SeenRequest& r) { return Serve(r, body); });
  for (bool remove : {false, true}) {
    SCOPED_TRACE(remove ? "delete" : "pause");
    // The second argument limits the rate in bytes per second: 2,097,152 bytes at 400,000 take
    // about 5.2 s, which leaves time to act in the middle of the transfer.
    svc_->SetEnabled(true, 400'000);  // about 5 s for the file
    Download d = Queue(srv.URL("/Film.2019.mkv"), movies_, "Film.2019.mkv");
    Result<std::string> out;
    // The job needs its own thread, since RunJob blocks until the transfer ends and the pause or
    // deletion has to arrive before that.
    std::thread job([&] { out = RunJob(d); });
    // Waits for recorded progress, so the action below meets a transfer under way and not a job
    // that has yet to start.
    testing::Eventually([&] { return Stored(d.id).bytes_done > 0; });
    if (remove) {
      ASSERT_TRUE(svc_->Delete(ctx_, owner_, d.id));
    } else {
      ASSERT_TRUE(svc_->Pause(ctx_, owner_, d.id));
    }
    // The thread writes out, so it must have ended before the result is read.
    job.join();
    // Being stopped by the owner is a normal end for the job, not an error to retry.
    EXPECT_TRUE(out) << out.error().Message();
    // Follows the staging layout that the first test checks against NewPart: a hidden folder under
    // the source root and the download's id.
    std::string part = movies_root_ + "/.quillmere/" + d.id.String() + ".part";
    if (remove) {
      EXPECT_FALSE(Exists(part));
    } else {
      Download got = Stored(d.id);
      EXPECT_EQ(got.state, "paused");
      EXPECT_TRUE(Exists(part)) << "the part is kept";
      // Fewer bytes than the file prove that the pause cut the transfer short and did not come
      // after it.
      EXPECT_LT(got.bytes_done, static_cast<int64_t>(body.size()));
    }
  }
}

TEST_F(FetchTest, ASilentServerEndsTheReadAndTheJobRetries) {
  // The server stays silent for 2 s against a limit of 300 ms, so the read ends by the idle limit
  // and well before the client's own timeout of 20 s.
  Build([](Options& o) { o.idle_limit = milliseconds(300); });
  TestServer srv([](const SeenRequest&) {
    // The headers and a few bytes, then nothing for longer than the limit.
    return Reply{.raw = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + Bytes(1000), .pause = seconds(2)};
  });
  Download d = Queue(srv.URL("/Film.2019.mkv"), movies_, "Film.2019.mkv");
  jobs::JobError err = JobErrorOf(RunJob(d));
  EXPECT_EQ(err.code, "download_retry");
  EXPECT_EQ(err.message, "Le serveur distant ne répond pas correctement.");
  // The bytes received before the silence are recorded and the part stays, so the next attempt can
  // resume from 1000.
  EXPECT_EQ(Stored(d.id).bytes_done, 1000);
  EXPECT_TRUE(Exists(svc_->FindPart(ctx_, d)));
}

TEST_F(FetchTest, TheWaitsOfTheRateLimitAreNoSilence) {
  // Each 256 KiB chunk waits about 0.65 s for its slot, longer than the idle limit.
  Build([](Options& o) { o.idle_limit = milliseconds(300); });
  // One chunk is 262,144 bytes, which at 400,000 a second makes about 0.66 s, twice the idle
  // limit. If the wait for a slot counted as silence, the transfer would be cut at the first one.
  svc_->SetEnabled(true, 400'000);
  // Long enough for several chunks: two full ones and a rest of 75,712 bytes.
  std::string body = Bytes(600'000, 19);
  TestServer srv([&](const SeenRequest& r) { return Serve(r, body); });
  Download d = Queue(srv.URL("/Film.2019.mkv"), movies_, "Film.2019.mkv");
  Result<std::string> r = RunJob(d);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(Read(movies_root_ + "/Film (2019)/Film.2019.mkv") == body);
}

TEST_F(FetchTest, TheJobsOwnRefusals) {
  TestServer srv([](const SeenRequest&) { return Reply{.body = Bytes(100)}; });
  // The module switched off: a queued job fails its download.
  Download off = Queue(srv.URL("/Film.2019.mkv"), movies_, "Film.2019.mkv");
  // Switched off after the download was queued, so it is the job that has to notice, and it also
  // records the failure on the download.
  svc_->SetEnabled(false, 0);
  EXPECT_EQ(JobErrorOf(RunJob(off)).code, "module_disabled");
  EXPECT_EQ(Stored(off.id).err_msg, "Le module Téléchargements est désactivé.");
  svc_->SetEnabled(true, 0);

  // A payload that names no download touches nothing.
  for (const std::string& payload : {std::string("{}"), std::string("not json"),
                                     nlohmann::json{{"download_id", id::Encode("lib", id::New())}}.dump()}) {
    // The three payloads fail at different steps: no download_id, text that is not JSON, and a
    // well-formed id with the prefix of another kind.
    jobs::Lease l{.type = "downloads.fetch", .payload = payload, .attempt = 1, .max_attempts = 8};
    Result<std::string> r = svc_->HandleFetch(ctx_, l, nullptr);
    EXPECT_EQ(JobErrorOf(r).code, "bad_payload") << payload;
  }
  // A deleted download ends the job quietly.
  Download gone = Queue(srv.URL("/x.mkv"), movies_, "x.mkv");
  // Deleted in the store directly, past the service, so the job finds no row when it starts.
  ASSERT_TRUE(store_->Delete(ctx_, gone.id));
  // Success here ends the job; an error would have it retried for a row that cannot come back.
  EXPECT_TRUE(RunJob(gone));

  // A link sealed under another key.
  std::vector<uint8_t> key(32);
  ASSERT_TRUE(RandomBytes(key));
  std::shared_ptr<const secretbox::Box> other = secretbox::Box::New(key).value();
  // Sealed for the right row and column, but with a key the service does not have, so the key
  // alone makes it unreadable.
  Download unreadable = Queue(srv.URL("/Film.2019.mkv"), movies_, "Film.2019.mkv", false, other.get());
  EXPECT_EQ(JobErrorOf(RunJob(unreadable)).code, "source_unreadable");
  EXPECT_EQ(Stored(unreadable.id).err_msg, "Le lien enregistré est illisible (clé du serveur changée ?).");

  // A name that is not media stays where it arrived.
  Download text = Queue(srv.URL("/notes.txt"), movies_, "notes.txt");
  // The bytes served would pass for a file and not a web page; it is the .txt name that the
  // fixture's media test turns down.
  jobs::JobError err = JobErrorOf(RunJob(text));
  EXPECT_EQ(err.code, "not_media");
  EXPECT_EQ(err.message,
            "« notes.txt » n’est pas un fichier vidéo ou audio reconnu : il reste dans le dossier d’arrivée.");

  // No source of the library online: retried with its own text.
  id::ID offline = AddShared("movies", 50);
  // The library has a source, but it is marked unavailable, so there is no folder to receive the
  // part.
  AddSource(offline, "offline", "unavailable");
  Download nowhere = Queue(srv.URL("/Film.2019.mkv"), offline, "Film.2019.mkv");
  EXPECT_EQ(JobErrorOf(RunJob(nowhere)).message, "Aucun dossier de la bibliothèque n’est en ligne.");
}

TEST_F(FetchTest, LongMessagesAreCutOnACharacterBoundary) {
  // A Said text of 400 bytes, the 300th inside a two-byte character.
  std::string text(299, 'a');
  // Fifty two-byte characters after 299 single bytes: byte 300 is the first half of the first "é".
  for (int i = 0; i < 50; ++i) text += "é";
  Download d = Queue("http://127.0.0.1:1/x.mkv", movies_, "x.mkv");
  // Called directly, with no job and no transfer: the address of this download is never contacted.
  svc_->FailDownload(ctx_, "x", text, d);
  std::string msg = Stored(d.id).err_msg;
  // A cut at exactly 300 bytes would leave half a character and invalid UTF-8. The cut moves back
  // to 299, and the ellipsis marks the missing text.
  EXPECT_EQ(msg, std::string(299, 'a') + "…");
}

}  // namespace
}  // namespace quillmere::downloads

namespace quillmere::downloads {
namespace {

// A debrid module program: it caches a magnet in two polls, then unlocks its file to a
// loopback address; or refuses as the module would.
class FakeDebridProgram final : public modules::external::Program {
 public:
  // The address given for every unlocked link; a test sets it once its server is running and its
  // port is known.
  std::string file_url;
  std::string refuse;  // a module error code answered by debrid.unlock when set
  int polls = 0;
  // Holds the links accepted for unlocking; a refused unlock returns before adding to it.
  std::vector<std::string> unlocked;
  Status Call(const Context&, std::string_view method, const nlohmann::json& params,
              protocol::Answer* answer) override {
    nlohmann::json out;
    if (method == "debrid.submit") {
      // The spaces around the name are there to be trimmed by the service. The size matches the
      // 30,000 bytes that the magnet test serves.
      out = {{"ref", "ref-1"}, {"name", " Film.2019.1080p.mkv "}, {"size", 30'000}};
    } else if (method == "debrid.torrent") {
      // Accepts no reference but the one debrid.submit gave, so a test passes just when the
      // service carries it from one call to the next.
      if (params.value("ref", "") != "ref-1") return Fail(Error::Make(protocol::Error("debrid_refused", "inconnu")));
      // The first poll reports 40% and no link; the second, and those after it, report the torrent
      // complete with the hoster's link, which still has to be unlocked.
      out = ++polls == 1 ? nlohmann::json{{"ratio", 0.4}, {"rate", 1000}}
                         : nlohmann::json{{"ratio", 1.0}, {"link", "https://hoster.example/cached"}};
    } else if (method == "debrid.unlock") {
      if (!refuse.empty()) return Fail(Error::Make(protocol::Error(refuse, "Compte non premium.")));
      unlocked.push_back(params.value("link", ""));
      out = {{"link", file_url}};
    } else {
      return Fail(Error::New("unexpected"));
    }
    // Checked for each known method, so a service that forgot the token on one of the calls would
    // fail the job.
    if (params.value("token", "") != "tok") return Fail(Error::New("wrong token"));
    if (answer) {
      answer->result = out;
      answer->has_result = true;
    }
    return Ok();
  }
  Status Check(const Context&) override { return Ok(); }
  void Close() override {}
  void Configure(const Context&, bool, const modules::Values&) override {}
  modules::Manifest Manifest() const override { return {.id = "debrid.megadebrid"}; }
  Status Purge(const Context&) override { return Ok(); }
  std::string Unavailable() const override { return ""; }
  std::vector<modules::Notice> Notices() const override { return {}; }
};

class DebridFetchTest : public FetchFixture {
 protected:
  void SetUp() override {
    FetchFixture::SetUp();
    // Polls every 10 ms, so the two polls of a magnet do not slow the test. Build replaces svc_,
    // so it has to run before the binding is made, which would otherwise hold the previous
    // service.
    Build([](Options& o) { o.caching_poll = milliseconds(10); });
    program_ = std::make_shared<FakeDebridProgram>();
    binding_ = std::make_shared<DebridModule>(program_, svc_);
    binding_->Configure(ctx_, true, {});
    Account a{.provider = "megadebrid", .name = "Zoé"};
    std::string token = "tok";
    // The account goes into the store without Connect, which this program does not answer. The
    // token is therefore sealed here, under the associated data that the service uses to open it.
    std::vector<uint8_t> sealed =
        box_->Seal(std::span(reinterpret_cast<const uint8_t*>(token.data()), token.size()),
                   secretbox::AD("debrid_accounts", "token_sealed", "megadebrid"))
            .value();
    ASSERT_TRUE(store_->PutAccount(ctx_, a, sealed, now_));
  }
  // Queue inserts a plain direct link, so the row is then changed in the database to a magnet on
  // the debrid route. The returned copy gets the same values.
  Download Magnet() {
    Download d = Queue("magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567", movies_, "");
    d.source_kind = "magnet";
    d.route = "debrid";
    EXPECT_TRUE(sqlitedb::Exec(ctx_, db_->Writer(), "UPDATE downloads SET source_kind = 'magnet', route = 'debrid' WHERE id = ?",
                               {d.id.Bytes()}));
    return d;
  }
  std::shared_ptr<FakeDebridProgram> program_;
  std::shared_ptr<DebridModule> binding_;
};

TEST_F(DebridFetchTest, AMagnetIsCachedUnlockedAndFetched) {
  std::string body = Bytes(30'000, 17);
  TestServer srv([&](const SeenRequest& r) { return Serve(r, body); });
  program_->file_url = srv.URL("/dl/Film.2019.1080p.mkv");
  Download d = Magnet();
  Result<std::string> r = RunJob(d);
  ASSERT_TRUE(r) << r.error().Message();
  Download got = Stored(d.id);
  EXPECT_EQ(got.state, "completed");
  EXPECT_EQ(got.remote_ref, "ref-1");
  // The name was empty when queued; it now comes from the debrid answer, without its spaces.
  EXPECT_EQ(got.name, "Film.2019.1080p.mkv");
  EXPECT_EQ(got.imported_as, "Film (2019)/Film.2019.1080p.mkv");
  EXPECT_EQ(program_->unlocked, std::vector<std::string>{"https://hoster.example/cached"});
  // Caching is the first half of the job.
  ASSERT_GE(progress_.size(), 3u);
  // The ratio is halved while caching: 0.4 gives 0.2 and 1.0 gives 0.5. The transfer then fills
  // the other half, up to 1.0.
  EXPECT_DOUBLE_EQ(progress_[0], 0.2);
  EXPECT_DOUBLE_EQ(progress_[1], 0.5);
  EXPECT_DOUBLE_EQ(progress_.back(), 1.0);
  for (double p : progress_) EXPECT_TRUE(p >= 0 && p <= 1) << p;
  // The caching state was announced.
  bool caching = false;
  // Looks through all the events, since caching is a passing state that the stored row no longer
  // shows at the end.
  for (const events::Event& e : Events()) caching = caching || (*e.data)["state"] == "caching";
  EXPECT_TRUE(caching);

  // A hoster's link is unlocked as it is, then fetched.
  Download hosted = Queue("https://1fichier.com/?abcdef", movies_, "");
  // The route changes but source_kind stays "url", so the link goes straight to unlocking without
  // being submitted or polled.
  ASSERT_TRUE(sqlitedb::Exec(ctx_, db_->Writer(), "UPDATE downloads SET route = 'debrid' WHERE id = ?",
                             {hosted.id.Bytes()}));
  r = RunJob(hosted);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(program_->unlocked.back(), "https://1fichier.com/?abcdef");
  // The fake unlocks to the same address, so the second file has the name of the first. It gets "
  // (2)" before its extension and the first is not overwritten.
  EXPECT_EQ(Stored(hosted.id).imported_as, "Film (2019)/Film.2019.1080p (2).mkv");
}

TEST_F(DebridFetchTest, AccountFailuresAndSwitches) {
  program_->refuse = "debrid_not_premium";
  Download d = Magnet();
  jobs::JobError err = JobErrorOf(RunJob(d));
  EXPECT_EQ(err.code, "debrid_not_premium");
  EXPECT_EQ(Stored(d.id).err_msg, "Compte non premium.");
  // The failure is written twice: on the download that met it, and on the account, where it
  // concerns the downloads to come.
  EXPECT_EQ(svc_->AccountOf(ctx_).value().err_code, "debrid_not_premium") << "the account records it";

  Account off = svc_->AccountOf(ctx_).value();
  off.route_torrents = false;
  std::string token = "tok";
  // The account row is written together with its sealed token, so turning off one route here means
  // sealing the token again.
  ASSERT_TRUE(store_->PutAccount(
      ctx_, off,
      box_->Seal(std::span(reinterpret_cast<const uint8_t*>(token.data()), token.size()),
                 secretbox::AD("debrid_accounts", "token_sealed", "megadebrid"))
          .value(),
      now_));
  // The token is still there; the torrents switch alone refuses the magnet.
  EXPECT_EQ(JobErrorOf(RunJob(Magnet())).code, "debrid_route_disabled");
  // The route is still off, yet the code changes to debrid_not_linked: a missing module is
  // reported ahead of a disabled route.
  binding_->Close();
  EXPECT_EQ(JobErrorOf(RunJob(Magnet())).code, "debrid_not_linked");
}

}  // namespace
}  // namespace quillmere::downloads

namespace quillmere::downloads {
namespace {

// A prober that answers what the test gives it.
class FakeProber final : public mediaanalysis::Prober {
 public:
  quillmere::Result<mediaanalysis::Analysis> answer;
  std::vector<std::string> probed;
  // Ignores the root and the file's content: it notes the relative path and returns the answer the
  // test has set.
  quillmere::Result<mediaanalysis::Analysis> Probe(const Context&, const storage::Root&,
                                                   std::string_view rel) override {
    probed.emplace_back(rel);
    return answer;
  }
};

TEST_F(FetchTest, TheProbersAnswers) {
  auto prober = std::make_shared<FakeProber>();
  // The service keeps a pointer to this prober, so changing its answer below is enough for each
  // case, without building the service again.
  Build([&](Options& o) { o.probe = prober; });
  std::string body = Bytes(1000);
  TestServer srv([&](const SeenRequest&) { return Reply{.body = body}; });
  using Analysis = mediaanalysis::Analysis;
  struct Case {
    std::string name;
    quillmere::Result<Analysis> answer;
    std::string code;  // empty: completed
    std::string message;
  };
  Analysis audio{.streams = {{.kind = "audio"}}, .tags = {{"title", "Chanson"}}};
  Analysis data{.streams = {{.kind = "data"}}};
  // A missing ffprobe does not block a download, which completes unchecked. An unreadable file or
  // one without image or sound is refused for good, while an engine that failed to run says
  // nothing about the file, so that job is retried.
  const std::vector<Case> cases = {
      {"audio", audio, "", ""},
      {"no ffprobe", Fail(mediaanalysis::kErrUnavailable), "", ""},
      {"unreadable", Fail(Errorf("probe: %w", mediaanalysis::kErrUnreadable)), "not_media",
       "Ce fichier n’est pas une vidéo ou un son lisible : il reste dans le dossier d’arrivée."},
      {"neither image nor sound", data, "not_media",
       "Ce fichier ne contient ni image ni son : il reste dans le dossier d’arrivée."},
      {"the engine could not run", Fail(mediaanalysis::kErrEngineFailed), "download_retry",
       "Erreur du serveur pendant le téléchargement : le détail est dans ses journaux."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    prober->answer = c.answer;
    Download d = Queue(srv.URL("/Film.2019.mkv"), movies_, "Film.2019.mkv");
    Result<std::string> r = RunJob(d);
    if (c.code.empty()) {
      EXPECT_TRUE(r) << r.error().Message();
      EXPECT_EQ(Stored(d.id).state, "completed");
    } else {
      jobs::JobError err = JobErrorOf(r);
      EXPECT_EQ(err.code, c.code);
      EXPECT_EQ(err.message, c.message);
      EXPECT_TRUE(Exists(svc_->FindPart(ctx_, d))) << "the file stays where it arrived";
    }
    // The file is probed as the part, before it gets its final name; that is why a refused one can
    // stay where it arrived.
    EXPECT_EQ(prober->probed.back(), d.id.String() + ".part");
  }
}

TEST_F(FetchTest, APrivateDestinationHasTheRoomOfItsSpace) {
  std::string root = AddSource(owner_private_, "prive");
  // Captured by reference in the callback, so changing it later in the test changes the answer the
  // service gets.
  int64_t room = 1000;
  svc_->SetPrivate({.room = [&](const Context&, const id::ID& account) -> Result<int64_t> {
    EXPECT_EQ(account, owner_.account_id);
    return room;
  }});
  std::string body = Bytes(5000);
  TestServer srv([&](const SeenRequest&) { return Reply{.body = body}; });
  Download d = Queue(srv.URL("/Vacances.mkv"), owner_private_, "Vacances.mkv");
  jobs::JobError err = JobErrorOf(RunJob(d));
  // The file has 5000 bytes and the space has room for 1000. Unlike a file that is not media, this
  // part is removed, so it does not go on taking up room.
  EXPECT_EQ(err.code, "private_quota_exceeded");
  EXPECT_EQ(err.message, "Votre espace privé n'a plus assez de place pour ce fichier.");
  EXPECT_TRUE(svc_->FindPart(ctx_, d).empty()) << "the part goes";

  // Now 5000 bytes fit in 10,000. A new download is queued, as the first one has failed and lost
  // its part.
  room = 10'000;
  Download fits = Queue(srv.URL("/Vacances.mkv"), owner_private_, "Vacances.mkv");
  ASSERT_TRUE(RunJob(fits)) << lines_.str();
  // Placed directly under the source root with its own name, without the title folder that the
  // film library adds.
  EXPECT_EQ(Stored(fits.id).imported_as, "Vacances.mkv");
  EXPECT_TRUE(Read(root + "/Vacances.mkv") == body);
}

}  // namespace
}  // namespace quillmere::downloads
