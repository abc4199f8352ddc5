// The system-call filter a confined program runs under (x86-64 only).
#pragma once

#include <linux/filter.h>
#include <sys/types.h>

#include <vector>

#include "base/result.h"
#include "modules/sandbox/policy.h"

namespace quillmere::sandbox {

// Filter answers.
inline constexpr uint32_t kRetKillProcess = 0x80000000;
inline constexpr uint32_t kRetErrnoEPERM = 0x00050001;
inline constexpr uint32_t kRetErrnoENOSYS = 0x00050026;
inline constexpr uint32_t kRetAllow = 0x7FFF0000;
inline constexpr uint32_t kAuditArchX86_64 = 0xC000003E;

// The program for the Landlock version in force (0: none), the launcher's process id (the
// program keeps it) and the policy.
std::vector<sock_filter> BuildFilter(int landlock_version, pid_t pid, const Policy& policy);
// Builds the program and installs it on the calling thread; no_new_privs must be set.
Status InstallFilter(int landlock_version, pid_t pid, const Policy& policy);

}  // namespace quillmere::sandbox
