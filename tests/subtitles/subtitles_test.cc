// The subtitles package on its own: the saved-subtitle folders, the file hash, the module
// calls through a fake program call, and the service over a fake catalogue and provider.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "catalog/errors.h"
#include "modules/protocol/protocol.h"
#include "subtitles/subtitles.h"
#include "testing/tempdir.h"

namespace quillmere::subtitles {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The smallest useful SubRip text, with one numbered cue and its arrow line. The arrow matters,
// since Save refuses a text without one.
constexpr std::string_view kSRT = "1\n00:00:01,000 --> 00:00:02,000\nBonjour\n";

void Write(const std::string& path, std::string_view data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}
std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
// Each number gives different bytes, which the tests need because Save refuses content already
// present in the folder. A test that reuses a number does so to provoke that refusal, or writes
// the files itself.
std::string SRT(int n) { return std::string(kSRT) + std::to_string(n) + "\n"; }

// Gives each test an empty store and a fresh file id, whose folder is "subtitles/" followed by the
// id. Tests write into that folder directly to set up states that Save would not produce, such as
// misnamed files or a counter near its end.
class StoreTest : public ::testing::Test {
 protected:
  std::string Folder() { return tmp_.Join("subtitles/" + file_.String()); }
  std::vector<std::string> Names() {
    std::vector<std::string> out;
    for (const catalog::Sidecar& s : store_.Saved(file_)) out.push_back(s.rel_path);
    return out;
  }
  testing::TempDir tmp_;
  // Built from tmp_, so tmp_ must stay declared above it: members are initialised in the order
  // they are declared.
  Store store_{tmp_.Join("subtitles")};
  id::ID file_ = id::New();
};

TEST_F(StoreTest, SavedFilesAreListedAsTracksOfTheirFolder) {
  Write(Folder() + "/2.eng.srt", SRT(2));
  Write(Folder() + "/1.fre.sdh.vtt", "WEBVTT\n\n00:01.000 --> 00:02.000\nSalut\n");
  Write(Folder() + "/10000.fre.srt", SRT(3));  // five digits
  Write(Folder() + "/3.fr.srt", SRT(3));       // two letters
  Write(Folder() + "/.from-2", "subtitles.opensubtitles:r2");
  // This folder, the link and the pipe below have well-formed names, so only their type can keep
  // them out of the list. Saved must check for a plain file without following the link or waiting
  // on the pipe.
  fs::create_directory(Folder() + "/4.ger.srt");
  fs::create_symlink(Folder() + "/2.eng.srt", Folder() + "/5.ita.srt");
  ASSERT_EQ(mkfifo((Folder() + "/6.spa.srt").c_str(), 0600), 0);

  std::vector<catalog::Sidecar> saved = store_.Saved(file_);
  // Of the seven subtitle names written, only two are both well formed and plain files.
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_EQ(saved[0].rel_path, "2.eng.srt");  // by language
  EXPECT_EQ(saved[0].stream.codec, "subrip");
  EXPECT_EQ(saved[1].rel_path, "1.fre.sdh.vtt");
  EXPECT_EQ(saved[1].stream.codec, "webvtt");
  EXPECT_TRUE(saved[1].stream.hearing_impaired);
  EXPECT_EQ(saved[1].stream.title, "OpenSubtitles");
  EXPECT_EQ(saved[1].stream.subtitle_format, "text");
  EXPECT_EQ(saved[1].root, Folder());
  for (const catalog::Sidecar& s : saved) {
    // The index is computed from the name alone, so it stays the same between listings and can be
    // found again without a stored table.
    EXPECT_EQ(s.stream.index, IndexOf(s.rel_path));
    EXPECT_GE(s.stream.index, 900000);
    EXPECT_LT(s.stream.index, 990000);
    // An index from 900000 to 989999 has six digits, and the track id puts one letter before it,
    // which makes 7 characters.
    EXPECT_EQ(catalog::TrackID(s.stream).size(), 7u);
  }
  EXPECT_EQ(store_.Origins(file_), std::set<std::string>{"subtitles.opensubtitles:r2"});
  EXPECT_TRUE(store_.Saved(id::New()).empty()) << "no folder, nothing listed";
}

TEST_F(StoreTest, NumbersOnlyGrowAndTheFolderHoldsThirtyTwo) {
  Write(Folder() + "/1.fre.srt", SRT(1));
  Write(Folder() + "/2.eng.srt", SRT(2));
  Write(Folder() + "/.next", "3\n");
  // Taken before the removal, because the same index is used again below to show that it no longer
  // finds anything.
  int64_t index2 = IndexOf("2.eng.srt");
  ASSERT_TRUE(store_.Remove(index2, file_));
  EXPECT_FALSE(fs::exists(Folder() + "/2.eng.srt"));
  quillmere::Result<catalog::Sidecar> s = store_.Save(file_, "eng", false, SRT(3), "subtitles.opensubtitles:x");
  ASSERT_TRUE(s) << s.error().Message();
  // Number 2 is free again, yet the new file gets 3 from ".next". A number is not given out twice,
  // so the track id of a removed subtitle cannot come to mean another one.
  EXPECT_EQ(s->rel_path, "3.eng.srt");
  EXPECT_EQ(Read(Folder() + "/.next"), "4");
  EXPECT_EQ(Read(Folder() + "/.from-3"), "subtitles.opensubtitles:x");
  struct stat st {};
  ASSERT_EQ(stat((Folder() + "/3.eng.srt").c_str(), &st), 0);
  // The saved file is readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_TRUE(Is(store_.Remove(index2, file_).error(), kErrNotFound));
  ASSERT_TRUE(store_.Remove(s->stream.index, file_));
  EXPECT_FALSE(fs::exists(Folder() + "/.from-3")) << "the origin goes with its file";

  // Adds numbers 4 to 35, which is 32 files beside the remaining "1.fre.srt", so the folder is at
  // its limit. The bytes of SRT(99) are new, so the refusal comes from the count and not from a
  // duplicate.
  for (int n = 4; n < 36; n++) Write(Folder() + "/" + std::to_string(n) + ".fre.srt", SRT(n));
  quillmere::Result<catalog::Sidecar> full = store_.Save(file_, "fre", false, SRT(99), "");
  ASSERT_FALSE(full);
  EXPECT_TRUE(Is(full.error(), kErrFull));

  id::ID other = id::New();
  // This folder holds no subtitles, but its counter has run past four digits. A five-digit name
  // would not be listed, as the first test shows, so Save reports the folder as full.
  Write(tmp_.Join("subtitles/" + other.String() + "/.next"), "10000");
  quillmere::Result<catalog::Sidecar> past = store_.Save(other, "fre", false, SRT(1), "");
  ASSERT_FALSE(past);
  EXPECT_TRUE(Is(past.error(), kErrFull));
}

TEST_F(StoreTest, OnlySubtitleTextIsKept) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string language;
    std::string saved;  // the file's name, or the error's message
  } cases[] = {
      {"BOM and WEBVTT", "\xEF\xBB\xBF\n WEBVTT\n\n00:01.000 --> 00:02.000\nSalut\n", "fre", "1.fre.vtt"},
      {"SubRip, hearing impaired", SRT(1), "eng", "2.eng.sdh.srt"},
      {"the same bytes again", SRT(1), "eng", "this subtitle is already saved for this file"},
      {"no arrow", "1\nBonjour\n", "fre", "the file received is not a subtitle file"},
      {"a zero byte", std::string(kSRT) + std::string(1, '\0'), "fre", "the file received is not a subtitle file"},
      {"invalid UTF-8", std::string(kSRT) + "\xC3", "fre", "the file received is not a subtitle file"},
      {"too large", std::string(kSRT) + std::string(kMaxFileBytes, 'a'), "fre", "the subtitle file is too large"},
      {"a language of two letters", SRT(5), "fr", "unknown language"},
  };
  // The rows share one folder and run in order: the third is a duplicate only because the second
  // was saved, and the second gets number 2 because the first took 1.
  for (const Case& c : cases) {
    // The row's name doubles as the switch for the hearing impaired flag, so renaming that row
    // changes the test.
    quillmere::Result<catalog::Sidecar> s = store_.Save(file_, c.language, c.name == "SubRip, hearing impaired", c.bytes, "");
    EXPECT_EQ(s ? s->rel_path : s.error().Message(), c.saved) << c.name;
  }
  // Only the three bytes of the mark go. The line break and the space before WEBVTT are kept as
  // received.
  EXPECT_EQ(Read(Folder() + "/1.fre.vtt").substr(0, 3), "\n W") << "the mark is dropped";
  // Neither a save nor a refusal may leave a temporary file behind.
  for (const auto& e : fs::directory_iterator(Folder()))
    EXPECT_FALSE(e.path().filename().string().starts_with(".tmp-")) << e.path();
}

