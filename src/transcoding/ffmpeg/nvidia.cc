// NVIDIA detection: NVENC encoders, CUDA decoding and tone mapping, the card's room for
// conversions, waking the card, and the warm CUDA kernel cache copied into each NVIDIA
// conversion's folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/path.h"
#include "base/process.h"
#include "base/strings.h"
#include "platform/mediaexec/confine.h"
#include "storage/root.h"
#include "transcoding/ffmpeg/args.h"
#include "transcoding/ffmpeg/cards.h"
#include "transcoding/ffmpeg/detect.h"
#include "transcoding/ffmpeg/ffmpeg.h"

namespace quillmere::ffmpeg {

using transcoding::Source;
using transcoding::VideoEncode;

namespace cards {
namespace {

using List = std::vector<std::string>;


// Takes a by value, so the caller's own list stays as it was unless it is moved in.
List Join(List a, const List& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The cast to unsigned char matters: std::tolower is undefined for a negative char, which a byte
// above 127 would be where char is signed.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The first line of nvidia-smi's answer (5 s at most), trimmed; "" on any failure. The
// driver's own tool runs as it is: from the server's search path, with its environment.
std::string SMILine(const Context& ctx, const List& args) {
  const std::string smi = LookPath("nvidia-smi");
  if (smi.empty()) return "";
  // The limit keeps a hanging driver tool from holding up detection; running out of time ends in
  // "" like the other failures.
  auto [limited, cancel] = WithTimeout(ctx, seconds(5));
  Command cmd;
  cmd.path = smi;
  cmd.args = Join({smi}, args);
  cmd.kill_with_parent = true;
  Result<std::string> out = quillmere::Output(limited, std::move(cmd));
  cancel();
  if (!out) return "";
  // The tool prints one line per card, so with several cards the first one speaks for all. Without
  // a newline, find gives npos and substr takes the whole text.
  std::string_view first = std::string_view(*out).substr(0, out->find('\n'));
  return std::string(strings::TrimSpace(first));
}

// The warm cache's folder, replaced as a whole.
struct WarmSlot {
  // Guards folder and runner. Hold it only to read or swap them, not while copying, deleting or
  // running the engine.
  std::mutex mu;
  // Empty until a warm-up has succeeded; SeedCUDACache then has nothing to copy and the engine
  // compiles its own kernels.
  std::string folder;
  // Atomic because StartCUDAWarmUp tests and sets it without the lock.
  std::atomic<bool> started{false};
  // When set, called in place of the background thread that StartCUDAWarmUp would start.
  std::function<void(const std::string&)> runner;
};
// The slot is allocated once and not freed: the detached warm-up thread may still use it while the
// process exits and static objects are destroyed.
WarmSlot& Warm() {
  static auto* slot = new WarmSlot();
  return *slot;
}

// Modes and group of a cache copy.
struct Sharing {
  mode_t folder = 0700, file = 0600;
  int gid = -1;  // the media service's group; -1: the server's own
};

// Sets the group first, then the mode, on an open descriptor, so the name cannot come to mean
// another file in between. The owner id of -1 leaves the owner unchanged, and a negative gid skips
// the group. fchmod is not subject to the umask, unlike the modes given to mkdirat and openat.
Status SetMode(int fd, const std::string& name, mode_t mode, int gid) {
  if (gid >= 0 && fchown(fd, static_cast<uid_t>(-1), static_cast<gid_t>(gid)) != 0) {
    return Fail(Error::PathErrno("chown", name, errno));
  }
  if (fchmod(fd, mode) != 0) return Fail(Error::PathErrno("chmod", name, errno));
  return Ok();
}

// Opens the folder rel of a root ("" is the root itself) without leaving it.
Result<storage::File> OpenFolder(const storage::Root& root, const std::string& rel) {
  // OpenBeneath answers a negative errno on failure, hence -fd below. O_DIRECTORY makes a plain
  // file at rel an error.
  int fd = storage::internal::OpenBeneath(root.Fd(), rel.empty() ? "." : rel, O_RDONLY | O_DIRECTORY);
  if (fd < 0) return Fail(Error::PathErrno("open", path::JoinPath(root.Path(), rel), -fd));
  return storage::File(fd, rel);
}

// Makes rel and its missing parents inside root, each given the folder mode.
Status MakeFolders(const storage::Root& root, const std::string& rel, const Sharing& s) {
  // Goes down one element at a time, with done as the part already made: ".nv/ComputeCache" first
  // makes ".nv", then ".nv/ComputeCache". Each parent is reopened beneath the root, so the walk
  // cannot leave it.
  std::string done;
  for (std::string_view element : strings::Split(rel, "/")) {
    storage::File parent = TRY(OpenFolder(root, done));
    const std::string name(element);
    const std::string here = done.empty() ? name : done + "/" + name;
    // Starts at 0700 and is widened by SetMode only once the group is set. An existing name is
    // accepted here; if it is not a folder, the OpenFolder that follows fails.
    if (mkdirat(parent.Fd(), name.c_str(), 0700) != 0 && errno != EEXIST) {
      return Fail(Error::PathErrno("mkdir", path::JoinPath(root.Path(), here), errno));
    }
    storage::File folder = TRY(OpenFolder(root, here));
    TRY(SetMode(folder.Fd(), path::JoinPath(root.Path(), here), s.folder, s.gid));
    done = here;
  }
  return Ok();
}

// Copies one regular file of the source root into the target root with a mode; anything
// else is left alone.
Status CopyCacheFile(const storage::Root& from, const std::string& name, const storage::Root& to,
                     const std::string& target, mode_t mode, int gid) {
  Result<storage::File> in = from.Open(name);
  // A name that is no longer a regular file when it is opened is skipped; any other open error
  // ends the copy.
  if (!in) return Is(in.error(), storage::kErrNotRegular) ? Ok() : Fail(in.error());
  // The target's folder must exist already. Dir answers "." for a name without a slash, which
  // OpenFolder knows as "".
  storage::File parent = TRY(OpenFolder(to, path::Dir(target) == "." ? "" : path::Dir(target)));
  const std::string full = path::JoinPath(to.Path(), target);
  // O_NOFOLLOW makes a symbolic link at the target name an error instead of writing through it. An
  // existing file is emptied and rewritten.
  int fd = openat(parent.Fd(), path::Base(target).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                  mode);
  if (fd < 0) return Fail(Error::PathErrno("open", full, errno));
  storage::File out(fd, full);
  char buf[64 << 10];
  for (;;) {
    size_t n = TRY(in->Read(buf, sizeof buf));
    if (n == 0) break;
    TRY(out.WriteAll(buf, n));
  }
  // Needed although openat was given a mode: that one is cut by the umask and ignored for a file
  // that already existed.
  TRY(SetMode(out.Fd(), full, mode, gid));
  // Closing can report a late write error, so its status is the result of the copy.
  return out.Close();
}

}  // namespace

// An unknown name answers an empty view, which callers have to tell from a clip.
std::string_view StoredClip(std::string_view name) {
  for (const ClipFile& c : StoredClips()) {
    if (c.name == name) return c.data;
  }
  return {};
}

// ---- The decode predicate and the card's room ------------------------------------------

bool NvidiaDecodes(const NvidiaDecoding& d, const Source& s) { return !s.interlaced && DecodesKind(d, s); }

// Matches a source against what detection proved for this card. Interlacing is not looked at here;
// NvidiaDecodes rules it out before calling. An unlisted codec is not decoded on the card.
bool DecodesKind(const CardDecoding& d, const Source& s) {
  // The comparisons below use lower case, so "Main 10" and "main 10" count as the same profile.
  const std::string profile = Lower(s.profile);
  auto pix = [&](std::initializer_list<std::string_view> ok) {
    // An unknown pixel format passes, leaving the decision to the profile and, for H.264, the bit
    // depth.
    return s.pix_fmt.empty() || std::find(ok.begin(), ok.end(), s.pix_fmt) != ok.end();
  };
  if (s.codec == "h264") return d.h264 && s.bit_depth <= 8 && pix({"yuv420p"});
  if (s.codec == "hevc") {
    return (d.hevc && profile == "main" && pix({"yuv420p"})) ||
           (d.hevc10 && profile == "main 10" && pix({"yuv420p10le"}));
  }
  // One flag covers both depths of AV1, while HEVC and VP9 have a separate flag for 10 bits.
  if (s.codec == "av1") return d.av1 && profile == "main" && pix({"yuv420p", "yuv420p10le"});
  if (s.codec == "vp9") {
    return (d.vp9 && profile == "profile 0" && pix({"yuv420p"})) ||
           (d.vp9p2 && profile == "profile 2" && pix({"yuv420p10le"}));
  }
  if (s.codec == "mpeg2video") return d.mpeg2 && (profile == "main" || profile == "simple") && pix({"yuv420p"});
  return false;
}

// Turns card memory and compute capability into places. With 6144 MiB, lean, capability 6.1: (6144
// - 400) / 460 = 12, capped to 8 encodes; 11 playbacks; no hybrid places, since 8 - 8 = 0; 6
// decode places. With 2048 MiB, not lean, 6.1: 1648 / 650 = 2 encodes, 348 / 300 = 1 hybrid place
// and no decode places.
NvidiaPlaces NvidiaCapacity(int64_t total_mib, bool lean, double compute_cap) {
  const int64_t per = lean ? 460 : 650;  // MiB of card memory per encode
  const int64_t cap = lean && compute_cap >= 6 ? 8 : 6;
  NvidiaPlaces p;
  // An unknown total (0) gives 4 encodes. A known one gives at least 2, even where the division
  // says less: 1024 MiB gives 624 / 650 = 0, raised to 2.
  p.max_encodes = total_mib <= 0 ? 4 : static_cast<int>(std::min(cap, std::max<int64_t>(2, (total_mib - 400) / per)));
  p.max_playbacks = compute_cap >= 6 && compute_cap < 7 ? 11 : 0;
  // Memory left after the encodes and the 400 MiB reserve, in steps of 300 MiB. The floor of 1
  // also catches a negative remainder on a small card.
  const int64_t extra = total_mib <= 0 ? 1 : std::max<int64_t>(1, (total_mib - per * p.max_encodes - 400) / 300);
  // Encodes and hybrid places together stay within 8.
  p.hybrid_max = static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(8 - p.max_encodes, extra)));
  p.decode_places = p.max_playbacks > 0 && p.max_encodes >= 8 ? p.max_encodes - 2 : 0;
  p.hybrid_decode = p.hybrid_max > 0 || p.decode_places > 0;
  return p;
}

// Answers 0 when the tool fails or the line is not wholly a number, such as "[N/A]". Callers read
// 0 as unknown.
int64_t NvidiaQuery(const Context& ctx, const std::string& field) {
  const std::string line = SMILine(ctx, {"--query-gpu=" + field, "--format=csv,noheader,nounits"});
  int64_t n = 0;
  auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), n);
  return !line.empty() && ec == std::errc() && end == line.data() + line.size() ? n : 0;
}

