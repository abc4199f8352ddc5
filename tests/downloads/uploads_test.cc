// Drops: paths, names and the announce's refusals; pieces appended at the server's offset
// (half, a wrong offset, too many bytes, two at once, a user's pause); the idle watch and
// the sweep after a restart; the fetch job's import of a complete drop.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <thread>

#include "base/http/http.h"
#include "downloads/fetch_fixture.h"

namespace quillmere::downloads {
namespace {

using namespace std::chrono_literals;

TEST(CleanUploadPathTest, Paths) {
  // Cases are refused when out is nullopt. Backslashes count as separators, and "." and empty
  // elements are dropped, so "./a//b.mkv" gives "a/b.mkv". A ".." is refused even where it would
  // stay inside, as in "a/../x.mkv".
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  std::string deep;
  // 33 folders plus the file name make 34 elements, past the 32 that the last check of this test
  // accepts.
  for (int i = 0; i < 33; ++i) deep += "d/";
  // The entry with a NUL gives its length, 7, by hand: built from the literal alone, the string
  // would end at the NUL and be just "a".
  std::vector<Case> cases = {
      {"movie.mkv", "movie.mkv"},
      {"./a//b.mkv", "a/b.mkv"},
      {"a\\b.mkv", "a/b.mkv"},
      {"../x.mkv", std::nullopt},
      {"a/../x.mkv", std::nullopt},
      {"/x", std::nullopt},
      {"//x", std::nullopt},
      {"C:x", std::nullopt},
      {std::string("a\0b.mkv", 7), std::nullopt},
      {"a/", std::nullopt},
      {"", std::nullopt},
      {"./.", std::nullopt},
      {deep + "x.mkv", std::nullopt},
      {std::string(1025, 'a'), std::nullopt},
      {"a/ ", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(CleanUploadPath(c.in), c.out) << c.in;
  std::string fits;
  // 31 folders plus the file name are exactly 32 elements, the deepest path tried that must pass.
  for (int i = 0; i < 31; ++i) fits += "d/";
  EXPECT_TRUE(CleanUploadPath(fits + "x.mkv")) << "32 elements";
}

// A drop takes the top folder its files share, or the file's own name when it is a single bare
// file. Two different top folders, or a folder beside a bare file, have no common name and fall
// back to "Dépôt".
TEST(DropNameTest, Names) {
  EXPECT_EQ(DropName({{"movie.mkv", 1}}), "movie.mkv");
  EXPECT_EQ(DropName({{"Show/s1e1.mkv", 1}, {"Show/s1e2.mkv", 1}}), "Show");
  EXPECT_EQ(DropName({{"Show/a.mkv", 1}, {"b.mkv", 1}}), "Dépôt");
  EXPECT_EQ(DropName({{"Show/a.mkv", 1}}), "Show");
  EXPECT_EQ(DropName({{"A/a.mkv", 1}, {"B/b.mkv", 1}}), "Dépôt");
}

// A body handed out in pieces: it can stop (as a client that went away), or wait until let go.
class Body final : public http::BodyReader {
 public:
  // With cut set, the end of the data is a read error instead of the zero-byte read that marks a
  // normal end of body.
  explicit Body(std::string data, bool cut = false) : data_(std::move(data)), cut_(cut) {}
  // Announces that reading has begun, then blocks while hold_ is set. The lock covers just that
  // handshake: data_ and pos_ are used after it is released, so one Body must have a single
  // reading thread.
  Result<size_t> Read(std::span<char> buf) override {
    {
      std::unique_lock lock(mu_);
      reading_ = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return !hold_; });
    }
    if (pos_ >= data_.size()) {
      // The error comes after the whole of data_ has been handed out, so the receiver has already
      // had those bytes when the connection "breaks".
      if (cut_) return Fail(Error::New("http: connection reset by peer"));
      return size_t{0};
    }
    size_t n = std::min(buf.size(), data_.size() - pos_);
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }
  // Call it before the body is given to another thread, so that the first Read already finds the
  // gate shut.
  void Hold() { hold_ = true; }
  // Returns once a Read has been entered. reading_ is never set back, so this tells of the first
  // Read and not of later ones.
  void WaitReading() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return reading_; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    hold_ = false;
    cv_.notify_all();
  }

