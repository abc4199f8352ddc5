// The music player's routes over a running server: Alice signed in on a phone and a laptop,
// Bob on a TV (and, for the shared-device case, on Alice's phone), a catalogue in memory, and
// event streams on topic music.queue.
#include <gtest/gtest.h>

#include "events/bus.h"
#include "identity/fixture.h"
#include "musicplayer/fake_library.h"
#include "musicplayer/musicplayer.h"
#include "musicplayer/sqlstore/sqlstore.h"
#include "transport/httpapi/fixture.h"

namespace quillmere::httpapi {
namespace {

using identity::testing::kAlicePassword;
// One constant serves the account made in SetUp and both of Bob's sign-ins, on the TV and later on
// Alice's phone. They have to agree or his logins yield no token.
constexpr std::string_view kBobPassword = "Kx9#mPq2vL-bob";

// Answers which TVs may be driven from the map alone, whoever asks. A test grants a TV by adding
// one pair; with the map empty no device can be driven.
class TVs final : public musicplayer::Drivable {
 public:
  // Maps a device to the account that owns it. SetUp leaves it empty, and a test may fill it after
  // the service is built because the fixture and the service share this object.
  std::map<id::ID, id::ID> tvs;
  musicplayer::DriveAnswer DrivableTV(const identity::Principal&, const id::ID& device) override {
    auto it = tvs.find(device);
    // A device missing from the map gets an empty answer, not an error; the transfer route then
    // answers 404 with device_unreachable.
    if (it == tvs.end()) return {};
    return {.account = it->second, .name = "Salon", .ok = true};
  }
};

// Parses the queue events a stream has received so far, in order of arrival. It does not wait, so
// a test first calls WaitFor on the last event it expects, then compares the whole list to prove
// that nothing else came.
std::vector<nlohmann::json> Frames(const Stream& s) {
  std::vector<nlohmann::json> out;
  std::string head = "event: music.queue.changed\ndata: ";
  // The head covers the event line and the start of its data line, so pings and other events are
  // passed over. Searching on from at + 1 cannot find the same frame twice.
  for (size_t at = s.got().find(head); at != std::string::npos; at = s.got().find(head, at + 1)) {
    size_t start = at + head.size();
    // Takes the text between "data: " and the end of that line, so the JSON of an event must sit
    // on a single line.
    out.push_back(nlohmann::json::parse(s.got().substr(start, s.got().find('\n', start) - start)));
  }
  return out;
}

// Three signed-in devices share one server, one bus and one in-memory library. SetUp builds from
// the bottom up (library, player, handler, server) and logs in last. Tokens decide who is calling;
// the device ids name transfer targets and check which device an event is about.
class MusicPlayerAPITest : public identity::testing::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    bob_id_ = AddAccount("adult", "bob@example.org", kBobPassword, "Bob");
    // The handler gets the stop context and the fixture keeps its cancel function, so TearDown can
    // signal the handler before the members it uses are destroyed.
    auto [stop, cancel] = WithCancel(Context());
    stop_cancel_ = cancel;
    catalog::AlbumDetail album;
    album.album.title = "Abbey Road";
    for (int t = 1; t <= 4; ++t) {
      id::ID tid = id::New();
      // Each track id is kept in two forms: encoded in tracks_, to compare with JSON answers, and
      // raw as the key of lib_->tracks.
      tracks_.push_back(id::Encode("itm", tid));
      album.tracks.push_back({.id = tracks_.back()});
      catalog::RadioTrack rt{.album_title = "Abbey Road", .album_artist = "The Beatles"};
      rt.track = {.id = tid, .album_id = album_id_, .title = "Titre " + std::to_string(t), .artist = "The Beatles",
                  .duration = seconds(200), .codec = "mp3", .available = true};
      // The album's songs go into tracks but not into pool, so the radio test alone decides what
      // its pool holds.
      lib_->tracks[tid] = rt;
    }
    lib_->albums[album_id_] = album;
    player_ = musicplayer::New({.store = musicplayer::sqlstore::New(*db_), .library = lib_, .bus = bus_, .tvs = tvs_});
    // The 60-second stream lifetime has to outlast a whole test: a stream closed earlier would
    // miss the later events that the test waits for.
    handler_ = NewHandler({.logger = log_.logger(),
                           .identity = svc_,
                           .bus = bus_,
                           .stop = stop,
                           .event_ping = milliseconds(100),
                           .event_lifetime = seconds(60),
                           .music_player = player_})
                   .value();
    server_ = std::make_unique<TestServer>(handler_);
    identity::SessionGrant phone = Login("alice@example.org", kAlicePassword).value();
    phone_ = phone.token;
    // Kept because a later login that presents this secret lands on the same device, which is how
    // Bob comes to share Alice's phone.
    phone_secret_ = phone.device_secret;
    // This second login of Alice presents no secret, so it counts as another device with its own
    // id and its own queue.
    laptop_ = Login("alice@example.org", kAlicePassword).value().token;
    tv_ = Login("bob@example.org", kBobPassword).value().token;
    phone_dev_ = Auth(phone_).device_id;
    laptop_dev_ = Auth(laptop_).device_id;
    tv_dev_ = Auth(tv_).device_id;
  }
  void TearDown() override { stop_cancel_(); }

