/*
 * Exercises the peer protocol over Unix socket pairs, at three levels. PeersTest joins two peers,
 * each running its read loop on its own thread, and drives both with TestHandler. RawTest and the
 * violation table keep one end as a bare descriptor, so exact frames, error texts and size limits
 * can be checked byte by byte. The last test runs a Python program as the other end. Gate is the
 * state shared between test threads and handlers: a test waits until its handlers are inside,
 * acts, then opens the gate, and a fixture must outlive every thread that uses it.
 */
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/process.h"
#include "modules/protocol/protocol.h"
#include "testing/eventually.h"

namespace quillmere::protocol {
namespace {

using nlohmann::json;

// The caller owns both descriptors. Close-on-exec keeps them out of programs started later, where
// a stray copy of one end would stop the other end from ever seeing the stream end.
std::pair<int, int> SocketPair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  return {fds[0], fds[1]};
}

// The bytes run 0 to 250 and start again, so b[250] is 250, b[251] is 0 and b[256] is 5. A period
// of 251 does not line up with blocks of 256 or 4096 bytes, so data that was shifted or repeated
// by a block compares unequal.
Bytes Pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i % 251);
  return b;
}

// A result whose bytes travel beside its JSON when the other end takes attachments.
struct Blob : Attached {
  std::string name;
  Bytes data;
  // The name alone goes into the JSON, and no "data" key is left behind. The bytes are copied,
  // because the Blob is shared as const.
  std::pair<json, Bytes> Detach() const override { return {json{{"name", name}}, data}; }
  json Whole() const override { return {{"name", name}, {"data", EncodeBase64(data)}}; }
};

// The caller's side of the same record.
struct BlobResult {
  std::string name;
  Bytes data;
  // Fields that are absent keep their defaults. An answer whose bytes came beside the JSON has no
  // "data", so data stays empty here until Attach fills it. Text that is not base64 makes TRY
  // return the error.
  static Result<BlobResult> FromJSON(const json& j) {
    BlobResult r;
    if (const json* n = Field(j, "name")) r.name = n->get<std::string>();
    if (const json* d = Field(j, "data")) r.data = TRY(DecodeBase64(d->get<std::string>()));
    return r;
  }
  void Attach(Bytes b) { data = std::move(b); }
};

// Handlers that block until the gate opens, counting how many are inside.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  // Counts entries and is not lowered when a handler leaves, so WaitInside(n) means n handlers
  // have entered since the gate was made.
  int inside = 0;
  int notes = 0;
  // Stays true once set, so any later "block" call returns at once.
  bool open = false;

  // Waits for the gate, or for the end of the handler's context.
  void Enter(const Context& ctx) {
    // The callback locks mu itself, so it is registered before this thread takes that lock. As reg
    // is declared before l, the lock is also released before reg is destroyed.
    DoneRegistration reg = ctx.OnDone([this] {
      // Without the lock, the context could end between the check of ctx.Done() and the sleep in
      // Enter, and the wake-up would be lost.
      std::lock_guard l(mu);
      cv.notify_all();
    });
    std::unique_lock l(mu);
    ++inside;
    // WaitInside and Enter sleep on the same condition variable for different conditions, so
    // waking one thread could pick the wrong one.
    cv.notify_all();
    cv.wait(l, [&] { return open || ctx.Done(); });
  }
  void WaitInside(int n) {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return inside >= n; });
  }
  void Open() {
    std::lock_guard l(mu);
    open = true;
    cv.notify_all();
  }
};