double NvidiaComputeCap(const Context& ctx) {
  const std::string line = SMILine(ctx, {"--query-gpu=compute_cap", "--format=csv,noheader"});
  double cc = 0;
  // The whole line has to parse, as in NvidiaQuery; otherwise the capability is 0, which earns
  // neither the higher encode cap nor playback places.
  auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), cc);
  return !line.empty() && ec == std::errc() && end == line.data() + line.size() ? cc : 0;
}

bool NvidiaHybridRoom(const Context& ctx) {
  const int64_t free = NvidiaQuery(ctx, "memory.free");
  // An unreadable answer arrives as 0 and counts as room, so a silent driver tool does not block
  // hybrid work. Otherwise 400 MiB must be free.
  return free <= 0 || free >= 400;
}

// ---- Detection -------------------------------------------------------------------------

transcoding::Hardware NvidiaHardware(const Context& ctx, const std::string& path) {
  const Engine engine(path);
  // An H.264 NVENC encode at 500 kb/s, the encoder of every check.
  const List e1 = NvidiaCodec(VideoEncode{.width = 320, .height = 240, .bitrate = 500000});
  // The gate for everything below: if this short encode fails, the answer is an empty Hardware
  // without a name.
  if (!engine.SelfTestIn(ctx, "",
                         Join({"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=24", "-frames:v", "5", "-vf",
                               "format=nv12"},
                              e1),
                         kNullOutput)) {
    return {};
  }
  transcoding::Hardware hw{.name = "nvidia", .encoder = "h264_nvenc", .decodes_before_soft_tone_map = true};
  const int64_t total = NvidiaQuery(ctx, "memory.total");
  // The card counts as lean when the engine accepts scale_cuda with fused=1. That lowers the
  // memory reckoned per encode from 650 to 460 MiB in NvidiaCapacity.
  const bool lean = engine
                        .SelfTestIn(ctx, "",
                                    {"-init_hw_device", "cuda=cu", "-filter_hw_device", "cu", "-f", "lavfi", "-i",
                                     "testsrc2=size=128x72:rate=24", "-frames:v", "1", "-vf",
                                     "format=nv12,hwupload,scale_cuda=64:36:interp_algo=lanczos:fused=1"},
                                    kNullOutput)
                        .has_value();
  const NvidiaPlaces places = NvidiaCapacity(total, lean, NvidiaComputeCap(ctx));
  hw.max_encodes = places.max_encodes;
  hw.max_playbacks = places.max_playbacks;
  hw.hybrid_max = places.hybrid_max;
  hw.decode_places = places.decode_places;
  hw.hybrid_decode = places.hybrid_decode;
  hw.lean_card = lean;
  // Asked afresh at each call, since free memory changes while the other figures are settled once.
  hw.hybrid_room = [](const Context& c) { return NvidiaHybridRoom(c); };
  hw.frame_queue1 = engine
                        .SelfTestIn(ctx, "",
                                    {"-frame_queue_size", "1", "-f", "lavfi", "-i", "testsrc2=size=64x64:rate=24",
                                     "-frames:v", "1"},
                                    kNullOutput)
                        .has_value();

  TempFolder dir("quillmere-hw");
  // Without a work folder the decode checks cannot run, so the card is reported with its encoder
  // and places but no decoding.
  if (!dir.ok()) return hw;
  // Clips are named relative to the work folder. Frames stay in card memory for scale_cuda, so a
  // fall back to software decoding fails the check instead of passing unnoticed.
  auto card_decode = [&](const std::string& clip) {
    return engine
        .SelfTestIn(ctx, dir.path(),
                    Join({"-hwaccel", "cuda", "-hwaccel_output_format", "cuda", "-i", clip, "-frames:v", "5", "-vf",
                          "scale_cuda=320:240:format=nv12"},
                         e1),
                    kNullOutput)
        .has_value();
  };
  // A clip made by the card's encoder, then decoded by the card.
  auto round_trip = [&](const List& coding, const std::string& clip) {
    // The decode is tried only when the encode succeeded, as there is no clip otherwise.
    return engine
               .SelfTestIn(ctx, dir.path(),
                           Join({"-f", "lavfi", "-i", "testsrc2=size=640x360:rate=24", "-frames:v", "24"}, coding),
                           {"-y", clip})
               .has_value() &&
           card_decode(clip);
  };
  // A stored clip written into the folder, then decoded by the card.
  auto stored = [&](const std::string& clip) { return WriteStoredClip(dir.path(), clip) && card_decode(clip); };

  NvidiaDecoding d;
  d.h264 = round_trip({"-pix_fmt", "yuv420p", "-c:v", "h264_nvenc"}, "h264.mkv");
  d.hevc = round_trip({"-pix_fmt", "yuv420p", "-c:v", "hevc_nvenc"}, "hevc.mkv");
  // Tried only after 8-bit HEVC worked, so hevc10 implies hevc.
  d.hevc10 = d.hevc && round_trip({"-pix_fmt", "p010le", "-c:v", "hevc_nvenc", "-profile:v", "main10"}, "hevc10.mkv");
  Together({
      [&] { d.av1 = stored("av1.mkv"); },
      [&] { d.mpeg2 = stored("mpeg2.mkv"); },
      [&] {
        // Both VP9 checks share one task because the second depends on the result of the first;
        // the tasks write separate fields of d.
        d.vp9 = stored("vp9.mkv");
        d.vp9p2 = d.vp9 && stored("vp9p2.mkv");
      },
  });
  // The round trip proves encoding and decoding together, so HEVC encoding is offered only on a
  // card that also decoded the clip.
  hw.encodes_hevc = d.hevc;
  if (d.hevc) hw.encoder_hevc = "hevc_nvenc";

  // These checks read hevc10.mkv, which exists only if its round trip succeeded.
  if (d.hevc10) {
    // Card decoding with the engine build's CUDA tone filter.
    const VideoEncode e2{.width = 320, .height = 180, .bitrate = 500000, .tone_map = true, .hw_decode = true,
                         .soft_tone_map = true, .tone_peak_nits = 1000, .tone_filter = true, .tone_dynamic = true,
                         .hardware = "nvidia", .card_tones = true};
    // The decoder options must come before -i to apply to the input. The marking goes first in the
    // filter chain so that the tone filters after it see it.
    List in = NvidiaDecoderArgs(e2);
    in = Join(in, {"-i", "hevc10.mkv", "-frames:v", "5", "-vf",
                   std::string(kPQMarking) + strings::Join(NvidiaFilters(e2), ",")});
    hw.tone_filter_cuda = engine.SelfTestIn(ctx, dir.path(), Join(in, NvidiaCodec(e2)), kNullOutput).has_value();
    // The filter's own description is consulted only once the filter has run on this card.
    hw.card_tone_dovi = hw.tone_filter_cuda &&
                        engine.FilterSays(ctx, "tonemap_quillmere_cuda", "Dolby Vision profile 5, reshaped by its RPU");

    // HDR10 kept by a 10-bit HEVC encode on the card.
    const VideoEncode e3{.width = 320, .height = 180, .bitrate = 500000, .hw_decode = true, .hevc = true,
                         .keep_hdr = true, .hardware = "nvidia"};
    // Three steps, each needing the one before: make an HDR10 sample, convert it on the card, then
    // look for the HDR10 marks in the result. A failure leaves keeps_hdr10 at its default.
    const bool made = engine.SelfTestIn(ctx, dir.path(), kHDR10SampleInput, {"-y", "hdr10.mkv"}).has_value();
    if (made) {
      List kept = Join(NvidiaDecoderArgs(e3),
                       {"-i", "hdr10.mkv", "-frames:v", "5", "-vf", strings::Join(NvidiaFilters(e3), ",")});
      if (engine.SelfTestIn(ctx, dir.path(), Join(kept, NvidiaCodec(e3)), {"-y", "kept.mp4"})) {
        hw.keeps_hdr10 = engine.SelfTestShows(ctx, dir.path(), "kept.mp4", kHDR10Marks);
      }
    }
  }

  // hevc10 and vp9p2 need no mention, as each is set only along with its 8-bit flag. A card that
  // decodes nothing gets neither the warm-up nor a decode predicate.
  if (d.h264 || d.hevc || d.av1 || d.mpeg2 || d.vp9) {
    StartCUDAWarmUp(path);
    // d is captured by value because the predicate outlives this function.
    hw.decodes = [d](const Source& s) { return NvidiaDecodes(d, s); };
  }
  return hw;
}

