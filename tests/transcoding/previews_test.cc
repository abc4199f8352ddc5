// The preview sheet store over a scripted generator (sheets written, errors, a generation
// that waits or outgrows its room), and over the real engine for the file that could not be
// opened once.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/process.h"
#include "platform/mediaexec/confine.h"
#include "testing/eventually.h"
#include "testing/tempdir.h"
#include "transcoding/ffmpeg/ffmpeg.h"
#include "transcoding/previews.h"

namespace quillmere::transcoding {
namespace {

namespace fs = std::filesystem;

// What the scripted generator does on its next call.
struct Script {
  // How many files sheet001.jpg, sheet002.jpg and so on are written. With 0 and no error the call
  // succeeds and leaves nothing, a case the store must judge for itself.
  int sheets = 0;
  // Returned after the sheets are written. It has no effect together with wait, which returns the
  // error of the context.
  quillmere::Error err;
  bool wait = false;          // until its context ends, then that context's error
  int64_t write_bytes = 0;    // one file of that size first
};

// Plays one Script per call into the folder the store hands over. The store and the fixture share
// the object, so a test changes the script between calls and reads afterwards what the store asked
// for. The interface method is const, hence the mutable records.
class FakeGenerator final : public PreviewGenerator {
 public:
  Status GeneratePreviews(const Context& ctx, const PreviewSource&, const PreviewLayout& layout,
                          const std::string& folder) const override {
    ++calls;
    last = layout;
    // The temporary stream closes at the end of the statement, so the bytes are on disk before the
    // generator starts waiting and a store that measures the folder can see them.
    if (s.write_bytes > 0) std::ofstream(folder + "/big.bin") << std::string(static_cast<size_t>(s.write_bytes), 'x');
    // Written before the wait, so a generation that is stopped leaves partial work for the store
    // to clear.
    for (int n = 1; n <= s.sheets; ++n) std::ofstream(folder + Sprintf("/sheet%03d.jpg", n)) << "jpeg";
    if (s.wait) {
      // Set just before blocking. A test that sees it knows that the generation holds the store's
      // only slot.
      started = true;
      ctx.Wait();
      return Fail(ctx.Err());
    }
    if (s.err) return Fail(s.err);
    return Ok();
  }
  Script s;
  // Atomic because one test runs the generation on a thread of its own while the test body reads
  // these two. The layout below is plain and is read only after Generate has returned on the same
  // thread.
  mutable std::atomic<int> calls{0};
  mutable std::atomic<bool> started{false};
  mutable PreviewLayout last;
};

class PreviewStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.Join("previews");
    gen_ = std::make_shared<FakeGenerator>();
    // Creating a store also creates its folder; the tests write files into it without making it
    // first.
    store_ = NewPreviewStore(gen_, {.dir = dir_}).value();
  }
  // The default duration is 95 minutes. No film.mkv exists under the root, which is fine since the
  // fake generator ignores the source. Size and mtime have to match those in Key().
  PreviewSource Source(int64_t duration_ms = 5700000, int w = 1920, int h = 1080) {
    return {.file_id = file_, .size = 1234, .mtime = 5678, .root = tmp_.path(), .rel_path = "film.mkv",
            .width = w, .height = h, .duration_ms = duration_ms};
  }
  bool Exists(const std::string& name) { return fs::exists(dir_ + "/" + name); }
  std::string Key() { return PreviewKey(file_, 1234, 5678); }

  Context ctx_;
  // Declared before store_, so it is destroyed after it and the store never outlives its folder.
  testing::TempDir tmp_;
  std::string dir_;
  id::ID file_ = id::New();
  std::shared_ptr<FakeGenerator> gen_;
  std::shared_ptr<PreviewStore> store_;
};

TEST(PreviewKey, IdSizeAndTimeInHexThenTheFormat) {
  id::ID f = id::FromBytes(std::string_view("\x01\x23\x45\x67\x89\xab\xcd\xef\x01\x23\x45\x67\x89\xab\xcd\xef", 16)).value();
  EXPECT_EQ(PreviewKey(f, 255, 4096), "01234567-89ab-cdef-0123-456789abcdef-ff-1000-v1");
  // A negative time keeps its sign after the separating dash, hence the two dashes before 1a,
  // which is 26 in hex.
  EXPECT_EQ(PreviewKey(f, 0, -26), "01234567-89ab-cdef-0123-456789abcdef-0--1a-v1");
  // The smallest 64-bit value has no positive counterpart, so a plain negation before formatting
  // would overflow.
  EXPECT_EQ(PreviewKey(f, INT64_MIN, 1), "01234567-89ab-cdef-0123-456789abcdef--8000000000000000-1-v1");
}

