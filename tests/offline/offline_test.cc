// Offline copies: the conversion request rules, the service over the real store and job
// queue with a fake catalogue and play decision, the progress watched offline.
#include "offline/offline.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "jobs/queue.h"
#include "offline/sqlstore/sqlstore.h"
#include "offline_fixture.h"

namespace quillmere::offline {
namespace {

namespace fs = std::filesystem;

// Index is fixed at 0, so a list that puts the video anywhere else must set its index by hand. The
// defaults give a progressive, 8-bit stream with hdr "none", which lets a case change just the
// property it is about.
mediaanalysis::Stream Video(std::string codec, int64_t height, int64_t bitrate, std::string hdr = "none",
                            int64_t depth = 8, bool interlaced = false) {
  return {.index = 0, .kind = "video", .codec = std::move(codec), .bit_rate = bitrate, .height = height,
          .bit_depth = depth, .hdr = std::move(hdr), .interlaced = interlaced};
}
// The sample rate is fixed at 44100, the value the stream choice test expects to find again in the
// conversion request.
mediaanalysis::Stream Audio(int64_t index, std::string codec, int64_t channels, bool is_default = false) {
  return {.index = index, .kind = "audio", .codec = std::move(codec), .channels = channels, .sample_rate = 44100,
          .is_default = is_default};
}

// The rows that keep the video all have H.264, 8 bits, hdr "none", progressive lines, a known
// bitrate and a height equal to the target. The others break at least one of these conditions, or
// ask for a quality that leaves the height alone.
TEST(ConvertSpecTest, KeepsOrReencodesByHeightAndBitrate) {
  struct Case {
    std::string name;
    std::string quality;
    mediaanalysis::Stream video;
    bool copy;
    // 0 asks for no scaling: 720 lines under high (target 1080) give 0, while 1080 lines under
    // medium give 720. A source already at the target still carries it, as 720 under medium does.
    int height;
    bool tone_map = false;
    bool deinterlace = false;
  };
  // For medium, 3750000 bit/s is still kept and 5000000 is not, so the bitrate limit is inclusive.
  // A bitrate of 0 means unknown and must not pass as a low one. In the same way an empty hdr
  // blocks the copy without asking for tone mapping, since nothing proves the picture is HDR.
  const Case cases[] = {
      {"720 lines at high keep their height", "high", Video("h264", 720, 9000000), false, 0},
      {"720 lines at medium, 5 Mbit/s: re-encoded", "medium", Video("h264", 720, 5000000), false, 720},
      {"720 lines at medium, 3.5 Mbit/s: kept", "medium", Video("h264", 720, 3500000), true, 720},
      {"720 lines at medium, 3.75 Mbit/s exactly: kept", "medium", Video("h264", 720, 3750000), true, 720},
      {"1080 lines at medium: re-encoded whatever the bitrate", "medium", Video("h264", 1080, 1000000), false, 720},
      {"an unknown bitrate: re-encoded", "medium", Video("h264", 720, 0), false, 720},
      {"original keeps height and bitrate", "original", Video("h264", 2160, 40000000), false, 0},
      {"HEVC: re-encoded", "high", Video("hevc", 1080, 4000000), false, 1080},
      {"10 bits: re-encoded", "high", Video("h264", 1080, 4000000, "none", 10), false, 1080},
      {"HDR10: tone-mapped", "high", Video("hevc", 2160, 20000000, "hdr10", 10), false, 1080, true},
      {"HDR unknown (empty): no tone mapping, no copy", "high", Video("h264", 1080, 4000000, ""), false, 1080},
      {"interlaced: deinterlaced", "low", Video("h264", 480, 1000000, "none", 8, true), false, 480, false, true},
  };
  for (const Case& c : cases) {
    catalog::Playable m{.source_root = "/lib", .rel_path = "a.mkv", .duration = seconds(60)};
    // The audio is the same stereo AAC in each case, so differences between the results come from
    // the video or the quality.
    m.streams = {c.video, Audio(1, "aac", 2)};
    // QualityOf answers an optional, empty for an unknown name, so dereferencing it is valid only
    // because the table uses known names.
    transcoding::ConvertSpec s = ConvertSpecOf(*QualityOf(c.quality), m);
    EXPECT_EQ(s.copy_video, c.copy) << c.name;
    EXPECT_EQ(s.height, c.height) << c.name;
    EXPECT_EQ(s.tone_map, c.tone_map) << c.name;
    EXPECT_EQ(s.deinterlace, c.deinterlace) << c.name;
    // The quality's bitrate is written into the request even when the video is copied, so it can't
    // be used to tell the two cases apart.
    EXPECT_EQ(s.video_bitrate, QualityOf(c.quality)->bitrate) << c.name;
    EXPECT_EQ(s.root, "/lib");
    EXPECT_EQ(s.rel_path, "a.mkv");
    EXPECT_EQ(s.duration, seconds(60));
  }
}

TEST(ConvertSpecTest, ChoosesTheStreams) {
  // A title without streams still gives a complete request: -1 marks a missing stream, and the
  // channel count falls back to 2.
  catalog::Playable none;
  transcoding::ConvertSpec s = ConvertSpecOf(*QualityOf("low"), none);
  EXPECT_EQ(s.video_index, -1);
  EXPECT_EQ(s.audio_index, -1);
  EXPECT_EQ(s.audio_channels, 2);

  catalog::Playable m;
  // Stream 0 comes first but is not a default, and streams 2 and 3 both are. The expected answer 2
  // therefore shows that the default mark wins over position, and that position settles a tie.
  m.streams = {Audio(0, "ac3", 6), Video("h264", 480, 1000000), Audio(2, "aac", 6, true), Audio(3, "aac", 2, true)};
  // Video() always sets index 0, which would clash with the first audio stream and make the
  // video_index check below meaningless.
  m.streams[1].index = 1;
  s = ConvertSpecOf(*QualityOf("low"), m);
  EXPECT_EQ(s.video_index, 1);
  EXPECT_EQ(s.audio_index, 2);  // the first default audio stream
  EXPECT_FALSE(s.copy_audio);   // six channels are mixed down
  EXPECT_EQ(s.audio_sample_rate, 44100);
  // Neither stream is marked as default here. The mono AAC track has no channels to mix down, so
  // it is copied, unlike the six-channel AAC above.
  m.streams = {Audio(0, "aac", 1), Audio(1, "mp3", 2)};
  s = ConvertSpecOf(*QualityOf("low"), m);
  EXPECT_EQ(s.audio_index, 0);  // no default: the first
  EXPECT_TRUE(s.copy_audio);
}

TEST(OfflineRulesTest, MarginNamesAndTypes) {
  const uint64_t size = 4000000000;
  auto free_of = [](std::optional<uint64_t> n) { return [n](std::string_view) { return n; }; };
  EXPECT_TRUE(RoomFor(free_of(kMargin + size), "/x", size));
  // The boundary is inclusive: exactly kMargin + size fits, and one byte less does not.
  EXPECT_FALSE(RoomFor(free_of(kMargin + size - 1), "/x", size));
  // Less is free than the margin itself. Computing free minus margin in unsigned arithmetic would
  // wrap to a huge number and accept the file, so this case protects the form of the comparison.
  EXPECT_FALSE(RoomFor(free_of(100), "/x", size));
  EXPECT_TRUE(RoomFor(free_of(std::nullopt), "/x", size));
  EXPECT_TRUE(RoomFor({}, "/no/such/folder/at/all", size));  // unreadable: the rule passes

  // A container may be a comma-separated list of names, matched without regard to case.
  // "matroska,webm" must give .mkv, so Matroska takes precedence over WebM. An unknown container
  // gives an empty extension, not a guess.
  for (auto [container, ext] : std::vector<std::pair<std::string, std::string>>{
           {"matroska", ".mkv"}, {"matroska,webm", ".mkv"}, {"WebM", ".webm"}, {"mp4", ".mp4"},
           {"mov,mp4,m4a,3gp,3g2,mj2", ".mp4"}, {"mpegts", ""}, {"", ""}}) {
    EXPECT_EQ(ExtOf(container), ext) << container;
  }
  // An extension outside the known ones falls back to the generic binary type, so a download
  // always has a type to send.
  for (auto [ext, type] : std::vector<std::pair<std::string, std::string>>{{".mp4", "video/mp4"},
                                                                          {".m4v", "video/mp4"},
                                                                          {".mkv", "video/x-matroska"},
                                                                          {".webm", "video/webm"},
                                                                          {".avi", "application/octet-stream"},
                                                                          {"", "application/octet-stream"}}) {
    EXPECT_EQ(ContentType(ext), type) << ext;
  }
  // Names are matched exactly, case included. The empty name is no quality here, although Ask
  // accepts it as "no preference".
  for (auto [q, ok] : std::vector<std::pair<std::string, bool>>{
           {"original", true}, {"high", true}, {"medium", true}, {"low", true}, {"HIGH", false}, {"", false}}) {
    EXPECT_EQ(QualityOf(q).has_value(), ok) << q;
  }
  EXPECT_EQ(QualityOf("medium")->height, 720);
  EXPECT_EQ(QualityOf("low")->bitrate, 1200000);
}

// With the play decision left at direct, the copy is the library file itself: there is nothing to
// convert, so it is ready within the same call and ready_at is the current time.
TEST_F(OfflineFixture, AskKeepsTheFileWhenTheDevicePlaysItDirectly) {
  Result<View> v = svc_->Ask(ctx_, user_, Id(kAmelie), std::nullopt, "", {});
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(v->mode, "original");
  EXPECT_EQ(v->quality, "original");
  EXPECT_EQ(v->state, "ready");
  EXPECT_EQ(v->size, media_.size);
  EXPECT_EQ(v->container, "matroska");
  EXPECT_EQ(v->ready_at, now_);
  EXPECT_FALSE(v->progress);
  // One Ask puts one question to the play decision, about the original quality and the version
  // that belongs to the item.
  EXPECT_EQ(asked_.size(), 1u);
  EXPECT_EQ(asked_[0].quality, "original");
  EXPECT_EQ(asked_[0].version_id, Id(kAmelieVer));
  // Twice: the same copy. List and Get show no container for a copy kept as it is.
  Result<View> again = svc_->Ask(ctx_, user_, Id(kAmelie), std::nullopt, "original", {});
  ASSERT_TRUE(again);
  // An empty quality and "original" lead to the same copy, so asking again does not add a second
  // entry to the account's list.
  EXPECT_EQ(again->id, v->id);
  std::vector<View> list = svc_->List(ctx_, user_).value();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].container, "");
  EXPECT_EQ(svc_->Get(ctx_, user_, v->id).value().container, "");
  nlohmann::ordered_json j = ToJSON(*v);
  // The two optional fields are written differently: an empty error is left out of the JSON, while
  // a missing progress is sent as null. Clients see this difference.
  EXPECT_EQ(j.dump().find("\"error\""), std::string::npos);
  EXPECT_TRUE(j["progress"].is_null());
  EXPECT_EQ(j["id"].get<std::string>().substr(0, 4), "off_");
  EXPECT_EQ(j["item_id"], id::Encode("itm", Id(kAmelie)));
  EXPECT_EQ(j["version_id"], id::Encode("ver", Id(kAmelieVer)));
}

