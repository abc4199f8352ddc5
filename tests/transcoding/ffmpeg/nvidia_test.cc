// NVIDIA and GS101 detection against fake engines, fake nvidia-smi and fake device trees;
// the CUDA kernel cache and its copies.
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/path.h"
#include "base/strings.h"
#include "platform/mediaexec/confine.h"
#include "testing/fake_engine.h"
#include "testing/tempdir.h"
#include "transcoding/ffmpeg/args.h"
#include "transcoding/ffmpeg/cards.h"
#include "transcoding/ffmpeg/ffmpeg.h"

namespace quillmere::ffmpeg {
namespace {

namespace fs = std::filesystem;
using testing::FakeRule;
using transcoding::Source;

using testing::Holds;
mode_t Mode(const std::string& p) { return testing::FileMode(p); }

// lstat reads the entry itself, so a link would report its own group and not its target's. The
// struct starts zeroed, so a path that cannot be read gives group 0, which then fails the
// comparison with any other expected group.
gid_t Group(const std::string& p) {
  struct stat st {};
  lstat(p.c_str(), &st);
  return st.st_gid;
}

// Every detection run passes, with the answers the checks read.
std::vector<FakeRule> PassingNvidia() {
  // Each rule holds an exit code, the text to print and a fragment of the engine's arguments.
  // Tests that need one run to fail put their own rules in front of these with RulesBefore and
  // leave the rest passing.
  return {{0, "ffmpeg version 7.1 Copyright (c) 2000-2024 the FFmpeg developers", "-version"},
          {0, "Dolby Vision profile 5, reshaped by its RPU", "filter=tonemap_quillmere_cuda"},
          {0, "color_trc:smpte2084 color_primaries:bt2020 Mastering display MaxCLL", "showinfo"},
          {0, "", ""}};
}

// Gives each test its own program folder, temporary folder and fake engine, and records warm-ups
// instead of running them. The PATH, the CUDA cache, the warm-up runner, the device root and the
// published confinement belong to the whole process, so SetUp and TearDown must both put them into
// a known state.
class CardsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // getenv returns null for an unset variable, and a std::string must not be built from null,
    // hence the test before the assignment.
    old_path_ = getenv("PATH") ? getenv("PATH") : "";
    fs::create_directories(bin_);
    fs::create_directories(tmp_);
    // The test's folder stands first, so a fake nvidia-smi in it is found before a real one. The
    // system folders stay in the list because the fake scripts call tools such as sleep.
    setenv("PATH", (bin_ + ":/usr/bin:/bin").c_str(), 1);
    // Temporary folders made during a test land in a folder of its own, so TempEntries can show
    // whether detection or a failed warm-up left something behind.
    setenv("TMPDIR", tmp_.c_str(), 1);
    cards::detail::ResetCUDACache();
    // The runner notes which engine would have been warmed, so no warm-up run mixes with the calls
    // the tests count. It captures this fixture, so TearDown has to take it out before the object
    // is gone.
    cards::detail::SetWarmUpRunner([this](const std::string& engine) { warmed_.push_back(engine); });
    cards::detail::SetDeviceRoot("");
  }
  void TearDown() override {
    setenv("PATH", old_path_.c_str(), 1);
    unsetenv("TMPDIR");
    cards::detail::SetWarmUpRunner(nullptr);
    cards::detail::ResetCUDACache();
    cards::detail::SetDeviceRoot("");
    mediaexec::detail::Publish(nullptr);
  }
  // Writes the fake engine anew and drops its call log, so Calls starts from nothing after each
  // use. The folder stays the same, which lets a test change the rules midway and go on with the
  // path it already holds.
  std::string Fake(const std::vector<FakeRule>& rules) {
    fs::create_directories(engine_dir_);
    fs::remove(engine_dir_ + "/calls");
    return testing::WriteFakeEngine(engine_dir_, rules);
  }
  // A device tree with the GS101 media blocks, in force for the lookups.
  void GS101Devices() {
    // Plain empty files stand in for the device nodes; the lookups are pointed at this root
    // instead of the machine's own /dev. SetUp and TearDown set the root back.
    const std::string root = dir_.Join("devices");
    fs::create_directories(root + "/dev");
    std::ofstream(root + "/dev/g2d");
    std::ofstream(root + "/dev/video6");
    cards::detail::SetDeviceRoot(root);
  }
  std::vector<std::string> Calls() const { return testing::FakeLines(engine_dir_ + "/calls"); }
  std::vector<std::string> SMICalls() const { return testing::FakeLines(bin_ + "/smi_calls"); }
  std::vector<std::string> TempEntries() const { return testing::FolderEntries(tmp_); }

  // Must stay declared before the three paths below: members are initialised in the order of their
  // declaration, and those initialisers call dir_.Join.
  testing::TempDir dir_;
  std::string bin_ = dir_.Join("bin"), tmp_ = dir_.Join("tmp"), engine_dir_ = dir_.Join("engine");
  std::string old_path_;
  std::vector<std::string> warmed_;
};

// ---- NVIDIA ---------------------------------------------------------------------------------