// Serves every fixture, choosing by method name. Only "block" and "note" touch the gate, so
// callers that use neither may pass a fresh one.
Result<Reply> TestHandler(Gate* gate, const Context& ctx, std::string_view method, const json& params) {
  if (method == "echo") return Reply(params);
  if (method == "blob") {
    auto b = std::make_shared<Blob>();
    // value() works on JSON objects only and throws on other types. With an empty object the
    // answer is named "blob" and holds 1000 bytes.
    b->name = params.value("name", "blob");
    b->data = Pattern(params.value("size", 1000));
    return Reply(std::shared_ptr<const Attached>(b));
  }
  if (method == "block") {
    gate->Enter(ctx);
    // Tells whether the handler's context was over when it left the gate.
    return Reply(json{{"ctx_done", ctx.Done()}});
  }
  if (method == "note") {
    std::lock_guard l(gate->mu);
    ++gate->notes;
    return Reply();
  }
  // As JSON, the string takes two more bytes than params says, for its quotes.
  if (method == "big") return Reply(json(std::string(params.get<size_t>(), 'x')));
  if (method == "quota") {
    // The coded error is wrapped in a plain one. AnswersOnTheWire expects the inner code and
    // message to come through, without the "module: " prefix.
    return Fail(quillmere::Errorf("module: %w", quillmere::Error::Make(Error("limited", "over quota", "quota", 3600))));
  }
  // An error without a code. Its text must not reach the other end, which sees "unavailable" and
  // "the call failed", the same as after a throw.
  if (method == "plain") return Fail(quillmere::Error::New("something inside broke"));
  if (method == "throw") throw std::runtime_error("crash");
  return Fail(protocol::Errorf(std::string(kUnknown), "unknown method %q", method));
}

// Two peers joined by a socket pair, each reading on its own thread.
class PeersTest : public ::testing::Test {
 protected:
  // Each Run blocks until its connection ends, so it gets a thread of its own. Calls need those
  // threads, since they read both the requests and the answers.
  void Start(PeerOptions a_opts = {}, PeerOptions b_opts = {}) {
    auto [fa, fb] = SocketPair();
    auto h = [this](const Context& c, std::string_view m, const json& p) { return TestHandler(&gate_, c, m, p); };
    a_ = NewPeer(fa, h, a_opts);
    b_ = NewPeer(fb, h, b_opts);
    a_run_ = std::async(std::launch::async, [this] { return a_->Run(Context()); });
    b_run_ = std::async(std::launch::async, [this] { return b_->Run(Context()); });
  }
  // The gate opens first, so that no handler is still blocked when Run waits for it. Tests that
  // take a run's status with get() must reset both peers: a_ being null skips the waits here, and
  // waiting on a future already emptied by get() is undefined.
  void TearDown() override {
    gate_.Open();
    if (a_) {
      (void)a_->Close();
      (void)b_->Close();
      a_run_.wait();
      b_run_.wait();
    }
  }

  // Declared first and so destroyed last, after the peers and the futures whose threads use it.
  Gate gate_;
  std::shared_ptr<Peer> a_, b_;
  std::future<Status> a_run_, b_run_;
};