TEST_F(StoreTest, TheSweepForgetsTheFilesGoneOnly) {
  id::ID kept = id::New(), gone = id::New();
  Write(tmp_.Join("subtitles/" + kept.String() + "/1.fre.srt"), SRT(1));
  Write(tmp_.Join("subtitles/" + gone.String() + "/1.fre.srt"), SRT(1));
  fs::create_directories(tmp_.Join("subtitles/not-an-id"));
  // The same id in capitals is a second folder name for one file. It must not be counted, since
  // the store itself writes names in the form that String gives.
  std::string upper = kept.String();
  for (char& ch : upper) ch = static_cast<char>(std::toupper(ch));
  fs::create_directories(tmp_.Join("subtitles/" + upper));
  EXPECT_EQ(store_.Files().size(), 2u);

  std::vector<id::ID> asked;
  // The callback receives the ids that have folders and returns those that are gone. The sweep
  // deletes just the folders named in that answer, so an id left out of it keeps its subtitles.
  quillmere::Result<int64_t> n = store_.Sweep(Context(), [&](const Context&, const std::vector<id::ID>& files) {
    asked = files;
    return quillmere::Result<std::vector<id::ID>>(std::vector<id::ID>{gone});
  });
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(asked.size(), 2u);
  EXPECT_TRUE(fs::exists(tmp_.Join("subtitles/" + kept.String())));
  EXPECT_FALSE(fs::exists(tmp_.Join("subtitles/" + gone.String())));

  // The folder of this store was never created, which must count as nothing to do and not as an
  // error.
  Store empty(tmp_.Join("nothing"));
  bool called = false;
  EXPECT_EQ(*empty.Sweep(Context(), [&](const Context&, const std::vector<id::ID>&) {
    called = true;
    return quillmere::Result<std::vector<id::ID>>(std::vector<id::ID>{});
  }), 0);
  EXPECT_FALSE(called) << "nothing is asked without folders";
}