TEST(PreviewTiles, FollowThePictureWithinBounds) {
  struct Case {
    int w, h, want;
  };
  // The height follows from a tile 320 wide, rounded down to an even number: 1920x800 gives 133.3
  // and so 132, 720x1280 gives 568.9 and so 568. The result is held between 2 and 640, so 100x1000
  // stops at 640 instead of 3200. An unknown width or height counts as 16:9, which is 180.
  for (Case c : {Case{1920, 1080, 180}, Case{1920, 800, 132}, Case{720, 1280, 568}, Case{100, 1000, 640},
                 Case{0, 1080, 180}, Case{1920, 0, 180}, Case{4000, 10, 2}}) {
    EXPECT_EQ(PreviewTileHeight(c.w, c.h), c.want) << c.w << "x" << c.h;
  }
}

TEST_F(PreviewStoreTest, RecordsTheSheetsMadeAndTheFramesTheyHold) {
  struct Case {
    int sheets, frames;
  };
  // 95 minutes ask for 570 pictures: 6 sheets hold them all, 5 only 500.
  for (Case c : {Case{6, 570}, Case{5, 500}}) {
    // The second round generates over the first for the same key. Afterwards only five sheets may
    // be found, which the lookups below rely on.
    gen_->s = {.sheets = c.sheets};
    ASSERT_TRUE(store_->Generate(ctx_, Source()));
    // The generator is asked for all 570 pictures in both rounds. Only the stored layout is cut
    // down, to 100 pictures for each sheet that really came out.
    EXPECT_EQ(gen_->last.frames, 570);
    EXPECT_EQ(gen_->last.tile_height, 180);
    std::optional<PreviewLayout> l = store_->Layout(file_, 1234, 5678);
    ASSERT_TRUE(l);
    EXPECT_EQ(l->sheets, c.sheets);
    EXPECT_EQ(l->frames, c.frames);
    EXPECT_EQ(ToJSON(*l).dump(), Sprintf(R"({"interval_ms":10000,"tile_width":320,"tile_height":180,"columns":10,)"
                                         R"("rows":10,"frames":%d,"sheets":%d})",
                                         c.frames, c.sheets));
    EXPECT_FALSE(Exists(Key() + ".part"));
  }
  EXPECT_TRUE(store_->Settled(Source()));
  EXPECT_EQ(store_->SheetPath(file_, 1234, 5678, 1), std::make_pair(dir_ + "/" + Key() + "/sheet001.jpg", true));
  EXPECT_TRUE(store_->SheetPath(file_, 1234, 5678, 5).second);
  // Sheets count from 1, and after the second round 5 is the last.
  for (int64_t n : {0, 6, -1}) EXPECT_FALSE(store_->SheetPath(file_, 1234, 5678, n).second) << n;
  // SheetFile only forms the name, without looking for the file. Three digits are a minimum width,
  // so 1000 keeps its four.
  EXPECT_EQ(store_->SheetFile(file_, 1234, 5678, 1000), dir_ + "/" + Key() + "/sheet1000.jpg");
  // Another size or time of the file has nothing.
  EXPECT_FALSE(store_->Layout(file_, 1235, 5678));
  EXPECT_FALSE(store_->SheetPath(file_, 1234, 5679, 1).second);
  // A manifest without sheets is no layout.
  ASSERT_TRUE(store_->PutLayout(file_, 1, 2, {.interval_ms = 10000, .sheets = 0}));
  EXPECT_FALSE(store_->Layout(file_, 1, 2));
  // Not settled means that the sheets may still be generated for this file.
  EXPECT_FALSE(store_->Settled({.file_id = file_, .size = 1, .mtime = 2}));
  EXPECT_FALSE(fs::exists(dir_ + "/" + PreviewKey(file_, 1, 2) + "/manifest.json.tmp"));
}