 private:
  std::string data_;
  bool cut_;
  size_t pos_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false, reading_ = false;
};

class UploadsTest : public FetchFixture {
 protected:
  UploadRequest Into(const id::ID& lib, std::vector<UploadFile> files) {
    return UploadRequest{.library = lib, .files = std::move(files)};
  }
  // A refused announce records a test failure and gives back a default Download, so the calling
  // test runs on with an empty row.
  Download Announce(std::vector<UploadFile> files) {
    auto got = svc_->Announce(ctx_, owner_, Into(movies_, std::move(files)));
    EXPECT_TRUE(got) << got.error().Message();
    return got ? got->first : Download{};
  }
  // Sends one piece as owner_. i is the file's index in the announced list and offset is where the
  // client believes the file stands. The Body lives on this stack frame, which is enough because
  // Append returns its result directly.
  Service::Appended Send(const Download& d, int64_t i, int64_t offset, std::string bytes, bool cut = false) {
    Body b(std::move(bytes), cut);
    return svc_->Append(ctx_, owner_, d.id, i, offset, b);
  }
  // Reads the row afresh from the store, since the Download returned by Announce is a copy that
  // does not follow later pieces.
  Download Row(const Download& d) { return store_->Get(ctx_, d.id).value().first; }
  // Partial files are kept here, inside the library's own root, named by the drop's id and the
  // file's index, as in "<id>.0.up.part".
  std::string Staging() { return movies_root_ + "/.quillmere"; }
};

TEST_F(UploadsTest, AnnounceRefusesInOrderAndLeavesNothing) {
  // The first limit is the largest size of one file, here 100 bytes, so the 101-byte file below is
  // one byte too large.
  svc_->SetLimits(100, 0);
  std::vector<UploadFile> many(501, UploadFile{"x.mkv", 1});
  struct Case {
    std::string name;
    std::vector<UploadFile> files;
    std::string code;
  };
  // The "twice" case spells one path in two ways: "a\b.mkv" is cleaned to "a/b.mkv", so duplicates
  // are looked for after cleaning and not on the raw names.
  std::vector<Case> cases = {
      {"none", {}, "validation_failed"},
      {"501", many, "validation_failed"},
      {"unsafe", {{"../x.mkv", 1}}, "upload_unsafe"},
      {"twice", {{"a\\b.mkv", 1}, {"a/b.mkv", 1}}, "validation_failed"},
      {"empty", {{"a.mkv", 0}}, "validation_failed"},
      {"too large", {{"a.mkv", 1}, {"b.mkv", 101}}, "too_large"},
  };
  for (const Case& c : cases) {
    auto got = svc_->Announce(ctx_, owner_, Into(movies_, c.files));
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(ErrorCodeOf(got.error()), c.code) << c.name;
  }
  auto large = svc_->Announce(ctx_, owner_, Into(movies_, {{"a.mkv", 1}, {"b.mkv", 101}}));
  // File numbers in messages count from 0, so "file 1" is b.mkv. The limit is told in whole Gio,
  // which makes 100 bytes read as 0.
  EXPECT_EQ(large.error().Message(), "file 1 is larger than the module's limit (0 Gio)");
  auto twice = svc_->Announce(ctx_, owner_, Into(movies_, {{"a\\b.mkv", 1}, {"a/b.mkv", 1}}));
  EXPECT_EQ(twice.error().Message(), "files: the same path twice");
  // No refusal above may leave a row behind, since a leftover would count against the account's
  // unfinished downloads.
  EXPECT_TRUE(store_->List(ctx_, std::nullopt).value().empty());

  // The destination: no private space installed, an offline library.
  UploadRequest priv{.private_space = true, .files = {{"a.mkv", 1}}};
  EXPECT_EQ(ErrorCodeOf(svc_->Announce(ctx_, owner_, priv).error()), "destination_not_allowed");
  id::ID offline = AddShared("movies", 20);
  AddSource(offline, "away", "unavailable");
  EXPECT_EQ(ErrorCodeOf(svc_->Announce(ctx_, owner_, Into(offline, {{"a.mkv", 1}})).error()), "library_offline");
  svc_->SetEnabled(false, 0);
  EXPECT_EQ(ErrorCodeOf(svc_->Announce(ctx_, owner_, Into(movies_, {{"a.mkv", 1}})).error()), "module_disabled");
}

TEST_F(UploadsTest, AnnounceCountsUnfinishedDownloadsAndPrivateRoom) {
  // Failed downloads count as unfinished here: 99 of them plus the drop below make 100, and the
  // owner's next announce is refused.
  for (int i = 0; i < 99; ++i) Add(owner_, movies_, "failed");
  auto ok = svc_->Announce(ctx_, owner_, Into(movies_, {{"a.mkv", 5}}));
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->first.state, "downloading");
  EXPECT_EQ(ok->first.name, "a.mkv");
  EXPECT_EQ(ok->first.bytes_total, 5);
  // The fields are the file's index, its cleaned path, its size and the offset the server holds, 0
  // before the first piece.
  EXPECT_EQ(ok->second, (std::vector<UploadState>{{0, "a.mkv", 5, 0}}));
  EXPECT_EQ(ErrorCodeOf(svc_->Announce(ctx_, owner_, Into(movies_, {{"b.mkv", 5}})).error()), "too_many_downloads");
  // The same announce passes for admin_, whom the owner's hundred downloads do not hold back.
  EXPECT_TRUE(svc_->Announce(ctx_, admin_, Into(movies_, {{"b.mkv", 5}})));

