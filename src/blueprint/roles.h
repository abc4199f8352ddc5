// The roles a described module takes on for the server: which event card answers each role
// method of the module protocol, which return card answers which events, the kinds of
// refusal a graph may answer with and the protocol error each becomes. Fixed tables,
// compiled into the program: any thread reads them without a lock.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "blueprint/values.h"
#include "modules/protocol/protocol.h"

namespace quillmere::blueprint {

// One role method: the protocol method, the event card that answers it, the module role.
struct RoleMethod {
  std::string_view method;
  std::string_view event;
  std::string_view role;
};

// The 22 rows in their order (where a rule names "the first" row, this order decides).
std::span<const RoleMethod> RoleMethods();
// The row of a protocol method, or null ("no method %s" for the engine).
const RoleMethod* RoleByMethod(std::string_view method);
// The row of an event card kind, or null when the card is not a role event.
const RoleMethod* RoleByEvent(std::string_view event);
// The event cards of a role, in table order (none for an unknown role).
std::vector<std::string_view> EventsOfRole(std::string_view role);

// The ten kinds a refusal may carry, in their order (also the values of the `kind` setting
// of return.refusal).
std::span<const std::string_view> RefusalKinds();
// Whether the role has a table of refusal codes (transfer, debrid, subtitles, metadata,
// music); a role without one accepts every kind and answers each with "unavailable".
bool HasRefusalCodes(std::string_view role);
// The code in the role's table for the kind, or none when the table lacks it.
std::optional<std::string_view> RefusalCodeOf(std::string_view role, std::string_view kind);
// The protocol error code of a refusal: the role's code for the kind, else "unavailable".
std::string_view RefusalCode(std::string_view role, std::string_view kind);
// Whether a refusal of this kind passes its kind and a wait to the server (quota, busy,
// login).
bool IsReasonKind(std::string_view kind);

// The longest wait a refusal may ask for: two days, in seconds.
inline constexpr int64_t kMaxRetryAfter = 172800;

// The error a role method's call fails with when its run ends in a refusal: the role's code
// for the kind, the message cleaned as every module text, and for a reason kind the kind as
// reason and a positive numeric retry_after held at two days and cut to whole seconds.
protocol::Error Refusal(std::string_view role, std::string_view kind, std::string_view message,
                        const Value& retry_after);

// The events a return card answers, as the stored text (kinds separated by a space), or
// none when the card is not in the answer table (return.refusal, and any other card).
std::optional<std::string_view> AnsweredEvents(std::string_view return_kind);
// Whether the return card may end a run that event started. A card outside the answer
// table is not concerned (true).
bool Answers(std::string_view return_kind, std::string_view event);

}  // namespace quillmere::blueprint
