// A problem group made of fuzzed texts (message, component, source, error attributes and an
// engine run) built into a report: the reductions never crash, each is its own reduction, and
// a report with a message and a version always checks as one this server builds.
#include "errorreport/report.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillmere;
  std::string_view in = fuzz::Text(data, size);
  std::vector<std::string_view> parts;
  while (parts.size() < 6) {
    auto [head, rest] = fuzz::Split(in);
    parts.push_back(head);
    if (rest.data() == nullptr || rest.empty()) break;
    in = rest;
  }
  parts.resize(6);
  std::string line = errorreport::ReduceLine(parts[0]);
  fuzz::Check(errorreport::ReduceLine(line) == line, "a reduced line changes when reduced again", parts[0], line);
  fuzz::Check(line.size() <= 200, "a reduced line over 200 bytes", line);
  fuzz::Check(line.find_first_of("/\\") == std::string::npos, "a reduced line with a path", line);
  std::string command = errorreport::ReduceCommand(parts[1]);
  fuzz::Check(errorreport::ReduceCommand(command) == command, "a reduced command changes when reduced again",
              parts[1], command);

  logging::Group g;
  g.id = "0123456789abcdef";
  g.level = "ERROR";
  g.message = std::string(parts[0]);
  g.component = std::string(parts[2]);
  g.source = std::string(parts[3]);
  g.count = 1;
  g.first_seen = g.last_seen = *ParseRFC3339("2026-01-01T00:00:00Z");
  g.samples.push_back(logging::Sample{.attrs = {{"error_types", std::string(parts[4])},
                                                {"error_class", std::string(parts[2])},
                                                {"error_detail.engine", "ffmpeg"},
                                                {"error_detail.command", std::string(parts[1])},
                                                {"error_detail.exit_code", std::string(parts[5].substr(0, 4))},
                                                {"error_detail.stderr", std::string(parts[5])}}});
  errorreport::Report r = errorreport::Build(g, {.version = "1.1.0", .os = "linux", .arch = "amd64",
                                                 .engine = "ffmpeg", .engine_v = std::string(parts[4])});
  if (r.ffmpeg && (r.ffmpeg->exit_code < -1 || r.ffmpeg->exit_code > 255)) return 0;  // refused, as it should be
  quillmere::Status ok = errorreport::Validate(r);
  if (!r.message.empty()) fuzz::Check(static_cast<bool>(ok), "a built report refused", ok ? "" : ok.error().Message());
  return 0;
}
