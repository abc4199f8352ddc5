// The studio's drafts and images over a temporary folder.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/error.h"
#include "base/files.h"
#include "blueprint/studio/studio.h"
#include "testing/tempdir.h"

namespace quillmere::blueprint::studio {
namespace {

const std::string kPNG = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(40, 'p');
// The leading bytes of a JPEG file and filler; the tests store it under a .png name to show that
// the content decides.
const std::string kJPEG = std::string("\xFF\xD8\xFF\xE0", 4) + std::string(40, 'j');
// A real image signature, but of a kind the studio does not take, so a check for images in general
// would not be enough.
const std::string kGIF = "GIF89a" + std::string(40, 'g');

std::string Code(const Error& err) { return std::string(ErrorCodeOf(err)) + " " + err.Message(); }

// Reads the given bytes, at most what the studio asks.
std::function<Result<std::string>(size_t)> Bytes(std::string b) {
  // Cuts the bytes at max without telling the caller. To notice an image that is too long, the
  // studio has to ask for at least one byte more than its limit; asking for exactly the limit
  // would make an oversized image look as if it fitted.
  return [b = std::move(b)](size_t max) -> Result<std::string> { return b.substr(0, max); };
}

struct StudioTest : ::testing::Test {
  quillmere::testing::TempDir dir;
  int64_t clock = 1700000000;
  // Every reading moves the clock on by one second: the first gives 1700000000, the next
  // 1700000001. Drafts saved one after another thus have distinct times and the order of the list
  // is certain, without sleeping.
  Studio st{dir.Join("blueprints"), [this] { return Time(std::chrono::seconds(clock++)); }};

