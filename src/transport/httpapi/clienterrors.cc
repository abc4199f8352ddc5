// The apps' own failures, reported by signed-in apps and written to the server's log (and so
// to the recent problems beside the server's own): every field checked, secrets taken out
// of the texts, and limits per session and per account.
#include <re2/re2.h>

#include "base/strings.h"
#include "transport/httpapi/httpapi.h"
#include "transport/httpapi/internal.h"

namespace quillmere::httpapi {

namespace {

// One report as sent. The message and stack are free text and pass through Clean; kind, where and
// a non-empty frame must match a pattern instead.
struct ReportBody {
  std::string client;
  std::string version;
  std::string kind;
  std::string message;
  std::string where;
  std::string stack;
  std::string frame;
  bool fatal = false;
};
QM_JSON_BODY(ReportBody, client, version, kind, message, where, stack, frame, fatal)

constexpr size_t kMaxVersion = 40;
constexpr size_t kMaxMessage = 500;
constexpr size_t kMaxStack = 8192;

// The start-up tables of the group.
struct Patterns {
  RE2 kind{R"(^[A-Za-z_][A-Za-z0-9_.$]{0,80}$)"};
  RE2 where{R"(^[A-Za-z0-9_./:{}\- ]{0,120}$)"};
  // Group 1 is the file, group 2 the extension and group 3 the last number. For scripts the file
  // keeps its own line: "assets/main.js:1:5321" gives "assets/main.js:1" and 5321, while
  // "Player.kt:42" gives "Player.kt" and 42.
  RE2 frame{R"(^(assets/[A-Za-z0-9._-]{1,100}\.js:[0-9]{1,7}|[A-Za-z0-9_$]{1,80}\.(kt|java)):([0-9]{1,7})$)"};
  // Each alternative captures only what precedes the secret, so the replacement keeps that and
  // drops the rest: "?token=abc" becomes "?token=…".
  RE2 secrets{R"((/media/s/)[A-Za-z0-9_-]+|([?&](?:token|code|key)=)[^&\s"']+|((?i:bearer)\s+)[A-Za-z0-9._~+/=-]+)"};
};
const Patterns& P() {
  static const Patterns p;
  return p;
}

// Secrets out, cut to the limit, invalid UTF-8 (a character cut in two) removed.
std::string Clean(std::string text, size_t limit) {
  RE2::GlobalReplace(&text, P().secrets, "\\1\\2\\3…");
  // The cut comes after the replacement, so the limit counts the shortened text. It counts bytes
  // and may split a character; the loop below drops the broken remainder.
  if (text.size() > limit) text.resize(limit);
  std::string out;
  for (size_t i = 0; i < text.size();) {
    strings::Rune r = strings::DecodeRune(std::string_view(text).substr(i));
    // A bad byte decodes as the error rune with size 1. A real U+FFFD in the text is three bytes
    // long and is kept.
    if (!(r.rune == strings::kRuneError && r.size == 1)) out.append(text, i, r.size);
    i += r.size;
  }
  return out;
}

}  // namespace

// A sliding window of one minute per key. An entry exactly 60 seconds old has expired, and a
// refused call is not recorded, so refusals do not prolong the wait.
bool ClientErrorLimits::Allow(const std::string& key, Time now) {
  std::lock_guard lk(mu_);
  std::vector<Time>& times = seen_[key];
  std::erase_if(times, [&](Time t) { return now - t >= seconds(60); });
  if (times.size() >= kPerSession) return false;
  times.push_back(now);
  if (seen_.size() > kMaxKeys) {
    // The times refer to an entry inside the map, which clear() destroys; they are moved out first
    // so that the current key keeps its count while the others start again.
    std::vector<Time> kept = std::move(times);
    seen_.clear();
    seen_[key] = std::move(kept);
  }
  return true;
}

// Limits how many different signatures an account may report within an hour. A known signature
// passes without renewing its time, so its hour runs from the first report.
bool ClientErrorLimits::AllowKind(const id::ID& account, const std::string& signature, Time now) {
  std::lock_guard lk(mu_);
  // Clearing comes before the reference to the account's entry is taken; afterwards it would leave
  // that reference dangling.
  if (kinds_.size() > kMaxKeys) kinds_.clear();
  std::map<std::string, Time>& mine = kinds_[account];
  std::erase_if(mine, [&](const auto& e) { return now - e.second >= hours(1); });
  if (mine.contains(signature)) return true;
  if (mine.size() >= kPerAccount) return false;
  mine[signature] = now;
  return true;
}

// The handler checks the fields, asks the limits, then builds and writes the log entry, so a
// malformed report uses up no allowance. The limits are shared by every request on this route. The
// AuthAPI is held by plain pointer and must outlive the mux.
void RegisterClientErrors(http::ServeMux& mux, const AuthAPI& auth) {
  auto limits = std::make_shared<ClientErrorLimits>();
  const AuthAPI* a = &auth;
  mux.Handle("POST /api/v1/me/client-errors", auth.Authed([a, limits](http::ResponseWriter& w, http::Request& r,
                                                                        const identity::Principal& p) {
    ReportBody b;
    if (!DecodeJSON(w, r, b)) return;
    if (b.client != "web" && b.client != "tv" && b.client != "mobile") {
      return WriteProblem(w, r, BadRequest("client must be web, tv or mobile"));
    }
    if (!RE2::FullMatch(b.kind, P().kind)) return WriteProblem(w, r, BadRequest("kind: a type name"));
    if (!RE2::FullMatch(b.where, P().where)) return WriteProblem(w, r, BadRequest("where: a screen or a route pattern"));
    std::string frame_file, frame_line;
    // The null argument skips the extension group, keeping the line number aligned with the third
    // one.
    if (!b.frame.empty() && !RE2::FullMatch(b.frame, P().frame, &frame_file, static_cast<void*>(nullptr), &frame_line)) {
      return WriteProblem(w, r, BadRequest("frame: a place in the app's code (file:line)"));
    }
    if (b.version.size() > kMaxVersion) return WriteProblem(w, r, BadRequest("version too long"));
    Time now = Now();
    // Both limits are asked: a report refused by the account's limit still counts for the session.
    bool session_ok = limits->Allow(id::Encode("ses", p.session_id), now);
    // None of the three patterns admits "|", so different triples cannot join to the same
    // signature. The message is left out: the same failure with varying text takes one place.
    bool account_ok = limits->AllowKind(p.account_id, b.kind + "|" + b.where + "|" + b.frame, now);
    if (!session_ok || !account_ok) {
      return WriteProblem(w, r, apierror::New(429, "rate_limited", "Too many errors reported"));
    }

    std::vector<logging::Attr> attrs = {
        logging::String("component", "app." + b.client),
        logging::String("client_version", b.version),
        logging::String("message", Clean(b.message, kMaxMessage)),
    };
    if (!b.stack.empty()) attrs.push_back(logging::String("stack", Clean(b.stack, kMaxStack)));
    if (!b.where.empty() || !b.frame.empty()) {
      std::string file = "app/" + b.client;
      int64_t line = 0;
      if (!b.frame.empty()) {
        file = frame_file;
        // The pattern allows one to seven digits, so the conversion can neither fail nor overflow.
        line = std::stoll(frame_line);
      }
      attrs.push_back(logging::GroupAttr("source", logging::String("function", b.where.empty() ? "app" : b.where),
                                         logging::String("file", file), logging::Int("line", line)));
    }
    a->Log().LogAttrs(&r.ctx, b.fatal ? logging::kError : logging::kWarn, logging::Msg("app error: " + b.kind),
                      std::move(attrs));
    w.WriteHeader(204);
  }));
}

}  // namespace quillmere::httpapi
