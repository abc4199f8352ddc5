/*
 * Calls the HTTP helpers with hand-built requests and a response recorder, without a network:
 * reading a JSON body, reading an id from the path, turning a domain error into an answer, and
 * catching what a handler throws. A helper that refuses has already written the problem answer, so
 * the tests check both what it returned and what the recorder holds. Within a test the log capture
 * is shared by its blocks, so counts of log lines add up from one block to the next and the blocks
 * cannot be reordered freely. The last test stacks the wrappers behind a real server, where the
 * access log and a cut connection can be seen.
 */
#include <gtest/gtest.h>

#include "transport/httpapi/fixture.h"
#include "transport/httpapi/internal.h"

namespace quillmere::httpapi {
namespace {

using nlohmann::ordered_json;

// One field for each kind of conversion the table exercises: text, text that may be null, an int
// and a list of 64-bit numbers. Keys may be left out of a body, and the field then keeps its
// default.
struct RenameBody {
  std::string name;
  std::optional<std::string> sort_name;
  int year = 0;
  std::vector<int64_t> positions;
};
QM_JSON_BODY(RenameBody, name, sort_name, year, positions)

class Unavailable final : public CodedError {
 public:
  // The status is a parameter so that one error type can serve as a logged failure (503) and as
  // one that is answered without a log line (404). A retry of 0 is the default for cases that do
  // not look at Retry-After.
  explicit Unavailable(int status, int64_t retry = 0) : status_(status), retry_(retry) {}
  std::string Message() const override { return "the engine is busy"; }
  std::string_view TypeName() const override { return "engine.Error"; }
  std::string_view ErrorCode() const override { return "engine_busy"; }
  int HTTPStatus() const override { return status_; }
  int64_t RetryAfterSeconds() const override { return retry_; }

