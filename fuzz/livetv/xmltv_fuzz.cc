// The XMLTV guide reader: whatever the bytes, it ends; each channel it reports has its
// non-empty names, each programme a title within 300 bytes, a stop after its start, texts
// within their cuts and only an http(s) icon. An input longer than 1,021 bytes is read a
// second time in pieces of that size, and both ways of reading report the same programmes; a
// shorter one would come in one piece both times, so it is read once.
#include <algorithm>

#include "fuzz/fuzz.h"
#include "livetv/xmltv.h"

namespace {

using namespace quillmere::livetv;
using quillmere::fuzz::Check;

struct Seen {
  size_t channels = 0;
  std::vector<std::string> titles;
  bool ok = false;
};

Seen Read(std::string_view text, size_t step) {
  size_t at = 0;
  ReadFunc read = [&](std::span<char> buf) -> quillmere::Result<size_t> {
    size_t n = std::min({buf.size(), step, text.size() - at});
    std::copy_n(text.data() + at, n, buf.data());
    at += n;
    return n;
  };
  Seen seen;
  quillmere::Status s = ParseXMLTV(
      read,
      [&](const std::string&, const std::vector<std::string>& names, int64_t) {
        for (const std::string& n : names) Check(!n.empty(), "an empty display name");
        seen.channels++;
      },
      [&](XMLTVProgramme&& p) {
        Check(!p.title.empty() && p.title.size() <= 300, "a title out of bounds", p.title);
        Check(p.stop > p.start, "a programme that does not last");
        Check(p.subtitle.size() <= 300 && p.description.size() <= 4000 && p.category.size() <= 80 &&
                  p.icon.size() <= 1000,
              "a text over its cut");
        Check(p.icon.empty() || p.icon.starts_with("http://") || p.icon.starts_with("https://"),
              "an icon that is not http(s)", p.icon);
        seen.titles.push_back(std::move(p.title));
      });
  seen.ok = s.has_value();
  return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = quillmere::fuzz::Text(data, size);
  constexpr size_t kPiece = 1021;
  Seen whole = Read(text, 1 << 16);
  if (text.size() > kPiece) {
    Seen bits = Read(text, kPiece);
    Check(whole.ok == bits.ok, "the result depends on how the bytes come");
    Check(whole.titles == bits.titles, "the programmes depend on how the bytes come");
  }
  (void)ParseXMLTVTime(text.substr(0, 64));
  (void)NormalizeName(text.substr(0, 256));
  return 0;
}