  // The private room less what the other's unfinished drops into it still expect.
  AddSource(other_private_, "own");
  // The room is a constant 100 that does not shrink as drops are announced, so what is already
  // promised must be subtracted by the service itself.
  svc_->SetPrivate({.target = [this](const Context&, const identity::Principal&) -> Result<id::ID> {
                      return other_private_;
                    },
                    .room = [](const Context&, const id::ID&) -> Result<int64_t> { return 100; }});
  UploadRequest priv{.private_space = true, .files = {{"a.mkv", 60}}};
  auto first = svc_->Announce(ctx_, other_, priv);
  ASSERT_TRUE(first) << first.error().Message();
  // The first drop still expects 60 of the 100 bytes, which leaves 40, too few for another 60.
  auto second = svc_->Announce(ctx_, other_, priv);
  ASSERT_FALSE(second);
  EXPECT_EQ(ErrorCodeOf(second.error()), "private_quota_exceeded");
  Download failed = first->first;
  // Failing the first drop gives its 60 bytes back. This differs from the count of unfinished
  // downloads, where failed rows still weigh.
  failed.state = "failed";
  ASSERT_TRUE(store_->Update(ctx_, failed));
  EXPECT_TRUE(svc_->Announce(ctx_, other_, priv)) << "a failed drop holds no room";
}

TEST_F(UploadsTest, PiecesResumeAtTheServersOffsetAndCompleteTheDrop) {
  std::string a = Bytes(1000, 1), b = Bytes(20, 2);
  Download d = Announce({{"Film/a.mkv", 1000}, {"Film/b.mkv", 20}});
  EXPECT_EQ(d.name, "Film");

  Service::Appended half = Send(d, 0, 0, a.substr(0, 500));
  ASSERT_TRUE(half.err.IsNone()) << half.err.Message();
  EXPECT_EQ(half.state, (UploadState{0, "Film/a.mkv", 1000, 500}));
  EXPECT_FALSE(half.done);
  EXPECT_EQ(Row(d).bytes_done, 500);

  // The server holds 500 bytes, so a piece at 499 is refused rather than overlapped. The answer
  // carries the true offset, from which a client can resume.
  Service::Appended wrong = Send(d, 0, 499, "x");
  EXPECT_EQ(ErrorCodeOf(wrong.err), "upload_offset_mismatch");
  EXPECT_EQ(wrong.state.offset, 500);
  // The drop has files 0 and 1, so index 2 is the first one out of range.
  EXPECT_EQ(ErrorCodeOf(Send(d, 2, 0, "x").err), "not_found");
  EXPECT_EQ(Send(d, 2, 0, "x").err.Message(), "no such file in this drop");

  // A client cut mid-piece keeps what arrived.
  Service::Appended cut = Send(d, 0, 500, a.substr(500, 100), true);
  EXPECT_FALSE(cut.err.IsNone());
  // A broken connection is a plain error without a code, unlike the refusals, which each carry
  // one.
  EXPECT_EQ(ErrorCodeOf(cut.err), "");
  // The 100 bytes that came before the break are kept: 500 + 100 = 600.
  EXPECT_EQ(svc_->UploadOffset(ctx_, owner_, d.id, 0).value().offset, 600);

  Service::Appended rest = Send(d, 0, 600, a.substr(600));
  EXPECT_TRUE(rest.err.IsNone());
  EXPECT_FALSE(rest.done) << "the second file still misses its bytes";

  // Ten bytes too many fill the file and answer upload_too_long; an empty piece then
  // completes the drop.
  Service::Appended over = Send(d, 1, 0, b + "0123456789");
  EXPECT_EQ(ErrorCodeOf(over.err), "upload_too_long");
  EXPECT_EQ(over.state.offset, 20);
  // File 1 is now full and file 0 already was, yet a piece that ends in an error does not complete
  // the drop.
  EXPECT_FALSE(over.done);
  EXPECT_EQ(Row(d).state, "downloading");
  Service::Appended last = Send(d, 1, 20, "");
  ASSERT_TRUE(last.err.IsNone()) << last.err.Message();
  EXPECT_TRUE(last.done);
  Download queued = Row(d);
  EXPECT_EQ(queued.state, "queued");
  // 1000 + 20: the ten surplus bytes were neither kept nor counted.
  EXPECT_EQ(queued.bytes_done, 1020);
  EXPECT_EQ(Read(Staging() + "/" + d.id.String() + ".0.up.part"), a);
  std::vector<UploadState> states = svc_->UploadStates(ctx_, owner_, d.id).value();
  EXPECT_EQ(states[0].offset, 1000);
  EXPECT_EQ(states[1].offset, 20);
  // Once the drop has been queued no piece is taken, not even an empty one at the right offset.
  EXPECT_EQ(ErrorCodeOf(Send(d, 0, 1000, "").err), "upload_complete");

  // The job places both files like fetched ones.
  Result<std::string> ran = RunJob(queued);
  ASSERT_TRUE(ran) << ran.error().Message();
  Download done = Row(d);
  EXPECT_EQ(done.state, "completed") << done.err_msg;
  EXPECT_EQ(done.import_done, 2);
  EXPECT_FALSE(Exists(Staging() + "/" + d.id.String() + ".0.up.part"));
  // The staging folder itself goes once nothing is left in it.
  EXPECT_FALSE(Exists(Staging()));
  EXPECT_EQ(scans_.size(), 1u);
  // The partial file is gone after the import, yet a completed drop still answers the full size as
  // its offset.
  EXPECT_EQ(svc_->UploadOffset(ctx_, owner_, d.id, 1).value().offset, 20);
}

