// XMLTV guides: a lenient streaming reader of the document (unquoted attributes, supplied end
// tags, unknown entities kept as text, document types skipped unread, elements nested past
// 64 levels opening nothing), the text encodings
// guides come in (UTF-8 and the Latin-1 family), guide times, and the form in which channel
// names are compared.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/time.h"

namespace quillmere::livetv {

// Reads at most buf.size() bytes; 0 at the end.
using ReadFunc = std::function<Result<size_t>(std::span<char> buf)>;

// Turns ISO-8859-1 bytes into UTF-8: each read takes at most half the buffer from below, so
// that every byte fits as one or two. A buffer shorter than 2 bytes is refused.
class Latin1Reader {
 public:
  explicit Latin1Reader(ReadFunc in) : in_(std::move(in)) {}
  Result<size_t> Read(std::span<char> buf);

 private:
  ReadFunc in_;
  std::vector<char> tmp_;
  Error failed_;
};

extern const Error kErrShortBuffer;  // "short buffer"

// A guide time: "YYYYMMDDhhmm[ss...]" with an optional " +hhmm" zone, in UTC.
Result<Time> ParseXMLTVTime(std::string_view s);

// A channel name as names are compared: lower case, French accents folded, only letters
// and digits kept, then one quality word ("uhd", "4k", "hd", "sd") taken off its end when
// at least two bytes stay before it.
std::string NormalizeName(std::string_view s);

// A programme element as the callback receives it, texts already cut.
struct XMLTVProgramme {
  std::string channel;
  Time start{};
  Time stop{};
  std::string title;        // 300 bytes at most, never empty
  std::string subtitle;     // 300 bytes
  std::string description;  // 4000 bytes
  std::string category;     // 80 bytes
  std::string icon;         // an http(s) address, 1000 bytes
};

using ChannelFunc = std::function<void(const std::string& id, const std::vector<std::string>& names, int64_t number)>;
using ProgrammeFunc = std::function<void(XMLTVProgramme&& p)>;

// Reads a whole guide, calling back for each channel element and each acceptable programme
// element, in document order. Fails on a read error, a document that ends inside an element
// or holds none, or an encoding label other than UTF-8, US-ASCII and the Latin-1 family
// ("xmltv: unsupported charset " and the label).
Status ParseXMLTV(const ReadFunc& read, const ChannelFunc& on_channel, const ProgrammeFunc& on_programme);

}  // namespace quillmere::livetv
