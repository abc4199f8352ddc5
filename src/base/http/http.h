// The HTTP vocabulary shared by handlers and the transport: headers, status texts and the
// response writer that handlers write their answers into. The transport implements it over
// the network; ResponseRecorder keeps an answer in memory (tests, buffering).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace quillmere::http {

// "content-type" → "Content-Type".
std::string CanonicalKey(std::string_view key);

// Header fields in the order they were added; keys compared without regard to case.
class Header {
 public:
  std::string Get(std::string_view key) const;
  std::vector<std::string> Values(std::string_view key) const;
  bool Has(std::string_view key) const;
  void Set(std::string_view key, std::string_view value);
  void Add(std::string_view key, std::string_view value);
  void Del(std::string_view key);
  const std::vector<std::pair<std::string, std::string>>& Entries() const { return entries_; }
  bool Empty() const { return entries_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

std::string_view StatusText(int status);

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The header fields to send; changes after WriteHeader have no effect.
  virtual Header& Headers() = 0;
  // Sends the status line and the header; only the first call counts.
  virtual void WriteHeader(int status) = 0;
  // Writes body bytes, sending status 200 first when no status was sent.
  virtual Status Write(std::string_view data) = 0;
  // Pushes buffered bytes to the client.
  virtual void Flush() {}
};

class ResponseRecorder : public ResponseWriter {
 public:
  Header& Headers() override { return header_; }
  void WriteHeader(int status) override;
  Status Write(std::string_view data) override;
  void Flush() override { flushed_ = true; }

  int status() const { return status_ == 0 ? 200 : status_; }
  bool wrote_header() const { return status_ != 0; }
  // The header as it was when the status was sent (the live one before).
  const Header& header() const { return status_ != 0 ? sent_header_ : header_; }
  const std::string& body() const { return body_; }
  bool flushed() const { return flushed_; }

 private:
  Header header_;
  Header sent_header_;
  int status_ = 0;
  std::string body_;
  bool flushed_ = false;
};

}  // namespace quillmere::http