TEST(MovieHash, SmallFilesHaveNoneAndSumsMatchAnotherImplementation) {
  testing::TempDir tmp;
  auto make = [&](const std::string& name, size_t size) {
    std::string d(size, '\0');
    // Gives a fixed pattern that any other program can rebuild: byte 1 is 7, and byte 256 is (1792
    // + 1) % 251 = 36. Changing the formula makes the expected hashes below wrong.
    for (size_t i = 0; i < size; i++) d[i] = static_cast<char>((i * 7 + i / 256) % 251);
    Write(tmp.Join(name), d);
  };
  // The first two sizes sit on either side of the limit: 65535 bytes are too few, 65536 are
  // enough.
  make("small.mkv", 65535);
  make("block.mkv", 65536);
  make("film.mkv", 200000);
  quillmere::Result<std::string> small = MovieHash(tmp.Join(""), "small.mkv");
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error().Message(), "subtitles: file too small for a hash");
  // The values come from a short Python program summing the same words.
  EXPECT_EQ(MovieHash(tmp.Join(""), "block.mkv").value(), "e7e9082d323e3d24");
  EXPECT_EQ(MovieHash(tmp.Join(""), "film.mkv").value(), "6a7a9bb7b5cddae3");
  EXPECT_FALSE(MovieHash(tmp.Join(""), "../film.mkv")) << "only inside its folder";
}

