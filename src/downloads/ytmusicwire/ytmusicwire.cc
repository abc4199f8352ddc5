#include "downloads/ytmusicwire/ytmusicwire.h"

#include "base/strings.h"
#include "base/url.h"

namespace quillmere::downloads::ytmusicwire {

bool IsLink(std::string_view text) {
  Result<Url> u = ParseURL(strings::TrimSpace(text));
  if (!u) return false;
  std::string scheme = strings::ToLower(u->scheme);
  if (scheme != "https" && scheme != "http") return false;
  std::string host = strings::ToLower(u->Hostname());
  if (host == "youtu.be") return u->path.size() > 1;
  if (host == "music.youtube.com") return true;
  if (host != "youtube.com" && host != "www.youtube.com" && host != "m.youtube.com") return false;
  if (u->path == "/watch") return !u->Query("v").empty();
  if (u->path == "/playlist") return !u->Query("list").empty();
  return u->path.starts_with("/shorts/") && u->path.size() > 8;
}

nlohmann::ordered_json AddRequest::ToJSON() const {
  nlohmann::ordered_json j{{"link", link}};
  if (!viewer.empty()) j["viewer"] = viewer;
  if (guest) j["guest"] = true;
  return j;
}

}  // namespace quillmere::downloads::ytmusicwire