TEST_F(OfflineFixture, AskConvertsWhatTheDeviceCannotPlayAsAJobOfTheQueue) {
  // Makes the fake play decision answer that the device can't play the file directly. That turns a
  // request for "original" into a conversion at "high".
  direct_ = false;
  Result<View> v = svc_->Ask(ctx_, user_, Id(kAmelie), std::nullopt, "original", {});
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(v->mode, "converted");
  EXPECT_EQ(v->quality, "high");
  EXPECT_EQ(v->state, "preparing");
  EXPECT_EQ(v->container, "mp4");
  Copy c = store_->Get(ctx_, user_.account_id, v->id).value();
  // The copy stores the id of its job. Reading the progress and cancelling the job on removal both
  // depend on this link.
  ASSERT_TRUE(c.job);
  jobs::Job job = queue_->Get(ctx_, *c.job).value();
  EXPECT_EQ(job.type, "offline.convert");
  EXPECT_EQ(job.priority, 20);
  EXPECT_EQ(job.max_attempts, 2);
  EXPECT_EQ(job.label, "Copie pour un téléphone");
  // The key is derived from the copy's id, so it stays the same for one copy and changes when a
  // failed copy is replaced. That is why the replacement further down gets a job of its own.
  EXPECT_EQ(job.idempotency_key, "offline:" + id::Encode("off", v->id));
  EXPECT_EQ(job.owner, user_.account_id);
  nlohmann::json payload = nlohmann::json::parse(job.payload);
  EXPECT_EQ(payload["copy"], id::Encode("off", v->id));
  // The request travels as JSON inside the payload. Comparing the parsed form with a freshly built
  // one checks that no field is lost on the way, so a new field of ConvertSpec must be added to
  // both directions.
  transcoding::ConvertSpec spec = transcoding::ConvertSpecFromJSON(payload["spec"]).value();
  EXPECT_EQ(spec, ConvertSpecOf(*QualityOf("high"), media_));
  // Asking again for original, or for high, answers the same copy without a new job.
  for (std::string_view q : {"original", "high"}) {
    Result<View> again = svc_->Ask(ctx_, user_, Id(kAmelie), std::nullopt, q, {});
    ASSERT_TRUE(again);
    EXPECT_EQ(again->id, v->id) << q;
  }
  EXPECT_EQ(queue_->List(ctx_, {}).value().jobs.size(), 1u);
  // The progress the job reports shows while preparing.
  ASSERT_TRUE(queue_->Claim(ctx_, {"w", "local"}, {"offline.convert"}, 1).value().size() == 1);
  // The worker named here is the one that claimed the job just before. The 0.25 it reports is
  // stored with the job, and Get reads it from there through the copy's job id.
  ASSERT_TRUE(queue_->Heartbeat(ctx_, {"w", "local"}, *c.job, 0.25));
  EXPECT_EQ(svc_->Get(ctx_, user_, v->id).value().progress, 0.25);
  // A failed copy is replaced by a new one with a new job.
  ASSERT_TRUE(store_->MarkFailed(ctx_, v->id, "conversion_failed"));
  EXPECT_EQ(svc_->Get(ctx_, user_, v->id).value().error, "conversion_failed");
  // Moves the clock so that the replacement is made at a later instant than the failed copy.
  Advance(seconds(1));
  Result<View> fresh = svc_->Ask(ctx_, user_, Id(kAmelie), std::nullopt, "high", {});
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->id, v->id);
  EXPECT_EQ(fresh->state, "preparing");
  EXPECT_EQ(fresh->error, "");
  // The failed copy's job stays in the queue, hence two jobs, while the account's list holds only
  // the new copy.
  EXPECT_EQ(queue_->List(ctx_, {}).value().jobs.size(), 2u);
  EXPECT_EQ(svc_->List(ctx_, user_).value().size(), 1u);
}

