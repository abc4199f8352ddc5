// File-system confinement with Landlock, at the version the kernel offers.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "base/result.h"
#include "modules/sandbox/policy.h"

namespace quillmere::sandbox {

// File-system rights (the kernel's bits).
inline constexpr uint64_t kAccessExecute = 0x1;
inline constexpr uint64_t kAccessWriteFile = 0x2;
inline constexpr uint64_t kAccessReadFile = 0x4;
inline constexpr uint64_t kAccessReadDir = 0x8;
inline constexpr uint64_t kAccessRemoveDir = 0x10;
inline constexpr uint64_t kAccessRemoveFile = 0x20;
inline constexpr uint64_t kAccessMakeChar = 0x40;
inline constexpr uint64_t kAccessMakeDir = 0x80;
inline constexpr uint64_t kAccessMakeReg = 0x100;
inline constexpr uint64_t kAccessMakeSock = 0x200;
inline constexpr uint64_t kAccessMakeFifo = 0x400;
inline constexpr uint64_t kAccessMakeBlock = 0x800;
inline constexpr uint64_t kAccessMakeSym = 0x1000;
inline constexpr uint64_t kAccessRefer = 0x2000;
inline constexpr uint64_t kAccessTruncate = 0x4000;
inline constexpr uint64_t kAccessIoctlDev = 0x8000;
// The rights that apply to a file that is not a folder.
inline constexpr uint64_t kFileRights = 0xC007;
// The rights of the data folder before narrowing to what the version handles.
inline constexpr uint64_t kDataRights = 0x61BE;
inline constexpr uint64_t kDeviceRights = 0x800E;
inline constexpr uint64_t kOwnProcRights = 0x400E;

// The kernel's Landlock version, or why there is none.
Result<int> LandlockABI();
// Whether this kernel offers Landlock, and the reason when it does not.
std::pair<bool, std::string> Current();
// The file-system rights a ruleset of that version handles.
uint64_t HandledRights(int version);

// The ruleset attribute for a version and policy: its words and size in bytes.
struct RulesetAttr {
  uint64_t handled_fs = 0;
  uint64_t handled_net = 0;
  uint64_t scoped = 0;
  size_t size = 0;
};
RulesetAttr MakeRulesetAttr(int version, const Policy& policy);

// Builds and applies the ruleset for the policy to the calling thread (after no_new_privs).
Status RestrictFiles(int version, const Policy& policy);
// One path-beneath rule; folders get the rights as asked, other files only the file rights.
Status AddPathRule(int ruleset, const std::string& path, uint64_t rights);
// Lets an engine read the regular file handed to it as descriptor 3, if there is one.
Status AddHandedFile(int ruleset);

}  // namespace quillmere::sandbox