// ---- The warm CUDA cache ---------------------------------------------------------------

void WarmCUDACache(const std::string& engine) {
  // One limit of 60 s covers both engine runs together.
  auto [ctx, cancel] = WithTimeout(Context(), seconds(60));
  const std::string folder = MakeTempFolder("quillmere-cuda-");
  if (folder.empty()) return;
  // The compiled kernels land in the folder; the engine runs as it is, outside confinement,
  // since nothing but generated pictures goes in.
  auto run = [&](const std::string& filters) {
    Command cmd;
    cmd.path = engine;
    cmd.args = {engine, "-nostdin", "-hide_banner", "-loglevel", "error", "-init_hw_device", "cuda=cu",
                "-filter_hw_device", "cu", "-f", "lavfi", "-i", "color=s=64x64", "-frames:v", "1", "-vf", filters,
                "-f", "null", "-"};
    // Directs the driver's kernel cache into the new folder, so what the run compiles can be
    // copied later.
    cmd.env = std::vector<std::string>{"CUDA_CACHE_PATH=" + folder};
    cmd.kill_with_parent = true;
    Result<Collected> ran = Collect(ctx, std::move(cmd), 64 << 10, true);
    return ran && ran->status.Success();
  };
  std::error_code ec;
  // This run decides: if it fails, the new folder is deleted and an earlier warm folder stays in
  // use. The tone filter run after it may fail, since the scaling kernels are worth keeping alone.
  if (!run("format=nv12,hwupload,scale_cuda=32:32:format=nv12")) {
    std::filesystem::remove_all(folder, ec);
    cancel();
    return;
  }
  (void)run("format=p010le,hwupload,scale_cuda=32:32:format=p010le,tonemap_quillmere_cuda=dynamic=1");
  cancel();
  std::string old;
  {
    // The new folder is published only when complete. The old one is deleted after the lock is
    // released, so readers of the slot do not wait for the disk.
    std::lock_guard lock(Warm().mu);
    old = std::exchange(Warm().folder, folder);
  }
  if (!old.empty()) std::filesystem::remove_all(old, ec);
}

