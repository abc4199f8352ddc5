/*
 * Answers lookups about role methods, refusals and return cards from fixed tables, scanned from
 * the top. A protocol method leads to its event card through the method table, and the answer
 * table then tells whether a given return card may end a run started by that event. A run that
 * ends in a refusal goes through Refusal instead, which takes its code from the code table and
 * adds a reason and a wait for some kinds. The tables are constexpr, so the pointers, spans and
 * views handed out refer to static storage and stay valid for the whole program.
 */
#include "blueprint/roles.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "base/strings.h"

namespace quillmere::blueprint {
namespace {

// The size is part of the type: a row added without raising 22 fails to compile, while a size
// raised without a row leaves an empty row that a lookup of an empty name would match. The role is
// not always the prefix of the method: tv.recordings and tv.recording belong to "recordings", so
// EventsOfRole("tv") yields only event.tv_channels.
constexpr std::array<RoleMethod, 22> kRoleMethods{{
    {"search.query", "event.search", "search"},
    {"transfer.add", "event.transfer_add", "transfer"},
    {"transfer.status", "event.transfer_status", "transfer"},
    {"debrid.connect", "event.debrid_connect", "debrid"},
    {"debrid.unlock", "event.debrid_unlock", "debrid"},
    {"debrid.submit", "event.debrid_submit", "debrid"},
    {"debrid.torrent", "event.debrid_torrent", "debrid"},
    {"subtitles.search", "event.subtitles_search", "subtitles"},
    {"subtitles.fetch", "event.subtitles_fetch", "subtitles"},
    {"metadata.search", "event.metadata_search", "metadata"},
    {"metadata.details", "event.metadata_details", "metadata"},
    {"metadata.season", "event.metadata_season", "metadata"},
    {"metadata.find", "event.metadata_find", "metadata"},
    {"metadata.images", "event.metadata_images", "metadata"},
    {"metadata.image", "event.metadata_image", "metadata"},
    {"metadata.videos", "event.metadata_videos", "metadata"},
    {"downloads.route", "event.downloads_route", "downloads"},
    {"music.search", "event.music_search", "music"},
    {"music.cover", "event.music_cover", "music"},
    {"tv.channels", "event.tv_channels", "tv"},
    {"tv.recordings", "event.tv_recordings", "recordings"},
    {"tv.recording", "event.tv_recording", "recordings"},
}};

constexpr std::array<std::string_view, 10> kRefusalKinds{
    "refused", "unavailable", "bad_credentials", "token_expired", "not_premium",
    "quota",   "busy",        "login",           "not_found",     "unauthorized"};

struct RefusalRow {
  std::string_view role;
  std::string_view kind;
  std::string_view code;
};

// A pair without a row falls back to "unavailable" in RefusalCode, as transfer with quota does.
// Subtitles gives refused, quota, busy and login the same code, so the reason set by Refusal is
// what tells the last three apart.
constexpr std::array<RefusalRow, 17> kRefusalCodes{{
    {"transfer", "refused", "client_refused"},
    {"transfer", "unavailable", "client_unavailable"},
    {"debrid", "refused", "debrid_refused"},
    {"debrid", "unavailable", "debrid_unavailable"},
    {"debrid", "bad_credentials", "debrid_bad_credentials"},
    {"debrid", "token_expired", "debrid_token_expired"},
    {"debrid", "not_premium", "debrid_not_premium"},
    {"subtitles", "refused", "subtitles_refused"},
    {"subtitles", "unavailable", "unavailable"},
    {"subtitles", "quota", "subtitles_refused"},
    {"subtitles", "busy", "subtitles_refused"},
    {"subtitles", "login", "subtitles_refused"},
    {"metadata", "not_found", "metadata_not_found"},
    {"metadata", "unauthorized", "metadata_unauthorized"},
    {"metadata", "unavailable", "unavailable"},
    {"music", "not_found", "metadata_not_found"},
    {"music", "unavailable", "unavailable"},
}};

struct AnswerRow {
  std::string_view card;
  std::string_view events;  // kinds separated by one space, quoted as they stand
};

// Adding a card here restricts it to the events listed, since Answers lets a card without a row
// end a run of any event. One event may appear in several rows: event.surface_action is answered
// by five cards.
constexpr std::array<AnswerRow, 28> kAnswers{{
    {"return.page", "event.surface_render"},
    {"return.screen", "event.surface_render"},
    {"return.toast", "event.surface_action"},
    {"return.refresh", "event.surface_action"},
    {"return.open_surface", "event.surface_action"},
    {"return.open_item", "event.surface_action"},
    {"return.form", "event.surface_action"},
    {"return.check", "event.check"},
    {"return.results", "event.search"},
    {"return.transfer", "event.transfer_add event.transfer_status"},
    {"return.debrid_account", "event.debrid_connect"},
    {"return.debrid_link", "event.debrid_unlock"},
    {"return.debrid_torrent", "event.debrid_submit event.debrid_torrent"},
    {"return.subtitles", "event.subtitles_search"},
    {"return.subtitle_file", "event.subtitles_fetch"},
    {"return.metadata_candidates", "event.metadata_search"},
    {"return.metadata_details", "event.metadata_details"},
    {"return.metadata_season", "event.metadata_season"},
    {"return.metadata_found", "event.metadata_find"},
    {"return.metadata_images", "event.metadata_images"},
    {"return.metadata_image", "event.metadata_image"},
    {"return.metadata_videos", "event.metadata_videos"},
    {"return.downloads_route", "event.downloads_route"},
    {"return.music_releases", "event.music_search"},
    {"return.music_cover", "event.music_cover"},
    {"return.tv_channels", "event.tv_channels"},
    {"return.tv_recordings", "event.tv_recordings"},
    {"return.tv_recording", "event.tv_recording"},
}};

}  // namespace

std::span<const RoleMethod> RoleMethods() { return kRoleMethods; }

const RoleMethod* RoleByMethod(std::string_view method) {
  auto it = std::ranges::find(kRoleMethods, method, &RoleMethod::method);
  return it == kRoleMethods.end() ? nullptr : &*it;
}

const RoleMethod* RoleByEvent(std::string_view event) {
  auto it = std::ranges::find(kRoleMethods, event, &RoleMethod::event);
  return it == kRoleMethods.end() ? nullptr : &*it;
}

std::vector<std::string_view> EventsOfRole(std::string_view role) {
  std::vector<std::string_view> out;
  for (const RoleMethod& m : kRoleMethods) {
    if (m.role == role) out.push_back(m.event);
  }
  return out;
}

std::span<const std::string_view> RefusalKinds() { return kRefusalKinds; }

bool HasRefusalCodes(std::string_view role) {
  return std::ranges::find(kRefusalCodes, role, &RefusalRow::role) != kRefusalCodes.end();
}

std::optional<std::string_view> RefusalCodeOf(std::string_view role, std::string_view kind) {
  for (const RefusalRow& r : kRefusalCodes) {
    if (r.role == role && r.kind == kind) return r.code;
  }
  return std::nullopt;
}

std::string_view RefusalCode(std::string_view role, std::string_view kind) {
  return RefusalCodeOf(role, kind).value_or("unavailable");
}

bool IsReasonKind(std::string_view kind) { return kind == "quota" || kind == "busy" || kind == "login"; }

// Subtitles with quota and a wait of 90.7 gives the code subtitles_refused, the reason quota and a
// retry_after of 90. Transfer with the same kind and wait differs only in its code, unavailable. A
// wait that is not held as a double is ignored, and the error still carries its reason.
protocol::Error Refusal(std::string_view role, std::string_view kind, std::string_view message,
                        const Value& retry_after) {
  protocol::Error e(std::string(RefusalCode(role, kind)), protocol::Text(message));
  // For the other kinds, such as refused, the wait is dropped, and reason and retry_after keep
  // whatever protocol::Error starts with.
  if (!IsReasonKind(kind)) return e;
  e.reason = std::string(kind);
  // NaN fails the comparison and infinity is held like any number over the limit.
  if (const double* wait = std::get_if<double>(&retry_after); wait != nullptr && *wait > 0) {
    // The limit is applied before the cast because converting a double too large for int64_t is
    // undefined behaviour. A wait of 200000 becomes 172800, and 0.5 passes the test above but is
    // cut to 0.
    e.retry_after = static_cast<int64_t>(std::trunc(std::min(*wait, static_cast<double>(kMaxRetryAfter))));
  }
  return e;
}

std::optional<std::string_view> AnsweredEvents(std::string_view return_kind) {
  auto it = std::ranges::find(kAnswers, return_kind, &AnswerRow::card);
  if (it == kAnswers.end()) return std::nullopt;
  return it->events;
}

bool Answers(std::string_view return_kind, std::string_view event) {
  std::optional<std::string_view> events = AnsweredEvents(return_kind);
  if (!events) return true;
  // Whole kinds are compared, not substrings: event.metadata_image is contained in
  // event.metadata_images, so a plain text search would let return.metadata_images answer the
  // wrong event.
  for (std::string_view e : strings::Split(*events, " ")) {
    if (e == event) return true;
  }
  return false;
}

}  // namespace quillmere::blueprint