TEST(CleanLanguages, KeepsFiveValidTagsSorted) {
  // After trimming and lowering, " FR " and "fr" are one tag, and "eng" and "e" are dropped
  // because the language part must have two letters. That leaves six tags, of which "pt" is the
  // one lost to the limit of five.
  EXPECT_EQ(CleanLanguages({" FR ", "fr", "en-us", "eng", "e", "de", "it", "es", "pt"}),
            (std::vector<std::string>{"de", "en-us", "es", "fr", "it"}));
  EXPECT_EQ(CleanLanguages({"FR", " en ", "fr", "pt-BR"}), (std::vector<std::string>{"en", "fr", "pt-br"}));
  // Each entry fails on its form: three letters, a whole word, an underscore in place of the
  // hyphen, and no text at all. Nothing is repaired or shortened to fit.
  EXPECT_TRUE(CleanLanguages({"fre", "english", "pt_BR", ""}).empty());
}

// --- The module calls.

struct FakeCall {
  json answer;
  std::optional<quillmere::Error> error;
  bool hang = false;
  int calls = 0;
  json last_params;
  // The returned function holds a pointer to this object, so the FakeCall must outlive the Remote
  // that uses it. A hang wins over an error, and an error over the answer; the count and the
  // parameters are recorded in each case.
  CallFunc Func() {
    return [this](const Context& ctx, std::string_view, const json& params, json& result) -> Status {
      calls++;
      last_params = params;
      if (hang) {
        // Waits on the context and not on a plain sleep, so a deadline set by the caller ends the
        // wait early and its error is what comes back.
        ctx.WaitFor(seconds(5));
        return Fail(ctx.Err());
      }
      if (error) return Fail(*error);
      result = answer;
      return Ok();
    };
  }
};

// Builds the error as the module protocol would deliver it. The message is the same each time, so
// the tests can only tell the cases apart by code, reason and wait.
quillmere::Error ModuleError(std::string code, std::string reason, int64_t retry) {
  return quillmere::Error::Make(protocol::Error(std::move(code), "Réessayez plus tard", std::move(reason), retry));
}

TEST(Remote, SearchAnswersAreCheckedAndCapped) {
  FakeCall call;
  json results = json::array();
  // The first three rows are dropped for an empty id, an id of 65 characters and an overlong
  // language. The fourth is valid by itself but repeats the id of the third, which counts as seen
  // although that row was dropped.
  results.push_back({{"id", ""}});
  results.push_back({{"id", std::string(65, 'x')}});
  results.push_back({{"id", "dup"}, {"language", "much-too-long"}});
  results.push_back({{"id", "dup"}, {"language", "fr"}});  // its id was seen already
  for (int i = 0; i < 100; i++)
    results.push_back({{"id", "r" + std::to_string(i)}, {"language", "fr"}, {"release", "Film\t2010"},
                       {"downloads", -5}, {"saved", true}, {"hash_match", true}});
  call.answer = {{"results", results},
                 {"credit", "Données d'OpenSubtitles\n"},
                 {"quota", {{"remaining", 10}, {"reset_at", "2025-01-01T12:00:00+02:00"}}}};
  Remote remote(call.Func());
  quillmere::Result<Answer> a = remote.Search(Context(), Query{.title = "Film", .languages = {"fr"}});
  ASSERT_TRUE(a) << a.error().Message();
  // Of the 104 rows, 100 are usable and 60 are kept, starting with "r0".
  ASSERT_EQ(a->results.size(), 60u);
  EXPECT_EQ(a->results[0].id, "r0");
  EXPECT_EQ(a->results[0].release, "Film 2010");
  EXPECT_EQ(a->results[0].downloads, 0);
  // The module claimed this result was saved. That claim is ignored, because only the service can
  // compare results with the store.
  EXPECT_FALSE(a->results[0].saved);
  EXPECT_EQ(a->credit, "Données d'OpenSubtitles ");
  ASSERT_TRUE(a->quota);
  // The time is converted to UTC: 12:00 at +02:00 is 10:00Z.
  EXPECT_EQ(a->quota->reset_at, "2025-01-01T10:00:00Z");
  EXPECT_EQ(call.last_params["languages"], json::array({"fr"}));
  // A field that is not set is left out of the request and not sent as 0.
  EXPECT_FALSE(call.last_params.contains("year"));

  // A count outside the accepted range discards the whole quota, while an unreadable date on the
  // next line only empties that field.
  for (int64_t remaining : {-1, 100001}) EXPECT_FALSE(Clean(Quota{.remaining = remaining})) << remaining;
  EXPECT_EQ(Clean(Quota{.remaining = 3, .reset_at = "tomorrow"})->reset_at, "");
}