void StartCUDAWarmUp(const std::string& engine) {
  // exchange answers the earlier value, so only the first caller goes on. A failed warm-up is not
  // tried again, as started stays true until ResetCUDACache.
  if (Warm().started.exchange(true)) return;
  std::function<void(const std::string&)> runner;
  {
    std::lock_guard lock(Warm().mu);
    // Copied out and called without the lock: a runner that ends up in WarmCUDACache locks the
    // same mutex and would deadlock.
    runner = Warm().runner;
  }
  if (runner) {
    runner(engine);
    return;
  }
  // The thread outlives this call, so it holds its own copy of the engine path.
  std::thread([engine] { WarmCUDACache(engine); }).detach();
}

// Gives one conversion its own copy of the warm kernels and answers the environment entry pointing
// to it. An empty list means no copy was made; a failed copy is no error for the caller.
std::vector<std::string> SeedCUDACache(const std::string& folder) {
  std::string warm;
  {
    std::lock_guard lock(Warm().mu);
    warm = Warm().folder;
  }
  if (warm.empty()) return {};
  if (!CopyCache(warm, folder, ".nv/ComputeCache", mediaexec::Service())) {
    std::error_code ec;
    // Removes a half-made copy, so no partial cache stays in the conversion's folder.
    std::filesystem::remove_all(path::JoinPath(folder, ".nv"), ec);
    return {};
  }
  return {"CUDA_CACHE_PATH=" + path::JoinPath(folder, ".nv/ComputeCache")};
}

