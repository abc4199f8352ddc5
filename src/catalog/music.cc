#include "catalog/music.h"

#include <string>
#include <unordered_set>

#include "base/strings.h"

namespace quillmere::catalog {

bool IsAudio(std::string_view name) {
  static const std::unordered_set<std::string> extensions{
      ".mp3", ".flac", ".m4a", ".m4b", ".aac", ".ogg", ".oga", ".opus", ".wav", ".wma", ".alac", ".aiff",
      ".aif", ".ape",  ".wv",  ".mka", ".dsf", ".dff", ".mpc", ".tta",  ".tak", ".shn", ".oma",  ".aea",
      ".wsd", ".vqf",  ".spx", ".mp2", ".ac3", ".eac3", ".dts", ".thd", ".amr", ".au",  ".caf",  ".w64"};
  size_t slash = name.rfind('/');
  std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return false;
  return extensions.contains(strings::ToLower(last.substr(dot)));
}

}  // namespace quillmere::catalog