TEST_F(PreviewStoreTest, MarksOnlyWhatTheEngineJudgedUnreadable) {
  struct Case {
    std::string name;
    Script script;
    bool marked;
  };
  // A mark settles the file, so it is kept for a verdict on the content: the engine calls it
  // unreadable or finishes without a sheet. A file that could not be opened, or another failure of
  // the engine, may pass and must stay open for another attempt.
  std::vector<Case> cases = {
      {"engine says unreadable", {.err = Errorf("%w: invalid data", kErrUnreadable)}, true},
      {"no sheet came out", {.sheets = 0}, true},
      {"folder or file not opened", {.err = Unopened(quillmere::Error::New("open /media/film.mkv: input/output error"))}, false},
      {"engine failed otherwise", {.err = kErrConversionFailed}, false},
  };
  for (const Case& c : cases) {
    // Clears the mark of the case before, which has the same key and would otherwise be mistaken
    // for this one's.
    ASSERT_TRUE(store_->Purge({}));
    gen_->s = c.script;
    Status s = store_->Generate(ctx_, Source());
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(Exists(Key() + ".failed"), c.marked) << c.name;
    EXPECT_EQ(store_->Settled(Source()), c.marked) << c.name;
    EXPECT_FALSE(Exists(Key() + ".part")) << c.name;
    // No outcome but a success may leave a folder under the final name.
    EXPECT_FALSE(Exists(Key())) << c.name;
  }
  gen_->s = {.sheets = 0};
  Status none = store_->Generate(ctx_, Source());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "transcoding: the file could not be read: no preview came out");
}

TEST_F(PreviewStoreTest, PurgeKeepsOnlyTheGivenKeys) {
  gen_->s = {.sheets = 1};
  ASSERT_TRUE(store_->Generate(ctx_, Source()));
  const id::ID other = id::New(), failed = id::New();
  ASSERT_TRUE(store_->PutLayout(other, 1, 1, {.interval_ms = 10000, .sheets = 1}));
  // Opening the stream is enough: the mark is an empty file that counts by its name.
  std::ofstream(dir_ + "/" + PreviewKey(failed, 2, 2) + ".failed");
  fs::create_directories(dir_ + "/stray.part");
  // A mark with nothing before the suffix belongs to no key, so it has to go like the stray work
  // folder.
  std::ofstream(dir_ + "/.failed");
  // Keys are given without a suffix, and one key protects a finished folder or a failure mark
  // alike. The sheets of the third file are not named and go.
  ASSERT_TRUE(store_->Purge({Key(), PreviewKey(failed, 2, 2)}));
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(dir_)) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{Key(), PreviewKey(failed, 2, 2) + ".failed"}));
  ASSERT_TRUE(store_->Purge({}));
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(PreviewStoreTest, RoomIsBoundedBeforeAndDuringAGeneration) {
  // The default is 2 GiB for the whole folder.
  EXPECT_EQ(store_->Options().max_total, 2147483648);
  // A folder already at its limit refuses at once.
  auto small = NewPreviewStore(gen_, {.dir = tmp_.Join("small"), .max_total = 100}).value();
  // Exactly 100 of 100 bytes, so reaching the limit already counts as full.
  std::ofstream(tmp_.Join("small/old.bin")) << std::string(100, 'x');
  gen_->calls = 0;
  Status full = small->Generate(ctx_, Source());
  ASSERT_FALSE(full);
  EXPECT_TRUE(Is(full.error(), kErrNoPreviewRoom));
  // The room is checked before the generator is called, so a full store costs no work.
  EXPECT_EQ(gen_->calls, 0);
  // A generation that outgrows what is left is stopped, and nothing stays.
  auto room = NewPreviewStore(gen_, {.dir = tmp_.Join("room"), .max_total = 4096}).value();
  // 5000 bytes exceed the 4096 allowed, and the generator then waits. The caller's context never
  // ends, so only the store can stop it, by ending the context it passed on.
  gen_->s = {.wait = true, .write_bytes = 5000};
  Status grown = room->Generate(ctx_, Source());
  ASSERT_FALSE(grown);
  // The generator itself returns a cancellation; the store has to report the lack of room as the
  // cause instead.
  EXPECT_TRUE(Is(grown.error(), kErrNoPreviewRoom)) << grown.error().Message();
  // Neither partial work nor a failure mark may stay, since lack of room says nothing about the
  // file.
  EXPECT_TRUE(fs::is_empty(tmp_.Join("room")));
}

