// The test-only program graphcheck, run as a person would run it on a file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/process.h"

namespace quillmere {
namespace {

struct Outcome {
  int code;
  std::string out;
};

class GraphCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::path(::testing::TempDir()) /
           ("graphcheck-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string File(const std::string& content) {
    std::string path = (dir_ / ("g" + std::to_string(n_++) + ".json")).string();
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  Outcome Check(std::vector<std::string> args) {
    Command cmd;
    cmd.path = QM_BINARY_DIR "/tests/tools/graphcheck";
    cmd.args = {cmd.path};
    cmd.args.insert(cmd.args.end(), args.begin(), args.end());
    Context ctx;
    Result<Collected> c = Collect(ctx, cmd, 4 << 20);
    EXPECT_TRUE(c.has_value());
    if (!c) return {-1, ""};
    return {c->status.code, c->out};
  }

  std::filesystem::path dir_;
  int n_ = 0;
};

TEST_F(GraphCheck, PrintsTheGraphBack) {
  Outcome r = Check({File(R"({"nodes": [{"id": "a", "card": "log.write", "at": [480.0, 0]}], "format": 1, "links": []})")});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, R"({
  "format": 1,
  "nodes": [
    {
      "id": "a",
      "card": "log.write",
      "at": [
        480,
        0
      ]
    }
  ],
  "links": []
}
)");
}

TEST_F(GraphCheck, ReadsExactlyOneMebibyte) {
  std::string doc = R"({"format": 1})";
  std::string exact = doc + std::string((1 << 20) - doc.size(), ' ');
  EXPECT_EQ(Check({File(exact)}).code, 0);
  Outcome over = Check({File(exact + " ")});
  EXPECT_EQ(over.code, 1);
  EXPECT_EQ(over.out, R"({"error":{"code":"too_large","message":"graph.json over 1048576 bytes"}})"
                      "\n");
}

TEST_F(GraphCheck, RefusesDeepNestingWithoutCrashing) {
  constexpr int kLevels = 500000;
  std::string doc = R"({"format": 1, "nodes": [{"id": "a", "values": {"x": )" + std::string(kLevels, '[') +
                    std::string(kLevels, ']') + "}}]}";
  Outcome r = Check({File(doc)});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.out.starts_with(R"({"error":{"code":"syntax","message":"graph.json is not a JSON object: )")) << r.out;
}

TEST_F(GraphCheck, UsageAndUnreadableFiles) {
  EXPECT_EQ(Check({}).code, 2);
  EXPECT_EQ(Check({"a", "b"}).code, 2);
  EXPECT_EQ(Check({"-nope", File("{}")}).code, 2);
  Outcome missing = Check({(dir_ / "missing.json").string()});
  EXPECT_EQ(missing.code, 1);
  EXPECT_TRUE(missing.out.starts_with(R"({"error":{"code":"syntax")")) << missing.out;
}

const std::string kCardsGolden = QM_SOURCE_DIR "/tests/blueprint/testdata/cards.json";

