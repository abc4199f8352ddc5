// The fixed patterns of the graph language, compiled once (RE2: whole-text matches use
// FullMatch; the patterns are written anchored as the language states them).
#pragma once

#include <re2/re2.h>

namespace quillmere::blueprint {

struct Patterns {
  RE2 name{"^[a-z][a-z0-9_]{0,31}$"};     // names: variables, functions, settings of kind name...
  RE2 card_id{"^[a-z][a-z0-9_]{0,47}$"};  // a node's id
  RE2 asset{R"(^[a-z0-9][a-z0-9_-]{0,63}\.(png|jpg|jpeg|webp)$)"};
  RE2 placeholder{R"(\{([A-Za-z][A-Za-z0-9_]*)\})"};     // a hole of a template
  RE2 unclosed{R"(\{[a-z][a-z0-9_]*($|[^a-z0-9_}]))"};  // a hole without its closing brace
  RE2 secret_param{R"(^[A-Za-z0-9_.-]{1,40}$)"};
  RE2 host{R"(^[a-z0-9]([a-z0-9-]*[a-z0-9])?(\.[a-z0-9]([a-z0-9-]*[a-z0-9])?)+$)"};
  RE2 header{"^[A-Za-z0-9][A-Za-z0-9-]{0,63}$"};
  RE2 binding{R"(^[a-z][a-z0-9_]{0,31}(\.[A-Za-z0-9_]{1,64})?$)"};
  RE2 language{"^[a-z]{2}$"};
  RE2 item{"^itm_[0-9A-HJKMNP-TV-Z]{26}$"};
};

// The patterns, compiled on first use.
const Patterns& FixedPatterns();

}  // namespace quillmere::blueprint
