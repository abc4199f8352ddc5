// transcoding_driver: runs the media engine driver as serve will, outside the server, for
// tests and by hand. Never installed.
//
//   transcoding_driver convert [-seek S] [-height H] <file> <folder>
//   transcoding_driver chains
//   transcoding_driver tone <peak> <folder>
//   transcoding_driver join <folder>
//
// converts video stream 0 (H.264 on the processor, to height H when given) and audio
// stream 1 (AAC) of file into an HLS playlist in folder, through the launcher as serve
// confines engines; prints "position_ms=<n> speed=<x>" at each progress change, then "done"
// or "error: <text>", and exits 0 only on success. chains prints one line per detected
// encode chain; tone writes the tone table for a peak (nits) into folder. join prints the joined
// playlist of the folder's index.m3u8, part1.m3u8, ... and, on standard error,
// "sound_end=<microseconds>" (or "none") of every part but the last. The engine is
// QUILLMERE_FFMPEG_PATH (default /usr/bin/ffmpeg), ffprobe beside it.
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/flags.h"
#include "base/format.h"
#include "base/path.h"
#include "base/process.h"
#include "platform/mediaexec/confine.h"
#include "platform/mediaexec/mediaexec.h"
#include "storage/root.h"
#include "storage/sharedfile/sharedfile.h"
#include "transcoding/ffmpeg/ffmpeg.h"
#include "transcoding/fmp4.h"