  // The If-Match value goes out exactly as given, so quotes and a W/ prefix belong to the
  // argument. An empty value leaves the header out, and the server then checks no version.
  testing::HttpResponse Call(const std::string& token, std::string_view method, std::string_view target,
                             std::string_view body = "", std::string if_match = "") {
    std::vector<std::string> h = {"Authorization: Bearer " + token, "Content-Type: application/json"};
    if (!if_match.empty()) h.push_back("If-Match: " + if_match);
    return server_->Do(method, target, h, body);
  }
  // Names no start song, so the first track becomes current. On a device without a queue this
  // gives version 1 with item 1 current and items 2 to 4 to come.
  testing::HttpResponse StartAlbum(const std::string& token) {
    return Call(token, "POST", "/api/v1/music/queue",
                nlohmann::json{{"context", {{"kind", "album"}, {"id", id::Encode("itm", album_id_)}}}}.dump());
  }
  std::unique_ptr<Stream> Open(const std::string& token) {
    auto s = std::make_unique<Stream>(server_->addr(), "/api/v1/events?topics=music.queue",
                                      std::vector<std::string>{"Authorization: Bearer " + token});
    // Waits until the server has begun the stream, so that a test does not publish before the
    // stream is open. EXPECT is needed here because the ASSERT macros only work in functions
    // returning void.
    EXPECT_TRUE(s->WaitFor("retry: 3000\n\n"));
    return s;
  }
  // Throws when the text is not JSON, and an empty body is not, so a 204 answer must not be passed
  // in.
  static nlohmann::json Body(const testing::HttpResponse& r) { return nlohmann::json::parse(r.body); }

  LogCapture log_;
  std::shared_ptr<events::Bus> bus_ = std::make_shared<events::Bus>();
  std::shared_ptr<musicplayer::testing::FakeLibrary> lib_ = std::make_shared<musicplayer::testing::FakeLibrary>();
  std::shared_ptr<TVs> tvs_ = std::make_shared<TVs>();
  std::shared_ptr<musicplayer::Service> player_;
  id::ID album_id_ = id::New();
  std::vector<std::string> tracks_;
  id::ID bob_id_;
  CancelFunc stop_cancel_;
  http::Handler handler_;
  // Declared after the handler, the player and the bus, and therefore destroyed before them, since
  // members go in reverse order. Keep it below whatever the server uses.
  std::unique_ptr<TestServer> server_;
  std::string phone_, phone_secret_, laptop_, tv_;
  id::ID phone_dev_, laptop_dev_, tv_dev_;
};

