// Passages: YouTube songs played without being in any library. The module fetches a song's
// audio, the server takes the file into its own folder (<incoming>/passage/<video>.opus),
// serves it while it is used and forgets it after 30 days without use or once the folder
// holds more than 4 GiB. A song one account listens to three times within 30 days goes to
// the music library as an ordinary download; and a song the module fetched for a download
// is not stored twice when the library already holds it (SameSong).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "base/files.h"
#include "base/path.h"
#include "base/strings.h"
#include "downloads/downloads.h"
#include "downloads/internal.h"
#include "downloads/torrentwire/torrentwire.h"
#include "library/library.h"
#include "mediaanalysis/mediaanalysis.h"
#include "modules/external/module.h"
#include "modules/protocol/protocol.h"
#include "storage/root.h"
#include "storage/storage.h"

namespace quillmere::downloads {

namespace {

using nlohmann::json;

// Fetches single songs on demand, counts how often they are played and finds songs a library
// already holds. Callers poll Passage: it reports a file that is there, or starts a FetchPassage
// task that runs TakePassage. Success is recorded by the file itself, and failure by an entry in
// passage_jobs_ that the next call collects. The file's modification time is its last use,
// refreshed by PassageFile and read by SweepPassages. passage_mu_ guards the jobs, the cached song
// details and the sweep time; plays_mu_ guards the listen counts, and neither is held during a
// fetch or a probe.
constexpr int kMaxFetches = 4;
// 60 MiB.
constexpr int64_t kMaxSong = int64_t{60} << 20;
constexpr int64_t kDefaultCap = int64_t{4} << 30;
constexpr Duration kUnused = hours(24 * 30);
constexpr Duration kSweepEvery = hours(1);
constexpr Duration kListensFor = hours(24 * 30);
// Bounds the closing "ytmusic.stop" call, which runs without the fetch's own deadline.
constexpr Duration kStopLimit = seconds(20);
// Limits the cached song details in memory, not the files on disk.
constexpr size_t kMaxSongs = 2000;
constexpr int kKeepAt = 3;
// Two lengths up to and including five seconds apart still count as the same recording.
constexpr int64_t kSameLength = 5000;  // ms
constexpr std::string_view kPlays = "plays.json";
// What a failure that says nothing is reported as.
constexpr std::string_view kFetchFailed = "the song could not be fetched";

// Splits at the whole second: 1.5 s gives tv_sec 1 and tv_nsec 500000000. t must not lie before
// the epoch, since tv_nsec may not be negative.
timespec TimespecOf(Time t) {
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return {.tv_sec = ns / 1'000'000'000, .tv_nsec = ns % 1'000'000'000};
}

Time TimeOf(const timespec& ts) {
  return Time(std::chrono::duration_cast<Duration>(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
}

}  // namespace

nlohmann::ordered_json Service::PassageState::ToJSON() const {
  nlohmann::ordered_json j{{"state", state}, {"progress", progress}};
  if (!error.empty()) j["error"] = error;
  return j;
}

std::string Service::PassageDir() const { return path::JoinPath(o_.incoming, "passage"); }

// Does not wait for the song: the answer is "ready", "coming" or "failed", and the caller asks
// again until it is no longer "coming".
Result<Service::PassageState> Service::Passage(std::string_view video) {
  if (!ytmusicwire::IsVideoID(video)) return Fail(kErrNotAVideo);
  if (!YTMusicProgram()) return Fail(kErrYTMusicUnavailable);
  // Runs before the file is looked for, because PassageFile renews the last use and would rescue a
  // song that is due to go.
  SweepPassages();
  if (PassageFile(video)) return PassageState{.state = "ready", .progress = 1};
  const std::string id(video);
  {
    // Looking up the job, counting the running ones and adding the new one happen under one lock;
    // otherwise two calls could fetch the same song twice or exceed the limit.
    std::lock_guard lock(passage_mu_);
    if (auto it = passage_jobs_.find(id); it != passage_jobs_.end()) {
      if (it->second.failed) {
        PassageState st{.state = "failed", .progress = 0, .error = it->second.error};
        // A failure is told once and then forgotten, so the next call for this song starts a new
        // fetch.
        passage_jobs_.erase(it);
        return st;
      }
      return PassageState{.state = "coming", .progress = it->second.progress};
    }
    int running = 0;
    for (const auto& [v, job] : passage_jobs_) running += !job.failed;
    // No job is recorded when all four slots are taken; the caller hears "coming" and a later poll
    // starts the fetch once a slot is free.
    if (running >= kMaxFetches) return PassageState{.state = "coming", .progress = 0};
    // Entered before the task starts, so that progress has a place to go and a second call sees
    // the fetch as running.
    passage_jobs_[id] = PassageJob{};
  }
  if (!Spawn([id](Service& s) { s.FetchPassage(id); })) {
    // The service is stopping: nothing is fetched any more.
    std::lock_guard lock(passage_mu_);
    passage_jobs_.erase(id);
    return Fail(kCanceled);
  }
  return PassageState{.state = "coming", .progress = 0};
}

void Service::FetchPassage(const std::string& video) {
  Duration limit = o_.passage_limit > Duration::zero() ? o_.passage_limit : minutes(10);
  // Tied to passage_stop_ and not to the caller's context, because the request that started the
  // fetch has long been answered.
  auto [ctx, cancel] = WithTimeout(passage_stop_.ctx, limit);
  Status s = TakePassage(ctx, video);
  std::lock_guard lock(passage_mu_);
  auto it = passage_jobs_.find(video);
  if (s) {
    // The file is already in place at this point, so a call that no longer finds the job finds the
    // song.
    if (it != passage_jobs_.end()) passage_jobs_.erase(it);
    return;
  }
  log_.Warn(ctx, "ytmusic: passing song", logging::String("video", video), logging::Err(s.error()));
  std::string text;
  // A job error carries a message of its own, which is preferred to the general error text.
  if (const jobs::JobError* je = As<jobs::JobError>(s.error())) {
    text = je->message;
  } else {
    text = s.error().Message();
  }
  if (text.empty()) text = std::string(kFetchFailed);
  // The failure frees the slot whatever its text.
  PassageJob& job = passage_jobs_[video];
  job.failed = true;
  job.error = std::move(text);
}

void Service::SetPassageProgress(const std::string& video, double progress) {
  std::lock_guard lock(passage_mu_);
  // Updates an existing job only, since adding one here would occupy a slot that nothing frees.
  if (auto it = passage_jobs_.find(video); it != passage_jobs_.end()) it->second.progress = progress;
}

// Asks the module for the song, polls until it is complete, claims the file, checks it and moves
// it to its final name. That name appears only after a successful check, so PassageFile never
// finds a song that is still on its way.
Status Service::TakePassage(const Context& ctx, const std::string& video) {
  std::optional<FetchProgram> bound = YTMusicProgram();
  if (!bound) return Fail(kErrYTMusicUnavailable);
  const FetchWire& wire = kYTMusicWire;
  auto call = [&](const Context& c, std::string_view method, const nlohmann::ordered_json& params) -> Result<torrentwire::Status> {
    json r;
    // The parameters are built as ordered_json, a type distinct from json, and pass through text
    // to be converted.
    if (Status s = modules::external::CallJSON(*bound->program, c, method, json::parse(params.dump()), r); !s) {
      // Once the fetch's own context has ended, that is the cause to report, not the module error
      // it brought about.
      if (ctx.Done()) return Fail(ctx.Err());
      return Fail(wire.Err(s.error()));
    }
    return torrentwire::ParseStatus(r);
  };
  torrentwire::Status st = TRY(call(ctx, "ytmusic.add", ytmusicwire::AddRequest{.link = ytmusicwire::WatchLink(video)}.ToJSON()));
  // The module lets go of the transfer whatever happens from here on.
  struct Stop {
    // Declared after bound and ctx, so it is destroyed before them and its references hold. Its
    // destructor covers every return below, including those hidden in TRY.
    const FetchProgram& bound;
    const Context& ctx;
    std::string ref;
    ~Stop() {
      // ctx may already be cancelled or out of time, which is just when the transfer has to be
      // stopped, so the call gets a fresh limit.
      auto [c, cancel] = WithTimeout(WithoutCancel(ctx), kStopLimit);
      json ignored;
      (void)modules::external::CallJSON(*bound.program, c, "ytmusic.stop",
                                        json::parse(torrentwire::RefRequest{.ref = ref, .remove = true}.ToJSON().dump()),
                                        ignored);
    }
  } stop{*bound, ctx, st.ref};
  Duration poll = o_.passage_poll > Duration::zero() ? o_.passage_poll : seconds(1);
  while (!st.complete) {
    // Waits one poll interval, or less when ctx ends, which makes the whole fetch fail.
    if (ctx.WaitFor(poll)) return Fail(ctx.Err());
    st = TRY(call(ctx, "ytmusic.status", torrentwire::RefRequest{.ref = stop.ref}.ToJSON()));
    // Held at 0.99 because all bytes being fetched does not mean the song is ready: it still has
    // to be claimed and checked. A size of 0 is unknown and must not be divided by.
    if (st.size > 0) SetPassageProgress(video, std::min(static_cast<double>(st.done) / static_cast<double>(st.size), 0.99));
  }
  if (st.files.empty()) return Fail(YTMusicRefused("YouTube gave no song for this link"));
  const torrentwire::File& first = st.files.front();
  // The size is the module's own statement; it is tested before the file is claimed, so nothing
  // needs cleaning up on refusal.
  if (first.size < 1 || first.size > kMaxSong) return Fail(YTMusicRefused("not one song"));
  std::string claimed =
      TRY(Claim(path::JoinPath(bound->data_dir, std::string(wire.folder)), first.path, first.size, 0, id::New()));
  // From the claim until the rename, each failure has to go through here, or the claimed file
  // would be left behind.
  auto drop = [&](const Error& err) {
    ::unlink(claimed.c_str());
    return Fail(err);
  };
  if (Result<std::map<std::string, std::string>> media = CheckMedia(ctx, claimed); !media) return drop(media.error());
  if (Status s = MkdirAll(PassageDir(), 0750); !s) return drop(s.error());
  std::string target = path::JoinPath(PassageDir(), video + ".opus");
  // The rename shows readers either no song or the whole one. errno is read while the error is
  // built, before the unlink in drop can change it.
  if (::rename(claimed.c_str(), target.c_str()) != 0) return drop(Error::PathErrno("rename", claimed, errno));
  return Ok();
}

std::optional<std::string> Service::PassageFile(std::string_view video) {
  // video becomes part of a path, so only a well-formed ID may go further.
  if (!ytmusicwire::IsVideoID(video)) return std::nullopt;
  std::string p = path::JoinPath(PassageDir(), std::string(video) + ".opus");
  struct stat st {};
  // lstat does not follow links, so a symbolic link under this name is not taken for a song.
  if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // Its times are its last use, which keeps it from the sweep.
  timespec now = TimespecOf(now_());
  timespec both[2] = {now, now};
  (void)::utimensat(AT_FDCWD, p.c_str(), both, AT_SYMLINK_NOFOLLOW);
  return p;
}

// The first value says the song is there, the second that its fetch failed. Unlike Passage it
// starts nothing and leaves the failure in place, though finding the file counts as a use.
std::pair<bool, bool> Service::PassageStatus(std::string_view video) {
  if (!ytmusicwire::IsVideoID(video)) return {false, false};
  if (PassageFile(video)) return {true, false};
  std::lock_guard lock(passage_mu_);
  auto it = passage_jobs_.find(std::string(video));
  return {false, it != passage_jobs_.end() && it->second.failed};
}

std::optional<Service::PassageSong> Service::PassageSongOf(const Context& ctx, std::string_view video) {
  const std::string id(video);
  {
    std::lock_guard lock(passage_mu_);
    // Only probed songs are cached, so a hit needs no further check, and it answers even after the
    // file has been swept.
    if (auto it = passage_songs_.find(id); it != passage_songs_.end()) return it->second;
  }
  if (!ytmusicwire::IsVideoID(video) || !o_.probe) return std::nullopt;
  Result<storage::Root> root = storage::OpenRoot(PassageDir());
  if (!root) return std::nullopt;
  // Probed without the lock; two callers may both probe a new song, and the later result simply
  // replaces the earlier.
  quillmere::Result<mediaanalysis::Analysis> a = o_.probe->Probe(ctx, *root, id + ".opus");
  (void)root->Close();
  if (!a) return std::nullopt;
  PassageSong song{.duration = a->duration};
  if (auto t = a->tags.find("title"); t != a->tags.end()) song.title = t->second;
  if (auto t = a->tags.find("artist"); t != a->tags.end()) song.artist = t->second;
  for (const mediaanalysis::Stream& s : a->streams) {
    // Streams of other kinds, such as a cover picture, are passed over; the first audio stream
    // describes the song.
    if (s.kind != "audio") continue;
    song.codec = s.codec;
    song.channels = s.channels;
    break;
  }
  std::lock_guard lock(passage_mu_);
  // Emptied as a whole rather than by age, since an entry lost costs only another probe. The test
  // comes before the insertion, so the cache can reach 2001 entries.
  if (passage_songs_.size() > kMaxSongs) passage_songs_.clear();
  passage_songs_[id] = song;
  return song;
}

void Service::SweepPassages() {
  const Time now = now_();
  {
    std::lock_guard lock(passage_mu_);
    // A zero time means no sweep has run yet. The new time is set before the work and under the
    // lock, so callers arriving together do not sweep twice.
    if (last_sweep_ != Time{} && now - last_sweep_ < kSweepEvery) return;
    last_sweep_ = now;
  }
  const std::string dir = PassageDir();
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  struct Kept {
    std::string path;
    Time used;
    int64_t size;
  };
  std::vector<Kept> kept;
  int64_t total = 0;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    // The listen counts share the folder with the songs and must survive the sweep.
    if (name == "." || name == ".." || name == kPlays) continue;
    std::string p = path::JoinPath(dir, name);
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    Time used = TimeOf(st.st_mtim);
    if (now - used > kUnused) {
      ::unlink(p.c_str());
      continue;
    }
    kept.push_back({p, used, st.st_size});
    total += st.st_size;
  }
  ::closedir(d);
  const int64_t cap = o_.passage_cap > 0 ? o_.passage_cap : kDefaultCap;
  // Least recently used first: with 2, 1 and 2 GiB in that order and a cap of 4 GiB, the first is
  // deleted and the remaining 3 GiB stay.
  std::sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) { return a.used < b.used; });
  for (const Kept& k : kept) {
    if (total <= cap) break;
    // A file that is already gone has freed its space too. Any other failure leaves the total as
    // it is, so the next song is tried instead.
    if (::unlink(k.path.c_str()) == 0 || errno == ENOENT) total -= k.size;
  }
}