TEST_F(UploadsTest, OneAppendPerDropAndAUsersPauseWins) {
  Download d = Announce({{"a.mkv", 10}, {"b.mkv", 10}});
  Body slow(Bytes(4, 3));
  slow.Hold();
  std::thread t([&] { (void)svc_->Append(ctx_, owner_, d.id, 0, 0, slow); });
  // Without this wait the second piece could arrive before the first append had begun, and would
  // not find the drop busy.
  slow.WaitReading();
  // The piece is for the other file, which shows that the exclusion holds for the whole drop and
  // not for each file.
  EXPECT_EQ(ErrorCodeOf(Send(d, 1, 0, Bytes(10)).err), "upload_busy");
  // The release must come before the join, because the thread stays blocked in Read until then.
  slow.Release();
  t.join();

  ASSERT_TRUE(svc_->Pause(ctx_, owner_, d.id));
  // Offset 4 is the right one, as the slow piece delivered four bytes. The refusal is therefore
  // due to the pause alone: a user's pause is not lifted by the next piece.
  Service::Appended paused = Send(d, 0, 4, "x");
  EXPECT_EQ(ErrorCodeOf(paused.err), "download_paused");
  EXPECT_EQ(paused.state.offset, 4);
  EXPECT_EQ(ErrorCodeOf(svc_->UploadStates(ctx_, owner_, Queue("http://x/", movies_, "x.mkv").id).error()),
            "not_an_upload");
  // Another account's drop is answered as if it did not exist.
  EXPECT_EQ(ErrorCodeOf(svc_->UploadStates(ctx_, other_, d.id).error()), "not_found");
}