// Follows one queue through its versions: the start gives 1, three patches 2 to 4, the new order
// 5, the advance 6, the added song 7, its removal 8 and the clearing 9. Reads, refusals and
// position saves leave the version alone. Inserting or dropping a change therefore shifts the
// later ETags.
TEST_F(MusicPlayerAPITest, TheQueueOfADevice) {
  testing::HttpResponse none = Call(phone_, "GET", "/api/v1/music/queue");
  EXPECT_EQ(none.status, 204);
  EXPECT_EQ(none.body, "");
  EXPECT_EQ(none.header.Get("ETag"), "");
  EXPECT_EQ(Body(Call(phone_, "GET", "/api/v1/music/queue?limit=501"))["detail"], "limit: 1 to 500");
  EXPECT_EQ(Call(phone_, "GET", "/api/v1/music/queue?limit=x").status, 400);
  // A patch needs a queue that exists and does not start one, unlike adding songs, which creates
  // the queue at the end of this test.
  testing::HttpResponse patch = Call(phone_, "PATCH", "/api/v1/music/queue", R"({"repeat":"all"})");
  EXPECT_EQ(patch.status, 404);
  EXPECT_EQ(Body(patch)["title"], "No music queue on this device");

  testing::HttpResponse started = StartAlbum(phone_);
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(started.header.Get("ETag"), "\"q1\"");
  EXPECT_EQ(started.header.Get("Cache-Control"), "private, no-store");
  nlohmann::json v = Body(started);
  EXPECT_EQ(v["current"]["track_id"], tracks_[0]);
  EXPECT_EQ(v["current"]["cover_url"], "/api/v1/music/albums/" + id::Encode("itm", album_id_) + "/cover");
  EXPECT_EQ(v["current"]["format"]["codec"], "mp3");
  EXPECT_EQ(v["upcoming"].size(), 3u);

  // The kind is matched with its case, the id's prefix must fit the kind, and a track id that is
  // not a library one is treated as a YouTube song. None of these refusals touches the queue: the
  // patch after them still matches version 1.
  struct {
    std::string body, want;
  } refused[] = {
      {R"({"context":{"kind":"Album","id":")" + id::Encode("itm", album_id_) + R"("}})",
       "context.kind: track, album, playlist, artist, liked or radio"},
      {R"({"context":{"kind":"album","id":")" + id::Encode("pll", album_id_) + R"("}})", "context.id: malformed"},
      {R"({"context":{"kind":"album","id":")" + id::Encode("itm", album_id_) + R"("},"start":"itm_x"})",
       "start: a song of this context expected"},
      {R"({"context":{"kind":"track","id":"dQw4w9WgXcQ"}})", "a YouTube song needs its title (300 characters at most)"},
      {R"({"context":{"kind":"album","id":")" + id::Encode("itm", id::New()) + R"("}})", "Nothing to play here"},
  };
  for (const auto& r : refused) {
    testing::HttpResponse got = Call(phone_, "POST", "/api/v1/music/queue", r.body);
    EXPECT_EQ(Body(got)["title"], r.want) << got.body;
  }
  EXPECT_EQ(Call(phone_, "POST", "/api/v1/music/queue", R"({"context":{"kind":"album"},"extra":1})").status, 400);

  // If-Match: weak or strong, with or without q; anything else conflicts with the queue.
  EXPECT_EQ(Call(phone_, "PATCH", "/api/v1/music/queue", "{}", "W/\"q1\"").header.Get("ETag"), "\"q2\"");
  // The queue stands at 2, so "q1", right one call earlier, is now stale. Tags that cannot be read
  // conflict too; ignoring them would let a change through unchecked. Each refusal carries the
  // current queue and its ETag, so a client can catch up without another read.
  for (std::string tag : {"\"q0\"", "\"x\"", "q", "-3", "\"q1\""}) {
    testing::HttpResponse c = Call(phone_, "PATCH", "/api/v1/music/queue", "{}", tag);
    ASSERT_EQ(c.status, 409) << tag;
    nlohmann::json body = Body(c);
    EXPECT_EQ(body["code"], "queue_conflict");
    EXPECT_EQ(body["title"], "The queue changed meanwhile");
    EXPECT_FALSE(body.contains("detail"));
    EXPECT_EQ(body["queue"]["version"], 2);
    EXPECT_EQ(c.header.Get("ETag"), "\"q2\"");
    EXPECT_EQ(c.header.Get("Content-Type"), "application/problem+json");
  }
  EXPECT_EQ(Call(phone_, "PATCH", "/api/v1/music/queue", "{}", "2").status, 200);
  EXPECT_EQ(Call(phone_, "PATCH", "/api/v1/music/queue", "{}").header.Get("ETag"), "\"q4\"") << "no header: no check";

  // Two orders of one version: one wins.
  std::string order = nlohmann::json{{"item_ids", nlohmann::json::array()}}.dump();
  // The first order moves the queue from 4 to 5, which makes the same tag stale for the second.
  EXPECT_EQ(Call(phone_, "PUT", "/api/v1/music/queue/order", order, "\"q4\"").status, 200);
  EXPECT_EQ(Call(phone_, "PUT", "/api/v1/music/queue/order", order, "\"q4\"").status, 409);

  // The position: 204, the same ETag, shown while its item is current.
  EXPECT_EQ(Call(phone_, "PUT", "/api/v1/music/queue/position", R"({"item_id":"1","position_ms":61000})").status, 204);
  testing::HttpResponse got = Call(phone_, "GET", "/api/v1/music/queue");
  EXPECT_EQ(got.header.Get("ETag"), "\"q5\"");
  EXPECT_EQ(Body(got)["position_ms"], 61000);
  EXPECT_EQ(Body(Call(phone_, "PUT", "/api/v1/music/queue/position", R"({"item_id":"","position_ms":1})"))["title"],
            "item_id and position_ms expected");

  // Advance, add next and last, remove, clear.
  testing::HttpResponse adv = Call(phone_, "POST", "/api/v1/music/queue/advance",
                                   R"({"reports":[{"item_id":"1","reason":"ended","played_ms":200000,)"
                                   R"("at":"2020-01-01T00:00:00Z"}]})");
  ASSERT_EQ(adv.status, 200) << adv.body;
  EXPECT_EQ(Body(adv)["current"]["id"], "2");
  EXPECT_EQ(Call(phone_, "POST", "/api/v1/music/queue/advance", R"({"reports":[]})").status, 422);
  // Album songs took item ids 1 to 4, so this one becomes item 5 although it is the same track as
  // item 4. Its part, next_up, puts it ahead of the songs left from the album.
  std::string add = nlohmann::json{{"mode", "next"}, {"tracks", {{{"track_id", tracks_[3]}}}}}.dump();
  nlohmann::json added = Body(Call(phone_, "POST", "/api/v1/music/queue/items", add));
  EXPECT_EQ(added["upcoming"][0]["part"], "next_up");
  EXPECT_EQ(added["counts"]["next_up"], 1);
  // Item 2 is the current song, and this route removes only songs still to come.
  testing::HttpResponse cur = Call(phone_, "DELETE", "/api/v1/music/queue/items/2");
  EXPECT_EQ(cur.status, 404);
  EXPECT_EQ(Body(cur)["title"], "No such song to come in the queue");
  EXPECT_EQ(Call(phone_, "DELETE", "/api/v1/music/queue/items/5").status, 200);
  EXPECT_EQ(Body(Call(phone_, "DELETE", "/api/v1/music/queue/upcoming?part=played"))["title"],
            "part: next_up, context or auto");
  // Clearing one part is enough to empty the list here: item 5, the only next_up song, is already
  // gone, and items 3 and 4 belong to the context.
  nlohmann::json cleared = Body(Call(phone_, "DELETE", "/api/v1/music/queue/upcoming?part=context"));
  EXPECT_EQ(cleared["upcoming"], nlohmann::json::array());
  EXPECT_EQ(cleared["version"], 9);

  // Adding on a device without queue starts "À suivre" at version 1, whatever If-Match says.
  testing::HttpResponse fresh = Call(laptop_, "POST", "/api/v1/music/queue/items",
                                     nlohmann::json{{"mode", "last"}, {"tracks", {{{"track_id", tracks_[1]}}}}}.dump(),
                                     "\"q99\"");
  ASSERT_EQ(fresh.status, 200);
  EXPECT_EQ(fresh.header.Get("ETag"), "\"q1\"");
  EXPECT_EQ(Body(fresh)["context"]["title"], "À suivre");

}