TEST(NvidiaCapacityTest, Formulas) {
  struct Case {
    int64_t total_mib;
    bool lean;
    double cc;
    cards::NvidiaPlaces want;
  };
  // Fields a row leaves out keep the defaults of NvidiaPlaces, and those are compared too. The
  // first two rows differ only in compute capability: 8.6 gives no hybrid decoding and no decode
  // places, while 6.1 on the same 8192 MiB turns hybrid decoding on with 6 decode places and 11
  // playbacks.
  const Case cases[] = {
      {8192, true, 8.6, {.max_encodes = 8, .max_playbacks = 0, .hybrid_max = 0, .decode_places = 0}},
      {8192, true, 6.1, {.max_encodes = 8, .max_playbacks = 11, .hybrid_max = 0, .decode_places = 6,
                         .hybrid_decode = true}},
      {4096, false, 7.5, {.max_encodes = 5, .hybrid_max = 1, .hybrid_decode = true}},
      {2048, true, 8.9, {.max_encodes = 3, .hybrid_max = 1, .hybrid_decode = true}},
      // nvidia-smi told nothing: 4 encodes, 1 hybrid slot.
      {0, true, 0, {.max_encodes = 4, .hybrid_max = 1, .hybrid_decode = true}},
      {0, false, 8.6, {.max_encodes = 4, .hybrid_max = 1, .hybrid_decode = true}},
      // An unknown compute capability keeps the cap at 6.
      {8192, true, 0, {.max_encodes = 6, .hybrid_max = 2, .hybrid_decode = true}},
      // A small card still takes two encodes.
      {1000, false, 7.5, {.max_encodes = 2, .hybrid_max = 1, .hybrid_decode = true}},
  };
  for (const Case& c : cases) {
    cards::NvidiaPlaces p = cards::NvidiaCapacity(c.total_mib, c.lean, c.cc);
    // Names the row in a failure, for example "8192 lean 8.600000" or "4096 7.500000", since
    // std::to_string prints a double with six decimals.
    const std::string row = std::to_string(c.total_mib) + (c.lean ? " lean " : " ") + std::to_string(c.cc);
    EXPECT_EQ(p.max_encodes, c.want.max_encodes) << row;
    EXPECT_EQ(p.max_playbacks, c.want.max_playbacks) << row;
    EXPECT_EQ(p.hybrid_max, c.want.hybrid_max) << row;
    EXPECT_EQ(p.decode_places, c.want.decode_places) << row;
    EXPECT_EQ(p.hybrid_decode, c.want.hybrid_decode) << row;
  }
}

TEST(NvidiaDecodesTest, Predicate) {
  // The seven flags are set by position, which is harmless here because they are all true. Rows
  // that need a single ability name its field instead, and the others stay false.
  const cards::NvidiaDecoding all{true, true, true, true, true, true, true};
  struct Case {
    cards::NvidiaDecoding d;
    Source s;
    bool want;
  };
  // Codec, profile and pixel format have to agree: HEVC "Main 10" with the 8-bit yuv420p is
  // refused, while a missing pixel format does not stop 8-bit H.264. The vp9p2 flag alone is
  // enough for VP9 profile 2; that it is set only after profile 0 passed is the work of detection,
  // which AFailedHEVCDecodeClaimsNoHEVC checks.
  const Case cases[] = {
      {all, {.codec = "h264", .pix_fmt = "yuv420p", .bit_depth = 8}, true},
      {all, {.codec = "h264", .bit_depth = 8}, true},
      {all, {.codec = "h264", .pix_fmt = "yuv420p", .bit_depth = 8, .interlaced = true}, false},
      {all, {.codec = "h264", .pix_fmt = "yuv420p10le", .bit_depth = 10}, false},
      {all, {.codec = "hevc", .profile = "Main", .pix_fmt = "yuv420p"}, true},
      {all, {.codec = "hevc", .profile = "Main 10", .pix_fmt = "yuv420p10le", .width = 7680, .height = 4320}, true},
      {{.hevc = true}, {.codec = "hevc", .profile = "Main 10", .pix_fmt = "yuv420p10le"}, false},
      {all, {.codec = "hevc", .profile = "Main 10", .pix_fmt = "yuv420p"}, false},
      {all, {.codec = "av1", .profile = "Main", .pix_fmt = "yuv420p10le"}, true},
      {all, {.codec = "av1", .profile = "High", .pix_fmt = "yuv444p"}, false},
      {all, {.codec = "vp9", .profile = "Profile 2", .pix_fmt = "yuv420p10le"}, true},
      {{.vp9p2 = true}, {.codec = "vp9", .profile = "Profile 2", .pix_fmt = "yuv420p10le"}, true},
      {{.vp9 = true}, {.codec = "vp9", .profile = "Profile 2", .pix_fmt = "yuv420p10le"}, false},
      {all, {.codec = "mpeg2video", .profile = "Simple", .pix_fmt = "yuv420p"}, true},
      {all, {.codec = "mpeg2video", .profile = "4:2:2", .pix_fmt = "yuv422p"}, false},
      {all, {.codec = "vc1", .profile = "Advanced"}, false},
  };
  int i = 0;
  for (const Case& c : cases) EXPECT_EQ(cards::NvidiaDecodes(c.d, c.s), c.want) << "row " << i++;
}