Status CopyCache(const std::string& source, const std::string& target_root, const std::string& sub, bool shared) {
  struct stat st {};
  // lstat, not stat: a symbolic link as the source is refused rather than followed.
  if (lstat(source.c_str(), &st) != 0) return Fail(Error::PathErrno("lstat", source, errno));
  if (!S_ISDIR(st.st_mode)) return Fail(Errorf("%s is not a folder", source));
  Sharing s;
  if (shared) {
    // The engine runs under the media service's account: its group, and only it, may use
    // the copy (kernels that anyone could replace would be run by the engine).
    std::shared_ptr<const mediaexec::ConfineConfig> cfg = mediaexec::Current();
    // Without a known service group the copy fails here, before anything is written, rather than
    // being made with modes the service cannot use.
    if (!cfg || cfg->service_gid < 0) return Fail(mediaexec::kErrServiceOpen);
    s = Sharing{.folder = 0770, .file = 0660, .gid = cfg->service_gid};
  }
  storage::Root from = TRY(storage::OpenRoot(source));
  storage::Root to = TRY(storage::OpenRoot(target_root));
  Status copied = sub.empty() ? Ok() : MakeFolders(to, sub, s);
  if (copied) {
    copied = from.GetFS().WalkDir(".", [&](std::string_view rel, const storage::DirEntry& e, const Error& err) -> Status {
      if (err) return Fail(err);
      if (rel == ".") return Ok();
      // With sub ".nv/ComputeCache", the source entry "a/b" goes to ".nv/ComputeCache/a/b".
      const std::string target = sub.empty() ? std::string(rel) : sub + "/" + std::string(rel);
      // Relies on the walk reporting a folder before its contents, because CopyCacheFile does not
      // make missing parents.
      if (e.IsDir()) return MakeFolders(to, target, s);
      if (!e.IsRegular()) return Ok();
      return CopyCacheFile(from, std::string(rel), to, target, s.file, s.gid);
    });
  }
  (void)from.Close();
  (void)to.Close();
  return copied;
}