TEST_F(PeersTest, ConcurrentCallsInBothDirectionsWithAttachments) {
  Start();
  b_->AllowBinary();  // b attaches bytes to its answers; a sends them inside the JSON
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&, i] {
      // Even numbers call from a and are answered by b with bytes beside the JSON. Odd numbers
      // call from b and get base64 inside it. Both forms must end up as the same BlobResult.
      Peer& caller = i % 2 == 0 ? *a_ : *b_;
      Answer echo;
      json params = {{"n", i}, {"text", "héllo"}};
      if (caller.Call(Context(), "echo", params, &echo) && echo.result == params) ++good;
      BlobResult blob;
      // Sizes run from 1000 bytes for i = 0 to 62440 for i = 15, so long and short answers mix on
      // one connection.
      size_t size = 1000 + static_cast<size_t>(i) * 4096;
      if (caller.Call(Context(), "blob", json{{"name", "b" + std::to_string(i)}, {"size", size}}, blob) &&
          blob.name == "b" + std::to_string(i) && blob.data == Pattern(size)) {
        ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  // Sixteen threads can add two each, so 32 means that every answer reached the call it belonged
  // to.
  EXPECT_EQ(good.load(), 32);

  // The same answer seen raw: from b, the bytes come beside the JSON; from a, inside it.
  Answer from_b, from_a;
  ASSERT_TRUE(a_->Call(Context(), "blob", json{{"size", 10}}, &from_b));
  EXPECT_EQ(from_b.result, (json{{"name", "blob"}}));
  EXPECT_EQ(from_b.bytes, Pattern(10));
  ASSERT_TRUE(b_->Call(Context(), "blob", json{{"size", 10}}, &from_a));
  EXPECT_EQ(from_a.result["data"], EncodeBase64(Pattern(10)));
  EXPECT_TRUE(from_a.bytes.empty());

  // Notifications get no answer; the answer of an unknown method is a coded error.
  ASSERT_TRUE(a_->Notify("note", json::object()));
  Status unknown = a_->Call(Context(), "nope", json::object());
  EXPECT_TRUE(IsCode(unknown.error(), kUnknown));
  // The notification was read before the later call's answer, but its handler runs on a
  // thread of its own and may not have finished yet.
  EXPECT_TRUE(testing::Eventually([&] {
    std::lock_guard l(gate_.mu);
    return gate_.notes == 1;
  }));
}

TEST_F(PeersTest, The33rdCallIsBusyAndThe33rdNotificationDropped) {
  Start();
  std::vector<std::future<Status>> calls;
  for (int i = 0; i < kSlots; ++i) {
    calls.push_back(std::async(std::launch::async, [this] { return a_->Call(Context(), "block", json::object()); }));
  }
  // Every slot must be held by a blocked handler before the next two messages go out, or they
  // would simply be served.
  gate_.WaitInside(kSlots);
  // Sending succeeds even though the other end drops the message, because a notification has no
  // answer that could say so.
  ASSERT_TRUE(a_->Notify("note", json::object()));
  Status busy = a_->Call(Context(), "echo", json::object());
  ASSERT_FALSE(busy);
  const Error* e = As<Error>(busy.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code, "busy");
  EXPECT_EQ(e->message, "too many calls at once");
  gate_.Open();
  for (auto& c : calls) EXPECT_TRUE(c.get());
  EXPECT_TRUE(a_->Call(Context(), "echo", json::object()));  // slots are free again
  std::lock_guard l(gate_.mu);
  // The note was written before the refused echo on the same stream, so the other end had read it
  // before it answered "busy". A count of 0 therefore means dropped, not still on its way.
  EXPECT_EQ(gate_.notes, 0);
}

TEST_F(PeersTest, CancelledCallerGetsItsContextErrorAndTheLateAnswerIsDropped) {
  Start();
  auto [ctx, cancel] = WithCancel(Context());
  auto call = std::async(std::launch::async, [&, c = ctx] { return a_->Call(c, "block", json::object()); });
  // The handler has to be inside first, so that the cancellation hits a call that was sent and is
  // waiting for its answer.
  gate_.WaitInside(1);
  cancel();
  Status s = call.get();
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), kCanceled));
  gate_.Open();  // the answer now comes back to nobody
  Answer echo;
  // This call shares the connection with the late answer. It must get its own result, which shows
  // that an answer nobody waits for neither goes to another call nor ends the connection.
  ASSERT_TRUE(a_->Call(Context(), "echo", json{{"after", true}}, &echo));
  EXPECT_EQ(echo.result, (json{{"after", true}}));
  auto [dctx, dcancel] = WithTimeout(Context(), std::chrono::milliseconds(1));
  // Lets the one-millisecond deadline pass first, so the call starts with a context that is
  // already over.
  dctx.Wait();
  EXPECT_TRUE(Is(a_->Call(dctx, "echo", json::object()).error(), kDeadlineExceeded));
}

TEST_F(PeersTest, ClosingFailsEveryWaitingCall) {
  Start();
  std::vector<std::future<Status>> calls;
  for (int i = 0; i < 3; ++i) {
    calls.push_back(std::async(std::launch::async, [this] { return a_->Call(Context(), "block", json::object()); }));
  }
  gate_.WaitInside(3);
  // The handlers at the other end are still blocked when this end closes, so the three calls can
  // only end through the close, not through an answer.
  ASSERT_TRUE(a_->Close());
  for (auto& c : calls) {
    Status s = c.get();
    ASSERT_FALSE(s);
    EXPECT_TRUE(Is(s.error(), kErrClosed)) << s.error().Message();
  }
  EXPECT_TRUE(a_run_.get());  // closed by this end: no error
  EXPECT_TRUE(a_->Done());
  EXPECT_TRUE(Is(a_->Call(Context(), "echo", json::object()).error(), kErrClosed));
  gate_.Open();
  EXPECT_TRUE(b_run_.get());  // the other end saw the stream end between two frames
  // Both run futures were emptied by get() above, so the peers are reset to make TearDown skip its
  // waits.
  a_.reset();
  b_.reset();
}

