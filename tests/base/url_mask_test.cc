/*
 * Checks that MaskURLSecrets finds addresses inside free text and replaces their user information
 * and query with xxxxx, leaving the rest untouched.
 */
#include <gtest/gtest.h>

#include "base/url.h"

namespace quillmere {
namespace {

TEST(MaskURLSecretsTest, UserInformationAndQueryAreMaskedTheRestKept) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"no address here", "no address here"},
      {"http://host/path", "http://host/path"},
      {"http://u:p@host:8080/a?b=c#f", "http://xxxxx@host:8080/a?xxxxx#f"},
      {"rtsp://admin@10.0.0.2/live", "rtsp://xxxxx@10.0.0.2/live"},
      {"https://h/list.m3u?", "https://h/list.m3u?"},
      {"get \"http://u:p@h/x?token=1\": refused", "get \"http://xxxxx@h/x?xxxxx\": refused"},
      {"see http://h/?k=v, then https://a:b@h2.", "see http://h/?xxxxx, then https://xxxxx@h2."},
      {"://nothing before", "://nothing before"},
      {"a http://h/p#frag?notquery", "a http://h/p#frag?notquery"},
  };
  // The masked query stops before a closing quote or comma, an empty query stays a bare question
  // mark, and a question mark after # belongs to the fragment.
  for (const Case& tc : cases) EXPECT_EQ(MaskURLSecrets(tc.in), tc.want) << tc.in;
}

}  // namespace
}  // namespace quillmere
