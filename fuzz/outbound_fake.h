// A transport for fuzz targets of clients: the answers of the outside server come from the
// input, cut at NUL bytes, one part per request in turn (the last part again when they run
// out), each with status 200 and a JSON content type. Nothing reaches the network.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/strings.h"
#include "platform/outbound/outbound.h"

namespace quillmere::fuzz {

class Answers : public outbound::RoundTripper {
 public:
  // Past `max_requests`, every request fails as a server gone away does.
  explicit Answers(std::string_view input, size_t max_requests = SIZE_MAX) : max_requests_(max_requests) {
    for (std::string_view part : strings::Split(input, std::string_view("\0", 1))) parts_.emplace_back(part);
  }
  Result<outbound::StreamResponse> RoundTrip(const Context&, const outbound::Request&) override {
    if (requests_++ >= max_requests_) return Fail(Error::New("fuzz: no more answers"));
    std::string body = parts_.empty() ? "" : parts_[std::min(next_++, parts_.size() - 1)];
    outbound::StreamResponse r;
    r.status = 200;
    r.header.Set("Content-Type", "application/json");
    r.header.Set("Content-Length", std::to_string(body.size()));
    r.body = std::make_unique<Text>(std::move(body));
    return r;
  }

 private:
  class Text : public outbound::Body {
   public:
    explicit Text(std::string s) : s_(std::move(s)) {}
    Result<size_t> Read(std::span<char> buf) override {
      size_t n = std::min(buf.size(), s_.size() - pos_);
      std::memcpy(buf.data(), s_.data() + pos_, n);
      pos_ += n;
      return n;
    }
    void Close() override {}

   private:
    std::string s_;
    size_t pos_ = 0;
  };
  std::vector<std::string> parts_;
  size_t next_ = 0;
  size_t max_requests_;
  size_t requests_ = 0;
};

// A client whose every request is answered from the input (at most `max_requests`). It is a
// streaming one only so that its requests have no time limit: a limit is a timer on the
// timer thread, woken twice per request (a third of a target's time), and answers from
// memory never keep it waiting.
inline outbound::Client ClientOf(std::string_view input, outbound::Options o = {}, size_t max_requests = SIZE_MAX) {
  o.round_tripper = std::make_shared<Answers>(input, max_requests);
  o.stream = true;
  o.any_host = true;
  o.allow_http = true;
  return outbound::New(std::move(o));
}

}  // namespace quillmere::fuzz