// One long sequence watched by three streams. The lists compared at the end count each transfer
// made before them: two pushes from the laptop to the phone, one to the TV and one pull by the
// phone. A transfer added anywhere changes those lists.
TEST_F(MusicPlayerAPITest, DevicesTransfersAndStreams) {
  auto on_phone = Open(phone_);
  auto on_laptop = Open(laptop_);
  auto on_tv = Open(tv_);
  ASSERT_EQ(StartAlbum(laptop_).status, 200);
  ASSERT_TRUE(on_laptop->WaitFor("\"reason\":\"started\""));
  // The queue lives on the laptop alone. The same account's phone has none, so it has no position
  // to save.
  EXPECT_EQ(Call(phone_, "PUT", "/api/v1/music/queue/position", R"({"item_id":"1","position_ms":5})").status, 404);

  nlohmann::json list = Body(Call(phone_, "GET", "/api/v1/music/queues"));
  ASSERT_EQ(list["items"].size(), 1u);
  EXPECT_EQ(list["items"][0]["this_device"], false);
  // tvs_ is still empty at this point, so this "Salon" cannot be the name that TVs hands out.
  EXPECT_EQ(list["items"][0]["device_name"], "Salon");

  // Transfer requests.
  EXPECT_EQ(Body(Call(phone_, "POST", "/api/v1/music/queue/transfer", "{}"))["title"], "from or to expected");
  // Exactly one end may be named, because the calling device is the other one. Naming both is
  // refused just like naming neither.
  std::string both = nlohmann::json{{"from", id::Encode("dev", laptop_dev_)}, {"to", id::Encode("dev", tv_dev_)}}.dump();
  EXPECT_EQ(Body(Call(phone_, "POST", "/api/v1/music/queue/transfer", both))["title"], "from or to expected");
  EXPECT_EQ(Body(Call(phone_, "POST", "/api/v1/music/queue/transfer", R"({"to":"dev_x"})"))["detail"],
            "to: malformed device identifier");
  // The same push succeeds further down, once tvs_ holds the TV.
  testing::HttpResponse far = Call(laptop_, "POST", "/api/v1/music/queue/transfer",
                                   nlohmann::json{{"to", id::Encode("dev", tv_dev_)}}.dump());
  EXPECT_EQ(far.status, 404);
  EXPECT_EQ(Body(far)["code"], "device_unreachable");

  // A push from the laptop to the phone: the phone's account stream gets "transferred", the
  // laptop "moved_away", Bob's stream on the same phone and his TV nothing.
  testing::HttpResponse pushed = Call(laptop_, "POST", "/api/v1/music/queue/transfer",
                                      nlohmann::json{{"to", id::Encode("dev", phone_dev_)}}.dump());
  ASSERT_EQ(pushed.status, 200) << pushed.body;
  // The version counts changes on the receiving device. The phone had no queue, so it starts at 1,
  // and the pull below takes it to 2.
  EXPECT_EQ(pushed.header.Get("ETag"), "\"q1\"");
  ASSERT_TRUE(on_laptop->WaitFor("moved_away"));
  ASSERT_TRUE(on_phone->WaitFor("transferred"));
  list = Body(Call(phone_, "GET", "/api/v1/music/queues"));
  // A push leaves the sender's queue in place, so the list grows to two and the laptop can push
  // again later. Only one entry is marked as the caller's own device.
  ASSERT_EQ(list["items"].size(), 2u);
  int mine = 0;
  for (const nlohmann::json& s : list["items"]) mine += s["this_device"].get<bool>();
  EXPECT_EQ(mine, 1);

  // A pull onto the phone again: the next version there, nothing told to the laptop.
  testing::HttpResponse pulled = Call(phone_, "POST", "/api/v1/music/queue/transfer",
                                      nlohmann::json{{"from", id::Encode("dev", laptop_dev_)}}.dump());
  EXPECT_EQ(pulled.header.Get("ETag"), "\"q2\"");
  ASSERT_TRUE(on_phone->WaitFor("\"version\":2"));

  // A push to Bob's TV once he granted Alice: the cut-down view, and his TV's queue.
  tvs_->tvs[tv_dev_] = bob_id_;
  testing::HttpResponse tv = Call(laptop_, "POST", "/api/v1/music/queue/transfer",
                                  nlohmann::json{{"to", id::Encode("dev", tv_dev_)}}.dump());
  ASSERT_EQ(tv.status, 200) << tv.body;
  nlohmann::json cut = Body(tv);
  // Alice may send to the TV but not read its queue, so her answer has no songs, a zero window and
  // the epoch as its time. Bob's own read below shows that the songs did arrive.
  EXPECT_EQ(cut["upcoming"], nlohmann::json::array());
  EXPECT_TRUE(cut["current"].is_null());
  EXPECT_EQ(cut["window_size"], 0);
  EXPECT_EQ(cut["updated_at"], "1970-01-01T00:00:00Z");
  ASSERT_TRUE(on_tv->WaitFor("transferred"));
  EXPECT_EQ(Body(Call(tv_, "GET", "/api/v1/music/queue"))["current"]["track_id"], tracks_[0]);

  // A position save publishes nothing; then every stream holds exactly its own events.
  ASSERT_EQ(Call(phone_, "PUT", "/api/v1/music/queue/position", R"({"item_id":"1","position_ms":5})").status, 204);
  // The patch gives the phone's stream a last event to wait for. Had the position save published
  // something, it would stand before "settings" and break the comparison below.
  ASSERT_EQ(Call(phone_, "PATCH", "/api/v1/music/queue", "{}").status, 200);
  ASSERT_TRUE(on_phone->WaitFor("\"reason\":\"settings\""));
  std::vector<std::string> phone_reasons, laptop_reasons;
  for (const nlohmann::json& f : Frames(*on_phone)) {
    EXPECT_EQ(f["device_id"], id::Encode("dev", phone_dev_));
    phone_reasons.push_back(f["reason"]);
  }
  // One "transferred" comes from the laptop's push, the other from the phone's own pull.
  EXPECT_EQ(phone_reasons, (std::vector<std::string>{"transferred", "transferred", "settings"}));
  EXPECT_EQ(Frames(*on_tv).size(), 1u);

  // Bob signs in on Alice's phone (her session there is locked, still hers): a push of
  // Alice's reaches the phone's queue of Alice, and Bob's stream on that phone hears nothing.
  std::string bob_on_phone = Login("bob@example.org", kBobPassword, phone_secret_).value().token;
  ASSERT_EQ(Auth(bob_on_phone).device_id, phone_dev_);
  auto bob_phone = Open(bob_on_phone);
  ASSERT_EQ(Call(laptop_, "POST", "/api/v1/music/queue/transfer",
                 nlohmann::json{{"to", id::Encode("dev", phone_dev_)}}.dump())
                .status,
            200);
  // The laptop's later change and Bob's start order the streams: what comes before them has
  // arrived.
  ASSERT_EQ(Call(laptop_, "PATCH", "/api/v1/music/queue", "{}").status, 200);
  ASSERT_TRUE(on_laptop->WaitFor("\"reason\":\"settings\""));
  for (const nlohmann::json& f : Frames(*on_laptop)) {
    EXPECT_EQ(f["device_id"], id::Encode("dev", laptop_dev_));
    laptop_reasons.push_back(f["reason"]);
  }
  // The start, three pushes (phone, TV, phone again) and the patch make five events. The phone's
  // pull leaves no trace here.
  EXPECT_EQ(laptop_reasons,
            (std::vector<std::string>{"started", "moved_away", "moved_away", "moved_away", "settings"}));
  ASSERT_EQ(StartAlbum(bob_on_phone).status, 200);
  ASSERT_TRUE(bob_phone->WaitFor("\"reason\":\"started\""));
  std::vector<nlohmann::json> bobs = Frames(*bob_phone);
  // Alice's push was made before Bob's start, so a leaked event would show up as a second frame.
  // Version 1 shows that queues are kept by account as well as by device: Alice's queue on this
  // phone had already passed it.
  ASSERT_EQ(bobs.size(), 1u) << bob_phone->got();
  EXPECT_EQ(bobs[0]["version"], 1) << "his own queue on that phone";
}

}  // namespace
}  // namespace quillmere::httpapi

