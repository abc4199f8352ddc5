// Keep-up (stepping a conversion down when the chain cannot keep up with its player) and
// the joined playlist of its parts are not built yet: a run keeps the size it was asked
// for, and a conversion has a single part.
#include "transcoding/entry.h"
#include "transcoding/manager.h"

namespace quillmere::transcoding {

Spec Manager::InRun(const Spec& req) const { return req; }
bool Manager::KeepUpCheck(const std::shared_ptr<Entry>&, const std::shared_ptr<Run>&, Time, bool) { return false; }
void Manager::JoinedPlaylist(Entry&) {}

}  // namespace quillmere::transcoding
