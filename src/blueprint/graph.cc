/*
 * Gives check errors their text and JSON forms, carries them in and out of the general error
 * value, and cuts link references in two.
 */
#include "blueprint/graph.h"

namespace quillmere::blueprint {

std::string Error::Message() const {
  std::string out;
  if (!function.empty()) out += "function " + function + ": ";
  if (!node.empty()) out += "card " + node + ": ";
  if (!screen.empty()) out += "screen " + screen + ": ";
  if (!widget.empty()) out += "widget " + widget + ": ";
  out += message;
  return out;
}

nlohmann::ordered_json Error::ToJSON() const {
  nlohmann::ordered_json j;
  j["code"] = code;
  j["message"] = message;
  if (!function.empty()) j["function"] = function;
  if (!node.empty()) j["node"] = node;
  if (!screen.empty()) j["screen"] = screen;
  if (!widget.empty()) j["widget"] = widget;
  return j;
}

quillmere::Error NewError(Error e) { return quillmere::Error::Make(std::move(e)); }

quillmere::Error NewError(std::string_view code, std::string message) {
  return NewError(Error(std::string(code), std::move(message)));
}

// Returns a copy, so changing the result does not touch err.
Error CheckErrorOf(const quillmere::Error& err) {
  if (const Error* e = As<Error>(err)) return *e;
  return Error(std::string(kCodeSyntax), err.Message());
}

// The parts are views into ref, whose text must outlive them. "a.b.c" gives "a" and "b.c"; "a."
// and ".b" are cut but stay not ok; without a dot the whole text lands in node.
PinRef SplitPin(std::string_view ref) {
  size_t dot = ref.find('.');
  if (dot == std::string_view::npos) return {ref, {}, false};
  PinRef r{ref.substr(0, dot), ref.substr(dot + 1), false};
  r.ok = !r.node.empty() && !r.pin.empty();
  return r;
}

}  // namespace quillmere::blueprint
