// Seeking, and the conversion's outputs and subtitle tracks served by token.
#include <re2/re2.h>
#include <sys/stat.h>

#include "catalog/arrivals.h"
#include "catalog/sidecars.h"
#include "playback/service.h"
#include "playback/webvtt.h"
#include "storage/root.h"

namespace quillmere::playback {

namespace {

// Moves a running conversion to another position and serves its outputs and subtitle tracks to
// holders of a media token. Seek checks the caller through Own and restarts the runner from the
// stored plan; the two open calls resolve the token through CheckMedia, which fills in the
// session. A file on a federated root is answered by remote_, others by the runner, the subtitle
// reader or a sidecar on disk. A successful call touches the session, and Seek refuses one left
// idle for longer than kIdle.
constexpr Duration kIdle = minutes(5);
constexpr int64_t kMaxSidecar = 16777216;

}  // namespace

quillmere::Result<View> Service::Seek(const Context& ctx, const identity::Principal& p, const id::ID& session,
                                      int64_t pos) {
  Record r = TRY(Own(ctx, p, session));
  if (r.mode == kDirectPlay) return Fail(kErrDirectSeek);
  Time now = Clock();
  if (r.ended_at || now - r.last_activity > kIdle) return Fail(EndedError(session));
  // A duration of 0 is taken as unknown, leaving just the lower bound; a position equal to the
  // duration is accepted.
  if (pos < 0 || (r.duration_ms > 0 && pos > r.duration_ms)) return Fail(kErrBadPosition);
  FileRef f = TRY(store_->File(ctx, session));
  if (!f.online) return Fail(kErrStorageOffline);
  transcoding::Spec spec = SpecOf(f.root, f.rel_path, pos, r.plan);
  spec.keep_up = KeepUpOf(ctx, r.plan);
  if (arrival_) {
    std::optional<catalog::Arrival> a = TRY(arrival_(ctx, r.file_id));
    if (a) {
      // If 1200000 ms can be reached and 1800000 is asked for, the seek, the noted event and the
      // returned position all become 1200000. The spec was built with the old position, so its
      // seek is set again.
      int64_t reachable = ReachableMs(*a, r.duration_ms);
      if (reachable < pos) {
        spec.seek = milliseconds(reachable);
        // Shown in the answer only: the stored plan stays as it was decided.
        r.plan.reasons.push_back(NotArrivedYet(reachable));
        pos = reachable;
      }
      spec.follow = FollowOf(*a);
    }
  }
  if (!runner_) return Fail(kErrTranscodeFailed);
  if (Status st = runner_->Start(ctx, session, spec); !st) return Fail(RunError(st.error()));
  (void)store_->Touch(ctx, session, now);
  r.position_ms = pos;
  // Noted after a successful start; StallCount passes over buffering that directly follows a seek
  // event.
  Note(ctx, "seek", pos, "", session);
  NoteFallback(ctx, pos, session);
  return BuildView(true, r);
}

quillmere::Result<HLSOutput> Service::OpenHLS(const Context& ctx, std::string_view token, std::string_view name) {
  Time now = Clock();
  id::ID session;
  FileRef f = TRY(CheckMedia(ctx, token, now, session, /*need_runner=*/true));
  HLSOutput out;
  out.content_type = name == "index.m3u8" ? "application/vnd.apple.mpegurl" : "video/mp4";
  // Must come before the local lookup: for these files the result carries a stream, for local ones
  // a path.
  if (Federated(f.root)) {
    // The holding server judges the name against its own pattern.
    out.stream = TRY(remote_->HLS(ctx, session, name));
    (void)store_->Touch(ctx, session, now);
    return out;
  }
  // The runner answers only for its anchored output names of a running conversion.
  std::optional<std::string> path = runner_->File(session, name);
  if (!path) return Fail(kErrNoOutput);
  (void)store_->Touch(ctx, session, now);
  out.path = std::move(*path);
  return out;
}

quillmere::Result<SubtitleOutput> Service::OpenSubtitle(const Context& ctx, std::string_view token,
                                                        std::string_view name, int64_t offset_ms) {
  Time now = Clock();
  id::ID session;
  FileRef f = TRY(CheckMedia(ctx, token, now, session));
  Record r = TRY(store_->Get(ctx, session));
  if (Federated(f.root)) {
    SubtitleOutput out = TRY(remote_->Subtitle(ctx, session, name, offset_ms));
    (void)store_->Touch(ctx, session, now);
    return out;
  }
  // Compiled once and kept for the life of the process. Six digits fit an int; s12.vtt asks for
  // stream 12, which is the stream's number and not its place in the list.
  static const RE2* kName = new RE2(R"(s([0-9]{1,6})\.vtt)");
  int index = 0;
  if (!RE2::FullMatch(re2::StringPiece(name.data(), name.size()), *kName, &index)) return Fail(kErrNoSubtitle);
  const TextSubtitle* track = nullptr;
  for (const TextSubtitle& t : r.plan.text_subtitles) {
    if (t.stream == index) {
      track = &t;
      break;
    }
  }
  if (!track) return Fail(kErrNoSubtitle);
  if (track->external.empty() && !subtitles_) return Fail(kErrNoSubtitle);
  if (!f.online) return Fail(kErrStorageOffline);
  if (!f.present) return Fail(kErrMediaUnavailable);
  SubtitleOutput out;
  if (track->external.empty()) {
    transcoding::SubtitleSource src{.file_id = r.file_id, .size = f.size, .mtime = f.mtime, .root = f.root,
                                    .rel_path = f.rel_path, .stream = index};
    // With embedded streams 2 and 3 and an external 4, a request for 2 lists 3 here; external
    // tracks are not read from the media file.
    for (const TextSubtitle& t : r.plan.text_subtitles) {
      if (t.external.empty() && t.stream != index) src.others.push_back(t.stream);
    }
    quillmere::Result<transcoding::SubtitleData> d = subtitles_->Read(ctx, src);
    if (!d) return Fail(RunError(d.error()));
    (void)store_->Touch(ctx, session, now);
    out.body = ShiftCues(d->body, offset_ms);
    out.complete = d->complete;
    return out;
  }
  quillmere::Result<std::string> bytes = ReadSidecar(f.root, track->external);
  if (!bytes) return Fail(kErrNoSubtitle);
  (void)store_->Touch(ctx, session, now);
  out.body = ShiftCues(ConvertSubtitle(track->codec, *bytes), offset_ms);
  out.complete = true;
  return out;
}

quillmere::Result<std::string> ReadSidecar(const std::string& media_root, std::string_view ref) {
  std::string root = media_root;
  std::string rel(ref);
  // A saved subtitle lies in its own folder; anything else beside the video.
  if (catalog::SavedRef saved = catalog::SplitSavedRef(ref); saved.ok) {
    root = std::move(saved.root);
    rel = std::move(saved.rel_path);
  }
  storage::Root dir = TRY(storage::OpenRoot(root));
  quillmere::Result<storage::File> file = dir.Open(rel);
  (void)dir.Close();
  if (!file) return Fail(file.error());
  // Checked on the open descriptor, so type and size belong to the very file that is read, even if
  // its name is replaced meanwhile.
  struct stat st {};
  if (::fstat(file->Fd(), &st) != 0) return Fail(quillmere::Error::Errno(errno));
  if (!S_ISREG(st.st_mode) || st.st_size > kMaxSidecar) return Fail(kErrNoSubtitle);
  std::string out;
  out.resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < out.size()) {
    size_t n = TRY(file->Read(out.data() + got, out.size() - got));
    // The file may have shrunk since fstat: the loop stops at the end of file and the buffer is
    // cut to the bytes read.
    if (n == 0) break;
    got += n;
  }
  out.resize(got);
  return out;
}

}  // namespace quillmere::playback
