// Strict readers of JSON records in two passes: a first reading proves the text is one JSON
// value (any syntax-only reader); a JSONCursor then walks that text field by field into the
// caller's records. Keys are matched as written and, failing that, without regard to letter
// case; a reader refuses the keys its record does not have. Values a record keeps as they
// were written (Skip) are passed over without being decoded or walked recursively, so that
// no nesting, however deep, costs more than its bytes.
//
//   JSONCursor c(text, [](std::string why) { return Error::New("manifest: " + why); });
//   TRY(c.Record("the manifest", [&](std::string_view key) -> Status {
//     switch (MatchKey(key, {"id", "default"})) {
//       case 0: return c.Text("id", d.id);
//       case 1: d.default_json = std::string(c.Skip()); return Ok();
//       default: return c.Unknown(key, "the manifest");
//     }
//   }));
#pragma once

#include <exception>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/result.h"

namespace quillmere {

// The index of the name key matches (exactly, then without regard to ASCII case), or -1.
int MatchKey(std::string_view key, std::initializer_list<std::string_view> names);

// The words of a JSON reader's exception, without nlohmann's "[json.exception...] " tag.
std::string ReaderWords(const std::exception& ex);

// The first reading: whether text holds exactly one JSON value, for syntax alone, without
// building it. "" when it does; otherwise the reader's words ("something follows the value"
// once a whole value came first), or `otherwise` when the reader gave none. With max_depth
// above 0, arrays and objects nested deeper than that are refused ("nested deeper than %d
// levels") as soon as the reader gets there, before anything is built: the readers and walks
// that come after recurse per level.
std::string OneValueProblem(std::string_view text, std::string_view otherwise, int max_depth = 0);

class JSONCursor {
 public:
  // Makes the error of a refusal from its reason ("\"id\" must be a text").
  using Refuse = std::function<Error(std::string why)>;
  using Member = std::function<Status(std::string_view key)>;

  JSONCursor(std::string_view text, Refuse refuse) : s_(text), refuse_(std::move(refuse)) {}

  // The next character after white space ('\0' at the end).
  char Peek();
  // Passes the character Peek gave (a bracket, a comma, a colon).
  void Pass() { i_++; }
  // Passes a null, when one is next.
  bool Null();
  // The bytes of the next value, which is passed over.
  std::string_view Skip();
  // The next value, a JSON text, decoded.
  std::string String();

  // The object next, each member read by member(key); null reads nothing.
  Status Record(std::string_view what, const Member& member);
  // The members of the object next (its '{' under the cursor).
  template <class F>
  Status Members(F&& member) {
    i_++;  // {
    if (Peek() == '}') {
      i_++;
      return Ok();
    }
    while (true) {
      Peek();
      std::string key = String();
      Peek();
      i_++;  // :
      Peek();
      TRY(member(std::move(key)));
      if (Peek() == ',') {
        i_++;
        continue;
      }
      i_++;  // }
      return Ok();
    }
  }
  // The array next, each element read into a new entry of out; null is an empty list.
  template <class T, class F>
  Status List(std::string_view key, std::vector<T>& out, F&& element) {
    out.clear();
    if (Null()) return Ok();
    if (Peek() != '[') return Wrong(key, "an array");
    i_++;
    if (Peek() == ']') {
      i_++;
      return Ok();
    }
    while (true) {
      out.emplace_back();
      TRY(element(out.back()));
      if (Peek() == ',') {
        i_++;
        continue;
      }
      i_++;  // ]
      return Ok();
    }
  }
  // A text; null leaves out as it is.
  Status Text(std::string_view key, std::string& out);
  // true or false; null leaves out as it is.
  Status Bool(std::string_view key, bool& out);

  // The refusals: "<key> must be <expected>", "unknown key <key> in <record>", any reason.
  Status Wrong(std::string_view key, std::string_view expected);
  Status Unknown(std::string_view key, std::string_view record);
  std::unexpected<Error> Refused(std::string why) const { return Fail(refuse_(std::move(why))); }

 private:
  void SkipString();

  std::string_view s_;
  size_t i_ = 0;
  Refuse refuse_;
};

}  // namespace quillmere