TEST_F(CardsTest, APassingCardIsFullyDescribed) {
  // The numbers are the total and the used memory in MiB, then the compute capability. 8192 - 512
  // leaves the 7680 MiB free on which the hybrid check and the chain's budget rest.
  testing::WriteFakeSMI(bin_, "NVIDIA GeForce RTX 3070", 8192, 512, "8.6");
  const std::string engine = Fake(PassingNvidia());
  transcoding::Hardware hw = cards::NvidiaHardware(Context(), engine);
  // An empty name is how detection says that there is no card, so the test stops here rather than
  // report a failure for each field below.
  ASSERT_EQ(hw.name, "nvidia");
  EXPECT_EQ(hw.encoder, "h264_nvenc");
  EXPECT_TRUE(hw.decodes_before_soft_tone_map);
  // These places are the first row of the capacity table (8192 MiB, lean, 8.6), so the answers of
  // nvidia-smi and the lean result of the engine runs both reached NvidiaCapacity.
  EXPECT_EQ(hw.max_encodes, 8);
  EXPECT_EQ(hw.hybrid_max, 0);
  EXPECT_FALSE(hw.hybrid_decode);
  EXPECT_TRUE(hw.lean_card);
  EXPECT_TRUE(hw.frame_queue1);
  EXPECT_TRUE(hw.encodes_hevc);
  EXPECT_EQ(hw.encoder_hevc, "hevc_nvenc");
  EXPECT_EQ(hw.hevc_max_bitrate, 0);
  EXPECT_TRUE(hw.tone_filter_cuda);
  EXPECT_TRUE(hw.card_tone_dovi);
  EXPECT_TRUE(hw.keeps_hdr10);
  // The predicate may be unset, as it is for a card that decodes nothing, so the test must stop
  // here before calling it.
  ASSERT_TRUE(hw.decodes);
  EXPECT_TRUE(hw.decodes(Source{.codec = "vp9", .profile = "Profile 2", .pix_fmt = "yuv420p10le"}));
  EXPECT_FALSE(hw.decodes(Source{.codec = "h264", .pix_fmt = "yuv420p", .bit_depth = 8, .interlaced = true}));
  ASSERT_TRUE(hw.hybrid_room);
  EXPECT_TRUE(hw.hybrid_room(Context())) << "7680 MiB free";

  const std::vector<std::string> calls = Calls();
  ASSERT_FALSE(calls.empty());
  // The whole command is compared because this H.264 encode comes before the other checks and
  // decides whether they run at all. It needs no input file: five generated frames go through the
  // encoder and the result is thrown away.
  EXPECT_EQ(calls[0],
            "-nostdin -hide_banner -loglevel error -f lavfi -i testsrc2=size=320x240:rate=24 -frames:v 5 -vf "
            "format=nv12 -c:v h264_nvenc -profile:v high -forced-idr 1 -preset p4 -tune hq -rc vbr -b:v 500000 "
            "-maxrate 500000 -bufsize 1000000 -delay 0 -force_key_frames " + std::string(kKeyFrames) +
                " -f null -");
  // Each codec's check reads a small clip with the frames kept in card memory, so a pass means
  // that the card's decoder did the work and not the processor.
  for (const char* clip : {"av1.mkv", "mpeg2.mkv", "vp9.mkv", "vp9p2.mkv"}) {
    EXPECT_TRUE(Holds(calls, "-hwaccel cuda -hwaccel_output_format cuda -i " + std::string(clip))) << clip;
  }
  // The frames stay in the ten-bit p010le format until the tone filter has read them; scaling to
  // an 8-bit format first would take away the range that the filter is there to map.
  EXPECT_TRUE(Holds(calls, "scale_cuda=320:180:format=p010le:interp_algo=lanczos,"
                           "tonemap_quillmere_cuda=peak=1000:dynamic=1 -c:v h264_nvenc"));
  // Here the ten-bit frames go straight into a Main 10 encode with no tone filter between, which
  // is the run behind keeps_hdr10.
  EXPECT_TRUE(Holds(calls, "-i hdr10.mkv -frames:v 5 -vf scale_cuda=320:180:format=p010le:interp_algo=lanczos "
                           "-c:v hevc_nvenc -profile:v main10"));
  EXPECT_TRUE(TempEntries().empty()) << "the detection folder is removed";
  // The warm-up starts once in the life of the process.
  EXPECT_EQ(warmed_, std::vector<std::string>{engine});
  (void)cards::NvidiaHardware(Context(), engine);
  EXPECT_EQ(warmed_.size(), 1u);

  // The chain: the card's name and memory budget from nvidia-smi.
  std::vector<transcoding::Chain> chains = ffmpeg::Engine(engine).Chains(Context());
  ASSERT_FALSE(chains.empty());
  EXPECT_EQ(chains[0].kind, "nvidia");
  EXPECT_EQ(chains[0].driver, "nvidia");
  EXPECT_EQ(chains[0].label, "NVIDIA GeForce RTX 3070");
  // 7633633280 bytes are 7280 MiB (7280 * 1048576). That is 400 MiB less than the 7680 MiB free,
  // so the budget follows the free memory and not the card's total.
  EXPECT_EQ(chains[0].memory_budget, 7633633280);
  EXPECT_EQ(chains[0].hardware.max_encodes, 8);
}

