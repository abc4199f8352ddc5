// The test-only program surfacecheck, run as a person would run it on a file.
#include <gtest/gtest.h>

#include <fstream>

#include "base/process.h"
#include "testing/tempdir.h"

namespace quillmere {
namespace {

// Runs the surfacecheck program as a child process on temporary files and compares its exit code
// and output. File writes a body and returns its path, Run starts the program with that path after
// any flags, and the code and text come back together in an Outcome.
struct Outcome {
  int code;
  std::string out;
};

class SurfaceCheck : public ::testing::Test {
 protected:
  std::string File(const std::string& content) {
    // The counter gives each body its own file, b0.json, b1.json and so on.
    std::string path = tmp_.Join("b" + std::to_string(n_++) + ".json");
    // The unnamed stream is closed at the end of this statement, so the content is on file before
    // the program opens it.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  Outcome Run(std::vector<std::string> args) {
    Command cmd;
    cmd.path = QM_BINARY_DIR "/tests/tools/surfacecheck";
    cmd.args = {cmd.path};
    cmd.args.insert(cmd.args.end(), args.begin(), args.end());
    Result<Collected> c = Collect(Context(), cmd, 4 << 20);
    EXPECT_TRUE(c.has_value());
    // EXPECT_TRUE does not end the function, so this return keeps a failed c from being
    // dereferenced below.
    if (!c) return {-1, ""};
    return {c->status.code, c->out};
  }

  testing::TempDir tmp_;
  int n_ = 0;
};

TEST_F(SurfaceCheck, PrintsTheCheckedValueOrTheRefusal) {
  struct Case {
    std::vector<std::string> flags;
    std::string body;
    int code;
    std::string out;
  };
  // Code 0 goes with the checked JSON, code 1 with the refusal, each ended by a line feed. The
  // last body is one byte over 262144.
  const std::vector<Case> cases = {
      {{}, R"({"title":"Téléchargements","blocks":[{"type":"cards","shape":"wide","items":[{"id":"a","title":"A","image":{"asset":"a.png"}}]}]})", 0,
       R"({"title":"Téléchargements","refresh_s":0,"stale":false,"blocks":[{"items":[{"id":"a","image":{"url":"/api/v1/surface-assets/x.test/a.png"},"title":"A"}],"shape":"wide","type":"cards"}]})"
       "\n"},
      {{}, R"({"blocks":[{"type":"text","text":"x"},{"type":"list","items":[]},{"type":"list","items":[{"id":"a","title":"A","image":{}}]}]})", 1,
       "blocks[2](list).items[0].image: one of asset, item_id or url is expected\n"},
      {{}, R"({"blocks":[{"type":"text","text":"x","since":3}]})", 1, "blocks[0]: since: this server knows blocks up to version 2\n"},
      {{}, R"({"blocks":[]}])", 1, "response: trailing data\n"},
      {{"-result"}, R"({"type":"refresh"})", 0, "{\"type\":\"refresh\"}\n"},
      {{"-result"}, R"({"type":"refresh","text":"x"})", 1, "result: unknown field \"text\"\n"},
      {{"-result"}, R"({"type":"form","form":{"type":"text","text":"t"}})", 1, "result.form: a form block is expected\n"},
      {{}, std::string(262145, ' '), 1, "response: larger than 262144 bytes\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.flags;
    args.push_back(File(c.body));
    Outcome r = Run(args);
    EXPECT_EQ(r.code, c.code) << c.body.substr(0, 80);
    EXPECT_EQ(r.out, c.out) << c.body.substr(0, 80);
  }
  // Code 2 is for a run with no file named or with a file that does not exist.
  EXPECT_EQ(Run({}).code, 2);
  EXPECT_EQ(Run({tmp_.Join("missing.json")}).code, 2);
}

}  // namespace
}  // namespace quillmere