// The whole catalogue; each family that lands updates the file (QM_UPDATE_GOLDEN=1).
TEST_F(GraphCheck, CardsMatchTheGoldenFile) {
  Outcome r = Check({"-cards"});
  ASSERT_EQ(r.code, 0);
  if (getenv("QM_UPDATE_GOLDEN") != nullptr) std::ofstream(kCardsGolden, std::ios::binary) << r.out;
  std::ifstream in(kCardsGolden, std::ios::binary);
  std::string golden((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(r.out, golden);
}

TEST_F(GraphCheck, CardsAsTheStudioServesThem) {
  if (!std::filesystem::exists("/usr/bin/jq")) GTEST_SKIP() << "jq is not installed";
  Outcome r = Check({"-cards"});
  ASSERT_EQ(r.code, 0);
  std::string file = File(r.out);
  const char* checks[] = {
      R"(.format == 2)",
      R"([.widgets[].kind] == ["section","text","notice","empty","list","row","cards","card","stats","stat","actions","button","form","field","choice"])",
      R"([.widgets[] | select(.kind == "list" or .kind == "stats" or .kind == "actions") | .props] == [[],[],[]])",
      R"([.widgets[] | select(has("help")) | .kind] == ["section","empty","list"])",
      R"([.widgets[] | select(has("root") | not) | .kind] == ["row","card","stat","button","field","choice"])",
      R"([.widgets[] | select(.root) | .kind] == ["section","text","notice","empty","list","cards","stats","actions","form"])",
      R"([.cards[] | select(.family == "flow") | .kind] == ["flow.fail","flow.for_each","flow.if","flow.sequence","flow.switch","flow.try","flow.wait"])",
      R"([.cards[] | select(.family == "storage") | .kind] == ["store.delete","store.get","store.keys","store.set","var.get","var.set"])",
      R"([.cards[] | select(.family == "settings" or .family == "log") | .kind] == ["secret.encode","secret.format","secret.hmac","secret.if","secret.is_set","secret.matches","settings.get","log.write"])",
      R"([.cards[].family] | [foreach .[] as $f ([]; if .[-1] == $f then . else . + [$f] end)] | last == ["event","flow","data","storage","settings","log"])",
      R"([.cards[] | select(.dynamic) | .kind] == ["return.screen","flow.sequence","flow.switch","convert.to","list.make","record.get","record.make","text.format","text.regex","store.get","var.get","var.set","secret.format","secret.matches","settings.get"])",
      R"([.cards[] | select(.dynamic) | has("inputs") or has("outputs") or has("exec_outputs")] | any | not)",
      R"(.cards[] | select(.kind == "store.set") | .exec_outputs == ["then"])",
      R"(.cards[] | select(.kind == "flow.fail") | has("exec_outputs") | not)",
      R"([.cards[] | select(.family == "settings") | .pure] | all)",
      // The event family: 27 events where runs begin, 29 return cards that end them.
      R"([.cards[] | select(.family == "event")] | length == 56)",
      R"([.cards[] | select(.family == "event") | .kind | select(startswith("event."))] | length == 27)",
      R"([.cards[] | select(.family == "event") | .kind | select(startswith("return."))] | length == 29)",
      R"([.cards[] | select(.family == "event") | .only == "main" and (has("pure") | not)] | all)",
      R"([.cards[] | select(.kind | startswith("event.")) | .event == true and (has("inputs") | not) and .exec_outputs == ["then"]] | all)",
      R"([.cards[] | select(.kind | startswith("return.")) | (has("event") | not) and (has("exec_outputs") | not)] | all)",
      R"(.cards[] | select(.kind == "event.surface_action") | [.outputs[].name] == ["params","item","position_ms","locale","audience","values"])",
      R"(.cards[] | select(.kind == "event.surface_render") | [.outputs[] | .name + ":" + .type] == ["params:record","item:item","position_ms:number","locale:text","audience:text"])",
      R"(.cards[] | select(.kind == "event.subtitles_search") | [.outputs[].name] == ["kind","title","year","imdb_id","tmdb_id","parent_imdb_id","parent_tmdb_id","season","episode","languages","moviehash","file_name"])",
      R"(.cards[] | select(.kind == "event.subtitles_search") | .outputs[9] == {"name":"languages","type":"list<text>"})",
      R"([.cards[] | select(.family == "event" and (has("help") | not)) | .kind] == ["event.debrid_submit","event.debrid_torrent","event.settings_changed","return.check","return.debrid_account","return.form","return.metadata_found","return.metadata_image","return.metadata_images","return.music_cover","return.open_item","return.open_surface","return.page","return.refresh","return.subtitle_file","return.toast"])",
      R"(.cards[] | select(.kind == "event.metadata_find") | .help.fr == .help.en + " Les identifiants sont ceux de TMDB, que le catalogue garde. En 45 s au plus.")",
      R"(.cards[] | select(.kind == "return.refusal") | .config == [{"name":"kind","kind":"enum","enum":["refused","unavailable","bad_credentials","token_expired","not_premium","quota","busy","login","not_found","unauthorized"]}])",
      R"(.cards[] | select(.kind == "event.timer") | .config == [{"name":"every_min","kind":"int","required":true,"min":15,"max":10080}])",
      // The data family: fifty pure cards.
      R"([.cards[] | select(.family == "data")] | length == 50)",
      R"([.cards[] | select(.family == "data") | .pure == true and (has("exec_outputs") | not) and (has("event") | not) and (has("only") | not)] | all)",
      R"([.cards[] | select(.family == "data" and has("help"))] | length == 21)",
      R"(.cards[] | select(.kind == "list.get") | [.inputs[], .outputs[] | .type] == ["list<T>","number","T","bool"])",
  };
  for (const char* expr : checks) {
    Command cmd;
    cmd.path = "/usr/bin/jq";
    cmd.args = {cmd.path, "-e", expr, file};
    Context ctx;
    Result<Collected> c = Collect(ctx, cmd, 1 << 16, true);
    ASSERT_TRUE(c.has_value());
    EXPECT_TRUE(c->status.Success()) << expr << "\n" << c->out;
  }
}

}  // namespace
}  // namespace quillmere
