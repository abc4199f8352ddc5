// The messages of the RAR module: the server lists an archive ("archive.list"), reads an
// entry ("archive.read") and closes it ("archive.close"); the module reads the archive's
// bytes back ("archive.source") under a reference valid only while the server extracts it.
// Byte fields travel as attachments when the channel allows them, else as base64 in the JSON.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "modules/protocol/protocol.h"

namespace quillmere::downloads::archivewire {

struct Archive {
  std::string ref;
  int64_t size = 0;
  nlohmann::json ToJSON() const;
};

struct Entry {
  int64_t index = 0;
  std::string name;
  int64_t size = 0;
  bool regular = false;
  bool encrypted = false;
  bool unknown_size = false;
};

struct ListRequest {
  Archive archive;
  int64_t from = 0;
  int64_t max = 0;  // omitted when 0
  nlohmann::json ToJSON() const;
};

struct ListResult {
  std::vector<Entry> entries;
  bool more = false;
  // Fields of the wrong type read as empty; a result that is not an object is refused.
  static Result<ListResult> FromJSON(const nlohmann::json& j);
};

struct ReadRequest {
  Archive archive;
  int64_t index = 0;
  int64_t offset = 0;
  int64_t max = 0;
  nlohmann::json ToJSON() const;
};

struct ReadResult {
  protocol::Bytes data;
  bool eof = false;
  // The result and the bytes attached to it (else the base64 "data" of the JSON).
  static Result<ReadResult> FromAnswer(const protocol::Answer& a);
};

struct SourceRequest {
  std::string ref;
  int64_t offset = 0;
  int64_t length = 0;
  // The module's request: "ref" text, "offset" and "length" integers.
  static Result<SourceRequest> FromJSON(const nlohmann::json& j);
};

// The answer to archive.source: its bytes beside an empty object, or inside it as base64.
class SourceResult final : public protocol::Attached {
 public:
  explicit SourceResult(protocol::Bytes data) : data_(std::move(data)) {}
  std::pair<nlohmann::json, protocol::Bytes> Detach() const override { return {nlohmann::json::object(), data_}; }
  nlohmann::json Whole() const override;
  const protocol::Bytes& data() const { return data_; }

 private:
  protocol::Bytes data_;
};

}  // namespace quillmere::downloads::archivewire
