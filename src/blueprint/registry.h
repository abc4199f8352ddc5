// Inside the catalogue: the registry the families fill once, and the registration function
// of each family, called in this order: events, flow, data, network, storage (with the log
// card), settings, interface, functions. A family that has no cards yet registers none.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "blueprint/cards.h"
#include "blueprint/program.h"

namespace quillmere::blueprint::detail {

struct Registry {
  std::map<std::string, std::shared_ptr<const Card>, std::less<>> by_kind;

  // Registers one card: a kind registered twice stops the program ("blueprint: card <kind>
  // twice"); a card with a pin function is dynamic.
  void Add(Card card);
};

void AddEvents(Registry& r);
void AddFlow(Registry& r);
void AddData(Registry& r);
void AddNetwork(Registry& r);
void AddStorage(Registry& r);
void AddSettings(Registry& r);
void AddInterface(Registry& r);
void AddFunctions(Registry& r);

// A card of a family with its labels; the family sets the rest.
inline Card NewCard(std::string kind, std::string family, I18n label, I18n help = {}) {
  Card c;
  c.kind = std::move(kind);
  c.family = std::move(family);
  c.label = std::move(label);
  c.help = std::move(help);
  return c;
}

// An optional data pin.
inline Pin Opt(std::string name, Type type) { return Pin{std::move(name), std::move(type), true}; }

// A French and English text.
inline I18n L(std::string fr, std::string en) { return I18n{{"fr", std::move(fr)}, {"en", std::move(en)}}; }

}  // namespace quillmere::blueprint::detail
