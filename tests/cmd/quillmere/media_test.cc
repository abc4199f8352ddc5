// `quillmere media-service` and `media-run` as an administrator's service file runs them.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "cmd/quillmere/program.h"

namespace quillmere::cmd {
namespace {

namespace fs = std::filesystem;

// A media service running in the background, its log in a file.
class ServiceProcess {
 public:
  // Returns once the child is started, not once it is ready: callers use WaitLog before they
  // connect. If the start fails, the test is marked failed and proc_ stays empty.
  ServiceProcess(const testing::TempDir& tmp, const std::vector<std::string>& args) : log_(tmp.Join("service.log")) {
    int err = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    Command c;
    c.path = QM_BINARY_DIR "/quillmere";
    c.args = {"quillmere", "media-service"};
    c.args.insert(c.args.end(), args.begin(), args.end());
    c.env = std::vector<std::string>{"TMPDIR=" + tmp.path(), "PATH=/usr/bin:/bin"};
    c.stderr_fd = err;
    c.kill_with_parent = true;
    Result<Process> p = Start(c);
    // The child has its own copy of the descriptor, so this one can go whether or not the start
    // worked.
    close(err);
    EXPECT_TRUE(p) << p.error().Message();
    if (p) proc_ = *p;
  }
  // Covers tests that leave early through a failed ASSERT: a service not yet stopped is killed,
  // then waited for so that no zombie remains.
  ~ServiceProcess() {
    if (proc_) {
      (void)proc_->Signal(SIGKILL);
      (void)proc_->Wait();
    }
  }
  // Rereads the whole log every 10 ms, up to 1000 times, so it gives up after a little over ten
  // seconds.
  bool WaitLog(const std::string& text) {
    for (int i = 0; i < 1000; ++i) {
      if (Log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // Asks for an orderly end and returns the exit code, or -1 when waiting fails. Needs a started
  // process, and works once: the reset empties proc_, which also tells the destructor that nothing
  // is left to kill.
  int Stop() {
    (void)proc_->Signal(SIGTERM);
    Result<ExitStatus> st = proc_->Wait();
    proc_.reset();
    return st ? st->code : -1;
  }
  std::string Log() const { return Slurp(log_); }

 private:
  std::string log_;
  std::optional<Process> proc_;
};

// Runs the launcher's media-run with an optional input as descriptor 3.
Ran MediaRun(const testing::TempDir& tmp, const std::vector<std::string>& args, int input = -1) {
  // The names are fixed, so each call overwrites the output of the one before; the returned Ran
  // holds its own copies of the text.
  std::string out_path = tmp.Join("run-out.txt"), err_path = tmp.Join("run-err.txt");
  int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  Command c;
  c.path = QM_BINARY_DIR "/quillmere-engine";
  c.args = {"quillmere-engine", "media-run"};
  c.args.insert(c.args.end(), args.begin(), args.end());
  c.env = std::vector<std::string>{};
  // The test must have created this folder before the call.
  c.dir = tmp.Join("work");
  c.stdout_fd = out;
  c.stderr_fd = err;
  if (input >= 0) c.extra_files = {input};
  Result<Process> p = Start(c);
  close(out);
  close(err);
  if (!p) return {-1, "", p.error().Message()};
  ExitStatus st = p->Wait().value();
  // A death by signal is reported the way a shell does, so SIGKILL (9) gives 137 and cannot pass
  // for a normal status 0.
  return {st.signal != 0 ? 128 + st.signal : st.code, Slurp(out_path), Slurp(err_path)};
}

TEST(MediaServiceCommand, UsageAndLookupErrors) {
  testing::TempDir tmp;
  const std::string usage = "usage: quillmere media-service -socket PATH -ffmpeg PATH -ffprobe PATH\n";
  // An engine without a socket, then a socket without an engine: both are usage errors with status
  // 2. The later cases give a socket and just one engine and get past this check.
  Ran none = RunProgram({"media-service", "-ffprobe", "/usr/bin/ffprobe"}, tmp.Join("data"), tmp);
  EXPECT_EQ(none.status, 2);
  EXPECT_EQ(none.err, usage);
  Ran no_engine = RunProgram({"media-service", "-socket", tmp.Join("s")}, tmp.Join("data"), tmp);
  EXPECT_EQ(no_engine.status, 2);
  EXPECT_EQ(no_engine.err, usage);
  // /bin/true is an existing program, so the unknown group is the only thing wrong. Failed lookups
  // end with status 1, unlike usage errors.
  Ran group = RunProgram({"media-service", "-socket", tmp.Join("s"), "-ffprobe", "/bin/true", "-group",
                          "no-such-group-here"},
                         tmp.Join("data"), tmp);
  EXPECT_EQ(group.status, 1);
  EXPECT_EQ(group.err, "group: unknown group no-such-group-here\n");
  Ran engine = RunProgram({"media-service", "-socket", tmp.Join("s"), "-ffmpeg", tmp.Join("none")}, tmp.Join("data"),
                          tmp);
  EXPECT_EQ(engine.status, 1);
  EXPECT_NE(engine.err.find(tmp.Join("none")), std::string::npos) << engine.err;

  // media-run without a socket: status 2 and nothing said, from both programs.
  Ran run = RunProgram({"media-run", "--program", "ffprobe", "--", "-version"}, tmp.Join("data"), tmp);
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out + run.err, "");
}

TEST(MediaServiceCommand, RunsConfinedEnginesForItsCallers) {
  // Checks the same absolute paths that are used below, not whatever PATH would find.
  if (access("/usr/bin/ffprobe", X_OK) != 0 || access("/usr/bin/ffmpeg", X_OK) != 0) {
    GTEST_SKIP() << "ffmpeg and ffprobe are not installed";
  }
  testing::TempDir tmp;
  fs::create_directories(tmp.Join("work"));
  const std::string socket = tmp.Join("run/media.sock");
  // Only ffprobe is offered, which is what makes the ffmpeg request below a refusal.
  ServiceProcess service(tmp, {"-socket", socket, "-ffprobe", "/usr/bin/ffprobe", "-group", "root"});
  ASSERT_TRUE(service.WaitLog("media service ready")) << service.Log();
  EXPECT_EQ(service.Log().find("any local account"), std::string::npos) << "a group is given";

  Ran version = MediaRun(tmp, {"--socket", socket, "--program", "ffprobe", "--", "-version"});
  EXPECT_EQ(version.status, 0) << version.err;
  EXPECT_TRUE(version.out.starts_with("ffprobe version ")) << version.out;

  // ffmpeg is installed, as checked above, but the service was not told of it. The service's
  // answer reaches the caller on its error output with status 1.
  Ran refused = MediaRun(tmp, {"--socket", socket, "--program", "ffmpeg", "--", "-version"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "media service: unknown program or wrong files\n");

  // The engine reads the input handed to it, and nothing else of the caller's files.
  const std::string tone = tmp.Join("tone.wav");
  Command gen;
  gen.path = "/usr/bin/ffmpeg";
  // Makes a sine tone of 0.2 seconds by running ffmpeg directly, since this service would refuse
  // it.
  gen.args = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "sine=d=0.2", tone};
  ASSERT_TRUE(Start(gen)->Wait()->Success());
  int input = open(tone.c_str(), O_RDONLY | O_CLOEXEC);
  // The open file arrives as descriptor 3, so the engine is given /dev/fd/3 and never the path of
  // tone.wav. With csv=p=0 ffprobe leaves out the section name, and the output is just the codec:
  // 16-bit PCM, ffmpeg's default for WAV.
  Ran probed = MediaRun(tmp, {"--socket", socket, "--program", "ffprobe", "--", "-v", "error", "-show_entries",
                              "stream=codec_name", "-of", "csv=p=0", "-protocol_whitelist", "file", "-i",
                              "file:/dev/fd/3"},
                        input);
  close(input);
  EXPECT_EQ(probed.status, 0) << probed.err;
  EXPECT_EQ(probed.out, "pcm_s16le\n");

  EXPECT_EQ(service.Stop(), 0) << service.Log();
}

TEST(MediaServiceCommand, WarnsWhenEveryAccountMayAsk) {
  testing::TempDir tmp;
  // No engine is run in this test, so /bin/true is enough and ffmpeg need not be installed.
  ServiceProcess service(tmp, {"-socket", tmp.Join("media.sock"), "-ffprobe", "/bin/true"});
  ASSERT_TRUE(service.WaitLog("media service ready")) << service.Log();
  EXPECT_NE(service.Log().find("any local account may run engines"), std::string::npos) << service.Log();
  // On Linux, connecting to a socket file needs write permission on it, so 0666 is what lets every
  // account in.
  EXPECT_EQ(fs::status(tmp.Join("media.sock")).permissions(), fs::perms(0666));
  EXPECT_EQ(service.Stop(), 0);
}

}  // namespace
}  // namespace quillmere::cmd
