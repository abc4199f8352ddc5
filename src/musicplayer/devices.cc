// Across devices: the account's queues as summaries, a queue moved from or to another device
// (or a TV the caller may drive), and the songs about to play kept checked and prepared.
#include <algorithm>

#include "musicplayer/musicplayer.h"

namespace quillmere::musicplayer {

// The current key is always written, as an explicit null when the queue has no current song.
nlohmann::ordered_json Summary::ToJSON() const {
  return nlohmann::ordered_json{{"device_id", device_id},
                                {"device_name", device_name},
                                {"current", current ? current->ToJSON() : nlohmann::ordered_json(nullptr)},
                                {"position_ms", position_ms},
                                {"context", ContextJSON(context)},
                                {"version", version},
                                {"this_device", this_device},
                                {"updated_at", FormatRFC3339(updated_at)}};
}

// Each stored queue goes through ViewOf, so a summary shows its current song and position just as
// the full view would. A summary uses none of the songs to come, hence the window of 1. The device
// name comes from the stored row because View carries none.
Result<std::vector<Summary>> Service::Queues(const Context& ctx, const identity::Principal& p) {
  TRY(CallerCheck(p));
  std::vector<Stored> all = TRY(o_.store->Queues(ctx, p.account_id));
  std::vector<Summary> out;
  out.reserve(all.size());
  for (const Stored& s : all) {
    View v = ViewOf(ctx, p, s, 1);
    out.push_back(Summary{.device_id = v.device_id,
                          .device_name = s.device_name,
                          .current = std::move(v.current),
                          .position_ms = v.position_ms,
                          .context = std::move(v.context),
                          .version = v.version,
                          .this_device = s.device == p.device_id,
                          .updated_at = s.updated_at});
  }
  return out;
}

// Without a TV side the answer is the default one, with ok false, so Transfer treats the target as
// an ordinary device of the caller's account.
DriveAnswer Service::TV(const identity::Principal& p, const id::ID& device) {
  if (!o_.tvs) return {};
  return o_.tvs->DrivableTV(p, device);
}

// Best effort: a failed read gives an empty list, so a transfer goes on without the refusals. At
// most 1000 refusals are read, and a song adds all its keys, so it can be matched under whichever
// one a queue holds.
std::vector<std::string> Service::RefusedKeys(const Context& ctx, const id::ID& account) {
  std::vector<std::string> out;
  Result<std::vector<Feedback>> refused = o_.store->FeedbackList(ctx, account, "not_this", 1000);
  if (!refused) return out;
  for (const Feedback& f : *refused) {
    for (std::string& k : f.song.Keys()) out.push_back(std::move(k));
  }
  return out;
}

Result<View> Service::Transfer(const Context& ctx, const identity::Principal& p, const id::ID& from,
                               const id::ID& to) {
  TRY(CallerCheck(p));
  // Equal IsZero results mean both ids are set or both are missing; past this line exactly one
  // direction is asked for.
  if (from.IsZero() == to.IsZero()) return Fail(Invalid("from or to expected"));
  const bool push = !to.IsZero();
  id::ID source_device = p.device_id, target_device = p.device_id, target_account = p.account_id;
  if (!push) {
    if (from == p.device_id) return Fail(Invalid("from: another device"));
    source_device = from;
  } else {
    if (to == p.device_id) return Fail(Invalid("to: another device"));
    target_device = to;
    // The TV check comes first because a drivable TV may be signed in to another account, and the
    // queue must then be stored under that account. Other targets have to be live devices of the
    // caller's own account.
    DriveAnswer tv = TV(p, to);
    if (tv.ok) {
      target_account = tv.account;
    } else {
      std::optional<std::string> live = TRY(o_.store->AccountDevice(ctx, p.account_id, to));
      if (!live) return Fail(kErrUnreachable);
    }
  }
  // The source queue is only read and copied; it stays stored on its device after the move.
  std::optional<Stored> source = TRY(o_.store->Queue(ctx, p.account_id, source_device));
  if (!source) return Fail(kErrNoQueue);

  // The target's lock is held from reading its old version to the save, so no other write under
  // that lock can slip between the two.
  std::unique_lock hold = Lock(target_account, target_device);
  std::optional<Stored> old = TRY(o_.store->Queue(ctx, target_account, target_device));
  // The content comes from the source but the version from the target: a target at 7 goes to 8
  // whatever the source's version, so its clients see it rise. A target without a queue starts
  // from 0.
  Stored s{.account = target_account,
           .device = target_device,
           .version = old ? old->version : 0,
           .queue = source->queue,
           .position_item = source->position_item,
           .position_ms = source->position_ms};
  // The receiving account has its own refusals, so the caller's travel inside the queue, in
  // skipped.
  if (target_account != p.account_id) {
    for (std::string& k : RefusedKeys(ctx, p.account_id)) s.queue.skipped.push_back(std::move(k));
  }
  // The last argument replaces the position too; a plain save would leave the target's old
  // position beside the new queue.
  TRY(Save(ctx, s, "transferred", true));
  // Sent only after the save succeeded, with the source's unchanged version, since the source
  // queue itself was not written.
  if (push) Publish(p.account_id, p.device_id, source->version, "moved_away");
  if (target_account == p.account_id) return ViewOf(ctx, p, s, kDefaultWindow);
  // Another account's TV: nothing of its queue beyond what the caller sent.
  return View{.device_id = id::Encode("dev", target_device),
              .version = s.version,
              .context = s.queue.context,
              .settings = s.queue.settings,
              .window_size = 0,
              .updated_at = Time{}};
}

namespace {

// The positions of the current song and the five after it.
std::pair<size_t, size_t> Window(const Queue& q) {
  // A negative current counts as 0. With current 3 of 20 songs the range is 3 to 9, end excluded;
  // with a current at or past the end, the max below makes it empty instead of reversed.
  size_t first = static_cast<size_t>(std::max<int64_t>(q.current, 0));
  size_t end = std::min(q.items.size(), static_cast<size_t>(std::max<int64_t>(q.current, 0) + kWindowSize + 1));
  return {first, std::max(first, end)};
}

}  // namespace

// Library songs are gathered first and looked up in one call, while YouTube songs are judged on
// the spot from their fetch state. Marks are only added here: a song already marked is skipped and
// keeps its mark.
void Service::CheckWindow(const Context& ctx, const identity::Principal& p, Queue& q) {
  auto [first, end] = Window(q);
  std::vector<id::ID> ids;
  std::map<id::ID, std::vector<size_t>> at;
  for (size_t i = first; i < end; ++i) {
    Item& it = q.items[i];
    if (!it.unavailable.empty()) continue;
    if (it.song.source == "library") {
      Result<id::ID> t = id::Decode("itm", it.song.track_id);
      if (!t) continue;
      // A track queued twice in the window is asked for once, but both positions are kept so both
      // get the mark.
      if (!at.contains(*t)) ids.push_back(*t);
      at[*t].push_back(i);
    } else if (it.song.source == "youtube" && o_.youtube && o_.youtube->State(it.song.video_id).second) {
      it.unavailable = "refused";
    }
  }
  if (ids.empty()) return;
  Result<std::unordered_map<id::ID, catalog::RadioTrack>> found = o_.library->RadioTracksByID(ctx, p, ids);
  // A failed lookup says nothing about the songs, so none is marked as gone because of it.
  if (!found) return;
  for (const id::ID& t : ids) {
    auto it = found->find(t);
    // Absent from the answer means gone, found but not available means offline, and the empty mark
    // leaves the song playable.
    const char* mark = it == found->end() ? "gone" : (it->second.track.available ? "" : "offline");
    if (*mark == 0) continue;
    for (size_t i : at[t]) q.items[i].unavailable = mark;
  }
  Item* cur = q.CurrentItem();
  if (cur == nullptr || cur->Available()) return;
  // If no later song is available, current lands one past the last item. With current 2 and 3 both
  // marked and 4 available, it moves to 4.
  int64_t to = static_cast<int64_t>(q.items.size());
  for (int64_t i = q.current + 1; i < static_cast<int64_t>(q.items.size()); ++i) {
    if (q.items[static_cast<size_t>(i)].Available()) {
      to = i;
      break;
    }
  }
  q.current = to;
  q.Settle();
}

// Starts at most one fetch a call. A current song that is ready lets the search go on to the next
// YouTube song; one that is not ready is requested and ends it. Failed songs are marked and passed
// over, so the one after them gets its turn.
void Service::Prepare(Queue& q) {
  if (!o_.youtube) return;
  auto [first, end] = Window(q);
  for (size_t i = first; i < end; ++i) {
    Item& it = q.items[i];
    if (it.song.source != "youtube" || !it.unavailable.empty()) continue;
    auto [ready, failed] = o_.youtube->State(it.song.video_id);
    if (failed) {
      it.unavailable = "refused";
      continue;
    }
    if (!ready) o_.youtube->Prepare(it.song.video_id);
    if (!ready || static_cast<int64_t>(i) != q.current) return;
  }
}

}  // namespace quillmere::musicplayer
