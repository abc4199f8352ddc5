// The readers of request headers that every client reaches: dates and byte ranges.
#include <gtest/gtest.h>

#include <limits>

#include "base/http/fileserve.h"
#include "base/http/http.h"

namespace quillmere::http {
namespace {

TEST(HTTPDate, FormsAndRange) {
  struct Case {
    std::string text;
    std::optional<int64_t> secs;  // none: refused
  };
  const std::vector<Case> cases{
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"Sun Nov  6 08:49:37 1994", 784111777},
      {"Thu, 17 Dec 2026 19:30:00 GMT", 1797535800},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"yesterday", std::nullopt},
      // Beyond what a Time holds: refused, never an overflow.
      {"Mon, 01 Jan 0001 00:00:00 GMT", std::nullopt},
      {"Fri, 01 Jan 2300 00:00:00 GMT", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<Time> t = ParseHTTPDate(c.text);
    ASSERT_EQ(t.has_value(), c.secs.has_value());
    if (t) {
      EXPECT_EQ(UnixSeconds(*t), *c.secs);
    }
  }
}

TEST(HTTPRange, Table) {
  using Kind = RangeRequest::Kind;
  struct Case {
    std::string header;
    int64_t size;
    Kind kind;
    std::vector<std::pair<int64_t, int64_t>> ranges;  // start, length
  };
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  const std::vector<Case> cases{
      {"bytes=0-499", 1000, Kind::kRanges, {{0, 500}}},
      {"bytes=-300", 1000, Kind::kRanges, {{700, 300}}},
      {"bytes=900-", 1000, Kind::kRanges, {{900, 100}}},
      {"bytes=900-5000", 1000, Kind::kRanges, {{900, 100}}},
      {"items=0-5", 1000, Kind::kWhole, {}},
      {"bytes=2000-", 1000, Kind::kUnsatisfiable, {}},
      {"bytes=a-b", 1000, Kind::kUnsatisfiable, {}},
      {"bytes=0-999,0-999", 1000, Kind::kWhole, {}},
      // Ranges of a huge file adding up past an int64_t: more than the file, so the whole.
      {"bytes=0-,0-,0-5", kMax - 1, Kind::kWhole, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    RangeRequest r = ParseRange(c.header, c.size);
    EXPECT_EQ(r.kind, c.kind);
    std::vector<std::pair<int64_t, int64_t>> got;
    for (const ByteRange& b : r.ranges) got.emplace_back(b.start, b.length);
    EXPECT_EQ(got, c.ranges);
  }
}

}  // namespace
}  // namespace quillmere::http