TEST_F(CardsTest, WhatNvidiaSmiCannotTellTakesTheDefaults) {
  struct Case {
    std::string name;
    std::string smi;  // the fake's body; "" for no nvidia-smi at all
  };
  // The last row prints a believable 8192 and then exits with 9: an answer from a failed run must
  // not be used, or the card would get more than the 4 encodes expected below. "[N/A]" is what
  // nvidia-smi prints for a value that the card does not report.
  const std::vector<Case> cases = {
      {"absent", ""},
      {"empty", "#!/bin/sh\nexit 0\n"},
      {"no number", "#!/bin/sh\necho '[N/A]'\n"},
      {"failing", "#!/bin/sh\necho 8192\nexit 9\n"},
  };
  const std::string engine = Fake(PassingNvidia());
  for (const Case& c : cases) {
    // Takes away the script of the row before, so that no row is answered by an older fake.
    // Removing a file that is not there is no error.
    fs::remove(bin_ + "/nvidia-smi");
    if (!c.smi.empty()) testing::WriteExecutable(bin_ + "/nvidia-smi", c.smi);
    transcoding::Hardware hw = cards::NvidiaHardware(Context(), engine);
    ASSERT_EQ(hw.name, "nvidia") << c.name;
    // The same places as the capacity rows with a total of 0 MiB: 4 encodes and 1 hybrid slot.
    // Detection itself still succeeds, because the engine runs prove the card and nvidia-smi only
    // refines the figures.
    EXPECT_EQ(hw.max_encodes, 4) << c.name;
    EXPECT_EQ(hw.hybrid_max, 1) << c.name;
    EXPECT_EQ(hw.max_playbacks, 0) << c.name;
    EXPECT_EQ(hw.decode_places, 0) << c.name;
    EXPECT_TRUE(hw.hybrid_decode) << c.name;
    // Free memory that cannot be read counts as room, so a machine without a working nvidia-smi is
    // not shut out of hybrid conversions.
    EXPECT_TRUE(hw.hybrid_room(Context())) << c.name;
    transcoding::Chain chain = ffmpeg::Engine(engine).NvidiaChain(Context(), hw);
    // Without a card name from nvidia-smi the chain falls back to a fixed label, and its budget of
    // 0 stands for an unknown amount of memory.
    EXPECT_EQ(chain.label, "Nvidia") << c.name;
    EXPECT_EQ(chain.memory_budget, 0) << c.name;
  }
}

TEST_F(CardsTest, ASlowNvidiaSmiIsNotWaitedForPastFiveSeconds) {
  // exec puts sleep in the place of the shell, so ending the started process ends the sleep as
  // well. A sleep left as a child could keep the output pipe open after its parent was gone.
  testing::WriteExecutable(bin_ + "/nvidia-smi", "#!/bin/sh\nexec sleep 30\n");
  int64_t total = -1;
  bool room = false;
  // The two queries wait side by side, so the test takes one time limit and not two. Both results
  // start with a value that the checks would reject, -1 and false, which shows that the calls
  // really set them.
  std::thread other([&] { room = cards::NvidiaHybridRoom(Context()); });
  total = cards::NvidiaQuery(Context(), "memory.total");
  // The thread writes room, so it must be joined before the value is read.
  other.join();
  EXPECT_EQ(total, 0);
  EXPECT_TRUE(room);
  EXPECT_EQ(cards::NvidiaCapacity(total, true, 0).max_encodes, 4);
}

// Rewriting the script changes the next answer, so the free memory is asked anew at each call and
// not remembered from detection. Of the two amounts, 392 MiB is too little and exactly 400 MiB is
// enough.
TEST_F(CardsTest, HybridRoomFollowsTheFreeMemory) {
  testing::WriteFakeSMI(bin_, "card", 8192, 7800, "8.6");  // 392 MiB free
  EXPECT_FALSE(cards::NvidiaHybridRoom(Context()));
  testing::WriteFakeSMI(bin_, "card", 8192, 7792, "8.6");  // 400 MiB free
  EXPECT_TRUE(cards::NvidiaHybridRoom(Context()));
  EXPECT_EQ(cards::NvidiaComputeCap(Context()), 8.6);
  EXPECT_EQ(cards::NvidiaQuery(Context(), "memory.total"), 8192);
}