TEST_F(OfflineFixture, AskRefusals) {
  // A changed copy of the principal is used, so user_ keeps its permission for the rest of the
  // test.
  identity::Principal none = user_;
  none.policy.offline_allowed = false;
  EXPECT_TRUE(Is(svc_->Ask(ctx_, none, Id(kAmelie), std::nullopt, "", {}).error(), kErrForbidden));
  EXPECT_TRUE(svc_->List(ctx_, none));  // the list still answers
  identity::Principal admin = none;
  // offline_allowed is still false here, so this request passes on the role alone.
  admin.role = identity::kRoleAdmin;
  EXPECT_TRUE(svc_->Ask(ctx_, admin, Id(kAmelie), std::nullopt, "", {}));
  admin.quick_unlocked = true;  // an administrator by quick code only is not one
  EXPECT_TRUE(Is(svc_->Ask(ctx_, admin, Id(kAmelie), std::nullopt, "", {}).error(), kErrForbidden));

  for (std::string_view q : {"HIGH", "ultra", " high"}) {
    EXPECT_TRUE(Is(svc_->Ask(ctx_, user_, Id(kAmelie), std::nullopt, q, {}).error(), kErrUnknownQuality)) << q;
  }
  media_error_ = Error::New("catalog: not found");
  EXPECT_EQ(svc_->Ask(ctx_, user_, Id(kAmelie), std::nullopt, "", {}).error().Message(), "catalog: not found");
  // The fake catalogue's error must be cleared, or the space checks below would meet it instead of
  // the result they test.
  media_error_ = Error();

  // The margin: 10 GiB plus the file's size is enough, one byte less is not.
  free_ = kMargin + static_cast<uint64_t>(media_.size) - 1;
  EXPECT_TRUE(Is(svc_->Ask(ctx_, user_, Id(kAmelie), std::nullopt, "low", {}).error(), kErrNoSpace));
  free_ = kMargin + static_cast<uint64_t>(media_.size);
  EXPECT_TRUE(svc_->Ask(ctx_, user_, Id(kAmelie), std::nullopt, "low", {}));
  // The checks of a conversion hold also for a copy already asked.
  free_ = 0;
  EXPECT_TRUE(Is(svc_->Ask(ctx_, user_, Id(kAmelie), std::nullopt, "low", {}).error(), kErrNoSpace));
  // An unknown amount of free space passes the rule, so the following refusals can't come from the
  // disk.
  free_ = std::nullopt;

  Options o = Opts();
  // Only conversions depend on the engine: medium is refused, while the original, played directly,
  // is still accepted by the same service.
  o.can_convert = false;
  Service no_engine(o);
  EXPECT_TRUE(Is(no_engine.Ask(ctx_, user_, Id(kAmelie), std::nullopt, "medium", {}).error(), kErrCannotConvert));
  EXPECT_TRUE(no_engine.Ask(ctx_, user_, Id(kAmelie), std::nullopt, "original", {}));  // direct play needs none

  // Without a queue the copy is failed "not_queued" and the error returned.
  o = Opts();
  o.jobs = nullptr;
  Service no_queue(o);
  ASSERT_FALSE(no_queue.Ask(ctx_, user_, Id(kAmelie), std::nullopt, "medium", {}));
  std::vector<Copy> copies = store_->List(ctx_, user_.account_id).value();
  // The account already has the copies made earlier in this test, so the failed one is picked out
  // by its quality. It stays in the store even though Ask returned an error.
  auto medium = std::find_if(copies.begin(), copies.end(), [](const Copy& c) { return c.quality == "medium"; });
  ASSERT_NE(medium, copies.end());
  EXPECT_EQ(medium->state, "failed");
  EXPECT_EQ(medium->error, "not_queued");
}

