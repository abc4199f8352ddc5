// The federation's vocabulary of failures and sharing levels. One coded error record
// {code, status, message} serves every federation operation and travels between linked
// servers by its code, so that a user reads the same words whichever side refused.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quillmere::federation {

// The type name of every federation error record ("federation.Error").
inline constexpr std::string_view kErrorType = "federation.Error";

// Fixed records, one shared value each, tested with Is (also through wraps).
extern const Error kErrNotFound;              // not_found 404
extern const Error kErrForbidden;             // forbidden 403
extern const Error kErrInviteUnusable;        // invite_unusable 409
extern const Error kErrOwnInvitation;         // validation_failed 422: a code of this very server
extern const Error kErrAlreadyLinked;         // already_linked 409
extern const Error kErrPeerUnreachable;       // peer_unreachable 502
extern const Error kErrPeerRefused;           // peer_refused 502
extern const Error kErrInsecureAddress;       // insecure_address 422
extern const Error kErrPeerUnknown;           // peer_unknown 401
extern const Error kErrLinkSuspended;         // link_suspended 403
extern const Error kErrNotShared;             // not_shared 403
extern const Error kErrCopyDenied;            // federation_copy_denied 403
extern const Error kErrForbiddenAddress;      // forbidden_address 422
extern const Error kErrClockSkew;             // clock_skew 401
extern const Error kErrReplayed;              // replayed 401
extern const Error kErrCatalogChanged;        // catalog_changed 412
extern const Error kErrPlayDenied;            // federation_play_denied 403
extern const Error kErrTooManyStreams;        // too_many_streams 429
extern const Error kErrRateLimited;           // rate_limited 429
extern const Error kErrPeerLocalOnly;         // peer_local_only 502
extern const Error kErrTranscodeNotAllowed;   // transcode_not_allowed 409
extern const Error kErrPunchFailed;           // punch_failed 502
extern const Error kErrMeetOff;               // meet_off 409

// Every fixed record above, in the order of their table (tests, documentation).
const std::vector<Error>& FixedErrors();

// Records made when needed; never compared by identity.
// validation_failed 422 with the given English message.
Error Invalid(std::string_view message);
Error BadInvitationCode();   // bad_invitation_code 422
Error StorageOffline();      // storage_offline 503
Error NoRoom();              // no_room 507
Error LibraryForbidden();    // forbidden 403: the account may not add titles to that library
Error Internal();            // internal 500: what a peer is told of an error without a code

// The fixed record a linked server's refusal code maps back to, or null for a code that
// is not one of the twelve a peer may answer with.
const Error* PeerError(std::string_view code);

// Plain errors whose text alone identifies them (one shared value each, tested with Is).
extern const Error kErrNotSigned;       // "federation: request not signed"
extern const Error kErrBadSignature;    // "federation: bad signature"
extern const Error kErrDateWindow;      // "federation: date out of the allowed window"
extern const Error kErrNotCode;         // "federation: not an invitation code"
extern const Error kErrImagesOnly;      // "federation: images only"
extern const Error kErrNoEngine;        // "federation: no media engine on this server"
extern const Error kErrTunnelRefused;   // "federation: the other server refused the tunnel"

// A sharing level: "none" < "view" < "play" < "copy". Any other text is not valid and
// ranks as "none" in comparisons, so a bad stored or received level never grants more.
class Level {
 public:
  Level() = default;
  Level(std::string_view text) : text_(text) {}  // NOLINT: levels are texts on the wire
  Level(const char* text) : text_(text) {}       // NOLINT
  Level(const std::string& text) : text_(text) {}  // NOLINT

  const std::string& String() const { return text_; }
  // Exactly one of the four texts, in lower case.
  bool Valid() const;
  // 0 to 3 for the four levels; 0 for anything else.
  int Rank() const;
  // Whether this level grants at least what min grants.
  bool AtLeast(const Level& min) const { return Rank() >= min.Rank(); }

  friend bool operator==(const Level&, const Level&) = default;

 private:
  std::string text_;
};

inline const Level kLevelNone{"none"}, kLevelView{"view"}, kLevelPlay{"play"}, kLevelCopy{"copy"};

// Orders catalogue items so that each comes after its parent, depth first in input order;
// an item whose parent is not in the list (or reached from no top-level item) is left out.
// T has text members id and parent (empty for a top-level item). Catalogue pages are cut
// from this order, so a page break never separates a work from the items below it.
template <class T>
std::vector<T> WorkOrder(const std::vector<T>& items);

}  // namespace quillmere::federation

#include "federation/errors_inl.h"
