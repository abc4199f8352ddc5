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
#include <vector>

#include <nlohmann/json.hpp>

#include "blueprint/cards.h"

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

// A drawn screen as compiled before the cards: the surface it is drawn for and the values it
// takes, in the graph's order (return.screen takes them as its inputs). The screen checker
// adds the compiled title and widgets.
struct CScreen {
  std::string surface;
  std::vector<Param2> values;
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
  std::map<std::string, CScreen, std::less<>> screens;  // by surface name
};

}  // namespace quillmere::blueprint
