// WorkOrder's body (a template over the catalogue item record). Included by errors.h only.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

namespace quillmere::federation {

template <class T>
std::vector<T> WorkOrder(const std::vector<T>& items) {
  std::unordered_map<std::string, std::vector<size_t>> children;
  for (size_t i = 0; i < items.size(); ++i)
    if (!items[i].parent.empty()) children[items[i].parent].push_back(i);
  std::vector<T> out;
  out.reserve(items.size());
  // An explicit stack instead of recursion: a deep or hostile catalogue costs no call depth.
  std::vector<size_t> stack;
  for (size_t i = 0; i < items.size(); ++i) {
    if (!items[i].parent.empty()) continue;
    stack.push_back(i);
    while (!stack.empty()) {
      size_t at = stack.back();
      stack.pop_back();
      out.push_back(items[at]);
      auto it = children.find(items[at].id);
      if (it == children.end()) continue;
      // Ids are unique in a catalogue; taking the list out keeps a cycle from looping.
      std::vector<size_t> kids = std::move(it->second);
      children.erase(it);
      for (auto k = kids.rbegin(); k != kids.rend(); ++k) stack.push_back(*k);
    }
  }
  return out;
}

}  // namespace quillmere::federation
