// The wire records of the YouTube Music module, and the test of YouTube links that decides
// which downloads that module carries.
#pragma once

#include <string_view>

namespace quillmere::downloads::ytmusicwire {

// Whether the text is an http(s) link to a YouTube video, short, playlist or music page.
bool IsLink(std::string_view text);

}  // namespace quillmere::downloads::ytmusicwire
