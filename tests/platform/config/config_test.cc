/*
 * Checks how settings are read from the environment, without touching the real one: From turns a
 * map into the lookup that Load expects, and LoadEnv joins the two. The tests go from an empty
 * environment to derived folders, limits on single values, the order of joined errors and the
 * hiding of secrets. Most cases set only what they are about and leave the rest to the defaults,
 * so a changed default can affect several tests.
 */
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "base/format.h"
#include "platform/config/config.h"

namespace quillmere::config {
namespace {

using Env = std::map<std::string, std::string>;

// The map is captured by value, so the lookup stays valid after a temporary map is gone. The
// prefixed name is tried first, then the bare one; the flag tells a variable set to an empty text
// from one that is not set.
Lookup From(const Env& env) {
  return [env](std::string_view name) -> LookupResult {
    auto it = env.find("QUILLMERE_" + std::string(name));
    if (it == env.end()) it = env.find(std::string(name));
    if (it == env.end()) return {};
    return {it->second, true};
  };
}

Result<Config> LoadEnv(const Env& env) { return Load(From(env)); }

// Joins the networks into one text, so a failed comparison shows the whole list.
std::string Prefixes(const std::vector<net::Prefix>& ps) {
  std::string out;
  for (const auto& p : ps) out += (out.empty() ? "" : ",") + p.String();
  return out;
}

TEST(ConfigTest, Defaults) {
  auto cfg = LoadEnv({});
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  EXPECT_EQ(cfg->http_addr, "127.0.0.1:8096");
  EXPECT_EQ(cfg->data_dir, "data");
  EXPECT_EQ(cfg->cache_dir, "data/cache");
  EXPECT_EQ(cfg->transcode_dir, "data/cache/transcode");
  EXPECT_EQ(cfg->private_dir, "data/private");
  EXPECT_EQ(cfg->smart_dir, "data/smart");
  EXPECT_EQ(cfg->DatabasePath(), "data/quillmere.db");
  EXPECT_EQ(cfg->roles, (std::vector<Role>{"api", "worker", "scanner"}));
  // The count is checked apart from the content: comparing with DefaultLocalNetworks() alone would
  // still pass if that list lost an entry.
  EXPECT_EQ(cfg->local_networks.size(), 8u);
  EXPECT_EQ(Prefixes(cfg->local_networks), Prefixes(DefaultLocalNetworks()));
  EXPECT_EQ(cfg->shutdown_timeout, std::chrono::seconds(15));
  EXPECT_EQ(cfg->read_ahead_mib, 256);
  EXPECT_EQ(cfg->guardian_rate_mib, 25);
  EXPECT_EQ(cfg->guardian_verify_days, 90);
  EXPECT_TRUE(cfg->isolate_media);
  EXPECT_TRUE(cfg->playback_experimental);
  EXPECT_FALSE(cfg->auto_migrate || cfg->federation_loopback || cfg->self_update || cfg->container ||
               cfg->discovery_off || cfg->transcode_hybrid);
  EXPECT_EQ(cfg->error_reports_url, std::string(kDefaultErrorReportsURL));
  // One entry for each reported setting; adding a setting to the report means raising this number.
  EXPECT_EQ(cfg->Redacted().size(), 22u);
}

TEST(ConfigTest, ValuesAndDerivedFolders) {
  {
    // The final slash is dropped before the other folders are derived, so no path contains a
    // double slash.
    auto cfg = LoadEnv({{"QUILLMERE_DATA_DIR", "/srv/media/"}, {"QUILLMERE_HTTP_ADDR", "   "}});
    ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
    EXPECT_EQ(cfg->http_addr, "127.0.0.1:8096") << "blanks keep the default";
    EXPECT_EQ(cfg->data_dir, "/srv/media");
    EXPECT_EQ(cfg->cache_dir, "/srv/media/cache");
    EXPECT_EQ(cfg->transcode_dir, "/srv/media/cache/transcode");
    EXPECT_EQ(cfg->private_dir, "/srv/media/private");
  }
  {
    // The transcode folder follows the cache folder, even when that one is moved out of the data
    // folder.
    auto cfg = LoadEnv({{"QUILLMERE_CACHE_DIR", "/fast/cache"}});
    ASSERT_TRUE(cfg.has_value());
    EXPECT_EQ(cfg->transcode_dir, "/fast/cache/transcode");
  }
  {
    // Names are trimmed, lower-cased and kept once, and the result does not follow the order
    // given.
    auto cfg = LoadEnv({{"QUILLMERE_ROLES", "Scanner, api,api"}});
    ASSERT_TRUE(cfg.has_value());
    EXPECT_EQ(cfg->roles, (std::vector<Role>{"api", "scanner"}));
  }
  {
    // A single address is accepted and becomes a network of one host.
    auto cfg = LoadEnv({{"QUILLMERE_LOCAL_NETWORKS", "10.1.2.3"}});
    ASSERT_TRUE(cfg.has_value());
    EXPECT_EQ(Prefixes(cfg->local_networks), "10.1.2.3/32");
  }
  {
    // Separators alone mean "no local networks"; they do not bring back the eight defaults.
    auto cfg = LoadEnv({{"QUILLMERE_LOCAL_NETWORKS", " , ,"}});
    ASSERT_TRUE(cfg.has_value());
    EXPECT_TRUE(cfg->local_networks.empty());
  }
  {
    // These two switches ignore words other than true and false and keep the guarded state, while
    // AUTO_MIGRATE refuses "yes" with an error, as the next test shows.
    auto cfg = LoadEnv({{"QUILLMERE_ISOLATE_MEDIA", "no"}, {"QUILLMERE_SELF_UPDATE", "yes"},
                        {"QUILLMERE_LOG_LEVEL", "WaRn+2"}, {"QUILLMERE_ERROR_REPORTS_URL", "off"}});
    ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
    EXPECT_TRUE(cfg->isolate_media) << "only a real false turns confinement off";
    EXPECT_FALSE(cfg->self_update) << "only a real true turns self-update on";
    // WARN is 4 and the suffix adds 2; case does not matter.
    EXPECT_EQ(cfg->log_level, 6);
    EXPECT_EQ(cfg->error_reports_url, "");
    EXPECT_EQ(cfg->Redacted().at("error_reports_url"), "(disabled)");
  }
}

// One variable at a time: accepted or refused.
TEST(ConfigTest, Bounds) {
  struct Case {
    const char* name;
    const char* value;
    bool ok;
  };
  // The values sit on both sides of each limit: read-ahead is 0 or 32 to 4096, the timeout is
  // above zero and at most five minutes, and a setup token needs 16 characters. The transcode
  // folder may be neither the data folder nor the root.
  const Case cases[] = {
      {"READAHEAD_MIB", "0", true},      {"READAHEAD_MIB", "32", true},
      {"READAHEAD_MIB", "4096", true},   {"READAHEAD_MIB", "1", false},
      {"READAHEAD_MIB", "31", false},    {"READAHEAD_MIB", "4097", false},
      {"READAHEAD_MIB", "-1", false},    {"GUARDIAN_VERIFY_DAYS", "0", false},
      {"GUARDIAN_VERIFY_DAYS", "3651", false}, {"GUARDIAN_RATE_MIB", "0", true},
      {"GUARDIAN_RATE_MIB", "4097", false},
      {"SHUTDOWN_TIMEOUT", "5m", true},  {"SHUTDOWN_TIMEOUT", "0", false},
      {"SHUTDOWN_TIMEOUT", "0s", false}, {"SHUTDOWN_TIMEOUT", "-1s", false},
      {"SHUTDOWN_TIMEOUT", "5m1s", false},
      {"LOG_FORMAT", "TEXT", false},     {"LOG_FORMAT", "text", true},
      {"LOG_LEVEL", "warn", true},       {"LOG_LEVEL", "loud", false},
      {"AUTO_MIGRATE", "yes", false},    {"AUTO_MIGRATE", "true", true},
      {"ROLES", ",", false},             {"ROLES", "api,cook", false},
      {"TRANSCODE_DIR", "data", false},  {"TRANSCODE_DIR", "/", false},
      {"TRANSCODE_DIR", "data/cache/x/y", true},
      {"ERROR_REPORTS_URL", "http://127.0.0.1:9/api/error-reports", true},
      {"ERROR_REPORTS_URL", "http://127.0.0.2/api/error-reports", false},
      {"ERROR_REPORTS_URL", "https://reports.example/api?x=1", false},
      {"ERROR_REPORTS_URL", "https://u:p@reports.example/api", false},
      {"SETUP_TOKEN", "123456789012345", false},
      {"SETUP_TOKEN", "1234567890123456", true},
      {"HTTP_ADDR", "no-port", false},
  };
  for (const auto& c : cases) {
    auto cfg = LoadEnv({{std::string("QUILLMERE_") + c.name, c.value}});
    // A refused value prints its error, so an unexpected refusal explains itself.
    EXPECT_EQ(cfg.has_value(), c.ok) << c.name << "=" << c.value
                                     << (cfg ? "" : ": " + cfg.error().Message());
  }
}

TEST(ConfigTest, ProblemsAreJoinedInTableOrder) {
  auto lone_comma = LoadEnv({{"QUILLMERE_ROLES", ","}});
  ASSERT_FALSE(lone_comma.has_value());
  EXPECT_EQ(lone_comma.error().Message(), "QUILLMERE_ROLES: at least one role is required");

  auto cfg = LoadEnv({{"QUILLMERE_SHUTDOWN_TIMEOUT", "0"},
                      {"QUILLMERE_HTTP_ADDR", "nope"},
                      {"QUILLMERE_LOG_FORMAT", "xml"}});
  ASSERT_FALSE(cfg.has_value());
  const std::string msg = cfg.error().Message();
  // Three problems joined by line breaks give two breaks, so all of them are reported at once and
  // not just the first.
  EXPECT_EQ(std::count(msg.begin(), msg.end(), '\n'), 2) << msg;
  const auto http = msg.find("HTTP_ADDR"), format = msg.find("LOG_FORMAT"),
             timeout = msg.find("SHUTDOWN_TIMEOUT");
  ASSERT_NE(http, std::string::npos);
  EXPECT_LT(http, format);
  EXPECT_LT(format, timeout);
}

TEST(ConfigTest, RedactedHidesSecrets) {
  auto cfg = LoadEnv({{"QUILLMERE_SETUP_TOKEN", "super-secret-token-1234"},
                      {"QUILLMERE_OTLP_ENDPOINT", "https://me:pw@otel.example:4318/v1?token=abc"}});
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  auto red = cfg->Redacted();
  // Looks through every value, so a secret that leaks under an unexpected key is found too.
  for (const auto& [key, value] : red) {
    EXPECT_EQ(value.find("super-secret"), std::string::npos) << key;
    EXPECT_EQ(value.find("pw"), std::string::npos) << key;
  }
  // The user and password are removed and the query is masked as a whole, while host, port and
  // path stay readable.
  EXPECT_EQ(red.at("otlp_endpoint"), "https://otel.example:4318/v1?xxxxx");
}

TEST(ConfigTest, Levels) {
  struct Case {
    int level;
    const char* name;
  };
  // A level between two names is written as the nearest lower name plus the difference, so 2 is
  // INFO+2. Below DEBUG the difference is negative: -6 is DEBUG-2. ParseLevel must read each of
  // these texts back to the same number.
  const Case cases[] = {{-4, "DEBUG"}, {0, "INFO"}, {2, "INFO+2"}, {4, "WARN"},
                        {8, "ERROR"}, {12, "ERROR+4"}, {-6, "DEBUG-2"}};
  for (const auto& c : cases) {
    EXPECT_EQ(LevelName(c.level), c.name);
    EXPECT_EQ(*ParseLevel(c.name), c.level);
  }
  // A sign without a number is refused, not read as plus zero.
  EXPECT_FALSE(ParseLevel("warn+").has_value());
  EXPECT_FALSE(ParseLevel("verbose").has_value());
}

}  // namespace
}  // namespace quillmere::config