TEST_F(PeersTest, HandlersSeeTheEndOfThePeer) {
  Start();
  auto call = std::async(std::launch::async, [this] { return a_->Call(Context(), "block", json::object()); });
  gate_.WaitInside(1);
  ASSERT_TRUE(b_->Close());
  // The gate is still shut, so only the end of its context can let the handler leave Enter. If
  // closing the peer did not end that context, this get() would hang.
  EXPECT_TRUE(b_run_.get());  // returns once its handler, cancelled, is over
  EXPECT_TRUE(Is(call.get().error(), kErrClosed));
  // The thread behind a_run_ still uses a_, so it has to finish before the reset. Its status is
  // not checked.
  a_run_.wait();
  a_.reset();
  b_.reset();
}

TEST_F(PeersTest, ResultsAboveTheLimitAreAnsweredTooLarge) {
  // Peer a reads up to kMaxMessage, so that its own read limit does not get in the way of answers
  // around kMaxResult. Peer b keeps the default options.
  Start(PeerOptions{.read_limit = kMaxMessage});
  Status s = a_->Call(Context(), "big", json(kMaxResult + 1 - 2));  // two bytes of quotes
  ASSERT_FALSE(s);
  EXPECT_TRUE(IsCode(s.error(), kTooLarge));
  EXPECT_EQ(As<Error>(s.error())->message, "the answer is too large");
  Answer at_limit;
  // With its two quotes this result is exactly kMaxResult bytes, the largest that is still sent.
  ASSERT_TRUE(a_->Call(Context(), "big", json(kMaxResult - 2), &at_limit));
  EXPECT_EQ(at_limit.result.get_ref<const std::string&>().size(), kMaxResult - 2);
  // A message too large to send is refused before anything is written.
  Status too_big = a_->Notify("note", json(std::string(kMaxMessage, 'y')));
  EXPECT_TRUE(IsCode(too_big.error(), kTooLarge));
}

// A frame's 4-byte big-endian length.
std::string Header(uint32_t n) {
  // The high byte goes first, and each cast keeps the low eight bits. 2097153 is 0x200001, which
  // gives the bytes 00 20 00 01.
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

// One peer, the other end written by hand.
class RawTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [fa, fb] = SocketPair();
    raw_ = fb;
    peer_ = NewServerPeer(fa, [this](const Context& c, std::string_view m, const json& p) {
      // Runs for every "note", whose params must be a string in this fixture, as get_ref throws on
      // another type. The size is stored from a handler's thread, hence the atomic.
      if (m == "note") last_note_size_ = p.get_ref<const std::string&>().size();
      return TestHandler(&gate_, c, m, p);
    });
    run_ = std::async(std::launch::async, [this] { return peer_->Run(Context()); });
  }
  // Closing raw_ ends the stream, which is what makes Run return. run_ must still be a valid
  // future here, so a test that calls get() on it has to put another in its place.
  void TearDown() override {
    gate_.Open();
    ::close(raw_);
    run_.wait();
  }
  void Write(std::string_view bytes) {
    for (size_t sent = 0; sent < bytes.size();) {
      // A stream socket may take only part of a large frame, so the loop goes on from the bytes
      // already sent.
      ssize_t n = ::write(raw_, bytes.data() + sent, bytes.size() - sent);
      if (n <= 0) return;  // the peer ended the connection
      sent += static_cast<size_t>(n);
    }
  }
  void WriteFrame(std::string_view msg) { Write(Header(static_cast<uint32_t>(msg.size())) + std::string(msg)); }
  std::string ReadN(size_t n) {
    std::string out(n, '\0');
    for (size_t got = 0; got < n;) {
      ssize_t r = ::read(raw_, out.data() + got, n - got);
      // An empty string stands for a stream that ended or failed before n bytes came. Bytes read
      // so far are dropped.
      if (r <= 0) return {};
      got += static_cast<size_t>(r);
    }
    return out;
  }
  // The next frame's JSON, and the attachment when one follows.
  json ReadFrame(Bytes* bytes = nullptr) {
    std::string h = ReadN(4);
    // A null JSON value tells the caller that no further frame came.
    if (h.size() != 4) return nullptr;
    auto len = [](const std::string& s) {
      // Each char goes through uint8_t first. Where char is signed, a byte such as 0x80 would
      // otherwise spread ones into the higher bits of the length.
      return (uint32_t{uint8_t(s[0])} << 24) | (uint32_t{uint8_t(s[1])} << 16) | (uint32_t{uint8_t(s[2])} << 8) | uint8_t(s[3]);
    };
    json j = json::parse(ReadN(len(h)));
    if (j.contains("bin")) {
      // The attachment is a second frame with its own length. It is read even when the caller
      // wants no bytes, or the next ReadFrame would start in the middle of it.
      std::string b = ReadN(len(ReadN(4)));
      if (bytes != nullptr) bytes->assign(b.begin(), b.end());
    }
    return j;
  }

  Gate gate_;
  int raw_ = -1;
  std::atomic<size_t> last_note_size_{0};
  std::shared_ptr<Peer> peer_;
  std::future<Status> run_;
};

