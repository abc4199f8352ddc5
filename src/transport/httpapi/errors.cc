// The administrator's view of recent problems (the logger's collector, filtered by level and
// request id), its clearing, and the log level raised or lowered for a while.
#include "base/strings.h"
#include "platform/logging/level.h"
#include "platform/logging/recent.h"
#include "transport/httpapi/httpapi.h"
#include "transport/httpapi/internal.h"

namespace quillmere::httpapi {

namespace {

// A minutes value of 0, which is also the starting value, selects the default duration, so zero
// does not mean "without end".
struct LevelBody {
  std::string level;
  int64_t minutes = 0;
};
QM_JSON_BODY(LevelBody, level, minutes)

constexpr size_t kMinCorrelationPrefix = 8;
constexpr int64_t kMaxMinutes = 1440;
constexpr int64_t kDefaultMinutes = 60;

std::string LowerName(int level) { return strings::ToLower(logging::LevelName(level)); }

// Serves both the read and the answer to a change. "level" is the one in force now and "base" is
// the standing one; "until" is left out when the reading holds no end time.
nlohmann::ordered_json State(const logging::Level& level) {
  logging::Level::Reading now = level.Get();
  nlohmann::ordered_json out{{"level", LowerName(now.level)}, {"base", LowerName(level.Base())}};
  if (!IsZero(now.until)) out["until"] = FormatRFC3339(now.until);
  return out;
}

}  // namespace

// The recent collector must not be null, since the handlers use it unchecked; a null level only
// leaves out the two logging routes. Handlers keep a pointer to auth, which must outlive the mux.
void RegisterErrors(http::ServeMux& mux, const AuthAPI& auth, std::shared_ptr<logging::Recent> recent,
                    std::shared_ptr<logging::Level> level) {
  const AuthAPI* a = &auth;
  auto admin = [&](std::string_view pattern, AuthedHandler h) {
    mux.Handle(pattern, auth.Authed(auth.AdminOnly(std::move(h))));
  };
  admin("GET /api/v1/admin/errors", [recent](http::ResponseWriter& w, http::Request& r, const identity::Principal&) {
    std::string lv = r.Query("level");
    int lowest = logging::kWarn;
    if (lv == "error") {
      lowest = logging::kError;
    } else if (!lv.empty() && lv != "warn") {
      return WriteProblem(w, r, BadRequest("level must be warn or error"));
    }
    // Trimmed and lowered before the length test, so blanks around the text do not count towards
    // the 8 characters; text of blanks alone counts as no filter.
    std::string prefix = strings::ToLower(strings::TrimSpace(r.Query("correlation_id")));
    if (!prefix.empty() && prefix.size() < kMinCorrelationPrefix) {
      return WriteProblem(w, r, BadRequest("correlation_id: 8 characters at least"));
    }
    logging::Snapshot snap = recent->Snapshot(lowest);
    if (!prefix.empty()) {
      // The filter works on the snapshot, not on the collector. With prefix "ab12cd34" a sample
      // "AB12CD34-9" stays; groups left without samples are removed afterwards.
      for (logging::Group& g : snap.groups) {
        std::erase_if(g.samples, [&](const logging::Sample& s) {
          return !strings::ToLower(s.correlation_id).starts_with(prefix);
        });
      }
      std::erase_if(snap.groups, [](const logging::Group& g) { return g.samples.empty(); });
    }
    WriteJSON(w, 200, logging::ToJSON(snap));
  });
  admin("DELETE /api/v1/admin/errors", [a, recent](http::ResponseWriter& w, http::Request& r, const identity::Principal&) {
    recent->Clear();
    a->Log().Info(r.ctx, "recent errors cleared");
    w.WriteHeader(204);
  });
  if (!level) return;
  admin("GET /api/v1/admin/logging", [level](http::ResponseWriter& w, http::Request&, const identity::Principal&) {
    WriteJSON(w, 200, State(*level));
  });
  admin("PUT /api/v1/admin/logging", [a, level](http::ResponseWriter& w, http::Request& r, const identity::Principal&) {
    LevelBody b;
    if (!DecodeJSON(w, r, b)) return;
    // An empty level is turned into a failure here without asking ParseLevel, so leaving the field
    // out gets the same 400 as an unknown name.
    Result<int> parsed = b.level.empty() ? Result<int>(Fail(Error::New("empty"))) : logging::ParseLevel(b.level);
    if (!parsed) return WriteProblem(w, r, BadRequest("level must be debug, info, warn or error"));
    if (b.minutes < 0 || b.minutes > kMaxMinutes) return WriteProblem(w, r, BadRequest("minutes: 1 to 1440"));
    // With no minutes sent, the level holds for 60 minutes; 1440, a full day, is the longest
    // accepted.
    int64_t minutes = b.minutes == 0 ? kDefaultMinutes : b.minutes;
    level->Set(*parsed, std::chrono::minutes(minutes));
    a->Log().Warn(r.ctx, "log level changed", logging::String("level", LowerName(*parsed)),
                  logging::Int("minutes", minutes));
    WriteJSON(w, 200, State(*level));
  });
}

}  // namespace quillmere::httpapi
