// The catalogue search: works by words, word beginnings and any part of a title, within the
// caller's rights, twins left out; people on the first page. Pages by offset.
#include <charconv>

#include "base/base64.h"
#include "base/strings.h"
#include "catalog/service.h"

namespace quillmere::catalog {

namespace {

constexpr int64_t kMaxOffset = 10000;

// The offset of a search cursor: base64url of "o:<0 to 10000>"; "invalid query" otherwise.
Result<int64_t> OffsetOf(std::string_view cursor) {
  if (cursor.empty()) return int64_t{0};
  Result<std::vector<uint8_t>> raw = DecodeBase64URL(cursor);
  if (!raw) return Fail(kErrBadRequest);
  std::string_view text(reinterpret_cast<const char*>(raw->data()), raw->size());
  if (!text.starts_with("o:")) return Fail(kErrBadRequest);
  text.remove_prefix(2);
  int64_t n = -1;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || n < 0 || n > kMaxOffset)
    return Fail(kErrBadRequest);
  return n;
}

}  // namespace

Result<Page> Service::Search(const Context& ctx, const identity::Principal& p, std::string_view q,
                             std::string_view cursor, int64_t limit) const {
  // 1.
  std::string text(strings::TrimSpace(q));
  if (text.empty() || strings::RuneCount(text) > 200)
    return Fail(NewError("bad_request", 400, "q must hold 1 to 200 characters"));
  // 2.
  int64_t offset = TRY(OffsetOf(cursor));
  // 3.
  std::vector<id::ID> libs = WithoutOwn(ctx, TRY(visible_(ctx, p)), p);
  if (libs.empty()) return Page{};
  // 4 to 6. The age ceiling is the catalogue's one conversion: an unknown text is the
  // strictest, never "no limit".
  Query sq;
  sq.libraries = libs;
  sq.age_limit = AgeLimitValue(p.policy.age_limit);
  sq.hidden = HiddenTwins(ctx, libs, "");
  sq.limit = limit >= 1 && limit <= 200 ? limit : 50;
  // 7 and 8.
  ReadStore::SearchHits hits = TRY(store_->Search(ctx, sq, text, offset));
  Page page;
  page.items = TRY(Summaries(ctx, hits.items, p));
  // 9. People are not filtered by twins.
  if (offset == 0) page.people = TRY(PeopleOf(ctx, text, Query{.libraries = libs, .age_limit = sq.age_limit}));
  // 10.
  if (hits.more)
    page.next_cursor = EncodeBase64URL("o:" + std::to_string(offset + static_cast<int64_t>(page.items.size())));
  return page;
}

}  // namespace quillmere::catalog
