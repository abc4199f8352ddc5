// The state of a library's source folder: online, unavailable, permission denied or an
// input/output error, with the filesystem that holds it.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/fsinfo/fsinfo.h"

namespace quillmere::storage {

// The state of a source folder, as stored with the source.
using State = std::string;
inline constexpr std::string_view kStateOnline = "online";
inline constexpr std::string_view kStateUnavailable = "unavailable";
inline constexpr std::string_view kStatePermissionDenied = "permission_denied";
inline constexpr std::string_view kStateIOError = "io_error";

struct Check {
  State state;
  // Set when the folder exists; kind "uncertain" when detection failed.
  fsinfo::Info filesystem;
  // How many entries of the folder were read, 0 to 50.
  int sampled = 0;
  // The error behind a state other than online.
  Error err;
};

// The state an error means: none is online; a missing file or a file that is not a folder
// is unavailable; a permission error is permission_denied; anything else is io_error.
State Classify(const Error& err);

// Examines a folder: it must exist, be a folder, open and list (at most 50 names are read).
// Never fails: every problem becomes a state with its error.
Check Probe(std::string_view folder);

}  // namespace quillmere::storage