TEST_F(RawTest, AnswersOnTheWire) {
  struct Case {
    std::string call;
    json answer;
  } cases[] = {
      // Keys of incoming messages are read without regard to case.
      {R"({"ID":7,"Method":"echo","PARAMS":{"a":1}})", {{"id", 7}, {"result", {{"a", 1}}}}},
      {R"({"id":7,"method":"quota"})",
       {{"id", 7}, {"error", {{"code", "limited"}, {"message", "over quota"}, {"reason", "quota"}, {"retry_after", 3600}}}}},
      {R"({"id":7,"method":"plain"})", {{"id", 7}, {"error", {{"code", "unavailable"}, {"message", "the call failed"}}}}},
      {R"({"id":7,"method":"throw"})", {{"id", 7}, {"error", {{"code", "unavailable"}, {"message", "the call failed"}}}}},
      {R"({"id":7,"method":"blob","params":{"size":3}})",
       {{"id", 7}, {"result", {{"name", "blob"}, {"data", EncodeBase64(Pattern(3))}}}}},
  };
  // Each answer is read before the next call is written, so id 7 can be used again and again.
  // Answers are compared as JSON values, so the order of keys does not matter.
  for (const Case& c : cases) {
    WriteFrame(c.call);
    EXPECT_EQ(ReadFrame(), c.answer) << c.call;
  }
  // From here the same peer sends blobs as a frame of their own: "data" is gone from the result,
  // and "bin" gives the length of what follows.
  peer_->AllowBinary();
  WriteFrame(R"({"id":8,"method":"blob","params":{"size":300}})");
  Bytes bytes;
  EXPECT_EQ(ReadFrame(&bytes), (json{{"id", 8}, {"result", {{"name", "blob"}}}, {"bin", 300}}));
  EXPECT_EQ(bytes, Pattern(300));

  // Calls from the peer are numbered from 1.
  auto call = std::async(std::launch::async, [this] {
    Answer a;
    Status s = peer_->Call(Context(), "module.check", json::object(), &a);
    return s ? a : Answer{};
  });
  json got = ReadFrame();
  EXPECT_EQ(got, (json{{"id", 1}, {"method", "module.check"}, {"params", json::object()}}));
  // "bin" announces four attached bytes, and the next line sends them behind their own header. The
  // mixed case of "Id" and "Result" must not matter in answers either.
  WriteFrame(R"({"Id":1,"Result":{"state":"ok"},"bin":4})");
  Write(Header(4) + "abcd");
  Answer a = call.get();
  EXPECT_EQ(a.result, (json{{"state", "ok"}}));
  EXPECT_EQ(a.bytes, (Bytes{'a', 'b', 'c', 'd'}));

  // An answer as deep as a message may be arrives whole.
  auto deep = std::async(std::launch::async, [this] {
    Answer a;
    Status s = peer_->Call(Context(), "module.check", json::object(), &a);
    return s ? a.result.dump() : s.error().Message();
  });
  EXPECT_EQ(ReadFrame()["id"], 2);
  // The 1023 arrays and the message's own object make 1024 levels, the deepest that is accepted.
  // ProtocolViolations sends one array more and is refused.
  const std::string nested = std::string(1023, '[') + std::string(1023, ']');
  WriteFrame(R"({"id":2,"result":)" + nested + "}");
  EXPECT_EQ(deep.get(), nested);
}