// The limit counts rows whatever their state: even numbers are preparing and odd ones failed, 25
// of each.
TEST_F(OfflineFixture, FiftyCopiesAtMost) {
  for (int i = 0; i < 50; i++) {
    AddFile(100 + i, kFilmsSrc, Sprintf("f%d.mkv", i));
    // Each copy gets its own file, and an id made one millisecond after the previous one.
    Copy c{.id = id::NewAt(now_ + milliseconds(i)), .account = user_.account_id, .item = Id(kAmelie),
           .file = Id(100 + i), .version = Id(kAmelieVer), .mode = "converted", .quality = "low",
           .state = i % 2 ? "failed" : "preparing", .created_at = now_};
    ASSERT_TRUE(store_->Add(ctx_, c));
  }
  // Not even a copy it already has.
  media_.file_id = Id(100);
  // File 100 at low is the copy made for i = 0, still preparing. Ask refuses all the same, so the
  // count is checked before an existing copy is looked up.
  EXPECT_TRUE(Is(svc_->Ask(ctx_, user_, Id(kAmelie), std::nullopt, "low", {}).error(), kErrTooMany));
}

// For a linked title the level decides first: anything but "copy" is denied. With "copy" the file
// may only be kept as it is, so a request for low becomes the original when the device plays it,
// and is refused when it does not.
TEST_F(OfflineFixture, LinkedTitlesAreKeptOnlyAsTheyAre) {
  struct Case {
    std::string name;
    std::string level;
    bool direct;
    std::string quality;
    // No value means that Ask must succeed.
    std::optional<Error> want;
  };
  const Case cases[] = {
      {"copy level, played directly, asked at low", "copy", true, "low", std::nullopt},
      {"copy level, not played directly", "copy", false, "low", kErrLinkedAsIs},
      {"view level", "view", true, "original", kErrCopyDenied},
      {"no level", "", true, "high", kErrCopyDenied},
  };
  for (const Case& c : cases) {
    Options o = Opts();
    // The lookup is made with the media's file id, not the item's id. The lambda refers to the
    // current case, which outlives the service built from it in the same pass.
    o.linked = [&](const Context&, const id::ID& file) -> Result<Linked> {
      EXPECT_EQ(file, media_.file_id);
      return Linked{.linked = true, .level = c.level};
    };
    // Each pass builds a new service over the same store, so the original copy kept by the first
    // row is already there when the later rows are refused.
    Service svc(o);
    direct_ = c.direct;
    Result<View> v = svc.Ask(ctx_, user_, Id(kAmelie), std::nullopt, c.quality, {});
    if (c.want) {
      ASSERT_FALSE(v) << c.name;
      EXPECT_TRUE(Is(v.error(), *c.want)) << c.name << ": " << v.error().Message();
    } else {
      ASSERT_TRUE(v) << c.name << ": " << v.error().Message();
      EXPECT_EQ(v->mode, "original") << c.name;
      EXPECT_EQ(v->quality, "original") << c.name;
    }
  }
  // Neither the accepted row nor the refused ones may have queued a conversion.
  EXPECT_TRUE(queue_->List(ctx_, {}).value().jobs.empty());
  // A linked server's error is returned as it is.
  Options o = Opts();
  o.linked = [](const Context&, const id::ID&) -> Result<Linked> { return Fail(Error::New("federation: down")); };
  EXPECT_EQ(Service(o).Ask(ctx_, user_, Id(kAmelie), std::nullopt, "", {}).error().Message(), "federation: down");
}

