// Age ratings: the minimum age at which a work may be watched, from the free texts of the
// national rating systems (NFO files, provider certifications). The catalogue keeps one of
// 0, 10, 12, 16 and 18; account policies compare it with their age limit.
#pragma once

#include <optional>
#include <string_view>

namespace quillmere::catalog::rating {

// The minimum age a certification text means ("Rated PG-13" -> 12, "FSK 16" -> 16, "7" ->
// 10); none when the text is not recognised.
std::optional<int> Normalize(std::string_view certification);

}  // namespace quillmere::catalog::rating