TEST_F(CardsTest, AFailedHEVCDecodeClaimsNoHEVC) {
  testing::WriteFakeSMI(bin_, "card", 4096, 0, "7.5");
  // Three failures are planted: reading the HEVC clip, reading the VP9 clip, and the run with
  // fused=1. The first rule matches "-i hevc.mkv" and not "-y hevc.mkv", so the encode that writes
  // the clip still succeeds and it is the decode that fails.
  const std::string engine =
      Fake(testing::RulesBefore({{1, "", "-i hevc.mkv"}, {1, "", "-i vp9.mkv"}, {1, "", "fused=1"}}, PassingNvidia()));
  transcoding::Hardware hw = cards::NvidiaHardware(Context(), engine);
  ASSERT_EQ(hw.name, "nvidia");
  EXPECT_FALSE(hw.lean_card);
  // This is the capacity row {4096, false, 7.5}: 5 encodes and 1 hybrid slot, so the card was
  // counted as not lean.
  EXPECT_EQ(hw.max_encodes, 5);
  EXPECT_EQ(hw.hybrid_max, 1);
  EXPECT_FALSE(hw.encodes_hevc);
  // The encoder's name must be empty together with the flag; an HEVC encode that worked does not
  // count when its result could not be decoded.
  EXPECT_TRUE(hw.encoder_hevc.empty());
  EXPECT_FALSE(hw.tone_filter_cuda);
  EXPECT_FALSE(hw.keeps_hdr10);
  const std::vector<std::string> calls = Calls();
  EXPECT_TRUE(Holds(calls, "-c:v hevc_nvenc -y hevc.mkv")) << "the encode was tried";
  // These runs build on a decode that has just failed, so detection leaves them out: Main 10,
  // HDR10 and the tone filter after HEVC, and profile 2 after VP9 profile 0.
  for (const char* never : {"hevc10.mkv", "hdr10.mkv", "tonemap_quillmere_cuda", "vp9p2.mkv"}) {
    EXPECT_FALSE(Holds(calls, never)) << never;
  }
  ASSERT_TRUE(hw.decodes);
  EXPECT_FALSE(hw.decodes(Source{.codec = "hevc", .profile = "Main", .pix_fmt = "yuv420p"}));
  EXPECT_FALSE(hw.decodes(Source{.codec = "vp9", .profile = "Profile 2", .pix_fmt = "yuv420p10le"}))
      << "profile 2 only after profile 0";
  EXPECT_TRUE(hw.decodes(Source{.codec = "av1", .profile = "Main", .pix_fmt = "yuv420p10le"}));
  EXPECT_TRUE(hw.decodes(Source{.codec = "h264", .profile = "High", .pix_fmt = "yuv420p", .bit_depth = 8}));
}

TEST_F(CardsTest, ACardThatDecodesNothingStartsNoWarmUp) {
  // The fragment is the start shared by the clip decodes, so they fail together. The first H.264
  // encode uses no -hwaccel option and passes, which is why the card is still named.
  const std::string engine = Fake(testing::RulesBefore({{1, "", "-hwaccel cuda -hwaccel_output_format cuda -i"}}, PassingNvidia()));
  transcoding::Hardware hw = cards::NvidiaHardware(Context(), engine);
  ASSERT_EQ(hw.name, "nvidia");
  EXPECT_FALSE(hw.decodes);
  EXPECT_FALSE(hw.encodes_hevc);
  EXPECT_TRUE(warmed_.empty());
}

TEST_F(CardsTest, WithoutACardNothingButTheFirstCheckRuns) {
  testing::WriteFakeSMI(bin_, "card", 8192, 512, "8.6");
  // A fake engine shows exactly which runs happen; the real one shows it on this machine.
  const std::string engine = Fake(testing::RulesBefore({{1, "", "h264_nvenc"}}, PassingNvidia()));
  EXPECT_TRUE(cards::NvidiaHardware(Context(), engine).name.empty());
  // One run and no more: the failed H.264 encode ends detection before a clip is made or
  // nvidia-smi is asked, although the fake nvidia-smi stands ready and would answer.
  EXPECT_EQ(Calls().size(), 1u);
  // This part runs where ffmpeg is installed, and it holds on a machine whose ffmpeg finds no
  // usable NVIDIA encoder.
  if (access("/usr/bin/ffmpeg", X_OK) == 0) {
    EXPECT_TRUE(cards::NvidiaHardware(Context(), "/usr/bin/ffmpeg").name.empty());
  }
  EXPECT_TRUE(SMICalls().empty()) << "no nvidia-smi query";
  EXPECT_TRUE(TempEntries().empty()) << "no temporary folder";
  EXPECT_TRUE(warmed_.empty());
}

TEST_F(CardsTest, WakeRunsOnlyForTheNvidiaChain) {
  const std::string engine = Fake({{0, "", ""}});
  const ffmpeg::Engine e(engine);
  // Wake is called through the interface, as a caller that knows nothing of Engine would do it.
  const transcoding::Waker& waker = e;
  waker.Wake(Context(), "vaapi:/dev/dri/renderD128");
  waker.Wake(Context(), "gs101");
  waker.Wake(Context(), "processor");
  // Checked before the nvidia wake, so that the one line in the log afterwards can come from that
  // call alone.
  EXPECT_TRUE(Calls().empty());
  waker.Wake(Context(), "nvidia");
  // The command opens the CUDA device and passes a single generated 16x16 frame to nowhere: enough
  // to wake the card without reading a file or encoding.
  EXPECT_EQ(Calls(), std::vector<std::string>{"-nostdin -hide_banner -loglevel error -init_hw_device cuda=cu -f lavfi "
                                              "-i color=s=16x16 -frames:v 1 -f null -"});
}

// ---- The CUDA cache -------------------------------------------------------------------------

// A warm cache: a file, a nested folder, and entries that are not copied.
std::string MakeCache(const std::string& at) {
  // The cache folder has to exist before the lines below, because "/../elsewhere" is resolved
  // through it. For "cache/warm" the secret ends up in "cache/elsewhere", next to the cache and
  // outside it.
  fs::create_directories(at + "/sub/deeper");
  std::ofstream(at + "/index") << "index";
  std::ofstream(at + "/sub/deeper/kernel") << "kernel bytes";
  fs::create_directories(at + "/../elsewhere");
  std::ofstream(at + "/../elsewhere/secret") << "secret";
  // The target is relative to the folder that holds the link, so both links lead to something
  // real. A copy that followed them would bring the secret along, which a dangling link could not
  // show.
  fs::create_symlink("../elsewhere/secret", at + "/link-to-file");
  fs::create_directory_symlink("../elsewhere", at + "/link-to-folder");
  // Opening a pipe for reading blocks until somebody writes to it, so a copy that did not check
  // the type of the entry first would hang here.
  mkfifo((at + "/pipe").c_str(), 0600);
  return at;
}