// One test follows the copies through their life, because the last checks need an original, a
// finished conversion and a preparing one side by side.
TEST_F(OfflineFixture, OpenAndRemove) {
  identity::Principal other = user_;
  other.account_id = other_account_;
  // A copy kept as it is: the library file, named after the copy with its own extension.
  View orig = svc_->Ask(ctx_, user_, Id(kAmelie), std::nullopt, "", {}).value();
  Result<Download> d = svc_->Open(ctx_, user_, orig.id);
  ASSERT_TRUE(d) << d.error().Message();
  // The library file is called amelie.MKV. The download name takes the copy's id and a lower-case
  // extension, so nothing of the library's own file name is shown.
  EXPECT_EQ(d->name, id::Encode("off", orig.id) + ".mkv");
  EXPECT_EQ(d->content_type, "video/x-matroska");
  EXPECT_EQ(d->size, 11);
  ASSERT_TRUE(d->file);
  // Another account gets "not found", the same answer as for an id that does not exist, and not
  // "forbidden".
  EXPECT_TRUE(Is(svc_->Open(ctx_, other, orig.id).error(), kErrNotFound));
  identity::Principal none = user_;
  none.policy.offline_allowed = false;
  EXPECT_TRUE(Is(svc_->Open(ctx_, none, orig.id).error(), kErrForbidden));
  // Open asks the catalogue again for a copy kept as it is, so an error there stops the download
  // even though the copy is ready.
  media_error_ = Error::New("catalog: not found");
  EXPECT_EQ(svc_->Open(ctx_, user_, orig.id).error().Message(), "catalog: not found");
  media_error_ = Error();

  // A converted copy: not ready while preparing, then its file in the offline folder.
  direct_ = false;
  View conv = svc_->Ask(ctx_, user_, Id(kAmelie), std::nullopt, "low", {}).value();
  EXPECT_TRUE(Is(svc_->Open(ctx_, user_, conv.id).error(), kErrNotReady));
  // No worker runs in this test, so the folder, the file and the ready mark are made by hand, as a
  // finished conversion would leave them.
  fs::create_directories(dir_);
  std::ofstream(dir_ + "/" + FileName(conv.id)) << "converted";
  // 9 is the length of "converted", which keeps the recorded size in step with the file that Open
  // reports.
  ASSERT_TRUE(store_->MarkReady(ctx_, conv.id, 9, now_));
  d = svc_->Open(ctx_, user_, conv.id);
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->name, FileName(conv.id));
  EXPECT_EQ(d->content_type, "video/mp4");
  EXPECT_EQ(d->size, 9);
  fs::remove(dir_ + "/" + FileName(conv.id));
  // The store still says ready, but the file is gone. Open must look at the disk and not rely on
  // the state alone.
  EXPECT_TRUE(Is(svc_->Open(ctx_, user_, conv.id).error(), kErrNotReady));

  // Removing: another account's copy is not found; a preparing copy's job is cancelled and
  // its file deleted.
  direct_ = false;
  View prep = svc_->Ask(ctx_, user_, Id(kAmelie), std::nullopt, "medium", {}).value();
  std::ofstream(dir_ + "/" + FileName(prep.id)) << "partial";
  // The refusal comes first, so the successful removal after it also shows that the other
  // account's attempt left the copy in place.
  EXPECT_TRUE(Is(svc_->Remove(ctx_, other, prep.id).error(), kErrNotFound));
  ASSERT_TRUE(svc_->Remove(ctx_, user_, prep.id));
  Copy gone;
  EXPECT_TRUE(Is(svc_->Get(ctx_, user_, prep.id).error(), kErrNotFound));
  EXPECT_FALSE(fs::exists(dir_ + "/" + FileName(prep.id)));
  std::vector<jobs::Job> all = queue_->List(ctx_, {}).value().jobs;
  // Only the low and medium conversions made jobs; the original needed none.
  ASSERT_EQ(all.size(), 2u);
  // The list's order between two jobs made in the same instant is not fixed: find each by its copy.
  for (const jobs::Job& j : all) {
    bool of_prep = nlohmann::json::parse(j.payload).at("copy") == id::Encode("off", prep.id);
    // Checks both directions: the removed copy's job is cancelled, and the other copy's job is not
    // touched.
    EXPECT_EQ(j.state == jobs::State::kCancelled, of_prep) << j.payload;
  }
  // Removing an original deletes the account's entry only. Treating it like a converted copy would
  // delete the file from the library.
  ASSERT_TRUE(svc_->Remove(ctx_, user_, orig.id));
  EXPECT_TRUE(fs::exists(root_ + "/amelie.MKV"));  // the library's file stays
}

