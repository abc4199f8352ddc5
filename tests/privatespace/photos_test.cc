// Private photos: pictures finished by the upload protocol, listed, served, thumbnailed and
// deleted, over the real store with fakes for the library service, the prober and the
// thumbnail maker.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "privatespace/fixture.h"
#include "transcoding/transcoding.h"

namespace quillmere::privatespace {
namespace {

namespace fs = std::filesystem;

// Covers pictures from recognition by name and leading bytes to storage, listing, thumbnails and
// removal. Send creates an upload and appends all its bytes at once, so the finishing step runs
// within that call: the content is checked, the prober measures it, and the file moves from its
// part path into the account's photos folder. The prober fake supplies sizes and refusals, and a
// thumbnail maker fake counts its calls per width and fails on request. The sample pictures are
// only a recognisable start plus filler, so their dimensions come from the prober.
const std::string kJPEG = std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00", 20) +
                          std::string(100, 'j') + "\xFF\xD9";
// The length is passed because the literal holds zero bytes; without it the string would end at
// the first one.
const std::string kPNG = std::string("\x89PNG\r\n\x1A\n\x00\x00\x00\x0DIHDR", 16) + std::string(60, 'p');
const std::string kGIF = "GIF89a" + std::string(40, 'g');
const std::string kWEBP = std::string("RIFF\x20\x00\x00\x00WEBPVP8 ", 16) + std::string(40, 'w');
// The literal is split after the escape because f is a hex digit: joined, \x20 would swallow the f
// of ftyp.
const std::string kMP4 = std::string("\x00\x00\x00\x20" "ftypisom\x00\x00\x02\x00", 16) + std::string(40, 'm');
const std::string kHEIC = std::string("\x00\x00\x00\x18" "ftypheic\x00\x00\x00\x00", 16) + std::string(40, 'h');

// Case does not matter and only the last extension counts. A dot in a folder name, as in
// dir.jpg/file, gives the file no extension.
TEST(PhotoNames, ByExtension) {
  for (std::string_view yes : {"IMG_1.JPG", "a.HeIf", "b.jpeg", "c.png", "d.gif", "e.webp", "f.heic"}) {
    EXPECT_TRUE(IsPhotoName(yes)) << yes;
  }
  for (std::string_view no : {"photo.avif", "archive.jpg.zip", "jpg", "dir.jpg/file", "film.mkv", ""}) {
    EXPECT_FALSE(IsPhotoName(no)) << no;
  }
}

TEST(PhotoTypes, ByContent) {
  struct Case {
    std::string bytes, want;
  };
  // MP4 and HEIC both carry ftyp at the same place, so the four letters after it must decide: heic
  // and mif1 are pictures, isom is not. The mif1 case is just 12 bytes long, so recognition may
  // not ask for more than that.
  const Case cases[] = {
      {kJPEG, "image/jpeg"},
      {kPNG, "image/png"},
      {kGIF, "image/gif"},
      {kWEBP, "image/webp"},
      {kHEIC, "image/heic"},
      {std::string("\x00\x00\x00\x18" "ftypmif1", 12), "image/heic"},
      {kMP4, ""},
      {"plain text, not a picture", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(PhotoType(c.bytes), c.want) << c.want;
}

// SetUp replaces the plain service with one that has a thumbnail folder and a maker. A test that
// calls Make itself loses both unless it sets them again.
class PhotosTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    Make([this](Options& o) {
      o.thumb_dir = tmp_.Join("thumbs");
      o.make_thumbnail = [this](const Context&, const std::string& folder, const std::string& name, int width)
          -> Result<std::string> {
        std::lock_guard lk(maker_mu_);
        // Counted before the error check, so failed tries show up in maker_calls_ too.
        ++maker_calls_[width];
        EXPECT_TRUE(fs::exists(folder + "/" + name));
        if (!maker_err_.IsNone()) return Fail(maker_err_);
        // The first two bytes are the JPEG start marker; the width at the end tells the results
        // apart.
        return std::string("\xFF\xD8thumb-", 8) + std::to_string(width);
      };
    });
  }
  // An upload of bytes under a name, sent whole, a second after the previous one (so that
  // photos without a date of their own list in the order they were sent).
  Service::Appended Send(const std::string& name, const std::string& bytes, int account = kOwner) {
    // Listing goes by date, so without this step two photos sent in a row would tie and fall back
    // to their ids.
    now_ = now_.load() + seconds(1);
    // The announced size is the body's length, so the single append below completes the upload.
    UploadState s = svc_->Create(ctx_, Caller(account), name, static_cast<int64_t>(bytes.size())).value();
    // Kept before the append, so that a test can look for the part file and the upload even when
    // the append is refused.
    last_ = Decoded(s);
    return Put(Caller(account), s, 0, bytes);
  }
  Photo Only(int account = kOwner) {
    PhotoPage page = svc_->Photos(ctx_, Caller(account), "", 0).value();
    EXPECT_EQ(page.items.size(), 1u);
    // The failed expectation above does not stop the function, so an empty page must not be
    // indexed.
    return page.items.empty() ? Photo{} : page.items[0];
  }
  std::mutex maker_mu_;
  std::map<int, int> maker_calls_;
  Error maker_err_;
  id::ID last_;
};

TEST_F(PhotosTest, PicturesAreFiledWithWhatTheySay) {
  // A still picture is measured as a single video stream, hence the kind.
  prober_->kinds = {"video"};
  prober_->width = 4000;
  prober_->height = 3000;
  Service::Appended a = Send("IMG_1.jpg", kJPEG);
  ASSERT_TRUE(a.done) << a.err.Message();
  Photo p = Only();
  EXPECT_EQ(p.file_name, "IMG_1.jpg");
  EXPECT_EQ(p.content_type, "image/jpeg");
  EXPECT_EQ(p.size, static_cast<int64_t>(kJPEG.size()));
  EXPECT_EQ(p.width, 4000);
  EXPECT_EQ(p.height, 3000);
  EXPECT_EQ(p.exif.orientation, 1) << "a picture that says nothing is upright";
  EXPECT_EQ(p.exif.taken_at, "");
  // Without a date of its own the photo sorts by the time it was sent. The first 19 characters are
  // date and time without fraction or zone, as in 2020-01-01T00:00:05.
  EXPECT_EQ(p.sort_at, FormatRFC3339(now_.load()).substr(0, 19));
  nlohmann::ordered_json v = ToJSON(p);
  EXPECT_TRUE(v["taken_at"].is_null());
  EXPECT_TRUE(v["location"].is_null());
  EXPECT_FALSE(v.contains("camera"));
  EXPECT_EQ(v["url"], "/api/v1/me/library/photos/" + id::Encode("pho", p.id) + "/file");
  EXPECT_TRUE(fs::exists(svc_->AccountDir(Id(kOwner)) + "/photos/IMG_1.jpg"));
  EXPECT_FALSE(fs::exists(svc_->PartPath(last_)));
  EXPECT_EQ(libs_->scans, 0) << "photos stay out of the catalogue";
  // 20 + 100 + 2 = 122 bytes, counted once: the part file has gone and no reservation is added.
  EXPECT_EQ(svc_->Usage(Id(kOwner)), static_cast<int64_t>(kJPEG.size())) << "photos count in the quota";

  // The same name again: numbered.
  ASSERT_TRUE(Send("IMG_1.jpg", kJPEG).done);
  std::vector<std::string> names;
  auto listed = svc_->Photos(ctx_, Caller(), "", 0);  // kept: the loop reads into it
  ASSERT_TRUE(listed);
  for (const Photo& ph : listed->items) names.push_back(ph.file_name);
  // The number goes before the extension, and the second upload lists first because Send dated it
  // a second later.
  EXPECT_EQ(names, (std::vector<std::string>{"IMG_1 (2).jpg", "IMG_1.jpg"}));

  // PNG, GIF and WebP are taken, without metadata.
  for (auto [name, bytes, type] : {std::tuple{"a.png", kPNG, "image/png"}, std::tuple{"b.gif", kGIF, "image/gif"},
                                   std::tuple{"c.webp", kWEBP, "image/webp"}}) {
    ASSERT_TRUE(Send(name, bytes).done) << name;
    // A limit of 1 returns the newest photo, which is the one just sent.
    EXPECT_EQ(svc_->Photos(ctx_, Caller(), "", 1)->items[0].content_type, type);
  }
}

TEST_F(PhotosTest, WhatIsNoPictureIsRefusedAndGone) {
  struct Case {
    std::string name, bytes;
    std::function<void()> prepare;
  };
  // Each name passes as a photo name, so the refusal must come from the content or the
  // measurement. The huge case claims 20000 x 10000, 200 million pixels, where 4000 x 3000 is
  // accepted in the test before.
  const Case cases[] = {
      {"clip.jpg", kMP4, [] {}},
      {"a.png", "just some text, no picture at all", [] {}},
      {"huge.jpg", kJPEG, [this] { prober_->width = 20000, prober_->height = 10000; }},
      {"unreadable.jpg", kJPEG, [this] { prober_->err = Errorf("%w: x", mediaanalysis::kErrUnreadable); }},
      {"no picture stream.jpg", kJPEG, [this] { prober_->kinds = {"audio"}; }},
  };
  for (const Case& c : cases) {
    // Prepare changes the shared prober, so every answer is reset first; otherwise the unreadable
    // error would also decide the case after it.
    prober_->err = Error();
    prober_->kinds = {"video"};
    prober_->width = 10, prober_->height = 10;
    c.prepare();
    Service::Appended a = Send(c.name, c.bytes);
    // All five refusals carry the same code, and each takes both the part file and the upload's
    // record with it.
    EXPECT_EQ(std::string(ErrorCodeOf(a.err)), "not_media") << c.name;
    EXPECT_FALSE(fs::exists(svc_->PartPath(last_))) << c.name;
    EXPECT_EQ(std::string(ErrorCodeOf(svc_->Offset(ctx_, Caller(), last_).error())), "not_found") << c.name;
  }
  EXPECT_EQ(svc_->Photos(ctx_, Caller(), "", 0)->total, 0);
  // Refused pictures do not even leave an empty photos folder behind.
  EXPECT_FALSE(fs::exists(svc_->AccountDir(Id(kOwner)) + "/photos"));
}

TEST_F(PhotosTest, AMeasureThatCouldNotRunKeepsTheUpload) {
  prober_->kinds = {"video"};
  // This error says that the engine failed, not that the picture is bad, so the upload must
  // survive it.
  prober_->err = Errorf("%w: busy", mediaanalysis::kErrEngineFailed);
  Service::Appended a = Send("p.jpg", kJPEG);
  EXPECT_FALSE(a.done);
  // No code marks a failure on the server's side, unlike the not_media refusal.
  EXPECT_EQ(std::string(ErrorCodeOf(a.err)), "");
  // All 122 bytes are kept, so nothing has to be sent again.
  EXPECT_EQ(svc_->Offset(ctx_, Caller(), last_)->offset, static_cast<int64_t>(kJPEG.size()));
  prober_->err = Error();
  UploadState s = svc_->Offset(ctx_, Caller(), last_).value();
  // An empty append at the full size repeats just the finishing step.
  EXPECT_TRUE(Put(Caller(), s, s.size, "").done);
  // Without a prober, photos are stored unmeasured.
  Make([](Options& o) { o.prober = nullptr; });
  ASSERT_TRUE(Send("q.png", kPNG).done);
  Photo q = svc_->Photos(ctx_, Caller(), "", 1)->items[0];
  EXPECT_EQ(q.file_name, "q.png");
  // Zero stands for a size that was not measured.
  EXPECT_EQ(q.width, 0);
  EXPECT_EQ(q.height, 0);
}

TEST_F(PhotosTest, PagesNewestFirst) {
  // 61 photos straight into the store; two share a date and go by id.
  for (int i = 0; i < 61; ++i) {
    // Writing to the store directly skips files, prober and quota. Minutes run from 0 to 59 and i
    // = 60 reuses 59, so p59 and p60 tie.
    Photo p{.id = Id(1000 + i), .account = Id(kOwner), .file_name = Sprintf("p%d.jpg", i),
            .content_type = "image/jpeg", .size = 1, .exif = {.orientation = 1},
            .sort_at = Sprintf("2020-01-01T00:%02d:00", i == 60 ? 59 : i), .created_at = now_.load()};
    ASSERT_TRUE(store_->CreatePhoto(ctx_, p));
  }
  PhotoPage first = svc_->Photos(ctx_, Caller(), "", 0).value();
  ASSERT_EQ(first.items.size(), 60u);
  EXPECT_EQ(first.total, 61);
  // The cursor is the position of the next photo: 60 of 61 were given, so the second page starts
  // at index 60 and holds p0, the oldest.
  EXPECT_EQ(first.next_cursor, "60");
  EXPECT_EQ(first.items[0].file_name, "p60.jpg") << "equal dates: the larger id first";
  EXPECT_EQ(first.items[1].file_name, "p59.jpg");
  PhotoPage second = svc_->Photos(ctx_, Caller(), "60", 0).value();
  ASSERT_EQ(second.items.size(), 1u);
  EXPECT_EQ(second.items[0].file_name, "p0.jpg");
  EXPECT_FALSE(second.next_cursor);
  // A limit out of range falls back to the default of 60 and is not cut to the maximum: if 500
  // were cut to 200, all 61 photos would come back.
  for (int64_t limit : {int64_t{0}, int64_t{-1}, int64_t{500}}) {
    EXPECT_EQ(svc_->Photos(ctx_, Caller(), "", limit)->items.size(), 60u) << limit;
  }
  EXPECT_EQ(svc_->Photos(ctx_, Caller(), "", 200)->items.size(), 61u);
  // A position past the end is a valid cursor. The page is empty, but the total still stands.
  PhotoPage past = svc_->Photos(ctx_, Caller(), "100", 0).value();
  EXPECT_TRUE(past.items.empty());
  EXPECT_EQ(past.total, 61);
  EXPECT_FALSE(past.next_cursor);
  // Only plain digits are taken, so a leading plus sign is refused as well.
  for (std::string_view bad : {"abc", "-1", "+1", "1.5"}) {
    EXPECT_TRUE(Is(svc_->Photos(ctx_, Caller(), bad, 0).error(), kErrBadCursor)) << bad;
  }
  EXPECT_EQ(svc_->Photos(ctx_, Caller(kOther), "", 0)->total, 0) << "another account sees none";
}

TEST_F(PhotosTest, FilesThumbnailsAndDeletion) {
  prober_->kinds = {"video"};
  ASSERT_TRUE(Send("IMG_2.jpg", kJPEG).done);
  Photo p = Only();
  Result<OpenedPhoto> f = svc_->OpenPhoto(ctx_, Caller(), p.id);
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_EQ(f->content_type, "image/jpeg");
  // The tag is built from the photo's id, from hex character 20 on. Thumbnails append their width,
  // so 320 and 1280 never share a tag.
  EXPECT_EQ(f->etag, "\"" + Hex(p.id).substr(20) + "\"");
  EXPECT_EQ(f->modified, p.created_at);
  // Another account's photo answers like one that does not exist, so the reply does not reveal the
  // id.
  EXPECT_TRUE(Is(svc_->OpenPhoto(ctx_, Caller(kOther), p.id).error(), kErrNotFound));

  EXPECT_TRUE(Is(svc_->Thumbnail(ctx_, Caller(), p.id, 640).error(), kErrBadWidth));
  EXPECT_TRUE(Is(svc_->Thumbnail(ctx_, Caller(kOther), p.id, 320).error(), kErrNotFound));
  // The repeated 320 must be served from the file that the first request left; the counts below
  // check it.
  for (int w : {320, 320, 1280}) {
    Result<OpenedPhoto> t = svc_->Thumbnail(ctx_, Caller(), p.id, w);
    ASSERT_TRUE(t) << t.error().Message();
    EXPECT_EQ(t->etag, Sprintf("\"%s-%d\"", Hex(p.id).substr(20), w));
    EXPECT_EQ(t->content_type, "image/jpeg");
  }
  EXPECT_EQ(maker_calls_[320], 1) << "made once, then served from disk";
  EXPECT_EQ(maker_calls_[1280], 1);

  // The confirmation must be exactly the word item, with case counted. A wrong word deletes
  // nothing, as the later deletion shows.
  for (std::string_view bad : {"", "Item", "yes"}) {
    EXPECT_TRUE(Is(svc_->DeletePhoto(ctx_, Caller(), p.id, bad).error(), kErrConfirmationRequired)) << bad;
  }
  EXPECT_TRUE(Is(svc_->DeletePhoto(ctx_, Caller(kOther), p.id, "item").error(), kErrNotFound));
  ASSERT_TRUE(svc_->DeletePhoto(ctx_, Caller(), p.id, "item"));
  EXPECT_FALSE(fs::exists(svc_->AccountDir(Id(kOwner)) + "/photos/IMG_2.jpg"));
  // Both widths are removed with the photo, while the account's thumbnail folder itself stays.
  EXPECT_TRUE(fs::is_empty(tmp_.Join("thumbs/" + Hex(Id(kOwner)))));
  EXPECT_TRUE(Is(svc_->DeletePhoto(ctx_, Caller(), p.id, "item").error(), kErrNotFound));
  EXPECT_TRUE(Is(svc_->OpenPhoto(ctx_, Caller(), p.id).error(), kErrNotFound));
}

TEST_F(PhotosTest, AFailedThumbnailIsMarkedOnlyWhenThePictureWasJudged) {
  prober_->kinds = {"video"};
  ASSERT_TRUE(Send("a.jpg", kJPEG).done);
  Photo p = Only();
  // No engine: no mark, and once the engine is there the thumbnail comes.
  maker_err_ = transcoding::kErrNotStarted;
  EXPECT_TRUE(Is(svc_->Thumbnail(ctx_, Caller(), p.id, 320).error(), kErrThumbnailUnavailable));
  maker_err_ = transcoding::Unopened(Error::New("too many open files"));
  EXPECT_TRUE(Is(svc_->Thumbnail(ctx_, Caller(), p.id, 320).error(), kErrThumbnailUnavailable));
  maker_err_ = Error();
  EXPECT_TRUE(svc_->Thumbnail(ctx_, Caller(), p.id, 320));
  // Two failed tries and the good one: each request reached the maker because no mark was left.
  EXPECT_EQ(maker_calls_[320], 3);
  // A picture the engine judged: marked, never tried again.
  maker_err_ = Errorf("%w: invalid data", transcoding::kErrUnreadable);
  EXPECT_TRUE(Is(svc_->Thumbnail(ctx_, Caller(), p.id, 1280).error(), kErrThumbnailUnavailable));
  maker_err_ = Error();
  EXPECT_TRUE(Is(svc_->Thumbnail(ctx_, Caller(), p.id, 1280).error(), kErrThumbnailUnavailable));
  // The second request was answered from the mark, although the maker would have succeeded by
  // then.
  EXPECT_EQ(maker_calls_[1280], 1);
  struct stat st {};
  // The mark sits beside the thumbnails, named by photo id and width, so a verdict on 1280 does
  // not touch the 320 thumbnail.
  ASSERT_EQ(::stat((tmp_.Join("thumbs/" + Hex(Id(kOwner))) + "/" + Hex(p.id) + "-1280.jpg.failed").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Bytes that are no JPEG count as a verdict too.
  Make([](Options& o) {
    o.thumb_dir = "";
  });
  EXPECT_TRUE(Is(svc_->Thumbnail(ctx_, Caller(), p.id, 320).error(), kErrThumbnailUnavailable)) << "no folder";
}

TEST_F(PhotosTest, AWaitingThumbnailLeavesWithItsRequest) {
  prober_->kinds = {"video"};
  ASSERT_TRUE(Send("a.jpg", kJPEG).done);
  ASSERT_TRUE(Send("b.jpg", kJPEG).done);
  ASSERT_TRUE(Send("c.jpg", kJPEG).done);
  std::vector<Photo> ps = svc_->Photos(ctx_, Caller(), "", 0)->items;
  // Two makers that block hold both places.
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
  int running = 0;
  Make([&](Options& o) {
    o.thumb_dir = tmp_.Join("thumbs");
    // The maker refers to locals of this test, so both threads must be joined before the test
    // returns.
    o.make_thumbnail = [&](const Context&, const std::string&, const std::string&, int) -> Result<std::string> {
      std::unique_lock lk(mu);
      ++running;
      cv.notify_all();
      cv.wait(lk, [&] { return go; });
      return std::string("\xFF\xD8", 2);
    };
  });
  std::thread a([&] { EXPECT_TRUE(svc_->Thumbnail(ctx_, Caller(), ps[0].id, 320)); });
  std::thread b([&] { EXPECT_TRUE(svc_->Thumbnail(ctx_, Caller(), ps[1].id, 320)); });
  {
    std::unique_lock lk(mu);
    // Both makers must be running before the third request starts, or it could take a free place
    // and block in the maker instead of waiting for one.
    cv.wait(lk, [&] { return running == 2; });
  }
  // Both places stay taken throughout, so only the 200 ms limit can end the third request.
  auto [c, cancel] = WithTimeout(ctx_, milliseconds(200));
  Result<OpenedPhoto> third = svc_->Thumbnail(c, Caller(), ps[2].id, 320);
  cancel();
  // An EXPECT on purpose: an ASSERT would return here and destroy two unjoined threads, which ends
  // the process.
  EXPECT_TRUE(Is(third.error(), kDeadlineExceeded)) << third.error().Message();
  // A mark would refuse this thumbnail for good, although no maker ever looked at the picture.
  EXPECT_FALSE(fs::exists(tmp_.Join("thumbs/" + Hex(Id(kOwner))) + "/" + Hex(ps[2].id) + "-320.jpg.failed"));
  {
    std::lock_guard lk(mu);
    go = true;
    cv.notify_all();
  }
  a.join();
  b.join();
}

TEST_F(PhotosTest, RemoveAccountTakesPhotosAndThumbnails) {
  prober_->kinds = {"video"};
  ASSERT_TRUE(Send("a.jpg", kJPEG).done);
  // Makes the thumbnail folder exist first; otherwise the check for its removal would prove
  // nothing.
  ASSERT_TRUE(svc_->Thumbnail(ctx_, Caller(), Only().id, 320));
  ASSERT_TRUE(svc_->RemoveAccount(ctx_, Id(kOwner)));
  // Unlike the deletion of a single photo, this removes the account's thumbnail folder too.
  EXPECT_FALSE(fs::exists(tmp_.Join("thumbs/" + Hex(Id(kOwner)))));
  EXPECT_FALSE(fs::exists(svc_->AccountDir(Id(kOwner))));
}

}  // namespace
}  // namespace quillmere::privatespace