TEST_F(CardsTest, CopyCacheCopiesFoldersAndRegularFilesOnly) {
  const std::string cache = MakeCache(dir_.Join("cache/warm"));
  const std::string run = dir_.Join("run");
  fs::create_directories(run);
  // The mask belongs to the whole process. It is put back right after the copy and before the
  // first ASSERT, which could leave the test early and pass a strict mask on to later tests.
  const mode_t old = umask(0077);
  Status copied = cards::CopyCache(cache, run, ".nv/ComputeCache", false);
  umask(old);
  ASSERT_TRUE(copied) << copied.error().Message();
  const std::string to = run + "/.nv/ComputeCache";
  std::ifstream kernel(to + "/sub/deeper/kernel");
  std::string text((std::istreambuf_iterator<char>(kernel)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "kernel bytes");
  for (const char* skipped : {"link-to-file", "link-to-folder", "pipe"}) {
    // symlink_status looks at the entry itself, so a link that was copied but leads nowhere from
    // its new place would still be noticed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(to + "/" + skipped))) << skipped;
  }
  // The folders made on the way to the copy count too: ".nv" must be as closed as the cache inside
  // it.
  for (const std::string& folder : {run + "/.nv", to, to + "/sub", to + "/sub/deeper"}) {
    EXPECT_EQ(Mode(folder), 0700u) << folder;
  }
  EXPECT_EQ(Mode(to + "/index"), 0600u);
  EXPECT_EQ(Mode(to + "/sub/deeper/kernel"), 0600u);

  // A source that is a link to a folder is refused.
  fs::create_directory_symlink(cache, dir_.Join("cache/link"));
  Status refused = cards::CopyCache(dir_.Join("cache/link"), run, "again", false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), dir_.Join("cache/link") + " is not a folder");
  // A refused source must leave nothing at the destination, so the check of the source comes
  // before the target folder is made.
  EXPECT_FALSE(fs::exists(run + "/again"));
  EXPECT_FALSE(cards::CopyCache(dir_.Join("cache/missing"), run, "again", false));
}

TEST_F(CardsTest, ASharedCopyIsOpenToTheServiceGroupOnly) {
  // The group of the media service: one of this process's groups other than its own when
  // it has one, so that the change of group shows.
  gid_t group = getgid();
  // With a size of 0, getgroups only returns how many groups there are, or -1 on failure, which
  // max turns into an empty list. The second call then fills the list.
  std::vector<gid_t> groups(static_cast<size_t>(std::max(getgroups(0, nullptr), 0)));
  if (!groups.empty() && getgroups(static_cast<int>(groups.size()), groups.data()) > 0) {
    for (gid_t g : groups) {
      if (g != getgid()) group = g;
    }
  }
  // An ordinary process may give its files only to a group it belongs to, while the superuser may
  // use a number that no group on the machine has.
  if (geteuid() == 0) group = 4321;  // the superuser may hand files to any group
  auto cfg = std::make_shared<mediaexec::ConfineConfig>();
  cfg->service = dir_.Join("media.sock");
  cfg->service_gid = static_cast<int>(group);
  mediaexec::detail::Publish(cfg);

  const std::string cache = MakeCache(dir_.Join("cache/warm"));
  // Names the warm folder directly, so the test needs no engine and no warm-up.
  cards::detail::SetWarmCUDAFolder(cache);
  const std::string run = dir_.Join("run");
  fs::create_directories(run);
  // This mask would turn a mode of 0770 asked for at creation into 0700 (0770 & ~0077), and 0660
  // into 0600. The open modes checked below therefore have to be set explicitly after the entries
  // are made.
  const mode_t old = umask(0077);
  std::vector<std::string> env = cards::SeedCUDACache(run);
  umask(old);
  const std::string to = run + "/.nv/ComputeCache";
  EXPECT_EQ(env, std::vector<std::string>{"CUDA_CACHE_PATH=" + to});
  for (const std::string& folder : {run + "/.nv", to, to + "/sub"}) {
    EXPECT_EQ(Mode(folder), 0770u) << folder;
    EXPECT_EQ(Group(folder), group) << folder;
  }
  for (const std::string& file : {to + "/index", to + "/sub/deeper/kernel"}) {
    EXPECT_EQ(Mode(file), 0660u) << file;
    EXPECT_EQ(Group(file), group) << file;
  }

  // A service whose group is unknown gets no copy at all, never one open to everybody.
  cfg = std::make_shared<mediaexec::ConfineConfig>(*cfg);
  // The change is made on a fresh copy of the config, which is then published; the object
  // published earlier is shared and stays as it was.
  cfg->service_gid = -1;
  mediaexec::detail::Publish(cfg);
  const std::string run2 = dir_.Join("run2");
  fs::create_directories(run2);
  // No variables come back either, so an engine is never pointed at a cache folder that was not
  // made.
  EXPECT_TRUE(cards::SeedCUDACache(run2).empty());
  EXPECT_FALSE(fs::exists(run2 + "/.nv"));
}