  // The default graph has a format and no nodes. A draft may be unfinished: saving asks that both
  // texts are JSON within the size limit, not that the module would run.
  Draft D(std::string id, std::string manifest = R"({"name": "Démo"})", std::string graph = R"({"format": 2})") {
    return Draft{.id = std::move(id), .manifest = std::move(manifest), .graph = std::move(graph), .updated_at = {}};
  }
};

TEST_F(StudioTest, DraftIDs) {
  const std::string bad = "a module made here has an id starting with x., in lower case";
  // The length limit covers the whole id: "x." and 62 letters make 64 and pass, 63 letters make 65
  // and fail. Pieces between dots may not be empty, and an underscore is allowed where a hyphen is
  // not.
  struct Case {
    std::string id;
    bool ok;
  } cases[] = {
      {"x.demo", true},       {"x.my_mod.v2.b", true}, {"x.Demo", false}, {"demo", false},
      {"x.", false},          {"x..demo", false},      {"x.my-mod", false},
      {"x." + std::string(62, 'a'), true},              {"x." + std::string(63, 'a'), false},
      {"x.demo.", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    Result<Draft> d = st.Put(D(c.id));
    if (c.ok) {
      EXPECT_TRUE(d) << d.error().Message();
    } else {
      ASSERT_FALSE(d);
      EXPECT_EQ(Code(d.error()), "blueprint_invalid " + bad);
    }
  }
}

TEST_F(StudioTest, SaveReadListAndDelete) {
  // Listing before the first save gives an empty list, not an error.
  Result<std::vector<Summary>> none = st.List();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  Result<Draft> a = st.Put(D("x.a", R"({ "name" : "Alpha" })", R"({ "format" : 2, "nodes" : [ ] })"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->manifest, R"({"name":"Alpha"})");  // written compact
  EXPECT_EQ(a->graph, R"({"format":2,"nodes":[]})");
  ASSERT_TRUE(st.Put(D("x.b", "[1]")));
  ASSERT_TRUE(st.Put(D("x.a")));  // saved again: newest
  // Left out: a file that is no draft id, a draft that cannot be decoded.
  std::ofstream(dir.Join("blueprints/drafts/notes.json")) << "{}";
  // The file name is a valid draft id, so this one is left out for its content alone.
  std::ofstream(dir.Join("blueprints/drafts/x.broken.json")) << "{";
  Result<std::vector<Summary>> list = st.List();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  // Newest first: x.a was made before x.b but saved again after it.
  EXPECT_EQ((*list)[0].id, "x.a");
  EXPECT_EQ((*list)[0].name, "Démo");
  EXPECT_EQ((*list)[1].id, "x.b");
  EXPECT_EQ((*list)[1].name, "");  // a manifest that is not an object has no name

  Result<Draft> got = st.Get("x.a");
  ASSERT_TRUE(got);
  // The first reading is 22:13:20 and x.a's second save is the third, two seconds later. The time
  // holds only while each Put reads the clock once and the listing does not read it.
  EXPECT_EQ(got->ToJSON()["updated_at"], "2023-11-14T22:13:22Z");
  EXPECT_TRUE(Is(st.Get("x.none").error(), kErrNoSuchDraft));
  // A path is answered like any unknown draft, not with the message about ids.
  EXPECT_TRUE(Is(st.Get("../x").error(), kErrNoSuchDraft));

  struct stat s;
  ASSERT_EQ(::stat(dir.Join("blueprints/drafts/x.a.json").c_str(), &s), 0);
  // The mask drops the file type bits and keeps the permissions: the draft is readable and
  // writable by its owner alone, and its folder is closed to others.
  EXPECT_EQ(s.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.Join("blueprints/drafts").c_str(), &s), 0);
  EXPECT_EQ(s.st_mode & 0777, 0700u);

  // Deleting takes the images and the trial folder along.
  ASSERT_TRUE(st.PutAsset("x.a", "logo.png", Bytes(kPNG)));
  // Made by hand because no trial runs here; otherwise the check after the deletion would pass
  // without proving anything.
  ASSERT_TRUE(MkdirAll(st.TrialsDir("x.a"), 0700));
  // Deleting a missing draft is an error, not a silent success.
  EXPECT_TRUE(Is(st.Delete("x.none").error(), kErrNoSuchDraft));
  ASSERT_TRUE(st.Delete("x.a"));
  EXPECT_FALSE(std::filesystem::exists(st.FilesDir("x.a")));
  EXPECT_FALSE(std::filesystem::exists(st.TrialsDir("x.a")));
  EXPECT_TRUE(Is(st.Get("x.a").error(), kErrNoSuchDraft));
}

TEST_F(StudioTest, Limits) {
  EXPECT_EQ(Code(st.Put(D("x.a", "")).error()), "blueprint_invalid the manifest and the graph are JSON");
  // Two values in a row are not one JSON document, so the parser must read to the end of the text.
  EXPECT_EQ(Code(st.Put(D("x.a", "{} {}")).error()), "blueprint_invalid the manifest and the graph are JSON");
  // The brackets are balanced; 600 levels of nesting are what gets this graph refused.
  EXPECT_EQ(Code(st.Put(D("x.a", "{}", std::string(600, '[') + std::string(600, ']'))).error()),
            "blueprint_invalid the manifest and the graph are JSON");
  // The letters alone reach the limit of 2097152 bytes, and the two quotes take the graph past it.
  const std::string big = "\"" + std::string(2097152, 'a') + "\"";
  EXPECT_EQ(Code(st.Put(D("x.a", "{}", big)).error()), "too_large a draft of 2097152 bytes at most");

  // Fills the studio with x.d0 to x.d199. Were one of the refused saves of x.a above stored after
  // all, the last round would already meet the limit.
  for (int i = 0; i < kMaxDrafts; i++) ASSERT_TRUE(st.Put(D("x.d" + std::to_string(i))));
  EXPECT_TRUE(st.Put(D("x.d7")));  // saving an existing one again
  EXPECT_EQ(Code(st.Put(D("x.new")).error()), "too_many 200 drafts at most");
}

TEST_F(StudioTest, Images) {
  ASSERT_TRUE(st.Put(D("x.a")));
  EXPECT_TRUE(Is(st.PutAsset("x.none", "logo.png", Bytes(kPNG)).error(), kErrNoSuchDraft));
  const std::string bad_name = "blueprint_invalid an image is named in lower case and ends in .png, .jpg or .webp";
  // One rule broken at a time: a capital, another extension, a leading hyphen, a way up, and a
  // subfolder.
  for (const std::string name : {"Logo.png", "logo.gif", "-logo.png", "../logo.png", "a/b.png"}) {
    EXPECT_EQ(Code(st.PutAsset("x.a", name, Bytes(kPNG)).error()), bad_name) << name;
  }
  EXPECT_TRUE(st.PutAsset("x.a", "photo.png", Bytes(kJPEG)));  // the content counts, not the name
  EXPECT_EQ(Code(st.PutAsset("x.a", "anim.png", Bytes(kGIF)).error()),
            "blueprint_invalid only PNG, JPEG and WebP images, by their content");
  // Filler brings the image to exactly kMaxImageBytes, which is accepted; one byte more is too
  // large.
  std::string exact = kPNG + std::string(kMaxImageBytes - kPNG.size(), 'x');
  EXPECT_TRUE(st.PutAsset("x.a", "big.png", Bytes(exact)));
  EXPECT_EQ(Code(st.PutAsset("x.a", "bigger.png", Bytes(exact + "x")).error()), "too_large an image of 524288 bytes at most");

  Result<std::pair<std::string, std::string>> img = st.GetAsset("x.a", "photo.png");
  ASSERT_TRUE(img);
  EXPECT_EQ(img->first, kJPEG);
  // The type comes from the bytes: the name ends in .png and the answer is still image/jpeg.
  EXPECT_EQ(img->second, "image/jpeg");
  // Reading does not explain a bad name as storing does; such names are simply images that are not
  // there.
  for (const std::string name : {"..", "../x.a.json", "a/b.png", "none.png"}) {
    EXPECT_TRUE(Is(st.GetAsset("x.a", name).error(), kErrNoSuchImage)) << name;
  }
  // A link planted in the folder leads nowhere outside it.
  std::ofstream(dir.Join("secret.png")) << kPNG;
  // The target is a valid PNG and the link has an acceptable name, so being a link is the only
  // ground for refusing it. The assets folder exists because images were stored before.
  ASSERT_EQ(::symlink(dir.Join("secret.png").c_str(), (st.FilesDir("x.a") + "/assets/out.png").c_str()), 0);
  EXPECT_TRUE(Is(st.GetAsset("x.a", "out.png").error(), kErrNoSuchImage));

  Result<std::vector<Asset>> list = st.Assets("x.a");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);  // the link is no image of the draft
  // Sorted by name, as photo.png was stored before big.png. The refused images left nothing
  // behind.
  EXPECT_EQ((*list)[0].name, "big.png");
  EXPECT_EQ((*list)[0].size, static_cast<int64_t>(kMaxImageBytes));
  // A well-formed id without a draft gives an empty list; only a malformed id is an error here.
  EXPECT_TRUE(st.Assets("x.other")->empty());
  EXPECT_TRUE(Is(st.Assets("bad").error(), kErrNoSuchDraft));

  // 32 entries at most; replacing one of them still works.
  ASSERT_EQ(::unlink((st.FilesDir("x.a") + "/assets/out.png").c_str()), 0);
  // big.png and photo.png already take two places, so these fill the folder to exactly 32.
  for (int i = 0; i < kMaxImages - 2; i++) ASSERT_TRUE(st.PutAsset("x.a", "i" + std::to_string(i) + ".png", Bytes(kPNG)));
  EXPECT_EQ(Code(st.PutAsset("x.a", "more.png", Bytes(kPNG)).error()), "too_many 32 images at most");
  // The name exists, so the count stays at 32 and the full folder does not refuse it, even though
  // the content changes from PNG to JPEG.
  EXPECT_TRUE(st.PutAsset("x.a", "i3.png", Bytes(kJPEG)));

  EXPECT_TRUE(st.DeleteAsset("x.a", "i3.png"));
  EXPECT_TRUE(Is(st.DeleteAsset("x.a", "i3.png").error(), kErrNoSuchImage));
  EXPECT_TRUE(Is(st.DeleteAsset("x.a", "../x.png").error(), kErrNoSuchImage));
}

}  // namespace
}  // namespace quillmere::blueprint::studio