namespace quillmere::httpapi {
namespace {

TEST_F(MusicPlayerAPITest, SettingsRadioFeedbackAndLikes) {
  // Settings: the defaults, then a body read over the defaults, refusals in order.
  EXPECT_EQ(Call(phone_, "GET", "/api/v1/me/music-settings").body,
            R"({"autoplay":true,"shuffle":false,"repeat":"off","crossfade_s":0,"normalize":"auto","gapless":true})"
            "\n");
  ASSERT_EQ(Call(phone_, "PUT", "/api/v1/me/music-settings", R"({"autoplay":false,"shuffle":true,"repeat":"all"})")
                .status,
            200);
  // A PUT starts from the defaults, not from what is stored: autoplay, shuffle and repeat, changed
  // one call earlier, fall back because this body leaves them out.
  testing::HttpResponse put = Call(phone_, "PUT", "/api/v1/me/music-settings", R"({"crossfade_s":5})");
  EXPECT_EQ(put.body,
            R"({"autoplay":true,"shuffle":false,"repeat":"off","crossfade_s":5,"normalize":"auto","gapless":true})"
            "\n");
  EXPECT_EQ(Call(laptop_, "GET", "/api/v1/me/music-settings").body, put.body) << "the account's, on every device";
  // The second row breaks two rules and expects the message about repeat, which fixes the order of
  // the checks. 13 is the first value past the upper bound of 12.
  struct {
    std::string body, want;
  } bad[] = {
      {R"({"crossfade_s":13})", "crossfade_s: 0 to 12"},
      {R"({"repeat":"one","crossfade_s":13})", "repeat: off or all"},
      {R"({"normalize":"loud"})", "normalize: auto, track, album or off"},
  };
  for (const auto& b : bad) {
    testing::HttpResponse r = Call(phone_, "PUT", "/api/v1/me/music-settings", b.body);
    EXPECT_EQ(r.status, 422);
    EXPECT_EQ(Body(r)["title"], b.want);
  }

  // A radio of a seed: artists of the same genre, never the seed's artist first.
  for (int a = 0; a < 4; ++a) {
    for (int n = 0; n < 4; ++n) {
      id::ID tid = id::New();
      catalog::RadioTrack rt{.album_title = "Rock", .album_artist = "Groupe " + std::to_string(a),
                             .artist_key = catalog::ArtistKey("Groupe " + std::to_string(a)), .genres = {"Rock"}};
      rt.track = {.id = tid, .album_id = album_id_, .title = "Chanson " + std::to_string(n),
                  .artist = "Groupe " + std::to_string(a), .available = true};
      lib_->tracks[tid] = rt;
      lib_->pool.push_back(rt);
    }
  }
  // The front of the pool is a song by "Groupe 0", so the first pick has to come from one of the
  // other three artists.
  const std::string seed = id::Encode("itm", lib_->pool.front().track.id);
  EXPECT_EQ(Body(Call(phone_, "GET", "/api/v1/music/radio?seed=" + seed + "&limit=101"))["detail"], "limit: 1 to 100");
  EXPECT_EQ(Body(Call(phone_, "GET", "/api/v1/music/radio"))["detail"], "seed expected");
  testing::HttpResponse radio = Call(phone_, "GET", "/api/v1/music/radio?seed=" + seed);
  ASSERT_EQ(radio.status, 200) << radio.body;
  nlohmann::json r = Body(radio);
  // The seed carries the fixed id "seed", while the picks are numbered from 1 in the order given.
  EXPECT_EQ(r["seed"]["id"], "seed");
  EXPECT_EQ(r["seed"]["part"], "context");
  ASSERT_GE(r["items"].size(), 5u);
  EXPECT_NE(r["items"][0]["artist"], "Groupe 0");
  std::set<std::string> reasons;
  for (size_t i = 0; i < r["items"].size(); ++i) {
    EXPECT_EQ(r["items"][i]["id"], std::to_string(i + 1));
    EXPECT_EQ(r["items"][i]["part"], "auto");
    EXPECT_EQ(r["items"][i]["liked"], false);
    reasons.insert(r["items"][i]["reason"]["text"]);
  }
  EXPECT_TRUE(reasons.contains("Même genre : Rock"));
  EXPECT_EQ(Call(phone_, "GET", "/api/v1/music/queue").status, 204) << "a radio touches no queue";

  // Feedback and the liked list.
  for (std::string action : {"like", "unlike", "not_this", "undo_not_this"}) {
    testing::HttpResponse f = Call(phone_, "POST", "/api/v1/music/feedback",
                                   nlohmann::json{{"action", action}, {"track_id", tracks_[1]}}.dump());
    EXPECT_EQ(f.status, 204) << action << ": " << f.body;
  }
  // The phone has no queue yet, but the answer is about the action: it is checked before the item
  // is looked up.
  EXPECT_EQ(Body(Call(phone_, "POST", "/api/v1/music/feedback", R"({"action":"love","item_id":"1"})"))["title"],
            "action: like, unlike, not_this or undo_not_this");
  EXPECT_EQ(Body(Call(phone_, "POST", "/api/v1/music/feedback", R"({"action":"like","item_id":"9"})"))["title"],
            "No such song in the queue");
  EXPECT_EQ(Body(Call(phone_, "POST", "/api/v1/music/feedback", R"({"action":"like"})"))["title"],
            "item_id, track_id or video_id expected");
  ASSERT_EQ(Call(phone_, "POST", "/api/v1/music/feedback",
                 nlohmann::json{{"action", "like"}, {"track_id", tracks_[2]}}.dump())
                .status,
            204);
  ASSERT_EQ(Call(phone_, "POST", "/api/v1/music/feedback",
                 nlohmann::json{{"action", "like"}, {"track_id", tracks_[0]}}.dump())
                .status,
            204);
  EXPECT_EQ(Body(Call(phone_, "GET", "/api/v1/music/liked?limit=0"))["detail"], "limit must be between 1 and 200");
  nlohmann::json liked = Body(Call(phone_, "GET", "/api/v1/music/liked"));
  // Only the two likes just above remain, the loop's like having been taken back.
  ASSERT_EQ(liked["items"].size(), 2u);
  EXPECT_EQ(liked["items"][0]["id"], "1");
  EXPECT_EQ(liked["items"][0]["liked"], true);
  EXPECT_TRUE(liked["items"][0].contains("liked_at"));

  // "not_this" on the next song of a queue takes it out and publishes "edited".
  ASSERT_EQ(StartAlbum(phone_).status, 200);
  // The answer is an empty 204, so the effect is read back from the queue: the start gave version
  // 1 and taking item 2 out gives 2.
  testing::HttpResponse refused = Call(phone_, "POST", "/api/v1/music/feedback", R"({"action":"not_this","item_id":"2"})");
  ASSERT_EQ(refused.status, 204);
  nlohmann::json after = Body(Call(phone_, "GET", "/api/v1/music/queue"));
  EXPECT_EQ(after["version"], 2);
  EXPECT_NE(after["upcoming"][0]["id"], "2");

  // No YouTube part here.
  EXPECT_EQ(Body(Call(phone_, "GET", "/api/v1/music/youtube/radio?video=dQw4w9WgXcQ"))["title"], "Not for this account");
}

}  // namespace
}  // namespace quillmere::httpapi