TEST_F(CardsTest, SeedingAConversion) {
  const std::string run = dir_.Join("run");
  fs::create_directories(run);
  EXPECT_TRUE(cards::SeedCUDACache(run).empty()) << "no warm cache yet";
  EXPECT_FALSE(fs::exists(run + "/.nv"));

  // The warm-up: the engine runs with only CUDA_CACHE_PATH; a later warm-up replaces the folder.
  const std::string engine = Fake({{0, "", ""}});
  // Called directly, so the warm-up runs here and now and not through the recording runner of the
  // fixture.
  cards::WarmCUDACache(engine);
  const std::string warm = cards::detail::WarmCUDAFolder();
  ASSERT_FALSE(warm.empty());
  EXPECT_TRUE(path::Base(warm).starts_with("quillmere-cuda-")) << warm;
  EXPECT_TRUE(fs::exists(warm + "/kernel.bin"));
  std::vector<std::string> calls = Calls();
  // A warm-up is two runs, the scaling filter first and the tone filter second, so that the
  // kernels of both are in the cache.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(calls[0].ends_with("-vf format=nv12,hwupload,scale_cuda=32:32:format=nv12 -f null -")) << calls[0];
  EXPECT_TRUE(calls[1].find("tonemap_quillmere_cuda=dynamic=1") != std::string::npos) << calls[1];
  cards::WarmCUDACache(engine);
  EXPECT_NE(cards::detail::WarmCUDAFolder(), warm);
  EXPECT_FALSE(fs::exists(warm)) << "the replaced folder is removed";
  // A warm-up whose first run fails leaves the cache as it was and no folder behind.
  const std::string kept = cards::detail::WarmCUDAFolder();
  Fake({{1, "", "scale_cuda=32:32:format=nv12 "}, {0, "", ""}});
  cards::WarmCUDACache(engine);
  EXPECT_EQ(cards::detail::WarmCUDAFolder(), kept);
  // The failed warm-up had made a folder of its own in TMPDIR; only the one still in use may be
  // left there.
  EXPECT_EQ(TempEntries(), std::vector<std::string>{path::Base(kept)});

  // A conversion on the card gets a copy and the variable pointing at it.
  Fake({{0, "ffmpeg version 7.1", "-version"}, {0, "", ""}});
  // The fake engine notes the CUDA_CACHE_PATH it was given in this file. The warm-ups have already
  // written to it, so it is cleared and what is read later comes from the conversion.
  fs::remove(engine_dir_ + "/cuda_cache_path");
  std::ofstream(dir_.Join("film.mkv")) << "not really a film";
  transcoding::Spec spec;
  spec.root = dir_.path();
  spec.rel_path = "film.mkv";
  spec.video_index = 0;
  spec.video_codec = "h264";
  // Decoding on the hardware named "nvidia" makes this a conversion on the card, and that is what
  // makes Start seed the cache into the run folder.
  spec.encode = transcoding::VideoEncode{.width = 320, .height = 240, .bitrate = 500000, .hw_decode = true,
                                         .hardware = "nvidia"};
  Result<std::shared_ptr<transcoding::Run>> started = ffmpeg::Engine(engine).Start(Context(), spec, run);
  ASSERT_TRUE(started) << started.error().Message();
  (void)(*started)->Err();
  EXPECT_EQ(testing::FakeLines(engine_dir_ + "/cuda_cache_path"), std::vector<std::string>{run + "/.nv/ComputeCache"});
  EXPECT_TRUE(fs::exists(run + "/.nv/ComputeCache/kernel.bin"));
  // No media service is published in this test, so the copy stays private to its owner, unlike the
  // 0660 of a shared one.
  EXPECT_EQ(Mode(run + "/.nv/ComputeCache/kernel.bin"), 0600u);

  // A copy that fails leaves no ".nv".
  const std::string broken = dir_.Join("broken");
  // A plain file stands where the ComputeCache folder has to be made, so the copy fails when ".nv"
  // already exists. The cleanup then takes the whole ".nv" away, together with what was in it
  // before.
  fs::create_directories(broken + "/.nv");
  std::ofstream(broken + "/.nv/ComputeCache") << "in the way";
  EXPECT_TRUE(cards::SeedCUDACache(broken).empty());
  EXPECT_FALSE(fs::exists(broken + "/.nv"));
}

// ---- GS101 ----------------------------------------------------------------------------------

