// The families whose cards are not built yet register nothing. Each family that lands
// moves its registration function out of this file into a file of its own.
#include "blueprint/registry.h"

namespace quillmere::blueprint::detail {

void AddInterface(Registry&) {}

}  // namespace quillmere::blueprint::detail