TEST_F(RawTest, FrameOfTheLimitIsReadOneByteMoreEndsTheConnection) {
  std::string prefix = R"({"method":"note","params":")", suffix = R"("})";
  // The filler brings the whole message, keys and quotes included, to exactly kReadLimit bytes.
  std::string msg = prefix + std::string(kReadLimit - prefix.size() - suffix.size(), 'x') + suffix;
  ASSERT_EQ(msg.size(), 2097152u);
  WriteFrame(msg);
  WriteFrame(R"({"id":1,"method":"echo","params":1})");  // read after the note was taken
  EXPECT_EQ(ReadFrame(), (json{{"id", 1}, {"result", 1}}));
  // Notes and calls are served side by side: the answer can come before the note's handler ran.
  const size_t want = kReadLimit - prefix.size() - suffix.size();
  EXPECT_TRUE(testing::Eventually([&] { return last_note_size_.load() == want; })) << last_note_size_.load();
  // Only the header is sent. The length alone is enough for a refusal, so the peer does not wait
  // for a body.
  Write(Header(2097153));
  Status s = run_.get();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "protocol: frame of 2097153 bytes refused");
  EXPECT_TRUE(peer_->Done());
  // get() emptied run_, and TearDown waits on it, so a future that is sure to finish takes its
  // place.
  run_ = std::async([] { return Status(); });
}