namespace detail {

// Takes effect only if set before the first StartCUDAWarmUp; an empty function brings back the
// background thread.
void SetWarmUpRunner(std::function<void(const std::string& engine)> run) {
  std::lock_guard lock(Warm().mu);
  Warm().runner = std::move(run);
}

// Allows another warm-up. The folder is only forgotten, not deleted from disk.
void ResetCUDACache() {
  std::lock_guard lock(Warm().mu);
  Warm().started = false;
  Warm().folder.clear();
}

std::string WarmCUDAFolder() {
  std::lock_guard lock(Warm().mu);
  return Warm().folder;
}

// Hands the folder over: the next successful WarmCUDACache deletes it as the old one. The folder
// replaced here is not deleted.
void SetWarmCUDAFolder(std::string folder) {
  std::lock_guard lock(Warm().mu);
  Warm().folder = std::move(folder);
}

}  // namespace detail
}  // namespace cards

// ---- Waking the card ---------------------------------------------------------------------

void Engine::Wake(const Context& ctx, const std::string& chain) const {
  // Other chains have no CUDA device to start. For NVIDIA, opening the device is the point, so the
  // outcome of the run is ignored.
  if (chain != "nvidia") return;
  (void)SelfTestIn(ctx, "", {"-init_hw_device", "cuda=cu", "-f", "lavfi", "-i", "color=s=16x16", "-frames:v", "1"},
                   {"-f", "null", "-"});
}

}  // namespace quillmere::ffmpeg
