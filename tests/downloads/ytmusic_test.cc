// YouTube Music through the download service: the catalogue calls and their errors, the
// viewer names, passages (songs fetched by the module into the server's own folder), their
// sweep, the keep rule and the songs already held; over a fake module program.
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "downloads/downloads.h"
#include "mediaanalysis/mediaanalysis.h"
#include "modules/protocol/protocol.h"
#include "platform/secretbox/secretbox.h"
#include "service_fixture.h"
#include "ytmusic_program.h"

namespace quillmere::downloads {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using fakes::Answer;
using FakeModule = fakes::YTMusicProgram;

// An analysis of every file: an audio stream, and the tags and length the test says.
class FakeProber final : public mediaanalysis::Prober {
 public:
  // Gives the same analysis whatever the path, and does not open the file, so paths that do not
  // exist can be probed too. The lock is there because the service may probe from its own threads.
  quillmere::Result<mediaanalysis::Analysis> Probe(const Context&, const storage::Root&, std::string_view rel) override {
    std::lock_guard lock(mu_);
    probes++;
    mediaanalysis::Analysis a{.duration = length};
    a.streams.push_back({.index = 0, .kind = "audio", .codec = "opus", .channels = 2});
    a.tags = tags;
    (void)rel;
    return a;
  }
  std::mutex mu_;
  // 200 seconds, the 200000 ms that the search for songs already held is expected to ask for.
  Duration length = seconds(200);
  std::map<std::string, std::string> tags{{"title", "Titre"}, {"artist", "Groupe"}};
  int probes = 0;
};

// Log lines, kept whole across threads.
class Lines {
 public:
  // The sink keeps a pointer to this object, so a Lines has to outlive the loggers made from it.
  // The level is debug so that no line is filtered out before it can be counted.
  logging::Logger Logger() {
    return logging::NewWith(
        [this](std::string_view line) {
          std::lock_guard lock(mu_);
          text_ += std::string(line) + "\n";
          return Status();
        },
        "json", logging::NewLevel(logging::kDebug), nullptr);
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }
  size_t Count(std::string_view msg) {
    // The needle includes the closing quote, so a message that merely begins with msg is not
    // counted. It expects JSON without a space after the colon, and msg must hold no character
    // that JSON escapes.
    std::string t = Text(), needle = "\"msg\":\"" + std::string(msg) + "\"";
    size_t n = 0;
    for (size_t at = t.find(needle); at != std::string::npos; at = t.find(needle, at + 1)) n++;
    return n;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// The id also names the song's file, "<id>.opus", in both the module's folder and the server's
// own.
constexpr const char* kSong = "dQw4w9WgXcQ";

// Runs a real Service over the fake module and prober. The module is not attached by SetUp: a test
// calls Bind when it wants one, which leaves room to check the answers given without it. A test
// that replaces module_ must build a new service and Bind again.
class YouTubeMusicTest : public DownloadServiceTest {
 protected:
  void SetUp() override {
    DownloadServiceTest::SetUp();
    std::vector<uint8_t> key(32, 7);
    box_ = secretbox::Box::New(key).value();
    module_dir_ = tmp_.Join("module");
    // The fake module writes its songs into this folder through ofstream, which does not create
    // missing folders.
    ASSERT_TRUE(MkdirAll(module_dir_ + "/ytmusic", 0700));
    Make();
  }
  // Builds a fresh service on the same store and folders, so what a test sees afterwards comes
  // from disk or the store and not from memory. The module has to be attached again with Bind.
  void Make() {
    svc_ = Service::New({.store = store_,
                         .box = box_,
                         .libraries = libs_,
                         .queue = queue_,
                         .bus = bus_,
                         .logger = lines_.Logger(),
                         .incoming = tmp_.Join("downloads"),
                         .probe = prober_,
                         .now = [this] {
                           // The service reads the clock from its own threads too, hence the lock
                           // around now_.
                           std::lock_guard lock(clock_mu_);
                           return now_;
                         },
                         .ytmusic_limit = milliseconds(200),
                         .passage_poll = milliseconds(5)});
    svc_->SetEnabled(true, 0);
  }
  // Attaches whatever module_ points to at this moment; assigning module_ later does not change
  // what the service talks to.
  void Bind() {
    svc_->AttachYTMusic(this, FetchProgram{.program = module_, .data_dir = module_dir_}, true);
  }
  void Advance(Duration d) {
    std::lock_guard lock(clock_mu_);
    now_ += d;
  }
  // The module delivers a file of size bytes for each song it is asked to add.
  void Delivers(int64_t size) {
    // The ref "r" is a placeholder: the hook below replaces it with the video id, so that each
    // song has a ref of its own.
    module_->Set("ytmusic.add", {.result = {{"ref", "r"}, {"size", 0}, {"done", 0}}});
    module_->Set("ytmusic.stop", {.result = json::object()});
    module_->Hook([this, size](const std::string& method, const json& params, Answer& a) {
      if (method == "ytmusic.add") {
        // Takes what follows "v=" in the link, so ".../watch?v=abc" gives "abc".
        std::string video = params["link"].get<std::string>().substr(params["link"].get<std::string>().find("v=") + 2);
        a.result["ref"] = video;
      }
      if (method == "ytmusic.status") {
        // The file is written at the first status call and reported complete in the same answer,
        // so a fetch ends at its first poll. The path given is relative to the module's "ytmusic"
        // folder.
        std::string ref = params["ref"];
        std::string rel = ref + ".opus";
        std::ofstream(module_dir_ + "/ytmusic/" + rel, std::ios::binary) << std::string(static_cast<size_t>(size), 'o');
        a.result = {{"ref", ref}, {"size", size}, {"done", size}, {"complete", true},
                    {"files", {{{"path", rel}, {"size", size}}}}};
      }
    });
    // The entry must exist even though the hook fills it: the program answers "unknown" for a
    // method without an entry before the hook is run.
    module_->Set("ytmusic.status", {.result = json::object()});
  }
  // Polls for up to 2000 × 5 ms, 10 seconds. Polling is not neutral: Passage starts a fetch for a
  // song that is absent, and a failure is reported once, so waiting for "failed" uses up that
  // report.
  Service::PassageState WaitFor(const std::string& video, const std::string& state) {
    Service::PassageState st;
    for (int i = 0; i < 2000; i++) {
      Result<Service::PassageState> got = svc_->Passage(video);
      EXPECT_TRUE(got) << got.error().Message();
      if (!got) return st;
      st = *got;
      if (st.state == state) return st;
      std::this_thread::sleep_for(milliseconds(5));
    }
    // On a timeout the test is marked failed and the last state seen is returned, so the caller's
    // own checks still run.
    ADD_FAILURE() << video << " never " << state << ", last " << st.state;
    return st;
  }
  std::string Passages() { return tmp_.Join("downloads/passage"); }

  std::shared_ptr<const secretbox::Box> box_;
  std::shared_ptr<FakeModule> module_ = std::make_shared<FakeModule>();
  std::shared_ptr<FakeProber> prober_ = std::make_shared<FakeProber>();
  Lines lines_;
  std::string module_dir_;
  std::mutex clock_mu_;
};

TEST_F(YouTubeMusicTest, CatalogueErrors) {
  downloads::ytmusicwire::Home home;
  // Flattens one call into "status code message", so that the whole error can be compared as a
  // single string. The status is 0 when the error carries no code.
  auto code = [&]() -> std::string {
    Status s = svc_->YouTubeMusic(ctx_, "ytmusic.home", downloads::ytmusicwire::HomeRequest{}, home);
    if (s) return "ok";
    const CodedError* e = As<CodedError>(s.error());
    return Sprintf("%d %s %s", e ? e->HTTPStatus() : 0, ErrorCodeOf(s.error()), s.error().Message());
  };
  EXPECT_EQ(code(), "409 ytmusic_unavailable YouTube links need the YouTube Music module");
  Bind();
  // Module errors are translated rather than passed on: both "bad_request" and "ytmusic_bad_link"
  // become 400 ytmusic_bad_request, and a code without a mapping, such as "busy", becomes 502. A
  // line break in a message turns into a space. A result of the wrong shape, shelves as a number,
  // is told like silence.
  struct {
    Answer answer;
    std::string want;
  } cases[] = {
      {{.code = "unknown", .message = "?"},
       "501 ytmusic_too_old the YouTube Music module does not know this call yet: update it"},
      {{.code = "bad_request", .message = "mauvais"}, "400 ytmusic_bad_request mauvais"},
      {{.code = "ytmusic_bad_link", .message = "lien"}, "400 ytmusic_bad_request lien"},
      {{.code = "ytmusic_refused", .message = "Refusé\npar YouTube"}, "404 ytmusic_refused Refusé par YouTube"},
      {{.code = "busy", .message = "plus tard"}, "502 ytmusic_failed YouTube Music: plus tard"},
      {{.silent = true}, "502 ytmusic_failed YouTube Music did not answer"},
      {{.result = json{{"shelves", 3}}}, "502 ytmusic_failed YouTube Music did not answer"},
      {{.result = json{{"account", true}, {"shelves", json::array()}}}, "ok"},
  };
  for (const auto& c : cases) {
    module_->Set("ytmusic.home", c.answer);
    EXPECT_EQ(code(), c.want) << c.answer.result.dump();
  }
  // home is shared by the calls above; the account flag comes from the last case, the one that
  // succeeds.
  EXPECT_TRUE(home.account);
  // A caller who went away is told so, not that the module failed.
  module_->Set("ytmusic.home", {.silent = true});
  auto [gone, cancel] = WithCancel(ctx_);
  std::thread t([c = cancel] {
    // 20 ms is well within the 200 ms that the service gives the module, so the caller's
    // cancellation comes first and not the service's own time limit.
    std::this_thread::sleep_for(milliseconds(20));
    c();
  });
  Status s = svc_->YouTubeMusic(gone, "ytmusic.home", downloads::ytmusicwire::HomeRequest{}, home);
  t.join();
  // The plain cancellation comes through, not the 502 that the same silent module earned above.
  EXPECT_TRUE(Is(s.error(), kCanceled)) << s.error().Message();
}

TEST_F(YouTubeMusicTest, AnswersAreCleanedAndViewersNamed) {
  Bind();
  // Both addresses are plain http. The item is expected to survive with its image and link
  // emptied, not to be dropped from the list.
  json item{{"kind", "track"}, {"id", kSong}, {"title", "T"}, {"image", "http://i.ytimg.com/a.jpg"},
            {"link", "http://music.youtube.com/watch?v=" + std::string(kSong)}};
  module_->Set("ytmusic.radio", {.result = {{"video", kSong}, {"items", {item}}}});
  downloads::ytmusicwire::Radio radio;
  ASSERT_TRUE(svc_->YouTubeMusic(ctx_, "ytmusic.radio", downloads::ytmusicwire::RadioRequest{.video = kSong}, radio));
  ASSERT_EQ(radio.items.size(), 1u);
  EXPECT_EQ(radio.items[0].image, "");
  EXPECT_EQ(radio.items[0].link, "");
  // Fields left unset in the request are not sent, so the module sees the video alone.
  EXPECT_EQ(module_->Calls("ytmusic.radio")[0].second, (json{{"video", kSong}}));

  // Without a viewer function, or for its failure, an account has no name: the link answers
  // 503 and the module is not asked.
  module_->Set("ytmusic.link", {.result = {{"linked", true}}});
  EXPECT_EQ(ErrorCodeOf(svc_->YouTubeLink(ctx_, "status", owner_.account_id).error()), "ytmusic_link_unavailable");
  // Names an account by "pseudo-" and four characters of its encoded id, fails for other_, and
  // sets the flag for admin_ alone, so that the name, the flag and the failure can be told apart.
  svc_->SetYouTubeWho([&](const Context&, const id::ID& account) -> Result<std::pair<std::string, bool>> {
    if (account == other_.account_id) return Fail(Error::New("no such account"));
    return std::pair("pseudo-" + id::Encode("acc", account).substr(4, 4), account == admin_.account_id);
  });
  EXPECT_EQ(ErrorCodeOf(svc_->YouTubeLink(ctx_, "status", other_.account_id).error()), "ytmusic_link_unavailable");
  // An empty account id has no name, and the answer is an empty string rather than an error.
  EXPECT_EQ(svc_->YouTubeViewer(ctx_, id::ID()), "");
  EXPECT_TRUE(svc_->YouTubeWhoOf(ctx_, admin_.account_id).second);
  EXPECT_FALSE(svc_->YouTubeWhoOf(ctx_, owner_.account_id).second);
  // The two refusals above happened before the module was reached.
  EXPECT_EQ(module_->Calls("ytmusic.link").size(), 0u);
  for (std::string action : {"status", "start", "unlink"}) {
    Result<downloads::ytmusicwire::LinkState> st = svc_->YouTubeLink(ctx_, action, owner_.account_id);
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_TRUE(st->linked);
    // The module is told the viewer's name, never the account id, together with the action as it
    // was given.
    EXPECT_EQ(module_->Calls("ytmusic.link").back().second,
              (json{{"viewer", svc_->YouTubeViewer(ctx_, owner_.account_id)}, {"action", action}}));
  }
}

TEST_F(YouTubeMusicTest, PassagesComeThenAreReady) {
  // No module is attached yet, so this answer shows that the id is checked before the module's
  // presence is.
  EXPECT_EQ(ErrorCodeOf(svc_->Passage("abc").error()), "ytmusic_bad_request");
  EXPECT_EQ(svc_->Passage("abc").error().Message(), "not a YouTube video id");
  // A well-formed id gets past that check and meets the missing module.
  EXPECT_EQ(ErrorCodeOf(svc_->Passage(kSong).error()), "ytmusic_unavailable");
  Bind();
  Delivers(1000);
  // The first request starts the fetch and returns at once; the song arrives in the background.
  EXPECT_EQ(svc_->Passage(kSong)->state, "coming");
  Service::PassageState ready = WaitFor(kSong, "ready");
  EXPECT_EQ(ready.progress, 1);
  std::string file = Passages() + "/" + kSong + ".opus";
  EXPECT_EQ(fs::file_size(file), 1000u);
  EXPECT_EQ(*svc_->PassageFile(kSong), file);
  EXPECT_EQ(svc_->PassageStatus(kSong), std::pair(true, false));
  // The module was asked with the watch link alone and told to let go, deleting.
  auto adds = module_->Calls("ytmusic.add");
  ASSERT_EQ(adds.size(), 1u);
  // The link is rebuilt from the id, with no other parameter in it.
  EXPECT_EQ(adds[0].second, (json{{"link", "https://music.youtube.com/watch?v=" + std::string(kSong)}}));
  EXPECT_EQ(module_->Calls("ytmusic.stop").back().second, (json{{"ref", kSong}, {"delete", true}}));
  // The fake's "ytmusic.stop" deletes nothing, so it is the service that took the file out of the
  // module's folder.
  EXPECT_FALSE(fs::exists(module_dir_ + "/ytmusic/" + std::string(kSong) + ".opus"));

  // The song it holds, read once.
  std::optional<Service::PassageSong> song = svc_->PassageSongOf(ctx_, kSong);
  ASSERT_TRUE(song);
  EXPECT_EQ(song->title, "Titre");
  EXPECT_EQ(song->codec, "opus");
  EXPECT_EQ(song->channels, 2);
  (void)svc_->PassageSongOf(ctx_, kSong);
  // The first probe belongs to the fetch. The two PassageSongOf calls share the second one,
  // because the song's details are remembered after the first reading.
  EXPECT_EQ(prober_->probes, 2) << "the media check, then one reading";

  // A link or a folder of that name is no passage.
  const std::string other = "abcdefghijk";
  // A folder with exactly the name a song would have; the name alone must not be enough.
  ASSERT_TRUE(MkdirAll(Passages() + "/" + other + ".opus", 0700));
  EXPECT_FALSE(svc_->PassageFile(other));
  fs::remove(Passages() + "/" + other + ".opus");
  // The link leads to a perfectly good song and is refused all the same, so the check looks at the
  // entry itself and not at its target.
  fs::create_symlink(file, Passages() + "/" + other + ".opus");
  EXPECT_FALSE(svc_->PassageFile(other));
  // A dot is not allowed in an id. As ids become file names, this keeps them from forming other
  // names.
  EXPECT_FALSE(svc_->PassageFile("a.bcdefg"));
}

TEST_F(YouTubeMusicTest, FourFetchesAtOnceAndFailuresReportedOnce) {
  Bind();
  // Nothing ever completes: every fetch holds its slot. The first status tells half of the
  // song, the next ones a size of 0.
  module_->Set("ytmusic.add", {.result = {{"ref", "r"}, {"size", 100}, {"done", 10}}});
  module_->Set("ytmusic.status", {.result = {{"ref", "r"}, {"size", 0}, {"done", 0}}});
  module_->Set("ytmusic.stop", {.result = json::object()});
  // Counts status calls for each song. The hook holds it by reference and runs under the program's
  // lock, which is what guards it against several fetches at once.
  std::map<std::string, int> polls;
  module_->Hook([&](const std::string& method, const json& params, Answer& a) {
    // Only the first status of each song tells 50 of 100 bytes; from the second on, the answer set
    // above with size 0 is given.
    if (method == "ytmusic.add") {
      a.result["ref"] = params["link"].get<std::string>().substr(params["link"].get<std::string>().find("v=") + 2);
    } else if (method == "ytmusic.status" && polls[params["ref"]]++ == 0) {
      a.result = {{"ref", params["ref"]}, {"size", 100}, {"done", 50}};
    }
  });
  const std::vector<std::string> songs = {"song-01", "song-02", "song-03", "song-04", "song-05"};
  // The fifth song is also "coming", although its fetch cannot start yet: waiting for a slot is
  // not shown as a state of its own.
  for (const std::string& s : songs) EXPECT_EQ(svc_->Passage(s)->state, "coming");
  for (int i = 0; i < 200 && module_->Calls("ytmusic.add").size() < 4; i++) std::this_thread::sleep_for(milliseconds(5));
  // The loop above ends as soon as four adds are seen. This pause gives a fifth one time to show
  // up before they are counted.
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(module_->Calls("ytmusic.add").size(), 4u) << "the fifth waits for a slot";
  // A status of size 0 keeps the progress where it was.
  for (int i = 0; i < 400 && svc_->Passage("song-01")->progress != 0.5; i++) std::this_thread::sleep_for(milliseconds(5));
  // With a poll each 5 ms, several statuses of size 0 go by before the progress is read again.
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(svc_->Passage("song-01")->progress, 0.5);

  // A fresh service: a file of 60 MiB + 1 is not one song.
  svc_->Close();
  // A new program starts with an empty list of calls, so the count of adds below covers this part
  // alone.
  module_ = std::make_shared<FakeModule>();
  Make();
  Bind();
  // 60 × 1048576 + 1 = 62914561 bytes, one byte past the largest size taken for a single song.
  Delivers((int64_t{60} << 20) + 1);
  EXPECT_EQ(svc_->Passage(kSong)->state, "coming");
  Service::PassageState failed = WaitFor(kSong, "failed");
  EXPECT_EQ(failed.error, "not one song");
  // WaitFor has already received the failure, so this request finds nothing to report and starts
  // the second fetch.
  EXPECT_EQ(svc_->Passage(kSong)->state, "coming") << "reported once, then a new fetch";
  EXPECT_EQ(WaitFor(kSong, "failed").error, "not one song");
  // One add for each of the two fetches: reading the state while a fetch runs starts no other.
  EXPECT_EQ(module_->Calls("ytmusic.add").size(), 2u);
  EXPECT_GE(lines_.Count("ytmusic: passing song"), 2u);
  // A failure that says nothing still frees its slot and reports "failed".
  module_->Hook(nullptr);
  module_->Set("ytmusic.add", {.code = "ytmusic_refused", .message = ""});
  EXPECT_EQ(svc_->Passage("refused1")->state, "coming");
  Service::PassageState quiet = WaitFor("refused1", "failed");
  // The module's message is empty, yet the caller still gets some text to show.
  EXPECT_FALSE(quiet.error.empty());
  module_->Set("ytmusic.add", {.code = "ytmusic_bad_link", .message = "x"});
  EXPECT_EQ(svc_->Passage("badlink1")->state, "coming");
  // The module's own "x" is replaced by a fixed sentence for this code.
  EXPECT_EQ(WaitFor("badlink1", "failed").error, "Ce lien YouTube ne désigne ni un titre, ni un album, ni une playlist.");
}

TEST_F(YouTubeMusicTest, TheSweep) {
  Bind();
  Delivers(10);
  ASSERT_TRUE(MkdirAll(Passages(), 0750));
  // Writes a song of the given size whose times lie age before the test's clock. The service
  // compares against that same clock, so the real time of the run does not matter.
  auto place = [&](const std::string& video, int64_t size, Duration age) {
    std::string p = Passages() + "/" + video + ".opus";
    std::ofstream(p, std::ios::binary) << std::string(static_cast<size_t>(size), 'x');
    int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>((now_ - age).time_since_epoch()).count();
    struct timespec ts{ns / 1'000'000'000, ns % 1'000'000'000};
    // Sets the access time and the modification time alike, so the file has the same age whichever
    // of the two is read.
    struct timespec both[2] = {ts, ts};
    EXPECT_EQ(utimensat(AT_FDCWD, p.c_str(), both, 0), 0);
    return p;
  };
  // 31 days is old enough to be swept away, while the song of one day ago stays.
  std::string old = place("old-song", 10, hours(24 * 31));
  std::string yesterday = place("yesterday", 10, hours(24));
  // The listening counts live in the same folder as the songs and must survive the sweep.
  std::string plays = Passages() + "/plays.json";
  std::ofstream(plays) << "{}";
  ASSERT_TRUE(svc_->Passage(kSong));  // sweeps first
  EXPECT_FALSE(fs::exists(old));
  EXPECT_TRUE(fs::exists(yesterday));
  EXPECT_TRUE(fs::exists(plays));
  WaitFor(kSong, "ready");
  // The fetched song is taken away so that it does not weigh on the cap in the next part.
  fs::remove(Passages() + "/" + kSong + ".opus");

  // Past the cap the least recently used go first; the sweep runs once an hour.
  svc_->Close();
  module_ = std::make_shared<FakeModule>();
  // With a cap of 25 bytes, two songs of 10 fit and a third does not. No prober or logger is given
  // here: this part is about files and ages.
  svc_ = Service::New({.store = store_, .libraries = libs_, .queue = queue_, .incoming = tmp_.Join("downloads"),
                       .now = [this] { return now_; }, .passage_cap = 25});
  svc_->SetEnabled(true, 0);
  Bind();
  Delivers(10);
  std::string a = place("lru-aaaa", 10, hours(3)), b = place("lru-bbbb", 10, hours(2)), c = place("lru-cccc", 10, hours(1));
  // Left in place, this one would be the oldest file and would be removed in the place of
  // lru-aaaa.
  fs::remove(yesterday);
  // 30 bytes are over the cap; removing the oldest, lru-aaaa, leaves 20, and the sweep stops
  // there. The song asked for is already on disk.
  ASSERT_TRUE(svc_->Passage("lru-cccc"));
  EXPECT_FALSE(fs::exists(a));
  EXPECT_TRUE(fs::exists(b));
  EXPECT_TRUE(fs::exists(c));
  // Brings the folder back to 30 bytes, with this song now the least recently used of the three.
  std::string d = place("lru-dddd", 10, hours(4));
  ASSERT_TRUE(svc_->Passage("lru-cccc"));
  EXPECT_TRUE(fs::exists(d)) << "not again within the hour";
  // Two hours later the sweep may run again, and it takes lru-dddd first because it is still the
  // oldest.
  now_ += hours(2);
  ASSERT_TRUE(svc_->Passage("lru-cccc"));
  EXPECT_FALSE(fs::exists(d));
}

TEST_F(YouTubeMusicTest, TheKeepRule) {
  Bind();
  // A kept song goes to a destination chosen by the service, so a music library with a source must
  // exist for the download to be added.
  id::ID music = AddShared("music", 1);
  AddSource(music, "musique");
  std::string plays = Passages() + "/plays.json";
  ASSERT_TRUE(MkdirAll(Passages(), 0700));
  // A file that cannot be parsed counts as empty: listening starts from zero and the file is
  // written anew.
  std::ofstream(plays) << "not json";
  // One listen. The result is true just for the listen that sends the song to the library, not for
  // those before or after it.
  auto listen = [&](const identity::Principal& p) { return svc_->PassagePlayed(ctx_, kSong, p); };
  EXPECT_FALSE(listen(owner_));
  EXPECT_FALSE(listen(owner_));
  EXPECT_FALSE(listen(other_)) << "another account counts apart";
  // This is owner_'s third listen. The one by other_ in between did not count towards it, or the
  // song would have been kept a listen earlier.
  EXPECT_TRUE(listen(owner_));
  EXPECT_FALSE(listen(owner_)) << "kept once";
  std::vector<Download> rows = store_->List(ctx_, owner_.account_id).value();
  // The fourth listen added no second download.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].source_kind, "url");
  EXPECT_TRUE(rows[0].destination_auto);
  EXPECT_EQ(lines_.Count("download: a song listened to often goes to the library"), 1u);
  json saved = json::parse(std::ifstream(plays));
  // Counts are kept by video id, then by account. The number goes on rising after the song is
  // kept: three listens and the one that followed make 4.
  EXPECT_EQ(saved[kSong][id::Encode("acc", owner_.account_id)]["n"], 4);
  EXPECT_EQ(saved[kSong][id::Encode("acc", owner_.account_id)]["kept"], true);

  // Two listens, 31 silent days, one more: counting starts again.
  EXPECT_FALSE(listen(other_));
  // other_ stands at 2 here. Without the restart after a silence, the very next listen would be
  // the third and would return true.
  now_ += hours(24 * 31);
  EXPECT_FALSE(listen(other_));
  EXPECT_FALSE(listen(other_));
  EXPECT_TRUE(listen(other_)) << "1, 2, 3 after the silence";

  // Through a federation link, without an account, or with a malformed id: nothing.
  identity::Principal peer = owner_;
  // The account is still owner_'s; the peer alone makes the listen not count.
  peer.peer = "lnk_x";
  EXPECT_FALSE(listen(peer));
  EXPECT_FALSE(listen(identity::Principal{}));
  EXPECT_FALSE(svc_->PassagePlayed(ctx_, "abc", owner_));
  // A missing file starts empty too.
  svc_->Close();
  fs::remove(plays);
  // The new service has neither the file nor the memory of the earlier one, so nothing can carry
  // the old counts over.
  Make();
  Bind();
  EXPECT_FALSE(listen(admin_));
  // Just admin_'s entry: the counts of owner_ and other_ were in the removed file.
  EXPECT_EQ(json::parse(std::ifstream(plays))[kSong].size(), 1u);
}

TEST_F(YouTubeMusicTest, AKeptSongThatCannotBeAddedIsTriedAgain) {
  Bind();
  // No music library open to this account: the download cannot be added.
  for (int i = 0; i < 2; i++) EXPECT_FALSE(svc_->PassagePlayed(ctx_, kSong, owner_));
  identity::Principal no_right = owner_;
  // This copy of owner_ is the same account, so its listen is the third, the one that tries to
  // keep the song.
  no_right.policy.downloads_allowed = false;
  // The download cannot be added, so the listen returns false and the song is not marked as kept.
  EXPECT_FALSE(svc_->PassagePlayed(ctx_, kSong, no_right));
  EXPECT_EQ(lines_.Count("download: a song listened to often not kept"), 1u);
  EXPECT_FALSE(svc_->PassagePlayed(ctx_, kSong, no_right));
  // The fourth listen tries and fails again. Had the first failure marked the song as kept, the
  // line would have been logged once.
  EXPECT_EQ(lines_.Count("download: a song listened to often not kept"), 2u) << "the next listen tries again";
}

TEST_F(YouTubeMusicTest, SongsAlreadyHeld) {
  id::ID music = AddShared("music", 1);
  std::string root = AddSource(music, "musique");
  const std::vector<library::Library> all = libs_->All(ctx_).value();
  library::Source src;
  for (const library::Library& l : all)
    if (l.id == music) src = l.sources.at(0);
  std::vector<std::map<std::string, std::string>> asked;
  // What the library lookup answers to any question, whatever the tags, until the test changes it.
  std::optional<TaggedFile> held;
  svc_ = Service::New({.store = store_,
                       .libraries = libs_,
                       .incoming = tmp_.Join("downloads"),
                       .file_with_tags = [&](const Context&, const id::ID& lib, const std::map<std::string, std::string>& t,
                                             int64_t ms) -> Result<std::optional<TaggedFile>> {
                         EXPECT_EQ(lib, music);
                         asked.push_back(t);
                         asked.back()["ms"] = std::to_string(ms);
                         return held;
                       },
                       .probe = prober_});
  const std::map<std::string, std::string> tags{{"youtube", kSong}, {"title", "Titre"}, {"artist", "Groupe"},
                                                {"album_artist", "Le Groupe"}};
  // Gives the path of the song found, or "none" when the library does not hold it.
  auto same = [&]() -> std::string {
    auto got = svc_->SameSong(ctx_, src, "Groupe/Album", "Titre.opus", tags, music, "/tmp/new.opus").value();
    return got ? got->first : "none";
  };
  // Nothing held: each question once, in order, the length asked of the new file.
  EXPECT_EQ(same(), "none");
  ASSERT_EQ(asked.size(), 3u);
  // The video id is asked first and alone. It identifies the song, so the length is passed as 0.
  EXPECT_EQ(asked[0], (std::map<std::string, std::string>{{"youtube", kSong}, {"ms", "0"}}));
  // Title and artist are weaker evidence, so the new file's length goes with them: the prober's
  // 200 s, as 200000 ms.
  EXPECT_EQ(asked[1], (std::map<std::string, std::string>{{"title", "Titre"}, {"artist", "Groupe"}, {"ms", "200000"}}));
  // The last question puts the album artist in the artist's place, for songs filed under that
  // name.
  EXPECT_EQ(asked[2]["artist"], "Le Groupe");
  // Held by its video id.
  held = TaggedFile{.source = src.id, .rel_path = "A/B/held.opus", .duration_ms = 1};
  EXPECT_EQ(same(), "A/B/held.opus");
  // By title and artist: 6 s apart does not match, 5 s does.
  auto by_title = tags;
  // The lookup answers held to any question, so with the id left in, the first question would
  // match and the length would never be compared.
  by_title.erase("youtube");
  // 206000 − 200000 = 6000 ms, past the tolerance; the 205000 tried next is exactly 5000 ms away
  // and is accepted.
  held = TaggedFile{.source = src.id, .rel_path = "A/B/other.opus", .duration_ms = 206000};
  auto got = svc_->SameSong(ctx_, src, "Groupe/Album", "Titre.opus", by_title, music, "/tmp/new.opus").value();
  EXPECT_FALSE(got);
  held->duration_ms = 205000;
  got = svc_->SameSong(ctx_, src, "Groupe/Album", "Titre.opus", by_title, music, "/tmp/new.opus").value();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, "A/B/other.opus");
  // A source that is not the library's, or not online, does not count.
  held->source = id::New();
  EXPECT_FALSE(svc_->SameSong(ctx_, src, "Groupe/Album", "Titre.opus", by_title, music, "/tmp/new.opus").value());
  // A file already at its own place.
  held.reset();
  // Puts a file on disk without telling the lookup, which again holds nothing: the match below can
  // come only from the destination path.
  ASSERT_TRUE(MkdirAll(root + "/Groupe/Album", 0755));
  std::ofstream(root + "/Groupe/Album/Titre.opus") << "x";
  // With no tags there is nothing to ask the lookup. The doubled and trailing slashes are cleaned,
  // so the answer is the plain relative path.
  got = svc_->SameSong(ctx_, src, "Groupe//Album/", "Titre.opus", {}, music, "/tmp/new.opus").value();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, "Groupe/Album/Titre.opus");
}

}  // namespace
}  // namespace quillmere::downloads
