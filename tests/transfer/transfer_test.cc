// The torrent-client module's wire client: bounded answers, clamped ratios, mapped failures.
#include <gtest/gtest.h>

#include "modules/protocol/protocol.h"
#include "transfer/transfer.h"

namespace quillmere::transfer {
namespace {

using nlohmann::json;

// Captures the answer by copy, so the returned call stays valid after the JSON given here is gone.
// It reports success, which leaves Remote's own checks as the sole source of a failure.
Caller Answering(json answer) {
  return [answer](const Context&, std::string_view, const json&, json& result) -> quillmere::Status {
    result = answer;
    return Ok();
  };
}

TEST(TransferTest, AnswersOverTheirBoundsAreRefused) {
  json many = json::array();
  // The entries are well formed one by one, so a refusal can come from their number alone.
  for (int i = 0; i < 10001; ++i) many.push_back({{"path", "f"}, {"size", 1}});
  // Each answer breaks one bound: 10001 files, a path of 4097 bytes, a size of -1, a ref of 161
  // bytes. One general message covers all four.
  for (const json& bad : {json{{"files", many}}, json{{"files", {{{"path", std::string(4097, 'p')}, {"size", 1}}}}},
                          json{{"files", {{{"path", "a"}, {"size", -1}}}}}, json{{"ref", std::string(161, 'r')}}}) {
    Result<transfer::Status> r = Remote(Answering(bad)).Status(Context(), "r");
    ASSERT_FALSE(r);
    EXPECT_EQ(ErrorCodeOf(r.error()), "client_unavailable");
    EXPECT_EQ(r.error().Message(), "Le module du client de téléchargement a donné une réponse trop longue.");
  }
}

TEST(TransferTest, RatiosAndFailures) {
  EXPECT_EQ(Remote(Answering({{"ratio", 1.7}})).Add(Context(), "m").value().ratio, 1.0);
  EXPECT_EQ(Remote(Answering({{"ratio", -0.2}})).Add(Context(), "m").value().ratio, 0.0);
  transfer::Status s = Remote(Answering({{"ref", "r"}, {"name", "N\x01"}, {"done", true},
                                         {"files", {{{"path", "a/b.mkv"}, {"size", 5}}}}}))
                           .Status(Context(), "r")
                           .value();
  // The control byte in the name comes back as a space: "N\x01" becomes "N ".
  EXPECT_EQ(s, (transfer::Status{.ref = "r", .name = "N ", .done = true, .files = {{"a/b.mkv", 5}}}));

  auto refusing = [](std::string code) {
    return [code](const Context&, std::string_view, const json&, json&) -> quillmere::Status {
      return Fail(Error::Make(protocol::Error(code, "non")));
    };
  };
  Result<transfer::Status> refused = Remote(refusing("client_refused")).Add(Context(), "m");
  EXPECT_EQ(ErrorCodeOf(refused.error()), "client_refused");
  EXPECT_EQ(refused.error().Message(), "non");
  // Only client_refused has been seen to keep the module's own text "non"; the code "busy" has it
  // replaced by the general message.
  Result<transfer::Status> other = Remote(refusing("busy")).Add(Context(), "m");
  EXPECT_EQ(other.error().Message(), "Le module du client de téléchargement ne répond pas.");
  Result<transfer::Status> silent =
      Remote([](const Context& ctx, std::string_view, const json&, json&) -> quillmere::Status {
        // The wait asks for 30 seconds, but Remote was given a limit of 30 ms, so the test relies
        // on the context ending first. ctx.Err() then carries the reason, which Remote maps to
        // client_unavailable.
        ctx.WaitFor(seconds(30));
        return Fail(ctx.Err());
      }, milliseconds(30)).Add(Context(), "m");
  EXPECT_EQ(ErrorCodeOf(silent.error()), "client_unavailable");
}

}  // namespace
}  // namespace quillmere::transfer
