// Shared by the queue's own files; not for other packages.
#pragma once

#include <string_view>

#include "base/error.h"
#include "jobs/jobs.h"
#include "sqlitedb/sqlitedb.h"

namespace quillmere::jobs {

// The idempotency key of recurring jobs: one live run per type.
inline constexpr std::string_view kRecurringKey = "recurring";

// kErrJobNotFound for a missing row; any other storage error unchanged.
inline Error NotFoundOr(const Error& err) {
  if (Is(err, sqlitedb::kErrNoRows)) return kErrJobNotFound;
  return err;
}

}  // namespace quillmere::jobs
