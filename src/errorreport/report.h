// Anonymised error reports: one group of the recent-problems collector summed up so that it
// can go to the project without giving away anything of the household. Every text passes a
// reduction that keeps only strict shapes (no path, address, e-mail, title, number or
// identifier that could point to a person or a file) and replaces or drops the rest.
//
//   Report r = Build(group, env);
//   TRY(Validate(r));  // refuses anything this server would not have built
//   send(ToJSON(r).dump());
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "platform/logging/recent.h"

namespace quillmere::errorreport {

struct Software {
  std::string version;
  std::string commit;  // left out when empty
  std::string os;
  std::string arch;
};

struct Engine {
  std::string name;
  std::string version;   // left out when empty
  std::string hardware;  // left out when empty
};

// The failed media-engine run a group came from.
struct FFmpegIn {
  std::string command;              // left out when empty
  int64_t exit_code = 0;            // left out when 0
  std::vector<std::string> stderr_lines;  // "stderr", left out when empty
};

struct Report {
  int schema = 1;
  std::string fingerprint;  // the group's id
  errorreport::Software software;
  std::optional<errorreport::Engine> engine;
  std::string level;  // "ERROR" or "WARN"
  std::string component;
  std::string message;
  std::string source;
  std::string error_types;
  std::string error_class;
  std::optional<FFmpegIn> ffmpeg;
  int64_t count = 0;
  std::string first_day;  // UTC, YYYY-MM-DD
  std::string last_day;
};

// The members in their order, those that may be left out left out.
nlohmann::ordered_json ToJSON(const Report& r);

// The server's environment as a report names it.
struct Env {
  std::string version;
  std::string commit;
  std::string os;
  std::string arch;
  std::string engine;     // the engine's name; empty: none
  std::string engine_v;   // its version text
  std::string hardware;   // its hardware acceleration
};

Report Build(const logging::Group& g, const Env& env);

// Ok when the report looks exactly as Build would make it; otherwise "errorreport: not a
// report this server would build: <check>".
quillmere::Status Validate(const Report& r);

// --- The reductions ---

// The text when it is 1 to 64 of [A-Za-z0-9._+-]; else empty.
std::string Word(std::string_view s);
// The text when it is a code site of the server ("function (pkg/file.cc:line)") or of an
// app; else empty.
std::string CodeSite(std::string_view s);
// The pieces of a " > " chain that are type names ("pkg.Type"), joined again.
std::string TypeList(std::string_view s);
// A line with addresses, e-mails, quoted spans, numbers and pointers replaced; empty when a
// path remains; at most 200 bytes.
std::string ReduceLine(std::string_view s);
// The reduced lines of an engine's error output, the last 21 at most, with a count of the
// lines left out for naming a path.
std::vector<std::string> ReduceStderr(std::string_view s);
// An engine command line with inputs, outputs, values and file options replaced.
std::string ReduceCommand(std::string_view s);

}  // namespace quillmere::errorreport
