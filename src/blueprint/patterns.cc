/*
 * Hands callers one shared constant set, whose first construction is thread-safe.
 */
#include "blueprint/patterns.h"

namespace quillmere::blueprint {

const Patterns& FixedPatterns() {
  static const Patterns kPatterns;
  return kPatterns;
}

}  // namespace quillmere::blueprint