TEST_F(PreviewStoreTest, OneGenerationAtATime) {
  gen_->s = {.sheets = 1, .wait = true};
  auto [first_ctx, stop_first] = WithCancel(ctx_);
  std::thread first([&] { (void)store_->Generate(first_ctx, Source()); });
  // The second caller must not start before this, or it could take the slot itself.
  ASSERT_TRUE(testing::Eventually([&] { return gen_->started.load(); }));
  // A second caller waits for the slot; when it goes away first it leaves everything as it is.
  auto [second_ctx, stop_second] = WithCancel(ctx_);
  std::atomic<bool> returned{false};
  Status second;
  std::thread waiter([&, c = second_ctx] {
    PreviewSource other = Source();
    // Another file, so the second call waits because of the shared slot and not because the same
    // sheets are being made.
    other.file_id = id::New();
    second = store_->Generate(c, other);
    returned = true;
  });
  EXPECT_FALSE(returned);
  stop_second();
  waiter.join();
  // Plain variable written by the waiter; reading it is in order only after the join.
  ASSERT_FALSE(second);
  EXPECT_TRUE(Is(second.error(), kCanceled));
  // The second call never reached the generator, and the work folder of the first is untouched.
  EXPECT_EQ(gen_->calls, 1);
  EXPECT_TRUE(Exists(Key() + ".part"));
  stop_first();
  first.join();
  EXPECT_FALSE(Exists(Key() + ".part"));
  // A cancelled generation is no verdict on the file, so it may be tried again.
  EXPECT_FALSE(Exists(Key() + ".failed"));
}

// Work folders found at the start stem from a generation that never finished and are removed,
// while failure marks are kept so that unreadable files stay settled. The folder ends up open to
// its owner only.
TEST_F(PreviewStoreTest, StartClearsInterruptedWork) {
  fs::create_directories(dir_ + "/" + Key() + ".part");
  std::ofstream(dir_ + "/" + Key() + ".part/sheet001.jpg") << "x";
  std::ofstream(dir_ + "/kept.failed");
  auto again = NewPreviewStore(gen_, {.dir = dir_}).value();
  EXPECT_FALSE(Exists(Key() + ".part"));
  EXPECT_TRUE(Exists("kept.failed"));
  EXPECT_EQ(fs::status(dir_).permissions() & fs::perms::all, fs::perms::owner_all);
}

// A library folder that cannot be opened once (a disk gone for a moment) leaves nothing
// behind: the next attempt on the real folder makes the sheets.
TEST(PreviewStoreEngine, AFolderNotOpenedOnceIsTriedAgain) {
  if (access("/usr/bin/ffmpeg", X_OK) != 0) GTEST_SKIP() << "no ffmpeg";
  testing::TempDir tmp;
  setenv("TMPDIR", tmp.path().c_str(), 1);
  // This and TMPDIR hold for the whole process, so the end of the test takes both back.
  ASSERT_TRUE(mediaexec::Configure(QM_BINARY_DIR "/quillmere"));
  fs::create_directories(tmp.Join("lib"));
  Command c;
  c.path = "/usr/bin/ffmpeg";
  // One picture a second with a key frame every 10, so each preview interval of 10 s starts on a
  // key frame.
  c.args = {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=320x180:rate=1:duration=95",
            "-c:v", "libx264", "-preset", "ultrafast", "-g", "10", tmp.Join("lib/clip.mp4")};
  Result<Collected> made = Collect(Context(), c, 1 << 16, true);
  ASSERT_TRUE(made && made->status.Success()) << (made ? made->out : made.error().Message());

  auto store = NewPreviewStore(std::make_shared<ffmpeg::Engine>("/usr/bin/ffmpeg"), {.dir = tmp.Join("previews")}).value();
  // Size and mtime are made up; they only form the key. They stay the same for both attempts, and
  // only the root changes, so a mark left by the first would settle the second.
  PreviewSource src{.file_id = id::New(), .size = 1, .mtime = 2, .root = tmp.Join("gone"), .rel_path = "clip.mp4",
                    .video_index = 0, .width = 320, .height = 180, .duration_ms = 95000};
  Status gone = store->Generate(Context(), src);
  ASSERT_FALSE(gone);
  // A folder that cannot be opened is reported as unreadable as well, so the error kind alone must
  // not decide about the mark.
  EXPECT_TRUE(Is(gone.error(), kErrUnreadable)) << gone.error().Message();
  EXPECT_FALSE(store->Settled(src));
  src.root = tmp.Join("lib");
  Status ok = store->Generate(Context(), src);
  ASSERT_TRUE(ok) << ok.error().Message();
  std::optional<PreviewLayout> l = store->Layout(src.file_id, 1, 2);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->sheets, 1);
  // 95 s at one picture every 10 s make 9.5, rounded up to 10, which fit on one sheet of 100.
  EXPECT_EQ(l->frames, 10);
  EXPECT_EQ(l->tile_height, 180);
  EXPECT_TRUE(fs::file_size(store->SheetPath(src.file_id, 1, 2, 1).first) > 0);
  mediaexec::detail::Publish(nullptr);
  unsetenv("TMPDIR");
}

}  // namespace
}  // namespace quillmere::transcoding