TEST(Remote, RefusalsBecomeCodesWithTheirWaits) {
  // The reason counts only under the code "subtitles_refused": as a reason, "busy" gives
  // subtitles_busy, but as a code it gives subtitles_unavailable. Waits are bounded too: busy asks
  // for at least 1 second, a quota for at most 172800 (48 hours), and other refusals carry 0 even
  // when the module sent 30.
  struct Case {
    std::string name;
    quillmere::Error err;
    std::string code;
    int status;
    int64_t wait;
  } cases[] = {
      {"busy without a wait", ModuleError("subtitles_refused", "busy", 0), "subtitles_busy", 429, 1},
      {"a quota far away", ModuleError("subtitles_refused", "quota", 500000), "subtitles_quota", 429, 172800},
      {"a quota now", ModuleError("subtitles_refused", "quota", 0), "subtitles_quota", 429, 0},
      {"a login", ModuleError("subtitles_refused", "login", 30), "subtitles_login", 422, 0},
      {"another reason", ModuleError("subtitles_refused", "other", 30), "subtitles_refused", 422, 0},
      {"unavailable", ModuleError("unavailable", "", 0), "subtitles_failed", 502, 0},
      {"another code", ModuleError("busy", "", 5), "subtitles_unavailable", 502, 0},
      {"a closed channel", protocol::kErrClosed, "subtitles_unavailable", 502, 0},
  };
  for (const Case& c : cases) {
    FakeCall call;
    call.error = c.err;
    quillmere::Result<Answer> a = Remote(call.Func()).Search(Context(), Query{});
    ASSERT_FALSE(a) << c.name;
    const CodedError* coded = As<CodedError>(a.error());
    ASSERT_NE(coded, nullptr) << c.name;
    EXPECT_EQ(coded->ErrorCode(), c.code) << c.name;
    EXPECT_EQ(coded->HTTPStatus(), c.status) << c.name;
    EXPECT_EQ(coded->RetryAfterSeconds(), c.wait) << c.name;
  }
  FakeCall slow;
  slow.hang = true;
  // The limit of 50 milliseconds ends the call long before the fake's five seconds, and the user
  // gets a plain message instead of the context's error.
  quillmere::Result<File> f = Remote(slow.Func(), milliseconds(50)).Fetch(Context(), "x");
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Message(), "Le module de sous-titres ne répond pas.");
}

TEST(Remote, FetchedFilesHoldOneByteToTwoMebibytes) {
  // The two sizes lie just outside the allowed range, one byte below and one above. The limit
  // applies to the decoded bytes, not to the longer base64 text.
  for (size_t size : {size_t{0}, kMaxFileBytes + 1}) {
    FakeCall call;
    call.answer = {{"name", "x.srt"}, {"data", EncodeBase64(std::string(size, 'a'))}};
    quillmere::Result<File> f = Remote(call.Func()).Fetch(Context(), "r1");
    ASSERT_FALSE(f) << size;
    EXPECT_TRUE(Is(f.error(), kErrBadFile)) << size;
  }
  FakeCall call;
  // The line break in the name becomes a space, while the data, which has line breaks of its own,
  // must come through unchanged.
  call.answer = {{"name", "x\n.srt"}, {"data", EncodeBase64(std::string(kSRT))}};
  quillmere::Result<File> f = Remote(call.Func()).Fetch(Context(), "r1");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->data, kSRT);
  EXPECT_EQ(f->name, "x .srt");
  EXPECT_EQ(call.last_params, (json{{"id", "r1"}}));
}

// --- The service over a fake catalogue and provider.

