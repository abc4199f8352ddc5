// The compiled form of a graph: what the checker makes of a graph document, and what the
// engine runs. Its cards refer to one another by pointer, each owned by its unit on the heap,
// so a Program may be moved but is never copied; once Check has returned it is read-only.
#pragma once

#include <any>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "blueprint/cards.h"
#include "blueprint/widgets.h"

namespace quillmere::blueprint {

// A function parameter or a screen value, its type normalised.
struct Param2 {
  std::string name;
  Type type;
};

// One graph variable.
struct CVar {
  std::string name;
  Type type;
  std::string scope;  // run, session, subject or module
  Value default_value;
};

struct CNode;

// One input of a compiled card: a copy of the pin (its type bound by the checker), its
// source, and the literal given when it has none.
struct Input : Pin {
  CNode* from = nullptr;  // the card whose output feeds it; null when unlinked
  int from_out = -1;      // the index of that output in from->outs
  Value literal;
  bool has_literal = false;
};

// One compiled card.
struct CNode {
  std::string id;
  const Card* card = nullptr;  // the catalogue's, shared and never changed
  Config cfg;
  std::vector<Input> ins;
  std::vector<Pin> outs;  // the node's own copies: generic types are bound here
  std::vector<std::string> exec_outs;
  std::vector<CNode*> next;  // per execution output, the card it leads to, or null
  std::any extra;            // what the pin function left (a compiled expression...)
  const Unit* callee = nullptr;  // function.call: the called function
  const CVar* var = nullptr;    // var.get, var.set: the variable
  // The event cards (in a function: its function.entry) whose flow reaches this card, in
  // the order of the event cards.
  std::vector<const CNode*> events;

  // The index of the first output or input of that name, or -1.
  int Out(std::string_view name) const;
  int In(std::string_view name) const;
};

// One compiled unit: the main graph (empty name) or a function.
struct Unit {
  std::string name;
  std::vector<Param2> inputs;
  std::vector<Param2> outputs;
  std::vector<std::unique_ptr<CNode>> nodes;  // in the order of the document
  CNode* entry = nullptr;                     // a function's function.entry
  std::map<std::string, CNode*, std::less<>> by_id;
};

// A binding of a screen: a value of the screen (or the item of an enclosing repeat) and
// one of its fields, or the whole value when field is empty.
struct CBind {
  std::string name;
  std::string field;
};

// A picture: an image file of the module, or the picture of a bound work.
struct CImage {
  std::string asset;
  std::optional<CBind> item;
};

struct CProp;

// What a widget does when used: invoke an action of the module, open one of its surfaces,
// open or play a work.
struct CAction {
  std::string type;  // invoke, open_surface, open_item or play
  std::string name;  // the action (invoke) or the surface (open_surface)
  std::optional<CBind> params;
  std::shared_ptr<const CProp> confirm;  // the question asked first; null when none
  bool destructive = false;
  std::optional<CBind> item;  // open_item and play
};

// One property of a widget: exactly one of a literal, a binding, an image or an action.
struct CProp {
  std::variant<Value, CBind, CImage, CAction> v;
};

// One widget of a drawn screen.
struct CWidget {
  std::string id;
  const WidgetSpec* spec = nullptr;  // the catalogue's
  std::map<std::string, CProp> props;  // only the given ones
  std::vector<CWidget> children;
  std::optional<CBind> over;  // the list it repeats on
  std::string as;             // the name of each item of the repeat
  std::optional<CBind> visible;
  bool hide = false;  // shown when the visibility value is not set
};

// A drawn screen: the surface it is drawn for, the values it takes in the graph's order
// (return.screen takes them as its inputs), its title and its blocks.
struct CScreen {
  std::string surface;
  std::vector<Param2> values;
  std::optional<CProp> title;
  std::vector<CWidget> blocks;
};

// What a graph does, worked out by the checker; the module's manifest must say the same.
struct Analysis {
  std::vector<std::string> hosts;  // sorted lists without repeats
  std::string configured_setting;
  std::vector<std::string> settings;
  std::vector<std::string> secrets;
  std::vector<std::string> surfaces;
  std::vector<std::string> actions;
  bool storage = false;
  int64_t timer_min = 0;
  bool check = false;
  std::map<std::string, std::vector<std::string>> secret_hosts;
  std::vector<std::string> viewing;
  std::vector<std::string> account;
  bool is_public = false;
  std::vector<std::string> roles;
  int64_t nodes = 0;  // cards of the main graph and of every function
};
// The JSON form: the five lists always, the optional keys only when set.
nlohmann::ordered_json ToJSON(const Analysis& a);

// The graph being compiled, then compiled.
struct Program {
  std::map<std::string, CVar, std::less<>> variables;
  std::map<std::string, Unit, std::less<>> functions;
  Unit main;
  Analysis analysis;
  std::map<std::string, CScreen, std::less<>> screens;  // by surface name; empty without screens

  // The cards of the main graph of that kind, in the order of the document.
  std::vector<const CNode*> Events(std::string_view kind) const;
};

}  // namespace quillmere::blueprint