// Runs f on the task group and returns false once the service is closed. closed_ is read under the
// same lock as the start, so a closing that takes ups_mu_ cannot slip in between.
bool Service::Spawn(std::function<void(Service&)> f) {
  std::lock_guard lock(ups_mu_);
  if (closed_) return false;
  // Only a weak reference is captured, so a waiting task does not keep the service alive; it is
  // made strong for as long as f runs.
  tasks_->Go([weak = weak_from_this(), f = std::move(f)](const Context&) -> Status {
    std::shared_ptr<Service> s = weak.lock();
    if (!s) return Ok();
    f(*s);
    // The service may go with this last reference, and its task group joins this very
    // thread: the reference is let go on a thread of its own.
    std::thread([s = std::move(s)] {}).detach();
    return Ok();
  });
  return true;
}

// --- The keep rule.

void Service::LoadPlays() {
  // The caller holds plays_mu_. The flag is set before reading, so a missing or unreadable file
  // means starting from nothing, not trying again at each play.
  if (plays_loaded_) return;
  plays_loaded_ = true;
  plays_.clear();
  std::ifstream in(path::JoinPath(PassageDir(), std::string(kPlays)), std::ios::binary);
  if (!in) return;
  // Parsing without exceptions yields a discarded value on bad text, and that is not an object
  // either.
  json j = json::parse(in, nullptr, false);
  if (!j.is_object()) return;
  // What decodes is kept; a record that does not is left out.
  for (const auto& [video, accounts] : j.items()) {
    if (!ytmusicwire::IsVideoID(video) || !accounts.is_object()) continue;
    for (const auto& [account, rec] : accounts.items()) {
      if (!rec.is_object()) continue;
      auto n = rec.find("n");
      auto last = rec.find("last");
      // The types are tested first because get would throw on a mismatch.
      if (n == rec.end() || !n->is_number_integer() || last == rec.end() || !last->is_string()) continue;
      Result<Time> at = ParseRFC3339(last->get<std::string>());
      if (!at) continue;
      auto kept = rec.find("kept");
      plays_[video][account] = Listens{.n = n->get<int64_t>(),
                                       .last = *at,
                                       .kept = kept != rec.end() && kept->is_boolean() && kept->get<bool>()};
    }
  }
}

