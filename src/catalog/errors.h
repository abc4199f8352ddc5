// The catalogue's refusals: one record {code, HTTP status, message} that the HTTP edge
// answers as a problem. Database and other technical failures never take this form; the
// store wraps them with the name of the failing step instead (sqlstore's Wrap).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace quillmere::catalog {

// A refusal a client should see. Made with Error::Make (NewError below); found through any
// number of wraps with As<catalog::Error>, the fixed values with Is. A wrapped refusal keeps
// its code and status ("invalid query: cursor" is still bad_request, 400).
class Error final : public CodedError {
 public:
  Error(std::string code, int status, std::string msg)
      : code_(std::move(code)), status_(status), msg_(std::move(msg)) {}
  std::string Message() const override { return msg_; }
  std::string_view TypeName() const override { return "catalog.Error"; }
  std::string_view ErrorCode() const override { return code_; }
  int HTTPStatus() const override { return status_; }

 private:
  std::string code_;
  int status_;
  std::string msg_;
};

// A refusal of its own (a validation message built from a key and a rule, for instance).
quillmere::Error NewError(std::string code, int status, std::string msg);

// The fixed refusals, compared with Is.
extern const quillmere::Error kErrNotFound;             // not_found 404 "item not found"
extern const quillmere::Error kErrBadRequest;           // bad_request 400 "invalid query"
extern const quillmere::Error kErrModuleDisabled;       // module_disabled 403 "no metadata provider is enabled"
extern const quillmere::Error kErrProviderUnavailable;  // provider_unavailable 502
extern const quillmere::Error kErrNotIdentified;        // validation_failed 422: choose a match first
extern const quillmere::Error kErrNotInReview;          // validation_failed 422: not waiting to be identified
extern const quillmere::Error kErrNotProviderImage;     // validation_failed 422: not one of the work's images
extern const quillmere::Error kErrArtworkKind;          // validation_failed 422 "kind: poster, backdrop or logo"
extern const quillmere::Error kErrConfirmDelete;        // confirmation_required 428
extern const quillmere::Error kErrNotAMovie;            // not_a_movie 422
extern const quillmere::Error kErrStillArriving;        // still_arriving 409
extern const quillmere::Error kErrSharedByLink;         // shared_by_link 409
extern const quillmere::Error kErrNotListable;          // validation_failed 422: films, series, personal videos
extern const quillmere::Error kErrNotPlayable;          // validation_failed 422: films, episodes, personal videos
extern const quillmere::Error kErrMediaUnavailable;     // media_unavailable 409
extern const quillmere::Error kErrStorageOffline;       // storage_offline 503
extern const quillmere::Error kErrAnalysisPending;      // analysis_pending 409
extern const quillmere::Error kErrPlaylistName;         // validation_failed 422 "name: between 1 and 200 characters"
extern const quillmere::Error kErrPlaylistFull;         // playlist_full 409
extern const quillmere::Error kErrPlaylistTracks;       // validation_failed 422 "track_ids: ..."
extern const quillmere::Error kErrPlaylistEntries;      // validation_failed 422 "entry_ids: ..."
extern const quillmere::Error kErrForbidden;            // forbidden 403 "not allowed"

}  // namespace quillmere::catalog