TEST_F(UploadsTest, AnIdleDropIsPausedAndResumedByTheNextPiece) {
  Build([](Options& o) { o.upload_idle = 50ms; });
  Download d = Announce({{"a.mkv", 10}});
  ASSERT_TRUE(Send(d, 0, 0, Bytes(4)).err.IsNone());
  Download row;
  // The pause comes from a background watch, so the row is polled for up to 200 × 10 ms, 2
  // seconds, against an idle time of 50 ms.
  for (int i = 0; i < 200; ++i) {
    row = Row(d);
    if (row.state == "paused") break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(row.state, "paused");
  // This code marks a drop that waits for its client, and lets the next piece resume it where a
  // user's pause would refuse.
  EXPECT_EQ(row.err_code, "upload_waiting");
  EXPECT_EQ(row.err_msg, "Envoi interrompu : redéposez les mêmes fichiers pour reprendre.");
  EXPECT_EQ(svc_->UploadOffset(ctx_, owner_, d.id, 0).value().offset, 4);
  Service::Appended resumed = Send(d, 0, 4, Bytes(10).substr(4));
  ASSERT_TRUE(resumed.err.IsNone()) << resumed.err.Message();
  EXPECT_TRUE(resumed.done);
  EXPECT_EQ(Row(d).state, "queued");
  svc_->Close();
}

TEST_F(UploadsTest, ACheckAfterARestartPausesDropsLeftReceiving) {
  Download d = Announce({{"a.mkv", 10}});
  Download fresh = Announce({{"b.mkv", 10}});
  // A new service: no watch of the earlier run is left.
  Build();
  Download old = Row(d);
  // Only this row is aged. Moving the clock instead would age both drops, and the fresh one could
  // no longer show that recent drops are spared.
  old.updated_at = now_ - minutes(10);
  ASSERT_TRUE(store_->Update(ctx_, old));
  ASSERT_TRUE(svc_->Check(ctx_));
  EXPECT_EQ(Row(d).state, "paused");
  EXPECT_EQ(Row(d).err_code, "upload_waiting");
  EXPECT_EQ(Row(fresh).state, "downloading") << "updated just now";
}

TEST_F(UploadsTest, TheImportKeepsMediaAndRefusesDropsWithout) {
  Download mixed = Announce({{"Show/a.mkv", 5}, {"Show/notes.txt", 5}, {"Show/b.mkv", 5}});
  for (int64_t i = 0; i < 3; ++i) ASSERT_TRUE(Send(mixed, i, 0, Bytes(5, static_cast<uint32_t>(i))).err.IsNone());
  ASSERT_TRUE(RunJob(Row(mixed)));
  Download done = Row(mixed);
  EXPECT_EQ(done.state, "completed") << done.err_msg;
  // Counts what is on disk under the whole library root, staging folder included. A result of 2
  // thus means that both videos were placed, notes.txt was not, and no partial file remains.
  int placed = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(movies_root_))
    if (e.is_regular_file()) ++placed;
  EXPECT_EQ(placed, 2);

  Download none = Announce({{"a.txt", 5}, {"b.txt", 5}});
  ASSERT_TRUE(Send(none, 0, 0, Bytes(5)).err.IsNone());
  ASSERT_TRUE(Send(none, 1, 0, Bytes(5)).done);
  jobs::JobError je = JobErrorOf(RunJob(Row(none)));
  EXPECT_EQ(je.code, "not_media");
  EXPECT_EQ(je.message, "Aucun des fichiers déposés n’est une vidéo ou un son reconnu.");
  EXPECT_EQ(Row(none).state, "failed");
  // A refused drop does not keep its bytes: the partial file is removed with the failure.
  EXPECT_FALSE(Exists(Staging() + "/" + none.id.String() + ".0.up.part"));

  // A run that finds a file short waits for its bytes again.
  Download shortd = Announce({{"c.mkv", 5}});
  ASSERT_TRUE(Send(shortd, 0, 0, Bytes(5)).done);
  // Shortens the file behind the service's back, from 5 bytes to 2, after the drop was already
  // complete and queued.
  ASSERT_TRUE(truncate((Staging() + "/" + shortd.id.String() + ".0.up.part").c_str(), 2) == 0);
  // The job itself succeeds although nothing is imported: the row goes back to waiting instead of
  // failing.
  ASSERT_TRUE(RunJob(Row(shortd)));
  EXPECT_EQ(Row(shortd).state, "paused");
  EXPECT_EQ(Row(shortd).err_code, "upload_waiting");
  // The offset follows the shortened file and not the 5 bytes once received, so the client has 3
  // bytes to send again.
  EXPECT_EQ(svc_->UploadOffset(ctx_, owner_, shortd.id, 0).value().offset, 2);
}

TEST_F(UploadsTest, DeletingADropRemovesItsPartialFiles) {
  Download d = Announce({{"a.mkv", 10}});
  ASSERT_TRUE(Send(d, 0, 0, Bytes(4)).err.IsNone());
  // Checked before the deletion, so that the file's absence afterwards proves something.
  ASSERT_TRUE(Exists(Staging() + "/" + d.id.String() + ".0.up.part"));
  ASSERT_TRUE(svc_->Delete(ctx_, owner_, d.id));
  EXPECT_FALSE(Exists(Staging() + "/" + d.id.String() + ".0.up.part"));
}

}  // namespace
}  // namespace quillmere::downloads
