/*
 * Defines the three errors declared in the header, so that providers and callers share one object
 * for each.
 */
#include "metadata/metadata.h"

namespace quillmere::metadata {

const Error kErrNotFound = Error::Fixed("metadata: not found at the provider");
const Error kErrRefused = Error::Fixed("metadata: the provider refused the API key");
const Error kErrUnavailable = Error::Fixed("metadata: provider unavailable");

}  // namespace quillmere::metadata
