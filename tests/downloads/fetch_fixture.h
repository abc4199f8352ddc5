// The fetch job over the download fixture: links sealed as Add seals them, a transfer
// client that may reach loopback servers, a media-name test, a recorded scan request and
// the job's handler called as the runner calls it.
#pragma once

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "base/random.h"
#include "downloads/service_fixture.h"
#include "platform/outbound/outbound.h"
#include "platform/secretbox/secretbox.h"
#include "testing/test_server.h"

namespace quillmere::downloads {

// A server of one file that honours ranges "bytes=N-" (416 past its end).
inline testing::Reply ServeFile(const testing::SeenRequest& r, const std::string& body,
                                const std::string& type = "video/x-matroska") {
  std::string range = r.header.Get("Range");
  if (range.starts_with("bytes=")) {
    int64_t from = std::stoll(range.substr(6));
    if (from >= static_cast<int64_t>(body.size())) return testing::Reply{.status = 416};
    return testing::Reply{.status = 206,
                          .headers = {{"Content-Range", "bytes " + std::to_string(from) + "-" +
                                                            std::to_string(body.size() - 1) + "/" +
                                                            std::to_string(body.size())}},
                          .body = body.substr(from)};
  }
  return testing::Reply{.headers = {{"Content-Type", type}}, .body = body};
}

class FetchFixture : public DownloadServiceTest {
 protected:
  void SetUp() override {
    DownloadServiceTest::SetUp();
    std::vector<uint8_t> key(32);
    ASSERT_TRUE(RandomBytes(key));
    box_ = secretbox::Box::New(key).value();
    movies_ = AddShared("movies", 10);
    movies_root_ = AddSource(movies_, "films");
    Build();
  }

  static std::shared_ptr<outbound::Client> LoopbackClient() {
    return std::make_shared<outbound::Client>(outbound::New({.any_host = true,
                                                             .stream = true,
                                                             .allow_private = true,
                                                             .allow_http = true,
                                                             .timeout = seconds(20),
                                                             .user_agent = "Quillmere downloads"}));
  }
  static bool MediaName(std::string_view n) {
    for (std::string_view ext : {".mkv", ".mp4", ".flac", ".mp3"})
      if (n.size() > ext.size() && n.ends_with(ext)) return true;
    return false;
  }
  // The service again with the fixture's options and those changed by more; no free space
  // to keep, no rate limit.
  void Build(const std::function<void(Options&)>& more = nullptr) {
    Options o = svc_->options();
    o.box = box_;
    o.http = LoopbackClient();
    o.is_media = MediaName;
    o.logger = log_;
    o.scan = [this](const Context&, const library::Source& s) -> Status {
      scans_.push_back(s.root);
      return Ok();
    };
    if (more) more(o);
    svc_ = Service::New(std::move(o));
    svc_->SetEnabled(true, 0);
    svc_->SetLimits(200 * kGiB, 0);
  }

  // A download of a link queued as Add leaves it: the link sealed for its row.
  Download Queue(const std::string& link, const id::ID& library, const std::string& name,
                 bool automatic = false, const secretbox::Box* box = nullptr) {
    Download d{.id = id::New(),
               .owner = owner_.account_id,
               .library = library,
               .name = name,
               .source_kind = "url",
               .route = "direct",
               .state = "queued",
               .destination_auto = automatic,
               .created_at = now_,
               .updated_at = now_};
    const secretbox::Box& b = box ? *box : *box_;
    std::vector<uint8_t> sealed =
        b.Seal(std::span(reinterpret_cast<const uint8_t*>(link.data()), link.size()),
               secretbox::AD("downloads", "source_sealed", d.id))
            .value();
    EXPECT_TRUE(store_->Insert(ctx_, d, sealed));
    return d;
  }
  jobs::Lease LeaseOf(const Download& d, int attempt = 1) {
    return jobs::Lease{.job_id = id::New(),
                       .type = std::string(kFetchType),
                       .payload = nlohmann::json{{"download_id", id::Encode(kDownloadPrefix, d.id)}}.dump(),
                       .attempt = attempt,
                       .max_attempts = 8};
  }
  Result<std::string> RunJob(const Download& d, int attempt = 1) {
    return svc_->HandleFetch(ctx_, LeaseOf(d, attempt), [this](double p) { progress_.push_back(p); });
  }
  // The job error a failed run returned.
  static jobs::JobError JobErrorOf(const Result<std::string>& r) {
    EXPECT_FALSE(r.has_value());
    if (r) return jobs::JobError("", "", false);
    return jobs::ToJobError(r.error());
  }

  static std::string Bytes(size_t n, uint32_t seed = 7) {
    // Matroska's magic first: never sniffed as a web page.
    std::string s = "\x1a\x45\xdf\xa3";
    uint32_t x = seed;
    while (s.size() < n) {
      x = x * 1664525u + 1013904223u;
      s += static_cast<char>(x >> 24);
    }
    s.resize(n);
    return s;
  }
  static std::string Read(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  static bool Exists(const std::string& p) {
    struct stat st {};
    return lstat(p.c_str(), &st) == 0;
  }
  static void Write(const std::string& p, const std::string& data) {
    std::ofstream(p, std::ios::binary) << data;
  }

  std::shared_ptr<const secretbox::Box> box_;
  id::ID movies_;
  std::string movies_root_;
  std::vector<std::string> scans_;
  std::vector<double> progress_;
  std::ostringstream lines_;
  logging::Logger log_ = logging::NewWith(logging::StreamSink(lines_), "json", nullptr, nullptr);
};

}  // namespace quillmere::downloads
