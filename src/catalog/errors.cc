/*
 * Builds the errors the catalogue's operations fail with, each once as a constant pairing a code
 * and an HTTP status with a message. Service methods hand them on through Fail, as Get does with
 * kErrNotFound. Several share validation_failed and 422, so only the message tells those apart.
 * They are initialised at program start, so static initialisers in other source files must not
 * rely on them.
 */
#include "catalog/errors.h"

namespace quillmere::catalog {

// Unqualified Error is the catalogue's own type with code, status and message; Make wraps it in
// the general quillmere::Error, which is why the return type is spelled out in full.
quillmere::Error NewError(std::string code, int status, std::string msg) {
  return quillmere::Error::Make(Error(std::move(code), status, std::move(msg)));
}

const quillmere::Error kErrNotFound = NewError("not_found", 404, "item not found");
const quillmere::Error kErrBadRequest = NewError("bad_request", 400, "invalid query");
const quillmere::Error kErrModuleDisabled = NewError("module_disabled", 403, "no metadata provider is enabled");
const quillmere::Error kErrProviderUnavailable =
    NewError("provider_unavailable", 502, "the metadata provider did not answer");
const quillmere::Error kErrNotIdentified =
    NewError("validation_failed", 422, "this work is not identified at the provider: choose a match first");
const quillmere::Error kErrNotInReview =
    NewError("validation_failed", 422, "this work is not waiting to be identified");
const quillmere::Error kErrNotProviderImage =
    NewError("validation_failed", 422, "this image is not one of the work's images at the provider");
const quillmere::Error kErrArtworkKind = NewError("validation_failed", 422, "kind: poster, backdrop or logo");
// Service::Delete checks the confirmation after the film and linked-server checks, so a title that
// cannot be deleted is refused for that reason first.
const quillmere::Error kErrConfirmDelete =
    NewError("confirmation_required", 428, "deleting needs X-Confirm-Delete: item");
const quillmere::Error kErrNotAMovie = NewError("not_a_movie", 422, "only a film can be deleted");
const quillmere::Error kErrStillArriving = NewError("still_arriving", 409, "the film is still downloading");
const quillmere::Error kErrSharedByLink =
    NewError("shared_by_link", 409, "this title is shared by a linked server: its file is changed there");
const quillmere::Error kErrNotListable =
    NewError("validation_failed", 422, "only films, series and personal videos go in a list");
const quillmere::Error kErrNotPlayable =
    NewError("validation_failed", 422, "only films, episodes and personal videos can be played");
const quillmere::Error kErrMediaUnavailable = NewError("media_unavailable", 409, "no file of this version is on disk");
const quillmere::Error kErrStorageOffline =
    NewError("storage_offline", 503, "the disk or share holding this file is offline");
const quillmere::Error kErrAnalysisPending = NewError("analysis_pending", 409, "the file has not been analysed yet");
const quillmere::Error kErrPlaylistName = NewError("validation_failed", 422, "name: between 1 and 200 characters");
const quillmere::Error kErrPlaylistFull =
    NewError("playlist_full", 409, "too many playlists, or too many tracks in this one");
const quillmere::Error kErrPlaylistTracks =
    NewError("validation_failed", 422, "track_ids: tracks you may listen to are expected");
const quillmere::Error kErrPlaylistEntries =
    NewError("validation_failed", 422, "entry_ids: each entry of the playlist, once");
// Service::Delete returns this before looking the title up, so the answer to a non-administrator
// does not depend on whether the id exists.
const quillmere::Error kErrForbidden = NewError("forbidden", 403, "not allowed");

}  // namespace quillmere::catalog
