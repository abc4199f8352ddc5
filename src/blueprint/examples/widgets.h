// Widgets of screens written in code, shared by the starters that have screens.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "blueprint/examples/examples.h"

namespace quillmere::blueprint::examples {

// A widget: its kind, its props (each stored as its JSON encoding) and its children.
inline Widget W(std::string id, std::string kind, const build::Values& props = {}, std::vector<Widget> children = {}) {
  Widget w;
  w.id = std::move(id);
  w.kind = std::move(kind);
  w.props = Props(props);
  w.children = std::move(children);
  return w;
}
// The widget once per element of the list value over, the element named as.
inline Widget Repeated(Widget w, std::string over, std::string as) {
  w.repeat = Repeat{std::move(over), std::move(as)};
  return w;
}
// The widget shown when the bound value is set, or only when it is not.
inline Widget Shown(Widget w, std::string bind, bool when_empty = false) {
  w.visible = Visibility{std::move(bind), when_empty};
  return w;
}
// A prop bound to a value of the screen or a field of a repeated element.
inline build::Any Bind(std::string_view name) { return build::Any{{"bind", name}}; }

}  // namespace quillmere::blueprint::examples