void Service::SavePlays() {
  // The caller holds plays_mu_, which also keeps two writers off the same ".part" file.
  if (!MkdirAll(PassageDir(), 0700)) return;
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (const auto& [video, accounts] : plays_) {
    nlohmann::ordered_json a = nlohmann::ordered_json::object();
    for (const auto& [account, l] : accounts) {
      nlohmann::ordered_json rec{{"n", l.n}, {"last", FormatRFC3339Millis(l.last)}};
      // Written only when true; LoadPlays reads its absence as false.
      if (l.kept) rec["kept"] = true;
      a[account] = std::move(rec);
    }
    j[video] = std::move(a);
  }
  const std::string final_path = path::JoinPath(PassageDir(), std::string(kPlays));
  const std::string part = final_path + ".part";
  int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string text = j.dump();
  bool ok = true;
  for (size_t done = 0; ok && done < text.size();) {
    // A write may take only part of the text, so the loop goes on from what was accepted; an
    // interrupted call is simply repeated.
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  ok = ::close(fd) == 0 && ok;
  // The old counts are replaced only by a completely written file; after a failure they stay as
  // they were and the partial one is removed.
  if (!ok || ::rename(part.c_str(), final_path.c_str()) != 0) ::unlink(part.c_str());
}

// Returns true only when this very play sent the song to the library. Plays without an account or
// with a peer set are not counted.
bool Service::PassagePlayed(const Context& ctx, std::string_view video, const identity::Principal& p) {
  if (!ytmusicwire::IsVideoID(video) || p.account_id.IsZero() || !p.peer.empty()) return false;
  const std::string id(video);
  const std::string account = id::Encode(kAccountPrefix, p.account_id);
  int64_t listens = 0;
  bool keep = false;
  {
    std::lock_guard lock(plays_mu_);
    LoadPlays();
    const Time now = now_();
    for (auto v = plays_.begin(); v != plays_.end();) {
      // The 30 days run from an account's last listen, not its first: plays on days 0, 20 and 40
      // add up to three, while a gap of 31 days starts again at one.
      std::erase_if(v->second, [&](const auto& kv) { return now - kv.second.last > kListensFor; });
      v = v->second.empty() ? plays_.erase(v) : std::next(v);
    }
    Listens& l = plays_[id][account];
    l.n++;
    l.last = now;
    listens = l.n;
    // The flag is set under the lock and before the download is added, so two plays at once cannot
    // both add it. The test is "at least" three, so after a failed attempt the next play tries
    // again.
    if (l.n >= kKeepAt && !l.kept) {
      l.kept = true;
      keep = true;
    }
    SavePlays();
  }
  if (!keep) return false;
  // Called after plays_mu_ is released, and detached from the request, whose end should not abort
  // the download.
  Result<Download> added = Add(WithoutCancel(ctx), p,
                               Request{.kind = "url", .source = ytmusicwire::WatchLink(video), .automatic = true});
  if (added) {
    log_.Info(ctx, "download: a song listened to often goes to the library", logging::String("video", id),
              logging::Int64("listens", listens));
    return true;
  }
  log_.Warn(ctx, "download: a song listened to often not kept", logging::String("video", id),
            logging::Err(added.error()));
  std::lock_guard lock(plays_mu_);
  // Looked up afresh because the record may have expired and been erased while the lock was not
  // held.
  if (auto v = plays_.find(id); v != plays_.end())
    if (auto a = v->second.find(account); a != v->second.end()) a->second.kept = false;
  SavePlays();
  return false;
}

// --- A song already held.

int64_t Service::LengthOf(const Context& ctx, const std::string& file) {
  // 0 stands for an unknown length, which SameSong does not compare.
  if (!o_.probe) return 0;
  Result<storage::Root> root = storage::OpenRoot(path::Dir(file));
  if (!root) return 0;
  quillmere::Result<mediaanalysis::Analysis> a = o_.probe->Probe(ctx, *root, path::Base(file));
  (void)root->Close();
  if (!a) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(a->duration).count();
}

std::optional<library::Source> Service::SourceOf(const Context& ctx, const id::ID& library, const id::ID& source) {
  if (!o_.libraries) return std::nullopt;
  Result<std::vector<library::Library>> all = o_.libraries->All(ctx);
  if (!all) return std::nullopt;
  for (const library::Library& l : *all) {
    if (l.id != library) continue;
    for (const library::Source& s : l.sources)
      if (s.id == source && s.state == storage::kStateOnline) return s;
  }
  return std::nullopt;
}

Result<std::optional<std::pair<std::string, library::Source>>> Service::SameSong(
    const Context& ctx, const library::Source& dest, std::string_view folder, std::string_view name,
    const std::map<std::string, std::string>& tags, const id::ID& library, const std::string& path) {
  using Found = std::optional<std::pair<std::string, library::Source>>;
  // The tags are asked first, as they find the song under any name; its intended place in dest is
  // the last resort. An empty result means the song is not held.
  if (o_.file_with_tags) {
    // One set of tags to look for, and whether the length must agree as well.
    struct Question {
      std::map<std::string, std::string> tags;
      bool length = false;
    };
    std::vector<Question> questions;
    auto tag = [&](const char* key) -> std::string {
      auto it = tags.find(key);
      return it == tags.end() ? std::string() : it->second;
    };
    // A video ID names one recording, so it needs no length. Title and artist may fit a live or
    // extended version too, hence the comparison for those.
    if (std::string yt = tag("youtube"); !yt.empty()) questions.push_back({{{"youtube", yt}}, false});
    if (std::string title = tag("title"); !title.empty()) {
      for (const char* by : {"artist", "album_artist"})
        if (std::string who = tag(by); !who.empty()) questions.push_back({{{"title", title}, {"artist", who}}, true});
    }
    std::optional<int64_t> length;
    for (const Question& q : questions) {
      // Measured at most once, and only when a question needs it, because it means probing the
      // file.
      if (q.length && !length) length = LengthOf(ctx, path);
      int64_t want = q.length ? *length : 0;
      Result<std::optional<TaggedFile>> found = o_.file_with_tags(ctx, library, q.tags, want);
      if (!found) {
        log_.Warn(ctx, "download: song already there?", logging::Err(found.error()));
        // A failed lookup ends the questions but not the search: the file's own place is still
        // checked.
        break;
      }
      if (!*found) continue;
      const TaggedFile& f = **found;
      // With 200000 ms wanted, 206000 is rejected and 205000 accepted. When either length is
      // unknown, the tags alone decide.
      if (q.length && want > 0 && f.duration_ms > 0 && std::llabs(f.duration_ms - want) > kSameLength) continue;
      if (std::optional<library::Source> src = SourceOf(ctx, library, f.source)) return Found(std::pair(f.rel_path, *src));
    }
  }
  // The file's own place, when something already lies there.
  std::vector<std::string> parts;
  // Each segment is made a usable name on its own, so the slashes between folders survive; those
  // that come out empty are dropped.
  for (std::string_view seg : strings::Split(folder, "/")) {
    if (seg.empty()) continue;
    std::string safe = storage::SafeName(seg);
    if (!safe.empty()) parts.push_back(std::move(safe));
  }
  std::string file = storage::SafeName(name);
  if (file.empty()) return Found();
  parts.push_back(file);
  std::string rel = strings::Join(parts, "/");
  struct stat st {};
  if (::lstat(path::JoinPath(dest.root, rel).c_str(), &st) == 0 && S_ISREG(st.st_mode)) return Found(std::pair(rel, dest));
  return Found();
}

}  // namespace quillmere::downloads
