// The sandbox entry behind `module-exec`: the launcher confines its own process step by
// step and then becomes the program, which keeps its process id, descriptors 0 to 3 and
// every restriction.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "base/result.h"
#include "modules/sandbox/policy.h"

namespace quillmere::sandbox {

// Exit statuses of module-exec.
inline constexpr int kExitUsage = 2;
inline constexpr int kExitNoSandbox = 78;

// Runs module-exec with the arguments after the command word. Returns 2 on a usage problem
// and 78 when the sandbox cannot be entered; on success it does not return.
int Main(const std::vector<std::string>& args, std::ostream& err);

// Runs media-run with the arguments after the command word: hands the engine run to the
// media service. Returns 2 on a usage problem (silently when the socket or the program is
// missing), 125 when the service cannot be used, else the engine's status (128 + n for a
// signal n).
int MediaRun(const std::vector<std::string>& args, std::ostream& err);

// Confines the calling process and executes the program; returns only an error.
Error Enter(const std::vector<std::string>& program, Policy policy);
// Makes the data folder the current folder; returns the path the program will know it by.
// A folder handed as a descriptor becomes "." in the policy.
Result<std::string> EnterData(Policy& policy);
// Resource limits, out-of-memory score and (for modules) a lowered priority.
Status LimitResources(bool engine, uint64_t memory_mib, uint64_t file_mib);
// The program's resolved path, which must lie within the resolved exec folder.
Result<std::string> ResolveProgram(const std::string& exec_dir, const std::string& program);

}  // namespace quillmere::sandbox