TEST(ProtocolViolations, EndTheConnectionWithTheirReason) {
  auto header = Header;
  auto frame = [](std::string_view m) { return Header(static_cast<uint32_t>(m.size())) + std::string(m); };
  struct Case {
    std::string bytes, reason;
  } cases[] = {
      {header(0), "protocol: frame of 0 bytes refused"},
      {frame("{"), "protocol: frame is not a JSON message"},
      {frame("[1,2]"), "protocol: frame is not a JSON message"},
      {frame(R"({"id":-1,"result":1})"), "protocol: frame is not a JSON message"},
      {frame(R"({"id":1,"method":"echo","bin":5})"), "protocol: attached bytes of 5 refused"},
      {frame(R"({"id":1,"result":1,"bin":2097153})"), "protocol: attached bytes of 2097153 refused"},
      {frame(R"({"id":1,"result":1,"bin":4})") + header(5) + "abcde", "protocol: attached frame of the wrong size"},
      {frame(R"({"params":{}})"), "protocol: message is neither a call nor an answer"},
      {frame(R"({"id":1,"res)").substr(0, 10), "unexpected EOF"},
      // Refused before it is decoded: what is decoded is copied and written, once per level.
      {frame(R"({"id":1,"result":)" + std::string(1024, '[') + std::string(1024, ']') + "}"),
       "protocol: frame nested deeper than 1024 levels"},
      {frame(R"({"id":1,"result":)" + std::string(1000000, '[') + std::string(1000000, ']') + "}"),
       "protocol: frame nested deeper than 1024 levels"},
  };
  // A violation ends the connection, so every case gets a new one.
  for (const Case& c : cases) {
    auto [fa, fb] = SocketPair();
    // No handler is needed: each case must be refused before one would be called, even the "echo"
    // that carries "bin".
    auto peer = NewServerPeer(fa, nullptr);
    // Reading starts before the write, because the case with two million brackets may not fit in
    // the socket's buffer.
    auto run = std::async(std::launch::async, [&] { return peer->Run(Context()); });
    (void)::write(fb, c.bytes.data(), c.bytes.size());
    ::shutdown(fb, SHUT_WR);
    // The write side is shut by now, so a peer that still wants bytes sees the stream end. In the
    // cut case the header promises 12 bytes and only 6 follow, hence "unexpected EOF".
    Status s = run.get();
    ASSERT_FALSE(s) << c.reason;
    EXPECT_EQ(s.error().Message(), c.reason);
    ::close(fb);
  }
}

TEST(ProtocolText, CleansModuleTexts) {
  std::string letters(1200, 'a');
  std::string e_acute = "é";  // two bytes
  // 998 letters and a two-byte character make 1000 bytes, the longest text that is kept whole.
  std::string whole_multibyte = std::string(998, 'b') + e_acute;
  // 1002 bytes. A cut at 1000 would fall inside the two-byte character, so the text is cut back to
  // 999 bytes. The ellipsis is added on top of the limit.
  std::string split_multibyte = std::string(999, 'b') + e_acute + "c";
  struct Case {
    std::string in, out;
  } cases[] = {
      {letters, std::string(1000, 'a') + "…"},
      {"a\tb\u200Bc", "a b c"},
      {whole_multibyte, whole_multibyte},
      {split_multibyte, std::string(999, 'b') + "…"},
      {"x\x01y\x7F\u0085z\r\n", "x y  z  "},
      {"bad\xFF\xC3 bytes", "bad bytes"},
      {"\u202Eevil\uFEFF\u00AD", " evil  "},
      {"  kept as is  ", "  kept as is  "},
      {"", ""},
  };
  // Control and invisible characters each turn into one space, so "\r\n" gives two. Bytes that are
  // not valid UTF-8 vanish without a space, and spaces at the ends are not trimmed.
  for (const Case& c : cases) EXPECT_EQ(Text(c.in), c.out) << c.in.substr(0, 40);
}

TEST(ProtocolRecords, KeysIgnoreCaseAndEmptyOnesAreLeftOut) {
  Hello h = Hello::FromJSON(json::parse(R"({"PROTOCOL":1,"Module":"metadata.x","unknown":true})")).value();
  EXPECT_EQ(h.protocol, 1);
  EXPECT_EQ(h.module, "metadata.x");
  EXPECT_FALSE(h.binary);
  // The key that Hello does not know is not carried along, and binary is left out while it is
  // false.
  EXPECT_EQ(h.ToJSON(), (json{{"protocol", 1}, {"module", "metadata.x"}}));
  EXPECT_FALSE(Hello::FromJSON(json::parse(R"({"protocol":"1"})")));

  Welcome w{.protocol = 1};
  // Unlike a false binary, an empty list of capabilities is written, as an empty array.
  EXPECT_EQ(w.ToJSON(), (json{{"protocol", 1}, {"capabilities", json::array()}}));

  SurfaceActionRequest a;
  a.request.surface = "home";
  a.request.context.position_ms = 5;
  a.action = "play";
  json j = a.ToJSON();
  // The request's fields and the action share one level. Empty texts such as locale are written,
  // while the context holds only the position that was set.
  EXPECT_EQ(j, (json{{"surface", "home"},
                     {"context", {{"position_ms", 5}}},
                     {"locale", ""},
                     {"audience", ""},
                     {"subject", ""},
                     {"action", "play"}}));
  SurfaceActionRequest back = SurfaceActionRequest::FromJSON(j).value();
  EXPECT_EQ(back.request.context.position_ms, 5);
  EXPECT_EQ(back.action, "play");

  FetchResponse f = FetchResponse::FromJSON(json::parse(R"({"Status":200,"body":"aGk=","headers":{"X":["1"]}})")).value();
  EXPECT_EQ(f.body, (Bytes{'h', 'i'}));
  EXPECT_EQ(f.headers["X"], (std::vector<std::string>{"1"}));
  EXPECT_FALSE(Sealed::FromJSON(json{{"data", "not base64!"}}));
}

// A peer written in Python from the frame layout alone, so that the framing is checked
// against code that did not come from ours.
constexpr std::string_view kPythonPeer = R"PY(
import json, socket, struct, sys
sock = socket.socket(fileno=3)
def send(msg, attached=None):
    data = json.dumps(msg).encode()
    buf = struct.pack('>I', len(data)) + data
    if attached is not None:
        buf += struct.pack('>I', len(attached)) + attached
    sock.sendall(buf)
def recvn(n):
    b = b''
    while len(b) < n:
        c = sock.recv(n - len(b))
        if not c:
            sys.exit(3)
        b += c
    return b
def read():
    msg = json.loads(recvn(struct.unpack('>I', recvn(4))[0]))
    attached = None
    if msg.get('bin'):
        n = struct.unpack('>I', recvn(4))[0]
        assert n == msg['bin']
        attached = recvn(n)
    return msg, attached
blob = bytes(i % 251 for i in range(70000))
problems = []
send({'ID': 1, 'Method': 'module.hello', 'Params': {'protocol': 1, 'module': 'py.test', 'binary': True}})
waiting = {1}
while True:
    msg, attached = read()
    if 'method' not in msg:
        i = msg['id']
        waiting.discard(i)
        if i == 1:
            if msg.get('result', {}).get('binary') is not True:
                problems.append('welcome')
            send({'id': 2, 'method': 'echo', 'params': {'text': 'h\u00e9llo', 'n': [1, 2]}})
            send({'id': 3, 'method': 'blob', 'params': {'size': 70000}})
            waiting |= {2, 3}
        elif i == 2:
            if msg.get('result') != {'text': 'h\u00e9llo', 'n': [1, 2]}:
                problems.append('echo')
        elif i == 3:
            if msg.get('result') != {'name': 'blob'} or attached != blob:
                problems.append('blob')
        if not waiting:
            send({'method': 'py.report', 'params': {'problems': problems}})
            waiting = {-1}
        continue
    m, i, p = msg['method'], msg.get('id', 0), msg.get('params')
    if m == 'py.quit':
        sys.exit(0)
    if m == 'py.add':
        send({'id': i, 'result': {'sum': p['a'] + p['b']}})
    elif m == 'py.blob':
        send({'id': i, 'result': {'name': 'py'}, 'bin': len(blob)}, blob)
    elif m == 'py.fail':
        send({'id': i, 'error': {'code': 'limited', 'message': 'over', 'reason': 'quota', 'retry_after': 3600}})
    else:
        send({'id': i, 'error': {'code': 'unknown', 'message': 'no such method'}})
)PY";