namespace quillmere {
namespace {

std::string EnginePath() {
  const char* p = std::getenv("QUILLMERE_FFMPEG_PATH");
  return p != nullptr && *p != '\0' ? p : "/usr/bin/ffmpeg";
}

// The streams of the file, as ffprobe tells them (confined, reading descriptor 3).
Result<nlohmann::json> Probe(const std::string& file) {
  const std::string ffprobe = path::JoinPath(path::Dir(EnginePath()), "ffprobe");
  storage::Root root = TRY(storage::OpenRoot(path::Dir(file)));
  storage::File in = TRY(root.Open(path::Base(file)));
  (void)root.Close();
  Command cmd;
  cmd.path = ffprobe;
  cmd.args = {ffprobe, "-v", "error"};
  std::vector<std::string> input = mediaexec::InputArgs(ffprobe);
  cmd.args.insert(cmd.args.end(), input.begin(), input.end());
  cmd.args.insert(cmd.args.end(), {"-show_entries", "stream=index,codec_name,width,height,channels,sample_rate", "-of",
                                   "json"});
  cmd.extra_files = {in.Fd()};
  cmd.env = std::vector<std::string>{};
  cmd.own_process_group = cmd.kill_with_parent = true;
  mediaexec::Confine(cmd);
  std::string out = TRY(Output(Context(), cmd));
  nlohmann::json j = nlohmann::json::parse(out, nullptr, false);
  if (j.is_discarded()) return Fail(Error::New("ffprobe: unreadable answer"));
  return j;
}

Result<Duration> ParseSeek(const std::string& s) {
  if (s.empty()) return Duration{0};
  if (Result<Duration> d = ParseDuration(s)) return *d;
  char* end = nullptr;
  double secs = std::strtod(s.c_str(), &end);
  if (end == s.c_str() || *end != '\0' || secs < 0) return Fail(Errorf("invalid seek %q", s));
  return Duration{static_cast<int64_t>(secs * 1e9)};
}

int Convert(const std::vector<std::string>& args) {
  std::string seek_text;
  int height = 0;
  FlagSet flags("convert", std::cerr);
  flags.String("seek", &seek_text, "start position (90s, or seconds)");
  flags.Int("height", &height, "output height (default: the source's)");
  if (!flags.Parse(args) || flags.Args().size() != 2) {
    std::cerr << "usage: transcoding_driver convert [-seek S] [-height H] <file> <folder>\n";
    return 2;
  }
  auto fail = [](const Error& e) {
    std::cout << "error: " << e.Message() << std::endl;
    return 1;
  };
  Result<std::string> file = path::Abs(flags.Args()[0]);
  Result<std::string> folder = path::Abs(flags.Args()[1]);
  Result<Duration> seek = ParseSeek(seek_text);
  if (!file) return fail(file.error());
  if (!folder) return fail(folder.error());
  if (!seek) return fail(seek.error());
  Result<nlohmann::json> probed = Probe(*file);
  if (!probed) return fail(probed.error());

  transcoding::Spec spec;
  spec.root = path::Dir(*file);
  spec.rel_path = path::Base(*file);
  spec.seek = *seek;
  for (const nlohmann::json& s : probed->value("streams", nlohmann::json::array())) {
    int index = s.value("index", -1);
    if (index == 0 && s.contains("width")) {
      transcoding::VideoEncode e;
      e.source_width = s.value("width", 0);
      e.source_height = s.value("height", 0);
      e.height = height > 0 ? height : e.source_height;
      e.width = e.source_height > 0 ? (e.source_width * e.height / e.source_height + 1) / 2 * 2 : e.source_width;
      e.bitrate = int64_t{e.width} * e.height * 3;
      spec.video_index = 0;
      spec.video_codec = s.value("codec_name", "");
      spec.encode = e;
    }
    if (index == 1 && s.contains("channels")) {
      spec.audio_index = 1;
      spec.audio_channels = s.value("channels", 2);
      spec.audio_sample_rate = std::atoi(s.value("sample_rate", std::string("48000")).c_str());
    }
  }

  ffmpeg::Engine engine(EnginePath());
  Result<std::shared_ptr<transcoding::Run>> run = engine.Start(Context(), spec, *folder);
  if (!run) return fail(run.error());
  int64_t last_pos = -1;
  double last_speed = -1;
  for (;;) {
    bool ended = (*run)->Done().WaitFor(milliseconds(100));
    int64_t pos = ((*run)->Offset() + (*run)->Position()).count() / 1000000;
    double speed = (*run)->Speed();
    if (pos != last_pos || speed != last_speed) {
      std::cout << "position_ms=" << pos << " speed=" << speed << std::endl;
      last_pos = pos;
      last_speed = speed;
    }
    if (ended) break;
  }
  if (Error e = (*run)->Err()) return fail(e);
  std::cout << "done" << std::endl;
  return 0;
}

int Chains() {
  ffmpeg::Engine engine(EnginePath());
  for (const transcoding::Chain& c : engine.Chains(Context())) {
    const transcoding::Hardware& hw = c.hardware;
    auto b = [](bool v) { return v ? "true" : "false"; };
    std::cout << c.kind << " name=" << hw.name << " soft_tone_map=" << b(hw.soft_tone_map)
              << " tone_table=" << b(hw.tone_table) << " tone_filter=" << b(hw.tone_filter)
              << " resize_in_run=" << b(hw.resize_in_run) << " max_height=" << hw.max_height
              << " software_encode=" << static_cast<int64_t>(hw.software_encode) << std::endl;
  }
  return 0;
}

int Tone(const std::vector<std::string>& args) {
  char* end = nullptr;
  double peak = args.size() == 2 ? std::strtod(args[0].c_str(), &end) : 0;
  if (args.size() != 2 || end == args[0].c_str() || *end != '\0') {
    std::cerr << "usage: transcoding_driver tone <peak> <folder>\n";
    return 2;
  }
  if (Status s = ffmpeg::WriteToneTable(args[1], peak); !s) {
    std::cout << "error: " << s.error().Message() << std::endl;
    return 1;
  }
  std::cout << "done" << std::endl;
  return 0;
}

int JoinParts(const std::vector<std::string>& args) {
  if (args.size() != 1) {
    std::cerr << "usage: transcoding_driver join <folder>\n";
    return 2;
  }
  std::vector<transcoding::PlaylistPart> parts;
  for (int n = 0;; ++n) {
    Result<std::string> b = sharedfile::ReadFile(path::JoinPath(args[0], transcoding::PlaylistName(n)));
    if (!b) break;
    parts.push_back(transcoding::ParsePlaylist(*b));
  }
  if (parts.empty()) {
    std::cout << "error: no index.m3u8 in " << args[0] << std::endl;
    return 1;
  }
  std::cout << transcoding::JoinPlaylist(parts);
  std::vector<transcoding::PlaylistPart> kept(parts.begin(), parts.end() - 1);
  std::optional<Duration> end = transcoding::KeptSoundEnd(args[0], kept);
  std::cerr << "sound_end=" << (end ? std::to_string(end->count() / 1000) : "none") << std::endl;
  return 0;
}

}  // namespace
}  // namespace quillmere

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const std::string command = args.empty() ? "" : args[0];
  if (command != "convert" && command != "chains" && command != "tone" && command != "join") {
    std::cerr << "usage: transcoding_driver convert [-seek S] [-height H] <file> <folder> | chains | tone <peak> "
                 "<folder> | join <folder>\n";
    return 2;
  }
  if (command == "join") return quillmere::JoinParts({args.begin() + 1, args.end()});
  // Engines are confined as serve confines them: through the launcher beside the server.
  if (quillmere::Status s = quillmere::mediaexec::Configure(QM_BINARY_DIR "/quillmere"); !s) {
    std::cout << "error: " << s.error().Message() << std::endl;
    return 1;
  }
  if (command == "chains") return quillmere::Chains();
  if (command == "tone") return quillmere::Tone({args.begin() + 1, args.end()});
  return quillmere::Convert({args.begin() + 1, args.end()});
}
