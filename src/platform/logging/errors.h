// What kind of error a record carries, for log readers, the recent-problems collector and
// the error reports: error_types, error_class and error_detail.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "platform/logging/attr.h"

namespace quillmere::logging {

// The type names along the cause chain, outermost first, joined by " > " (at most 8). The
// generic errors (plain messages, wraps, joins) are not named; a join continues with its
// last member. "" for no error.
std::string ErrorTypes(const Error& err);
// One short class word for the whole chain: the errno name of the table (ENOSPC, EIO, ...),
// or deadline_exceeded, canceled, not_exist, permission, exist, unexpected_eof, timeout;
// "" when none applies.
std::string ErrorClass(const Error& err);

// The first error among the attributes (top level, in order), or null.
const Error* FirstError(const std::vector<Attr>& attrs);
// The first Detailed error found along the chains of the attributes' errors, or null.
const Detailed* DetailOf(const std::vector<Attr>& attrs);

}  // namespace quillmere::logging