TEST_F(OfflineFixture, ProgressWatchedOffline) {
  // Progress is accepted only for items the account has a copy of, so this copy must exist before
  // the first report.
  ASSERT_TRUE(svc_->Ask(ctx_, user_, Id(kAmelie), std::nullopt, "", {}));
  // One gives the row's columns joined by "|", so 1000|0|t|t reads as position, completed, time of
  // the event and time of the update.
  auto progress = [&]() { return One("SELECT position_ms, completed, client_event_at, updated_at FROM playback_progress"); };
  auto history = [&]() { return One("SELECT count(*) FROM watch_history"); };
  // An item without a copy is ignored; a date in the future counts as now.
  ASSERT_TRUE(svc_->SaveProgress(ctx_, user_,
                                 {{.item = Id(kKaamelott), .position_ms = 5, .at = now_},
                                  {.item = Id(kAmelie), .position_ms = 1000, .duration_ms = 9000,
                                   .at = now_ + hours(5)}}));
  // The report was dated five hours ahead. Stored as sent, it would make every honest report of
  // the next five hours look older and be ignored, so it is brought back to now.
  EXPECT_EQ(progress(), Sprintf("1000|0|%d|%d", UnixMilli(now_), UnixMilli(now_)));
  EXPECT_EQ(One("SELECT count(*) FROM playback_progress WHERE item_id = " + Lit(kKaamelott)), "0");
  EXPECT_EQ(One("SELECT last_version_id FROM playback_progress"), "#41");
  // An older report never replaces a newer point; a negative position is 0.
  ASSERT_TRUE(svc_->SaveProgress(ctx_, user_, {{.item = Id(kAmelie), .position_ms = 500, .at = now_ - minutes(1)}}));
  EXPECT_EQ(progress(), Sprintf("1000|0|%d|%d", UnixMilli(now_), UnixMilli(now_)));
  // Completed: one history row, only the first time.
  Advance(minutes(1));
  // The second pass sends the same completion again, as a device does when it missed the first
  // answer. The history must still hold one row.
  for (int i = 0; i < 2; i++) {
    ASSERT_TRUE(svc_->SaveProgress(ctx_, user_,
                                   {{.item = Id(kAmelie), .position_ms = -3, .completed = true, .at = now_}}));
  }
  EXPECT_EQ(progress(), Sprintf("0|1|%d|%d", UnixMilli(now_), UnixMilli(now_)));
  EXPECT_EQ(history(), "1");
  EXPECT_EQ(One("SELECT watched_at FROM watch_history"), std::to_string(UnixMilli(now_)));
  // An empty list saves nothing and succeeds.
  EXPECT_TRUE(svc_->SaveProgress(ctx_, user_, {}));
}

}  // namespace
}  // namespace quillmere::offline