TEST(ProtocolPython, AnIndependentPeerSpeaksTheSameFrames) {
  if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "python3 is not installed";
  auto [ours, theirs] = SocketPair();
  std::shared_ptr<Peer> peer;
  std::promise<json> report;
  // The handler reaches peer through a reference, so peer is declared first and assigned before
  // Run can call the handler.
  peer = NewServerPeer(ours, [&](const Context&, std::string_view m, const json& p) -> Result<Reply> {
    if (m == "module.hello") {
      Hello h = TRY(Hello::FromJSON(p));
      if (h.binary) peer->AllowBinary();
      return Reply(Welcome{.protocol = kVersion, .binary = true}.ToJSON());
    }
    if (m == "py.report") {
      // A promise can be set only once. The script reports once: afterwards its waiting set holds
      // -1, an id no answer carries, so it never becomes empty again.
      report.set_value(p);
      return Reply();
    }
    Gate unused;
    return TestHandler(&unused, Context(), m, p);
  });
  // The single extra file becomes descriptor 3 in the child, which is the one the script opens.
  // With stderr inherited, a Python traceback shows up in the test's output.
  Command cmd{.path = "/usr/bin/python3",
              .args = {"python3", "-c", std::string(kPythonPeer)},
              .stderr_fd = Command::kInherit,
              .extra_files = {theirs}};
  Process proc = Start(cmd).value();
  ::close(theirs);
  // Our copy of theirs is closed, so the child holds the only other end and its exit is seen here
  // as the end of the stream.
  auto run = std::async(std::launch::async, [&] { return peer->Run(Context()); });

  Answer sum;
  ASSERT_TRUE(peer->Call(Context(), "py.add", json{{"a", 2}, {"b", 40}}, &sum));
  EXPECT_EQ(sum.result, (json{{"sum", 42}}));
  BlobResult blob;
  ASSERT_TRUE(peer->Call(Context(), "py.blob", json::object(), blob));
  EXPECT_EQ(blob.name, "py");
  // 70000 is 0x11170, so this length needs a third byte of the header. The script builds the same
  // pattern on its own.
  EXPECT_EQ(blob.data, Pattern(70000));
  Status fail = peer->Call(Context(), "py.fail", json::object());
  const Error* e = As<Error>(fail.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Message(), "limited: over");
  EXPECT_EQ(e->reason, "quota");
  EXPECT_EQ(e->retry_after, 3600);

  EXPECT_EQ(report.get_future().get(), (json{{"problems", json::array()}}));
  // Sent only after the report, as the script exits on it at once. It is a notification because no
  // answer would come.
  ASSERT_TRUE(peer->Notify("py.quit", json::object()));
  EXPECT_TRUE(run.get());  // the program closed the connection between two frames
  // The script exits with 0 only on "py.quit". A connection lost while it reads gives 3, and a
  // failed assertion gives another non-zero code.
  EXPECT_TRUE(proc.Wait().value().Success());
}

}  // namespace
}  // namespace quillmere::protocol
