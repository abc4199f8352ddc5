// What the files of the offline package share.
#pragma once

#include <sys/stat.h>

#include <chrono>

#include "base/time.h"

namespace quillmere::offline::detail {

// A file's modification time.
inline Time ModTimeOf(const struct stat& st) {
  return Time(std::chrono::duration_cast<Duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                   std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

}  // namespace quillmere::offline::detail
