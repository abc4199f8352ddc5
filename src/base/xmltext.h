// The text decoding of the lenient XML readers (NFO files, XMLTV guides): only the five
// predefined entities and character references are expanded; any other "&" stays as
// written, so that no document can make a reader load another file or expand an entity
// without end.
#pragma once

#include <string>
#include <string_view>

namespace quillmere {

// Appends s to out with "&lt;", "&gt;", "&amp;", "&apos;", "&quot;" and "&#...;" /
// "&#x...;" (a valid, non-zero code point outside the surrogates) decoded.
void AppendXMLText(std::string& out, std::string_view s);

// The longest reference AppendXMLText decodes, "&" and ";" included: text cut further than
// this from a "&" cannot split a reference.
inline constexpr size_t kMaxXMLReference = 13;

// The deepest nesting the lenient readers follow. A start tag with this many elements open
// around it opens nothing (what it holds stays its parent's), so that the search of an end
// tag for the element it closes never looks at more than this many open elements: without
// it, a file of many unclosed start tags and as many stray end tags costs quadratic time.
inline constexpr size_t kMaxXMLNesting = 64;

// Finds the end of a declaration ("<!DOCTYPE ...>" with its internal subset) fed byte by
// byte from after its "<!": brackets and quotes are followed so that a ">" inside them does
// not end it. Nothing of the declaration is interpreted.
class XMLDeclarationEnd {
 public:
  // True for the ">" that ends the declaration.
  bool Ends(char c) {
    if (quote_) {
      if (c == quote_) quote_ = 0;
    } else if (c == '"' || c == '\'') {
      quote_ = c;
    } else if (c == '[') {
      depth_++;
    } else if (c == ']') {
      if (depth_ > 0) depth_--;
    } else if (c == '>' && depth_ == 0) {
      return true;
    }
    return false;
  }

 private:
  int depth_ = 0;
  char quote_ = 0;
};

}  // namespace quillmere
