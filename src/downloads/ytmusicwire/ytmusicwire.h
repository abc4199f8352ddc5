// The wire records of the YouTube Music module, and the test of YouTube links that decides
// which downloads that module carries.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quillmere::downloads::ytmusicwire {

// Whether the text is an http(s) link to a YouTube video, short, playlist or music page.
bool IsLink(std::string_view text);

// ytmusic.add: the link, the listener's pseudonym for the module (omitted when empty), and
// whether to fetch without the household's linked YouTube account (omitted when false).
struct AddRequest {
  std::string link;
  std::string viewer;
  bool guest = false;
  nlohmann::ordered_json ToJSON() const;
};

}  // namespace quillmere::downloads::ytmusicwire
