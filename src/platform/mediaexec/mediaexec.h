// Small operations shared by everything that runs media engines: the arguments that
// restrict an engine's input, the engine's version, the hardware video driver environment
// and the processor sets engines run on. Confinement itself is in confine.h, the media
// service's protocol and client in service.h.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/process.h"
#include "base/result.h"

namespace quillmere::mediaexec {

// The demuxers an engine may use on its input (one comma-separated text).
extern const std::string_view kInputFormats;

// The engine arguments that make it read its input only from the file handed to it as
// descriptor 3; callers place them before their other arguments. For an engine of version
// 6.0 or later: -protocol_whitelist fd ... -fd 3 -i fd:; before: -protocol_whitelist file
// ... -i file:/dev/fd/3.
std::vector<std::string> InputArgs(const std::string& engine);
// The same for an input fed through standard input (-i pipe:0).
std::vector<std::string> PipeInputArgs();

// Whether the engine's version is at least major.minor. The engine is asked once per path
// ("-hide_banner -version", ten seconds at most, an empty environment) and the first line
// of its answer kept for the life of the process; an engine that cannot be run, or whose
// version is not recognised (a development build), counts as new enough.
bool EngineAtLeast(const std::string& engine, int major, int minor);
// The comparison on a version line ("ffmpeg version 7.1.1 ...", "ffmpeg version n6.1-...").
bool VersionAtLeast(std::string_view line, int major, int minor);

// The folders where distributions install VA-API drivers, in the order they are searched.
const std::vector<std::string>& SystemDriverFolders();
// The folders an engine may load hardware video drivers from: its own lib/dri first, then
// the system's.
std::vector<std::string> AllowedDriverFolders(std::string_view engine);

// Zero or two environment entries ("LIBVA_DRIVERS_PATH=...", "ONEVPL_SEARCH_PATH=...") for
// an engine, given a driver search text of folders separated by ":". Every folder must be
// one of the allowed ones exactly; otherwise nothing.
std::vector<std::string> VADriversEnv(std::string_view engine, std::string_view drivers);

// The fast processors of a machine with big and little cores, read from a sysfs cpu folder
// ("/sys/devices/system/cpu"); empty when there is no such distinction.
std::vector<int> FastCPUsIn(const std::string& folder);
// The same for this machine, computed once.
const std::vector<int>& FastCPUs();

// The processors allowed to another process when they differ from the caller's own set
// (those in both), else nothing.
std::optional<std::vector<int>> CallerCPUs(pid_t pid);

// Starts a command with its processor set limited to the given processors (those the
// calling thread may use); without any of them, or when they are all the thread has, the
// command starts as it is. The calling thread's own set is never changed.
Result<Process> StartOn(const Command& cmd, const std::vector<int>& cpus);

}  // namespace quillmere::mediaexec
