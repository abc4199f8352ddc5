// Small operations shared by everything that runs media engines: the hardware video driver
// environment and the processor sets engines run on.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/process.h"
#include "base/result.h"

namespace quillmere::mediaexec {

// The folders an engine may load hardware video drivers from: its own lib/dri first.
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
// calling thread may use); the calling thread's own set is restored afterwards.
Result<Process> StartOn(const Command& cmd, const std::vector<int>& cpus);

}  // namespace quillmere::mediaexec
