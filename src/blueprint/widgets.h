// The widget catalogue of drawn screens (graph format 2): the fifteen widget kinds, where
// each may stand, what each holds, their properties, and the ui.* card that builds the same
// block in a flow; with the shared lists of tones, icons and root kinds. Static and
// read-only.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "blueprint/values.h"

namespace quillmere::blueprint {

struct PropSpec {
  std::string name;
  std::string kind;  // text, number, bool, any, enum, name, image or action
  bool required = false;
  std::vector<std::string> enum_values;
  I18n label;
};

struct WidgetSpec {
  std::string kind;
  I18n label;
  I18n help;
  bool root = false;                  // may stand at the top of a screen or in a section
  std::vector<std::string> children;  // kinds it may hold, in order
  std::vector<PropSpec> props;        // in display order
  std::string card;                   // "ui." + kind
};

// The fifteen widgets in catalogue order.
std::span<const WidgetSpec> Widgets();
// The widget of a kind, or null.
const WidgetSpec* WidgetByKind(std::string_view kind);

// The five tones: neutral, ok, progress, warning, error.
std::span<const std::string> Tones();
// The 32 icon names of buttons.
std::span<const std::string> Icons();
// What may stand at the top of a screen and inside a section, in order.
std::span<const std::string> RootKinds();

nlohmann::ordered_json ToJSON(const PropSpec& p);
nlohmann::ordered_json ToJSON(const WidgetSpec& w);

}  // namespace quillmere::blueprint
