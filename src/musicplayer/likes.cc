// Likes and refusals of songs, and the liked songs as a list and a context. A refusal also
// takes the song out of what the caller's device is about to play.
#include "musicplayer/musicplayer.h"

namespace quillmere::musicplayer {

// The time is added beside the item's own fields, not nested under them.
nlohmann::ordered_json LikedView::ToJSON() const {
  nlohmann::ordered_json j = view.ToJSON();
  j["liked_at"] = FormatRFC3339(liked_at);
  return j;
}

// The item id is tried first, against the queue of the caller's own device. If it is no longer
// there, the track or video id of the same request serves instead; only a request without either
// is refused with kErrNoSong.
Result<Song> Service::FeedbackSong(const Context& ctx, const identity::Principal& p, const FeedbackRequest& req) {
  if (!req.item_id.empty()) {
    std::optional<Stored> s = TRY(o_.store->Queue(ctx, p.account_id, p.device_id));
    if (s) {
      if (int64_t i = s->queue.IndexOf(req.item_id); i >= 0) return s->queue.items[static_cast<size_t>(i)].song;
    }
    if (req.track_id.empty() && req.video_id.empty()) return Fail(kErrNoSong);
  }
  SongMeta m = req.song.value_or(SongMeta{});
  // The request's own ids overwrite those inside the song description, even with an empty value,
  // so the description only supplies details such as the title.
  m.track_id = req.track_id;
  m.video_id = req.video_id;
  if (m.track_id.empty() && m.video_id.empty()) return Fail(Invalid("item_id, track_id or video_id expected"));
  if (m.track_id.empty() && m.title.empty() && (req.action == "unlike" || req.action == "undo_not_this")) {
    // Taking feedback back needs only the song's key.
    return Song{.source = "youtube", .video_id = m.video_id};
  }
  // Other requests go through SongsOf, so a song the caller may not play cannot be liked or
  // refused by its id.
  std::vector<Song> songs = TRY(SongsOf(ctx, p, {m}));
  if (songs.empty()) return Fail(kErrNothingToPlay);
  return songs.front();
}

Status Service::SendFeedback(const Context& ctx, const identity::Principal& p, const FeedbackRequest& req) {
  TRY(CallerCheck(p));
  if (req.action != "like" && req.action != "unlike" && req.action != "not_this" && req.action != "undo_not_this") {
    return Fail(Invalid("action: like, unlike, not_this or undo_not_this"));
  }
  Song song = TRY(FeedbackSong(ctx, p, req));
  const std::string key = song.Key();
  const Time now = NowUTC();
  // The kind is passed along with the key, so a late unlike cannot wipe a refusal made since, nor
  // an undo a like.
  if (req.action == "unlike") return o_.store->DeleteFeedback(ctx, p.account_id, key, "like");
  if (req.action == "undo_not_this") return o_.store->DeleteFeedback(ctx, p.account_id, key, "not_this");
  // Stored before the queue is touched: the refusal stands even if the queue edit below fails.
  TRY(o_.store->SetFeedback(ctx, p.account_id, {.song = song, .kind = req.action, .at = now}));
  if (req.action == "like") {
    if (song.source == "youtube" && YouTubeAllowed(p)) o_.youtube->Liked(ctx, p, song.video_id);
    return Ok();
  }
  const std::vector<std::string> keys = song.Keys();
  // Expected version 0 skips the version check, as the client sends none with feedback and a
  // refusal should apply to whatever the queue now holds.
  Result<View> edited = Write(ctx, p, 0, "edited", [&](Stored& s) -> Result<bool> {
    Queue& q = s.queue;
    // The current song and those already played stay; a current of -1 gives 0, so the whole queue
    // is searched.
    const int64_t first = std::max<int64_t>(q.current + 1, 0);
    bool removed = false;
    // Walks from the end so that an erase does not shift positions still to be visited: with 6
    // items and current 2 it looks at 5, 4, then 3.
    for (int64_t i = static_cast<int64_t>(q.items.size()) - 1; i >= first; --i) {
      std::vector<std::string> its = q.items[static_cast<size_t>(i)].song.Keys();
      // One shared key is enough, so copies of the song stored under different main keys are
      // removed too.
      bool match = std::any_of(its.begin(), its.end(), [&](const std::string& k) {
        return std::find(keys.begin(), keys.end(), k) != keys.end();
      });
      if (match) {
        q.items.erase(q.items.begin() + i);
        removed = true;
      }
    }
    // Recorded even when nothing was removed, and before Fill, so the top-up works on a queue that
    // already lists the refused song.
    q.skipped.insert(q.skipped.end(), keys.begin(), keys.end());
    if (removed) {
      Fill(ctx, p, q);
      Prepare(q);
    }
    return true;
  });
  // A device without a queue has nothing to edit, so the feedback still counts as sent.
  if (!edited && !Is(edited.error(), kErrNoQueue)) return Fail(edited.error());
  return Ok();
}

// Works in two passes: library ids are collected for one lookup, then the likes are walked again
// in stored order. The limit applies before unplayable songs are dropped, so 10 likes with 3
// unplayable give 7 songs.
Result<Service::LikedList> Service::LikedSongs(const Context& ctx, const identity::Principal& p, int64_t limit) {
  TRY(CallerCheck(p));
  if (limit < 1 || limit > 5000) limit = 5000;
  std::vector<Feedback> likes = TRY(o_.store->FeedbackList(ctx, p.account_id, "like", limit));
  std::vector<id::ID> ids;
  for (const Feedback& f : likes) {
    if (f.song.source != "library") continue;
    if (Result<id::ID> i = id::Decode("itm", f.song.track_id)) ids.push_back(*i);
  }
  std::unordered_map<id::ID, catalog::RadioTrack> found = TRY(o_.library->RadioTracksByID(ctx, p, ids));
  const bool youtube = YouTubeAllowed(p);
  LikedList out;
  for (Feedback& f : likes) {
    if (f.song.source == "library") {
      Result<id::ID> i = id::Decode("itm", f.song.track_id);
      auto it = i ? found.find(*i) : found.end();
      if (it == found.end()) continue;
      // Rebuilt from the catalogue's track, so the list shows its present details and not those
      // saved with the like.
      out.songs.push_back(SongOfTrack(it->second));
    } else if (f.song.source == "youtube" && youtube) {
      out.songs.push_back(std::move(f.song));
    } else {
      continue;
    }
    // Reached only when a song was added, which keeps songs and at the same length and index for
    // index in step.
    out.at.push_back(f.at);
  }
  return out;
}

Result<std::vector<LikedView>> Service::Liked(const Context& ctx, const identity::Principal& p, int64_t limit) {
  LikedList list = TRY(LikedSongs(ctx, p, limit));
  std::vector<LikedView> out;
  out.reserve(list.songs.size());
  for (size_t i = 0; i < list.songs.size(); ++i) {
    // The ids are just list positions from "1"; they do not name items of a stored queue.
    ItemView v = ItemViewOf(
        Item{.id = std::to_string(i + 1), .part = std::string(kPartContext), .song = std::move(list.songs[i])});
    v.liked = true;
    out.push_back({.view = std::move(v), .liked_at = list.at[i]});
  }
  return out;
}

}  // namespace quillmere::musicplayer