class FakeProvider final : public Provider {
 public:
  quillmere::Result<Answer> Search(const Context&, const Query& q) const override {
    queries.push_back(ToJSON(q));
    return answer;
  }
  quillmere::Result<File> Fetch(const Context&, std::string_view) const override {
    fetches++;
    // The count at the end makes the bytes of each fetch different. A second save of one result
    // can then only be refused for its origin, not for equal content.
    return File{.data = std::string(kSRT) + std::to_string(fetches)};
  }
  Answer answer;
  // Mutable because the Provider methods are const, while the fake has to record what it was
  // asked.
  mutable std::vector<json> queries;
  mutable int fetches = 0;
};

// Joins a real store in a temporary folder to a fake catalogue and a fake provider. The default
// user is an administrator and the default target a film with one version; tests adjust target_
// before calling the service.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The callback reads target_ at the time of each call, so a change made later in a test takes
    // effect at the next request. It also counts the lookups, which shows how far a refused
    // request got.
    svc_->SetCatalog([this](const Context&, const identity::Principal&, const id::ID&,
                            const std::optional<id::ID>&) -> quillmere::Result<catalog::SubtitleTarget> {
      targets_++;
      return target_;
    });
    target_.title = "Film";
    target_.year = 2010;
    target_.ids = {{"imdb", "tt01"}, {"tmdb", "12"}};
    // The media folder is never created, so the video cannot be read and no hash can be computed
    // for it.
    target_.playable.source_root = tmp_.Join("media");
    target_.playable.rel_path = "Film (2010)/Film.mkv";
    target_.version_file_id = id::New();
    admin_.role = identity::kRoleAdmin;
    provider_->answer.results = {Result{.id = "a"}, Result{.id = "b"}};
  }
  // Kept out of SetUp so that each test decides when a module is present.
  void Enable() { svc_->Attach(provider_, nullptr); }

  testing::TempDir tmp_;
  std::shared_ptr<Service> svc_ = NewService(NewStore(tmp_.Join("subtitles")));
  std::shared_ptr<FakeProvider> provider_ = std::make_shared<FakeProvider>();
  catalog::SubtitleTarget target_;
  int targets_ = 0;
  identity::Principal admin_;
  id::ID item_ = id::New();
};

TEST_F(ServiceTest, OnlyAdministratorsAndDownloadersAndOnlyWithAModule) {
  identity::Principal member;
  identity::Principal quick = admin_;
  // An administrator who came in by quick unlock has none of the rights tested here, in spite of
  // the role.
  quick.quick_unlocked = true;
  Enable();
  for (const identity::Principal& p : {member, quick}) {
    EXPECT_TRUE(Is(svc_->Search(Context(), p, item_, {}, {"fr"}).error(), kErrForbidden));
    EXPECT_TRUE(Is(svc_->Save(Context(), p, item_, {}, "a", "fr", false).error(), kErrForbidden));
    // The track id is well formed but matches nothing. The answer must still be "forbidden", so
    // the rights are checked before the track is looked up.
    EXPECT_TRUE(Is(svc_->Remove(Context(), p, item_, {}, "s900000").error(), kErrForbidden));
  }
  identity::Principal downloader;
  downloader.policy.downloads_allowed = true;
  EXPECT_TRUE(svc_->Search(Context(), downloader, item_, {}, {"fr"}));

  svc_->Detach(nullptr);
  EXPECT_TRUE(Is(svc_->Search(Context(), admin_, item_, {}, {"fr"}).error(), kErrNoModule));
  EXPECT_TRUE(Is(svc_->Save(Context(), admin_, item_, {}, "a", "fr", false).error(), kErrNoModule));
  // The same call now gets as far as the store and fails there, so the missing module was not what
  // stopped it.
  EXPECT_TRUE(Is(svc_->Remove(Context(), admin_, item_, {}, "s900000").error(), kErrNotFound))
      << "removing needs no module";
}