 private:
  int status_;
  int64_t retry_;
};

// Parsing throws when the body is not JSON, so a helper that wrote nothing, or plain text, fails
// the test here and not in a later comparison.
ordered_json Problem(const http::ResponseRecorder& w) { return ordered_json::parse(w.body()); }

TEST(DecodeJSON, BodiesTable) {
  struct Case {
    std::string body;
    bool ok;
    // Compared as a prefix, since the end of some messages depends on the parser. The rows for an
    // empty body and for an array pin no more than the opening words.
    std::string detail_prefix = "";
  };
  // Every accepted row has to carry the name Alien, because the loop checks it for all of them. A
  // number written with a point passes when it is whole (1979.0, 2.0), while -3e9 is whole too but
  // lies below the smallest 32-bit int, -2147483648, and is refused.
  std::vector<Case> cases = {
      {R"({"name":"Alien","sort_name":null,"year":1979})", true},
      {R"({"NAME":"Alien"}  )" "\n", true},  // keys ignore case, trailing blanks accepted
      {R"({"name":"Alien"}{"name":"B"})", false, "a single JSON object is expected"},
      {R"({"name":"Alien"} x)", false, "a single JSON object is expected"},
      {R"({"name":"Alien","extra":1})", false, "invalid JSON body: json: unknown field \"extra\""},
      {R"({"year":"nineteen"})", false, "invalid JSON body: json: cannot unmarshal string into field \"year\""},
      // Numbers beyond an int: refused, never a wrong year.
      {R"({"name":"Alien","year":2.6e91})", false, "invalid JSON body: json: cannot unmarshal number into field \"year\""},
      {R"({"name":"Alien","year":-3e9})", false, "invalid JSON body: json: cannot unmarshal number into field \"year\""},
      {R"({"name":"Alien","year":1979.0})", true},
      {R"({"name":"Alien","positions":[1,2.0,-3]})", true},
      {R"({"name":"Alien","positions":[1,1e300]})", false,
       "invalid JSON body: json: cannot unmarshal array into field \"positions\""},
      {"", false, "invalid JSON body: "},
      {"[1,2]", false, "invalid JSON body: "},
      {"{\"name\":\"" + std::string(70000, 'a') + "\"}", false, "invalid JSON body: body too large"},
  };
  for (const Case& c : cases) {
    // Cut to 60 characters because one row holds a name of 70000 letters.
    SCOPED_TRACE(c.body.substr(0, 60));
    http::Request r = http::NewRequest("POST", "/api/v1/items/x", c.body);
    http::ResponseRecorder w;
    RenameBody b;
    // DecodeJSON answers by itself when it returns false, so a handler has only to return. On
    // success it must leave the response untouched, as the check of wrote_header below asks, so
    // that the handler can still choose its own status.
    EXPECT_EQ(DecodeJSON(w, r, b), c.ok);
    if (c.ok) {
      EXPECT_EQ(b.name, "Alien");
      EXPECT_FALSE(w.wrote_header());
    } else {
      EXPECT_EQ(w.status(), 400);
      ordered_json p = Problem(w);
      EXPECT_EQ(p["code"], "bad_request");
      EXPECT_EQ(p["title"], "Bad request");
      EXPECT_TRUE(std::string(p["detail"]).starts_with(c.detail_prefix)) << p["detail"];
    }
  }
}

// A body the reader stops in says where and why, never what it read: a string left open or
// holding a raw tab would otherwise come back from its first byte, a password or key with it.
TEST(DecodeJSON, ABodyThatDoesNotParseIsNotQuotedBack) {
  const std::string secret = "Kx9mPq2vL0wner5ecret";
  for (const std::string& body : {"{\"name\":\"" + secret, "{\"name\":\"" + secret + "\t\"}"}) {
    SCOPED_TRACE(body);
    http::Request r = http::NewRequest("POST", "/api/v1/items/x", body);
    http::ResponseRecorder w;
    RenameBody b;
    EXPECT_FALSE(DecodeJSON(w, r, b));
    EXPECT_EQ(w.status(), 400);
    std::string detail = Problem(w)["detail"];
    EXPECT_TRUE(detail.starts_with("invalid JSON body: parse error at line 1, column ")) << detail;
    EXPECT_NE(detail.find("invalid string"), std::string::npos) << detail;
    // Searches the whole answer and not only the detail, and for just the first eight characters,
    // so that a shortened quotation would be caught as well.
    EXPECT_EQ(w.body().find("Kx9mPq2v"), std::string::npos) << w.body();
  }
}

TEST(PathID, MalformedIsNotFound) {
  id::ID want = id::New();
  // The rows are a good id, the same id under another prefix, a text that is no id, and the good
  // id cut to 29 characters with a character added that does not belong. All the bad ones give 404
  // and not 400: to the client a malformed id looks the same as one that does not exist.
  for (auto [value, ok] : std::vector<std::pair<std::string, bool>>{
           {id::Encode("job", want), true},
           {id::Encode("lib", want), false},
           {"job_123", false},
           {id::Encode("job", want).substr(0, 29) + "!", false}}) {
    http::Request r = http::NewRequest("GET", "/x");
    r.SetPathValue("id", value);
    http::ResponseRecorder w;
    auto got = PathID(w, r, "id", "job");
    EXPECT_EQ(got.has_value(), ok) << value;
    if (ok) {
      EXPECT_EQ(*got, want);
    } else {
      EXPECT_EQ(w.status(), 404);
      EXPECT_EQ(Problem(w)["title"], "Resource not found");
    }
  }
}

TEST(WriteDomainError, CodedErrorsCancellationAndTheRest) {
  LogCapture logs;
  http::Request r = http::NewRequest("GET", "/api/v1/items/itm_1/artwork/poster");
  // No mux routes this request, so the pattern and the path values are set by hand. The log line
  // takes its route fields from them: itemId is expected there, and name is set only to show that
  // it is left out.
  r.pattern = "GET /api/v1/items/{itemId}/artwork/{name}";
  r.SetPathValue("itemId", "itm_1");
  r.SetPathValue("name", "poster");

  {  // 503, wrapped: its own message as title, logged once at warn with the item id
    http::ResponseRecorder w;
    // The coded error sits inside an outer message and must be found through the wrapping. The
    // title is then the inner text alone, without "catalog: loading:", and the 2 given as retry
    // comes out as the Retry-After header.
    WriteDomainError(w, r, logs.logger(), Errorf("catalog: loading: %w", Error::Make(Unavailable(503, 2))));
    EXPECT_EQ(w.status(), 503);
    EXPECT_EQ(w.header().Get("Retry-After"), "2");
    EXPECT_EQ(Problem(w)["title"], "the engine is busy");
    EXPECT_EQ(Problem(w)["code"], "engine_busy");
    auto lines = logs.With("request failed");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["level"], "WARN");
    EXPECT_EQ(lines[0]["route.itemId"], "itm_1");
    EXPECT_FALSE(lines[0].contains("route.name"));
    EXPECT_EQ(lines[0]["code"], "engine_busy");
    EXPECT_NE(lines[0].dump().find("respond_test.cc"), std::string::npos);  // the handler's position
  }
  {  // 404 coded: not logged
    http::ResponseRecorder w;
    WriteDomainError(w, r, logs.logger(), Error::Make(Unavailable(404)));
    EXPECT_EQ(w.status(), 404);
    // Still the one line of the 503 above; a 404 adds none.
    EXPECT_EQ(logs.With("request failed").size(), 1u);
  }
  {  // the client went away: nothing at all
    http::ResponseRecorder w;
    // The cancellation is wrapped too and must still be recognised. No one is left to read an
    // answer, so neither a status nor a log line is produced.
    WriteDomainError(w, r, logs.logger(), Errorf("db: %w", kCanceled));
    EXPECT_FALSE(w.wrote_header());
    EXPECT_EQ(logs.With("request failed").size(), 1u);
  }
  {  // anything else: 500 internal, logged at error
    http::ResponseRecorder w;
    WriteDomainError(w, r, logs.logger(), Error::New("disk on fire"));
    EXPECT_EQ(w.status(), 500);
    EXPECT_EQ(Problem(w)["code"], "internal");
    // The text of an uncoded error stays out of the title, which is a fixed phrase.
    EXPECT_EQ(Problem(w)["title"], "Internal server error");
    auto lines = logs.With("request failed");
    // The 503 of the first block and this failure. The new line is therefore at index 1.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1]["level"], "ERROR");
  }
}

TEST(IdentityStatus, TableAndDefault) {
  EXPECT_EQ(IdentityStatus("rate_limited"), 429);
  EXPECT_EQ(IdentityStatus("confirmation_required"), 428);
  EXPECT_EQ(IdentityStatus("quick_code_locked"), 423);
  // A code missing from the table falls back to 400.
  EXPECT_EQ(IdentityStatus("something_new"), 400);
}

TEST(Recovery, CrashBeforeAndAfterTheAnswerStarted) {
  LogCapture logs;
  {
    http::Handler h = WithRecovery(logs.logger(), [](http::ResponseWriter&, http::Request&) { throw std::runtime_error("boom"); });
    http::Request r = http::NewRequest("GET", "/api/v1/x");
    r.pattern = "GET /api/v1/x";
    http::ResponseRecorder w;
    h(w, r);
    EXPECT_EQ(w.status(), 500);
    EXPECT_EQ(Problem(w)["code"], "internal");
    auto lines = logs.With("handler panic");
    ASSERT_EQ(lines.size(), 1u);
    // The method at the front of the pattern is dropped: "GET /api/v1/x" is logged as "/api/v1/x".
    EXPECT_EQ(lines[0]["route"], "/api/v1/x");
    EXPECT_NE(std::string(lines[0]["panic"]).find("boom"), std::string::npos);
    EXPECT_FALSE(std::string(lines[0]["stack"]).empty());
  }
  {  // part of the answer is out: no problem appended, the connection is dropped
    http::Handler h = WithRecovery(logs.logger(), [](http::ResponseWriter& w, http::Request&) {
      (void)w.Write("partial");
      throw std::runtime_error("boom");
    });
    http::Request r = http::NewRequest("GET", "/x");
    http::ResponseRecorder w;
    // Once bytes are written the status can no longer become 500, so WithRecovery throws
    // AbortHandler for the layer above to end the connection.
    EXPECT_THROW(h(w, r), http::AbortHandler);
    EXPECT_EQ(w.body(), "partial");
    // One line from each block: a crash is logged even when the client can no longer be told of
    // it.
    EXPECT_EQ(logs.With("handler panic").size(), 2u);
  }
}

TEST(Recovery, OverTheNetworkWithTheAccessLog) {
  LogCapture logs;
  auto mux = std::make_shared<http::ServeMux>();
  mux->Handle("GET /boom", [](http::ResponseWriter&, http::Request&) { throw std::logic_error("bug"); });
  mux->Handle("GET /half", [](http::ResponseWriter& w, http::Request&) {
    (void)w.Write(std::string(100000, 'a'));
    throw std::logic_error("bug");
  });
  auto obs = NewHTTPObs(nullptr, telemetry::MeterProvider::New());
  ASSERT_TRUE(obs.has_value());
  // Recovery has to sit inside observability. The exception is then already a 500 when the access
  // log line is written, which is why that line can show the status checked below.
  http::Handler h = WithObservability({}, *obs, logs.logger(), WithRecovery(logs.logger(), WithFallback(mux)));
  TestServer srv(WithCorrelationID(h), logs.logger());
  auto r = srv.Get("/boom");
  EXPECT_EQ(r.status, 500);
  auto access = logs.With("http request");
  ASSERT_EQ(access.size(), 1u);
  EXPECT_EQ(access[0]["status"], 500);
  EXPECT_EQ(access[0]["level"], "WARN");

  // The half-sent answer ends with a cut connection, never with a problem glued to it.
  Result<testing::HttpResponse> half = testing::Do(srv.addr(), "GET", "/half");
  // The client reports an error and not a 200 with a shorter body, so a cut answer cannot be taken
  // for a complete one.
  EXPECT_FALSE(half.has_value());
}

}  // namespace
}  // namespace quillmere::httpapi