TEST(GS101DecodesTest, Predicate) {
  struct Case {
    Source s;
    bool want;
  };
  // The largest HEVC size is 4096x2304 with both limits included: one pixel more in either
  // direction is refused. A source without a size passes, as the row with profile "main" shows,
  // and that row also shows that the case of the profile name does not matter.
  const Case cases[] = {
      {{.codec = "hevc", .profile = "Main 10", .pix_fmt = "yuv420p10le", .width = 4096, .height = 2304}, true},
      {{.codec = "hevc", .profile = "Main 10", .pix_fmt = "yuv420p10le", .width = 4097, .height = 2304}, false},
      {{.codec = "hevc", .profile = "Main 10", .pix_fmt = "yuv420p10le", .width = 4096, .height = 2305}, false},
      {{.codec = "hevc", .profile = "Main", .pix_fmt = "yuv420p", .width = 1920, .height = 1080, .interlaced = true},
       false},
      {{.codec = "hevc", .profile = "MAIN 10", .pix_fmt = "yuv420p"}, false},
      {{.codec = "hevc", .profile = "main"}, true},
      {{.codec = "h264", .profile = "High", .pix_fmt = "yuv420p", .bit_depth = 8}, true},
      {{.codec = "h264", .profile = "High 10", .pix_fmt = "yuv420p", .bit_depth = 10}, false},
      {{.codec = "vp9", .profile = "Profile 0", .pix_fmt = "yuv420p"}, false},
  };
  int i = 0;
  for (const Case& c : cases) EXPECT_EQ(cards::GS101Decodes(c.s), c.want) << "row " << i++;
}

TEST_F(CardsTest, GS101NeedsBothDeviceNodes) {
  const std::string engine = Fake({{0, "", ""}});
  // This machine has no GS101 media blocks.
  EXPECT_TRUE(cards::GS101Hardware(Context(), engine).name.empty());
  const std::string root = dir_.Join("devices");
  fs::create_directories(root + "/dev");
  // Only one of the two nodes is made. The lookup must want both, and it must fail before the
  // engine is started.
  std::ofstream(root + "/dev/g2d");
  cards::detail::SetDeviceRoot(root);
  EXPECT_TRUE(cards::GS101Hardware(Context(), engine).name.empty());
  EXPECT_TRUE(Calls().empty()) << "no engine run without /dev/video6";
}

TEST_F(CardsTest, GS101WhoseHEVCFailsEncodesH264Only) {
  GS101Devices();
  // The rule matches the HEVC encode by its encoder and bitrate, so the H.264 check before it
  // passes and the chip is still recognised.
  const std::string engine = Fake({{1, "", "-c:v hevc_v4l2m2m -num_capture_buffers 16 -b:v 1000000"}, {0, "", ""}});
  transcoding::Hardware hw = cards::GS101Hardware(Context(), engine);
  EXPECT_EQ(hw.name, "gs101");
  EXPECT_EQ(hw.encoder, "h264_v4l2m2m");
  EXPECT_EQ(hw.max_height, 1080);
  EXPECT_EQ(hw.max_encodes, 3);
  EXPECT_EQ(hw.max_reduction, 4);
  // With HEVC encoding gone, decoding and tone mapping are not claimed either, and the tone check
  // is skipped instead of run for nothing.
  EXPECT_FALSE(hw.decodes);
  EXPECT_FALSE(hw.encodes_hevc);
  EXPECT_FALSE(hw.tone_map);
  EXPECT_FALSE(Holds(Calls(), "tonemap=bt2390")) << "the tone check is not run";
  // The first run halves the picture from 320x240 to 160x120 with the chip's scaler before the
  // encoder, so a single run proves that both blocks work.
  EXPECT_EQ(Calls()[0], "-nostdin -hide_banner -loglevel error -f lavfi -i testsrc2=size=320x240:rate=24 -frames:v 5 "
                        "-vf format=nv12,scale_g2d=w=160:h=120:format=nv12 -c:v h264_v4l2m2m -num_capture_buffers 16 "
                        "-b:v 500000 -maxrate 500000 -bufsize 1000000 -force_key_frames " +
                            std::string(kKeyFrames) + " -f null -");
  EXPECT_TRUE(TempEntries().empty());
}

TEST_F(CardsTest, GS101IsTheMachinesOnlyChain) {
  GS101Devices();
  // The NVIDIA side is made fully able to pass, so the single chain below shows that a GS101 ends
  // the search and not that the other checks failed.
  testing::WriteFakeSMI(bin_, "card", 8192, 512, "8.6");
  const std::string engine = Fake(PassingNvidia());  // it would pass the NVIDIA checks too
  std::vector<transcoding::Chain> chains = ffmpeg::Engine(engine).Chains(Context());
  ASSERT_EQ(chains.size(), 1u);
  const transcoding::Chain& c = chains[0];
  EXPECT_EQ(c.kind, "gs101");
  EXPECT_EQ(c.label, "Google Tensor (gs101)");
  EXPECT_TRUE(c.integrated);
  EXPECT_TRUE(c.system_memory);
  EXPECT_TRUE(c.hardware.encodes_hevc);
  EXPECT_EQ(c.hardware.encoder_hevc, "hevc_v4l2m2m");
  EXPECT_EQ(c.hardware.hevc_max_bitrate, 6000000);
  EXPECT_TRUE(c.hardware.tone_map);
  ASSERT_TRUE(c.hardware.decodes);
  // The source carries no width or height, and an unknown size is not held against it.
  EXPECT_TRUE(c.hardware.decodes(Source{.codec = "hevc", .profile = "Main 10", .pix_fmt = "yuv420p10le"}));
  EXPECT_FALSE(Holds(Calls(), "h264_nvenc")) << "nothing else is probed";
  EXPECT_TRUE(SMICalls().empty());
}

}  // namespace
}  // namespace quillmere::ffmpeg