TEST_F(ServiceTest, SearchesTheFileAndMarksWhatIsSaved) {
  Enable();
  // Both entries are refused by CleanLanguages, which leaves an empty list.
  EXPECT_TRUE(Is(svc_->Search(Context(), admin_, item_, {}, {"fre", "english"}).error(), kErrLanguages));
  EXPECT_EQ(targets_, 1) << "the title is looked up first";
  EXPECT_TRUE(provider_->queries.empty()) << "the module is not asked";

  target_.kind = catalog::Kind::kEpisode;
  target_.series_title = "Série";
  target_.series_ids = {{"tmdb", "99"}};
  target_.season = 2;
  target_.episode = 3;
  // Saves result "b" first, so that the search below has one result whose origin is on record and
  // one without.
  ASSERT_TRUE(svc_->Save(Context(), admin_, item_, {}, "b", "FR", false));
  quillmere::Result<Answer> a = svc_->Search(Context(), admin_, item_, {}, {"fr"});
  ASSERT_TRUE(a);
  ASSERT_EQ(a->results.size(), 2u);
  EXPECT_FALSE(a->results[0].saved);
  EXPECT_TRUE(a->results[1].saved);
  // For an episode the title is that of the series, and the series' own tmdb number goes in the
  // parent field, apart from the episode's. Only the last part of the path is sent as the file
  // name.
  EXPECT_EQ(provider_->queries.back(), (json{{"kind", "episode"},
                                            {"title", "Série"},
                                            {"year", 2010},
                                            {"imdb_id", "tt01"},
                                            {"tmdb_id", "12"},
                                            {"parent_tmdb_id", "99"},
                                            {"season", 2},
                                            {"episode", 3},
                                            {"languages", {"fr"}},
                                            {"file_name", "Film.mkv"}}))
      << "no hash for a file that cannot be read";
}

TEST_F(ServiceTest, SavesOnceByOriginAndRemovesByTrackID) {
  Enable();
  EXPECT_TRUE(Is(svc_->Save(Context(), admin_, item_, {}, "a", "klingon", false).error(), kErrSaveRequest));
  EXPECT_TRUE(Is(svc_->Save(Context(), admin_, item_, {}, std::string(65, 'a'), "fr", false).error(), kErrSaveRequest));
  // The tag "fr-FR" is stored under the three-letter code "fre", and the flag adds "sdh", which
  // gives the name "1.fre.sdh.srt" expected below.
  quillmere::Result<Added> added = svc_->Save(Context(), admin_, item_, {}, "a", "fr-FR", true);
  ASSERT_TRUE(added) << added.error().Message();
  // The JSON text is compared whole, so a field added to or lost from the track summary shows up
  // here as well.
  EXPECT_EQ(catalog::ToJSON(added->track).dump(),
            catalog::ToJSON(catalog::TrackSummary{.id = "s" + std::to_string(IndexOf("1.fre.sdh.srt")),
                                                  .kind = "subtitle",
                                                  .language = "fre",
                                                  .label = "OpenSubtitles",
                                                  .codec = "subrip",
                                                  .subtitle_format = "text",
                                                  .external = true,
                                                  .saved = true,
                                                  .hearing_impaired = true})
                .dump());
  // The language is written differently and the hearing impaired flag is off, yet this is still a
  // duplicate: the origin alone decides.
  EXPECT_TRUE(Is(svc_->Save(Context(), admin_, item_, {}, "a", "fr", false).error(), kErrDuplicate));
  EXPECT_EQ(provider_->fetches, 1) << "a result saved already is not fetched again";

  // Covers a wrong letter, missing digits, a non-digit, a number below the range, a missing prefix
  // and two signs. A lenient number parser would accept "-900000" and "+1", so the digits must be
  // checked strictly.
  for (std::string_view track : {"a3", "s", "sx", "s12", "12", "s-900000", "s+1"})
    EXPECT_TRUE(Is(svc_->Remove(Context(), admin_, item_, {}, track).error(), kErrNotFound)) << track;
  ASSERT_TRUE(svc_->Remove(Context(), admin_, item_, {}, added->track.id));
  // Asks the store directly under the version's file id, the key the service saved with.
  EXPECT_TRUE(svc_->store()->Saved(target_.version_file_id).empty());
}

}  // namespace
}  // namespace quillmere::subtitles
