// Reading a module's answer into a Value: nlohmann's event reader (which keeps no stack of
// its own beyond one bit a level) feeds a builder that keeps numbers as their text and
// stops keeping contents below kKeptDepth.
#include <string>
#include <vector>

#include "base/format.h"
#include "base/strings.h"
#include "surfaces/validate.h"

namespace quillmere::surfaces {
namespace {

// Deeper than any answer the grammar accepts (a section inside three sections holding a
// form field's choices is about twenty levels); a container below this keeps its kind only.
constexpr size_t kKeptDepth = 64;

class Builder {
 public:
  using json = nlohmann::json;

  Value root;
  bool complete = false;  // the first value has ended: anything more is trailing data
  bool failed = false;
  std::string fault;

  bool null() { return Scalar(Value::Kind::kNull, {}); }
  bool boolean(bool b) {
    Value* v = Slot();
    if (v == nullptr) return true;
    v->kind = Value::Kind::kBool;
    v->boolean = b;
    Ended();
    return true;
  }
  bool number_integer(json::number_integer_t n) { return Scalar(Value::Kind::kNumber, std::to_string(n)); }
  bool number_unsigned(json::number_unsigned_t n) { return Scalar(Value::Kind::kNumber, std::to_string(n)); }
  bool number_float(json::number_float_t, const json::string_t& text) { return Scalar(Value::Kind::kNumber, text); }
  bool string(json::string_t& s) { return Scalar(Value::Kind::kString, std::move(s)); }
  bool binary(json::binary_t&) { return true; }  // never produced by the text reader

  bool start_object(std::size_t) { return Open(Value::Kind::kObject); }
  bool end_object() { return Close(); }
  bool start_array(std::size_t) { return Open(Value::Kind::kArray); }
  bool end_array() { return Close(); }

  bool key(json::string_t& k) {
    if (skip_ > 0) return true;
    Value& slot = open_.back()->members[k];
    slot = Value{};  // the later of two equal keys counts
    key_slot_ = &slot;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    failed = true;
    std::string what = ex.what();
    // "[json.exception.parse_error.101] parse error at ...": keep the description.
    if (size_t end = what.find("] "); what.starts_with("[json.exception.") && end != std::string::npos) {
      what = what.substr(end + 2);
    }
    fault = std::move(what);
    return false;
  }

 private:
  // Where the next value goes; none while inside a container that keeps no contents.
  Value* Slot() {
    if (skip_ > 0) return nullptr;
    if (open_.empty()) return &root;
    Value* top = open_.back();
    if (top->kind == Value::Kind::kArray) {
      top->items.emplace_back();
      return &top->items.back();
    }
    return key_slot_;
  }
  void Ended() {
    if (open_.empty() && skip_ == 0) complete = true;
  }
  bool Scalar(Value::Kind kind, std::string text) {
    Value* v = Slot();
    if (v == nullptr) return true;
    v->kind = kind;
    v->text = std::move(text);
    Ended();
    return true;
  }
  bool Open(Value::Kind kind) {
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    Value* v = Slot();
    v->kind = kind;
    if (open_.size() >= kKeptDepth) {
      skip_ = 1;
      return true;
    }
    // Earlier entries of the parent only move when the parent grows, after this one closed.
    open_.push_back(v);
    return true;
  }
  bool Close() {
    if (skip_ > 0) {
      --skip_;
    } else {
      open_.pop_back();
    }
    Ended();
    return true;
  }

  std::vector<Value*> open_;
  Value* key_slot_ = nullptr;
  size_t skip_ = 0;
};

}  // namespace

Result<Value> Decode(std::string_view body) {
  if (body.size() > kMaxBody) return Fail(Error::New(Sprintf("response: larger than %d bytes", kMaxBody)));
  // The reader refuses invalid UTF-8; a module's stray byte is read as U+FFFD instead.
  std::string text = strings::ValidUTF8(body) ? std::string(body) : strings::ToValidUTF8(body);
  Builder b;
  try {
    nlohmann::json::sax_parse(text, &b, nlohmann::json::input_format_t::json, /*strict=*/true);
  } catch (const nlohmann::json::exception& ex) {
    b.failed = true;
    b.fault = ex.what();
  }
  if (b.failed) {
    if (b.complete) return Fail(Error::New("response: trailing data"));
    return Fail(Error::New("response: not JSON: " + b.fault));
  }
  return std::move(b.root);
}

}  // namespace quillmere::surfaces
