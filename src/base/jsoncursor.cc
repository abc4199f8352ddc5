/*
 * Checks JSON text without building it, then reads it through a cursor that moves one index
 * forward over the same bytes. OneValueProblem feeds nlohmann's event parser into FirstValue,
 * which tracks depth and completion. The cursor's readers step by fixed amounts and check only a
 * value's first character, so they need text that has already passed such a check. Peek skips
 * white space before each decision, and Skip finds where a value ends for String and Bool.
 */
#include "base/jsoncursor.h"

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/strings.h"

namespace quillmere {

// Two passes let an exact match win over an earlier name that differs only in case: with names
// "ID" and "id", the key "id" gives 1, not 0.
int MatchKey(std::string_view key, std::initializer_list<std::string_view> names) {
  int k = 0;
  for (std::string_view n : names) {
    if (n == key) return k;
    k++;
  }
  k = 0;
  for (std::string_view n : names) {
    if (strings::EqualFold(n, key)) return k;
    k++;
  }
  return -1;
}

std::string ReaderWords(const std::exception& ex) {
  std::string_view w = ex.what();
  if (!w.empty() && w.front() == '[') {
    size_t end = w.find("] ");
    if (end != std::string_view::npos) w.remove_prefix(end + 2);
  }
  return std::string(w);
}

namespace {

// Notes when the first value is complete, so that a failure after it reads as something
// following the value.
class FirstValue {
 public:
  using json = nlohmann::json;
  explicit FirstValue(size_t max_depth) : max_depth_(max_depth) {}
  bool null() { return Scalar(); }
  bool boolean(bool) { return Scalar(); }
  bool number_integer(json::number_integer_t) { return Scalar(); }
  bool number_unsigned(json::number_unsigned_t) { return Scalar(); }
  bool number_float(json::number_float_t, const std::string&) { return Scalar(); }
  bool string(std::string&) { return Scalar(); }
  bool binary(json::binary_t&) { return Scalar(); }
  bool start_object(std::size_t) { return Open(); }
  bool end_object() { return Close(); }
  bool start_array(std::size_t) { return Open(); }
  bool end_array() { return Close(); }
  bool key(std::string&) { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    // A depth refusal already recorded is kept. Strict parsing reports trailing text as an error
    // too, and complete_ tells that case from a broken value.
    if (problem.empty()) problem = complete_ ? "something follows the value" : ReaderWords(ex);
    return false;
  }
  std::string problem;

 private:
  bool Scalar() {
    if (depth_ == 0) complete_ = true;
    return true;
  }
  bool Open() {
    // The outermost array or object is level 1, so with a limit of 2 the text [[[ is refused at
    // its third bracket. A limit of 0 turns the check off.
    if (++depth_ > max_depth_ && max_depth_ > 0) {
      problem = Sprintf("nested deeper than %d levels", max_depth_);
      return false;
    }
    return true;
  }
  bool Close() {
    if (--depth_ == 0) complete_ = true;
    return true;
  }
  size_t max_depth_ = 0;
  size_t depth_ = 0;
  bool complete_ = false;
};

}  // namespace

std::string OneValueProblem(std::string_view text, std::string_view otherwise, int max_depth) {
  FirstValue first(max_depth > 0 ? static_cast<size_t>(max_depth) : 0);
  bool ok = nlohmann::json::sax_parse(text, &first, nlohmann::json::input_format_t::json, /*strict=*/true);
  if (ok && first.problem.empty()) return "";
  return first.problem.empty() ? std::string(otherwise) : first.problem;
}

char JSONCursor::Peek() {
  while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) i_++;
  return i_ < s_.size() ? s_[i_] : '\0';
}

bool JSONCursor::Null() {
  // In checked text only null can begin with n, so its four letters are passed without comparing
  // them.
  if (Peek() == 'n') {
    i_ += 4;
    return true;
  }
  return false;
}

std::string_view JSONCursor::Skip() {
  char c = Peek();
  size_t start = i_;
  if (c == '"') {
    SkipString();
  } else if (c == '{' || c == '[') {
    // A counter replaces recursion. Strings are passed whole, so a bracket inside one does not
    // change the depth.
    size_t depth = 0;
    while (i_ < s_.size()) {
      char d = s_[i_];
      if (d == '"') {
        SkipString();
        continue;
      }
      i_++;
      if (d == '{' || d == '[') depth++;
      if ((d == '}' || d == ']') && --depth == 0) break;
    }
  } else {
    while (i_ < s_.size() && s_[i_] != ',' && s_[i_] != '}' && s_[i_] != ']' && s_[i_] != ' ' && s_[i_] != '\t' &&
           s_[i_] != '\n' && s_[i_] != '\r')
      i_++;
  }
  return s_.substr(start, i_ - start);
}

void JSONCursor::SkipString() {
  i_++;  // the opening quote
  while (i_ < s_.size() && s_[i_] != '"') i_ += s_[i_] == '\\' ? 2 : 1;
  i_++;
}

std::string JSONCursor::String() {
  std::string_view tok = Skip();
  // The token still has its quotes: "id" is four bytes, and two are kept. Without a backslash
  // those bytes are already the decoded text; otherwise the parser decodes the whole token.
  std::string_view inner = tok.substr(1, tok.size() - 2);
  if (inner.find('\\') == std::string_view::npos) return std::string(inner);
  return nlohmann::json::parse(tok).get<std::string>();
}

Status JSONCursor::Record(std::string_view what, const Member& member) {
  if (Null()) return Ok();
  if (Peek() != '{') return Refused(Sprintf("%s must be an object", what));
  return Members([&](std::string key) { return member(key); });
}

Status JSONCursor::Text(std::string_view key, std::string& out) {
  if (Null()) return Ok();
  if (Peek() != '"') return Wrong(key, "a text");
  out = String();
  return Ok();
}

Status JSONCursor::Bool(std::string_view key, bool& out) {
  if (Null()) return Ok();
  char c = Peek();
  if (c != 't' && c != 'f') return Wrong(key, "true or false");
  // The first letter decides the value; Skip then moves past the rest of the word.
  out = c == 't';
  Skip();
  return Ok();
}

Status JSONCursor::Wrong(std::string_view key, std::string_view expected) {
  return Refused(Sprintf("%q must be %s", key, expected));
}

Status JSONCursor::Unknown(std::string_view key, std::string_view record) {
  return Refused(Sprintf("unknown key %q in %s", key, record));
}

}  // namespace quillmere
