/*
 * Builds the coded records and plain errors with which federation operations fail, and ranks the
 * sharing levels. Fixed records are namespace constants made once through one helper, while
 * records needed only on the spot come from small functions that build a new one per call. A
 * refusal travels between servers as its code, and PeerError turns such a code back into the local
 * constant, so callers can go on testing with Is. Level turns its text into a number, on which the
 * access checks in the file-serving code rest.
 */
#include "federation/errors.h"

#include <array>
#include <utility>

namespace quillmere::federation {

namespace {

// Copies the views into strings, so a record does not depend on the lifetime of the text passed
// in, and gives every coded record here the same type name.
Error Rec(std::string_view code, int status, std::string_view message) {
  return NewCodedError(std::string(kErrorType), std::string(code), status, std::string(message));
}

}  // namespace

const Error kErrNotFound = Rec("not_found", 404, "No such link, invitation or title");
const Error kErrForbidden = Rec("forbidden", 403, "This account may not make links between servers");
const Error kErrInviteUnusable =
    Rec("invite_unusable", 409, "This invitation has expired, was withdrawn or has already served");
// Shares its code and status with the records from Invalid, so the code alone does not tell the
// two apart; only the message does.
const Error kErrOwnInvitation = Rec("validation_failed", 422, "This invitation comes from this server");
const Error kErrAlreadyLinked =
    Rec("already_linked", 409, "This invitation's server is already linked to this one by the same account");
const Error kErrPeerUnreachable = Rec("peer_unreachable", 502, "The other server cannot be reached");
// RemoteFile also fails with this when an answer does not start where it asked: at offset 500, a
// plain 200 is refused, and so is a 206 whose Content-Range does not begin with "bytes 500-".
const Error kErrPeerRefused = Rec("peer_refused", 502, "The other server refused");
const Error kErrInsecureAddress =
    Rec("insecure_address", 422, "Outside the local network, the other server must be reached over HTTPS");
const Error kErrPeerUnknown = Rec("peer_unknown", 401, "Unknown link or key");
const Error kErrLinkSuspended = Rec("link_suspended", 403, "This link is suspended");
const Error kErrNotShared = Rec("not_shared", 403, "This title is not shared on this link");
// FileWhole answers with this for a level above none but below copy, such as view or play; a level
// of none gets kErrNotShared instead.
const Error kErrCopyDenied =
    Rec("federation_copy_denied", 403, "The server holding this title does not allow copying it");
const Error kErrForbiddenAddress =
    Rec("forbidden_address", 422, "This address cannot be the one of another server");
const Error kErrClockSkew =
    Rec("clock_skew", 401, "The clocks of the two servers differ by more than five minutes");
const Error kErrReplayed = Rec("replayed", 401, "This request was seen already");
const Error kErrCatalogChanged =
    Rec("catalog_changed", 412, "The shares changed while being read: read them again");
const Error kErrPlayDenied =
    Rec("federation_play_denied", 403, "The server holding this title shares it to see, not to play");
// InTransfer answers with this when Transfer hands back no release function, so the route is never
// run.
const Error kErrTooManyStreams =
    Rec("too_many_streams", 429, "This link already plays as many titles as the other server allows");
const Error kErrRateLimited = Rec("rate_limited", 429, "Too many requests on this link");
const Error kErrPeerLocalOnly = Rec("peer_local_only", 502,
                                    "The other server gave only addresses of its own network: it can be reached "
                                    "from there, or through a VPN, not from here");
const Error kErrTranscodeNotAllowed = Rec("transcode_not_allowed", 409,
                                          "The other server only allows playing its files as they are, and this "
                                          "device cannot");
const Error kErrPunchFailed = Rec("punch_failed", 502,
                                  "The two servers were introduced, but could not reach each other through their "
                                  "boxes");
const Error kErrMeetOff = Rec("meet_off", 409, "The meeting point is not turned on on this server");

// The list is filled by hand with copies on the first call: a new coded constant must be added
// here too, and the first call must come after the constants above are initialised, so not from
// another file's static initialiser.
const std::vector<Error>& FixedErrors() {
  static const std::vector<Error> all = {
      kErrNotFound,       kErrForbidden,        kErrInviteUnusable,   kErrOwnInvitation,      kErrAlreadyLinked,
      kErrPeerUnreachable, kErrPeerRefused,     kErrInsecureAddress,  kErrPeerUnknown,        kErrLinkSuspended,
      kErrNotShared,      kErrCopyDenied,       kErrForbiddenAddress, kErrClockSkew,          kErrReplayed,
      kErrCatalogChanged, kErrPlayDenied,       kErrTooManyStreams,   kErrRateLimited,        kErrPeerLocalOnly,
      kErrTranscodeNotAllowed, kErrPunchFailed, kErrMeetOff};
  return all;
}

Error Invalid(std::string_view message) { return Rec("validation_failed", 422, message); }
Error BadInvitationCode() { return Rec("bad_invitation_code", 422, "This is not an invitation code of Quillmere"); }
// ServeSource uses this when the storage root cannot be opened; a file that cannot be opened under
// an open root is answered as not_found.
Error StorageOffline() { return Rec("storage_offline", 503, "the disk holding this file is offline"); }
Error NoRoom() { return Rec("no_room", 507, "Not enough room on the disk of this library for the copy"); }
Error LibraryForbidden() { return Rec("forbidden", 403, "This account may not add titles to this library"); }
Error Internal() { return Rec("internal", 500, "internal error"); }

// The table holds addresses of the constants, not copies, so the result points to a shared record
// that the caller must not free.
const Error* PeerError(std::string_view code) {
  // The codes a calling server trusts enough to show its own words for; any other code
  // of a refusal stays the peer's business.
  static const std::array<std::pair<std::string_view, const Error*>, 12> kTable = {{
      {"not_shared", &kErrNotShared},
      {"federation_copy_denied", &kErrCopyDenied},
      {"federation_play_denied", &kErrPlayDenied},
      {"link_suspended", &kErrLinkSuspended},
      {"peer_unknown", &kErrPeerUnknown},
      {"too_many_streams", &kErrTooManyStreams},
      {"clock_skew", &kErrClockSkew},
      {"replayed", &kErrReplayed},
      {"rate_limited", &kErrRateLimited},
      {"invite_unusable", &kErrInviteUnusable},
      {"transcode_not_allowed", &kErrTranscodeNotAllowed},
      {"catalog_changed", &kErrCatalogChanged},
  }};
  // The match is exact and case-sensitive. "replayed" yields kErrReplayed, while "not_found" has
  // no row and falls through to null, which callers must check for.
  for (const auto& [c, err] : kTable)
    if (c == code) return err;
  return nullptr;
}

// These carry a text but no code or status of their own, so they appear in neither FixedErrors nor
// the peer table.
const Error kErrNotSigned = Error::Fixed("federation: request not signed");
const Error kErrBadSignature = Error::Fixed("federation: bad signature");
const Error kErrDateWindow = Error::Fixed("federation: date out of the allowed window");
const Error kErrNotCode = Error::Fixed("federation: not an invitation code");
const Error kErrImagesOnly = Error::Fixed("federation: images only");
const Error kErrNoEngine = Error::Fixed("federation: no media engine on this server");
const Error kErrTunnelRefused = Error::Fixed("federation: the other server refused the tunnel");

// Rank gives 0 both for "none" and for unknown text, so "none" needs its own test here; "Copy"
// with a capital is not valid.
bool Level::Valid() const { return Rank() > 0 || text_ == "none"; }

// AtLeast compares these numbers, so their order is the order of rights: play against a minimum of
// copy is 2 >= 3, which fails. Unknown text ranks 0 as a minimum too, and any level meets that, so
// pass one of the level constants as the minimum.
int Level::Rank() const {
  if (text_ == "view") return 1;
  if (text_ == "play") return 2;
  if (text_ == "copy") return 3;
  return 0;
}

}  // namespace quillmere::federation
