// The YouTube Music catalogue through the module "downloads.ytmusic": every call within its
// time limit, the module's refusals told apart by their codes, and the answers cleaned of
// the image and link addresses the server does not trust; the viewer name under which the
// module knows an account, and the link of an account to a YouTube account.
#include "downloads/downloads.h"
#include "modules/external/module.h"
#include "modules/protocol/protocol.h"

namespace quillmere::downloads {

namespace {
constexpr const char* kType = "downloads.Error";
constexpr Duration kCallLimit = seconds(45);
}  // namespace

const Error kErrYTMusicTooOld =
    NewCodedError(kType, "ytmusic_too_old", 501, "the YouTube Music module does not know this call yet: update it");
const Error kErrYTMusicNoAnswer = NewCodedError(kType, "ytmusic_failed", 502, "YouTube Music did not answer");
const Error kErrYTMusicLinkUnavailable =
    NewCodedError(kType, "ytmusic_link_unavailable", 503, "the account cannot be named to the module");
const Error kErrNotAVideo = NewCodedError(kType, "ytmusic_bad_request", 400, "not a YouTube video id");

Error YTMusicBadRequest(std::string message) {
  return NewCodedError(kType, "ytmusic_bad_request", 400, std::move(message));
}
Error YTMusicRefused(std::string message) { return NewCodedError(kType, "ytmusic_refused", 404, std::move(message)); }

std::string Service::YouTubeViewer(const Context& ctx, const id::ID& account) {
  return YouTubeWhoOf(ctx, account).first;
}

bool Service::YouTubeMusicRunning() const { return YTMusicProgram().has_value(); }

Duration Service::YTMusicLimit() const { return o_.ytmusic_limit > Duration::zero() ? o_.ytmusic_limit : kCallLimit; }

Status Service::YouTubeMusicJSON(const Context& ctx, std::string_view method, const nlohmann::ordered_json& request,
                                 nlohmann::json& answer) {
  std::optional<FetchProgram> bound = YTMusicProgram();
  if (!bound) return Fail(kErrYTMusicUnavailable);
  auto [c, cancel] = WithTimeout(ctx, YTMusicLimit());
  Status s = modules::external::CallJSON(*bound->program, c, method, nlohmann::json::parse(request.dump()), answer);
  if (s) return s;
  // A caller who went away is told so, not that the module failed.
  if (ctx.Done()) return Fail(ctx.Err());
  if (const protocol::Error* e = As<protocol::Error>(s.error())) {
    std::string message = protocol::Text(e->message);
    if (e->code == "unknown") return Fail(kErrYTMusicTooOld);
    if (e->code == "bad_request" || e->code == "ytmusic_bad_link") return Fail(YTMusicBadRequest(message));
    if (e->code == "ytmusic_refused") return Fail(YTMusicRefused(message));
    return Fail(NewCodedError(kType, "ytmusic_failed", 502, "YouTube Music: " + message));
  }
  log_.Debug(ctx, "ytmusic: no answer", logging::String("method", std::string(method)), logging::Err(s.error()));
  return Fail(kErrYTMusicNoAnswer);
}

Status Service::YouTubeMusicAnswer(const Context& ctx, std::string_view method, Status decoded) {
  if (decoded) return decoded;
  log_.Warn(ctx, "ytmusic: answer of the wrong shape", logging::String("method", std::string(method)),
            logging::Err(decoded.error()));
  return Fail(kErrYTMusicNoAnswer);
}

Result<ytmusicwire::LinkState> Service::YouTubeLink(const Context& ctx, std::string_view action,
                                                    const id::ID& account) {
  std::string viewer = YouTubeViewer(ctx, account);
  if (viewer.empty()) return Fail(kErrYTMusicLinkUnavailable);
  ytmusicwire::LinkState state;
  TRY(YouTubeMusic(ctx, "ytmusic.link", ytmusicwire::LinkRequest{.viewer = viewer, .action = std::string(action)},
                   state));
  return state;
}

}  // namespace quillmere::downloads
