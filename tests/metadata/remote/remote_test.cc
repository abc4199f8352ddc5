// The module-served metadata provider over a fake module call: what it sends, and how it
// checks, cleans and caps what the module answers.
#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/format.h"
#include "base/strings.h"
#include "metadata/remote/remote.h"
#include "modules/protocol/protocol.h"

namespace quillmere::metadata::remote {
namespace {

using nlohmann::json;

// A text of n bytes of French prose ("é" is two bytes).
std::string French(size_t n) {
  std::string out;
  const std::string words = "Une histoire d'été à Montmartre, où Amélie change la vie des autres. ";
  while (out.size() < n) out += words;
  while (out.size() > n) out.pop_back();
  while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80) out.pop_back();
  if (!out.empty() && static_cast<unsigned char>(out.back()) >= 0xC0) out.pop_back();
  while (out.size() < n) out += 'a';
  return out;
}

struct Module {
  json answer = json::object();
  std::optional<Error> error;
  bool hang = false;
  std::string method;
  json request;
  int calls = 0;
  modules::external::JSONCall Call() {
    return [this](const Context& ctx, std::string_view m, const json& params, json& result) -> Status {
      calls++;
      method = m;
      request = params;
      if (hang) {
        ctx.WaitFor(seconds(5));
        return Fail(ctx.Err());
      }
      if (error) return Fail(*error);
      result = answer;
      return Ok();
    };
  }
};

// The outcome of an operation as one line: the error's message, or what the case reads.
template <class T>
std::string Outcome(const Result<T>& r, const std::function<std::string(const T&)>& read) {
  return r ? read(*r) : "error: " + r.error().Message();
}

TEST(RemoteProvider, AnswersAreCheckedCleanedAndCapped) {
  std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(100, '\0');
  std::string gif = "GIF89a" + std::string(100, '\0');
  std::string long_text = "\tx\u200by" + French(4094);  // 4,100 bytes
  json many = json::array();
  for (int i = 0; i < 45; i++) many.push_back({{"id", i == 2 ? "12a" : std::to_string(100 + i)}, {"title", "T"}});

  struct Case {
    std::string name;
    json answer;
    std::optional<Error> error;
    std::function<std::string(Provider&)> run;
    std::string want;
  };
  auto details = [](std::function<std::string(const Details&)> read) {
    return [read](Provider& p) { return Outcome<Details>(p.Details(Context(), "movie", "603"), read); };
  };
  auto image = [](Provider& p) {
    return Outcome<ImageData>(p.Image(Context(), "/a.jpg", "w500"), [](const ImageData& d) {
      return d.content_type + " " + std::to_string(d.bytes.size());
    });
  };
  const std::string overview_2500 = French(2500);
  Case cases[] = {
      {"a French overview of 2,500 bytes whole", {{"id", "603"}, {"overview", overview_2500}}, {},
       details([&](const Details& d) { return d.overview == overview_2500 ? "whole" : "changed"; }), "whole"},
      {"one of 4,100 bytes cut on a character boundary, its tab and zero-width space made spaces",
       {{"id", "603"}, {"overview", long_text}}, {},
       details([](const Details& d) {
         return Sprintf("%v %v %q", d.overview.size() <= 4000 && d.overview.size() > 3990,
                        strings::ValidUTF8(d.overview), d.overview.substr(0, 6));
       }),
       "true true \" x yUn\""},
      {"45 candidates, the third with letters", {{"candidates", many}}, {},
       [](Provider& p) {
         return Outcome<std::vector<Candidate>>(p.Search(Context(), "movie", "Amélie", 0),
                                                [](const std::vector<Candidate>& c) {
                                                  return Sprintf("%d %s %s", c.size(), c[2].id, c.back().id);
                                                });
       },
       "40 103 140"},
      {"age_min 13", {{"id", "603"}, {"age_min", 13}}, {},
       details([](const Details& d) { return d.age_min ? std::to_string(*d.age_min) : "none"; }), "none"},
      {"age_min 12", {{"id", "603"}, {"age_min", 12}}, {},
       details([](const Details& d) { return d.age_min ? std::to_string(*d.age_min) : "none"; }), "12"},
      {"ids", {{"id", "603"}, {"ids", {{"imdb", "tt0211915"}, {"tvdb", "12/3"}, {"wiki", "Q1"}}}}, {},
       details([](const Details& d) { return json(d.ids).dump(); }), R"({"imdb":"tt0211915"})"},
      {"credits",
       {{"id", "603"},
        {"credits", {{{"id", "1"}, {"name", "Audrey\nTautou"}, {"role", "actor"}, {"character", "Amélie"}},
                     {{"id", "2"}, {"name", "X"}, {"role", "producer"}},
                     {{"id", "3b"}, {"name", "Y"}, {"role", "director"}}}}},
       {},
       details([](const Details& d) {
         return Sprintf("%d %s/%s", d.credits.size(), d.credits[0].name, d.credits[0].character);
       }),
       "1 Audrey Tautou/Amélie"},
      {"images",
       {{"id", "603"},
        {"images", {{{"kind", "poster"}, {"path", "/p.jpg"}, {"language", "fr"}, {"width", -3}},
                    {{"kind", "banner"}, {"path", "/b.jpg"}},
                    {{"kind", "poster"}, {"path", "/p.gif"}},
                    {{"kind", "backdrop"}, {"path", "/d.png"}, {"language", "français-fr"}}}}},
       {},
       details([](const Details& d) {
         return Sprintf("%d %s %d", d.images.size(), d.images[0].path, d.images[0].width);
       }),
       "1 /p.jpg 0"},
      {"a details answer without id", {{"title", "X"}}, {}, details([](const Details&) { return "ok"; }),
       "error: metadata: provider unavailable: the module gave no id"},
      {"a season's number", {{"number", 7}, {"episodes", {{{"number", -1}, {"still", {{"path", "/s.jpg"}}}}}}}, {},
       [](Provider& p) {
         return Outcome<SeasonDetails>(p.Season(Context(), "1399", 2), [](const SeasonDetails& s) {
           return Sprintf("%d %d %s", s.number, s.episodes[0].number, s.episodes[0].still ? s.episodes[0].still->kind : "");
         });
       },
       "2 0 still"},
      {"PNG labelled JPEG", {{"data", EncodeBase64(png)}, {"content_type", "image/jpeg"}}, {}, image,
       "image/png 108"},
      {"0 bytes", {{"data", ""}}, {}, image, "error: metadata: provider unavailable: an empty or too large image"},
      {"8 MiB + 1", {{"data", EncodeBase64(png + std::string(8388608 + 1 - png.size(), '\0'))}}, {}, image,
       "error: metadata: provider unavailable: an empty or too large image"},
      {"a GIF", {{"data", EncodeBase64(gif)}}, {}, image, "error: metadata: provider unavailable: not an image (image/gif)"},
      {"metadata_unauthorized", {}, Error::Make(protocol::Error("metadata_unauthorized", "bad key")),
       details([](const Details&) { return "ok"; }), "error: metadata: the provider refused the API key"},
      {"metadata_not_found", {}, Error::Make(protocol::Error("metadata_not_found", "?")),
       details([](const Details&) { return "ok"; }), "error: metadata: not found at the provider"},
      {"another code, its message of 1,200 bytes cut to 1000 and a mark", {},
       Error::Make(protocol::Error("oops", std::string(1200, 'm'))), details([](const Details&) { return "ok"; }),
       "error: metadata: provider unavailable: " + std::string(1000, 'm') + "…"},
      {"a channel that closed", {}, protocol::kErrClosed, details([](const Details&) { return "ok"; }),
       "error: metadata: provider unavailable: the module does not answer"},
  };
  for (Case& c : cases) {
    Module m;
    m.answer = c.answer;
    m.error = c.error;
    Provider p(m.Call());
    EXPECT_EQ(c.run(p), c.want) << c.name;
  }
}

TEST(RemoteProvider, RequestsAndWhatIsNeverAsked) {
  Module m;
  m.answer = {{"id", "9"}};
  Provider p(m.Call(), milliseconds(50));
  EXPECT_EQ(p.Name(), "tmdb");
  ASSERT_TRUE(p.Search(Context(), "series", "Kaamelott", 2005));
  EXPECT_EQ(m.method, "metadata.search");
  EXPECT_EQ(m.request, (json{{"kind", "series"}, {"title", "Kaamelott"}, {"year", 2005}}));
  ASSERT_TRUE(p.Search(Context(), "movie", "X", 0));
  EXPECT_FALSE(m.request.contains("year"));
  EXPECT_EQ(p.FindByExternal(Context(), "movie", "imdb", "tt1").value(), "9");
  EXPECT_EQ(m.request, (json{{"kind", "movie"}, {"provider", "imdb"}, {"id", "tt1"}}));
  m.answer = {{"id", "x9"}};
  EXPECT_EQ(p.FindByExternal(Context(), "movie", "imdb", "tt1").value(), "");

  int before = m.calls;
  EXPECT_TRUE(Is(p.Details(Context(), "movie", "12a").error(), kErrNotFound));
  EXPECT_TRUE(Is(p.Season(Context(), "x", 1).error(), kErrNotFound));
  EXPECT_TRUE(Is(p.Images(Context(), "movie", "").error(), kErrNotFound));
  EXPECT_TRUE(Is(p.Image(Context(), "/a.gif", "w500").error(), kErrNotFound));
  EXPECT_TRUE(Is(p.Image(Context(), "/a.jpg", "w5").error(), kErrNotFound));
  EXPECT_EQ(m.calls, before) << "malformed ids ask nothing";

  m.answer = {{"videos", {{{"key", "abc_-1"}, {"kind", "trailer"}, {"name", "Bande\tannonce"}, {"official", true}},
                          {{"key", "a b"}, {"kind", "trailer"}},
                          {{"key", "k2"}, {"kind", "featurette"}}}}};
  std::vector<Video> v = p.Videos(Context(), "movie", "603").value();
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].name, "Bande annonce");
  EXPECT_TRUE(v[0].official);

  m.hang = true;
  Result<Details> late = p.Details(Context(), "movie", "603");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Message(), "metadata: provider unavailable: the module does not answer");
  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  EXPECT_TRUE(Is(p.Details(ctx, "movie", "603").error(), kCanceled)) << "the caller's end is its own";
}

}  // namespace
}  // namespace quillmere::metadata::remote
