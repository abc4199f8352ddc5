/*
 * Turns transfer requests into JSON and converts a module's status between JSON and the Status
 * struct. ParseStatus checks and bounds what comes in, while ToJSON writes a Status back out under
 * the same keys.
 */
#include "downloads/torrentwire/torrentwire.h"

#include <algorithm>
#include <climits>

#include "modules/protocol/protocol.h"

namespace quillmere::downloads::torrentwire {

nlohmann::ordered_json AddRequest::ToJSON() const { return {{"magnet", magnet}}; }

nlohmann::ordered_json RefRequest::ToJSON() const {
  nlohmann::ordered_json j{{"ref", ref}};
  // The key is written only for a removal, so a plain stop or a status call carries the reference
  // alone.
  if (remove) j["delete"] = true;
  return j;
}

Result<Status> ParseStatus(const nlohmann::json& r) {
  if (!r.is_object()) return Fail(Error::New("torrentwire: the answer is not an object"));
  // Read at 64 bits and clamped before the narrowing cast: -3 becomes 0, and 3000000000 becomes
  // INT_MAX instead of wrapping.
  int64_t peers = protocol::IntField(r, "peers");
  Status s{.ref = protocol::StringField(r, "ref"),
           .name = protocol::Text(protocol::StringField(r, "name")),
           .has_info = protocol::BoolField(r, "has_info"),
           .size = protocol::IntField(r, "size"),
           .done = protocol::IntField(r, "done"),
           .rate = protocol::IntField(r, "rate"),
           .peers = static_cast<int>(std::clamp<int64_t>(peers, 0, INT_MAX)),
           .complete = protocol::BoolField(r, "complete")};
  if (s.ref.size() > kMaxRef) return Fail(Error::New("torrentwire: the reference is too long"));
  // A missing or non-array list leaves files empty and does not fail the answer.
  if (const nlohmann::json* files = protocol::Field(r, "files"); files && files->is_array()) {
    s.files.reserve(files->size());
    for (const nlohmann::json& f : *files)
      s.files.push_back(File{.path = protocol::StringField(f, "path"), .size = protocol::IntField(f, "size")});
  }
  return s;
}

nlohmann::ordered_json ToJSON(const Status& s) {
  nlohmann::ordered_json j{{"ref", s.ref}};
  if (!s.name.empty()) j["name"] = s.name;
  j["has_info"] = s.has_info;
  j["size"] = s.size;
  j["done"] = s.done;
  j["rate"] = s.rate;
  j["peers"] = s.peers;
  j["complete"] = s.complete;
  // An empty list is left out, which ParseStatus reads back as empty.
  if (!s.files.empty()) {
    nlohmann::ordered_json files = nlohmann::ordered_json::array();
    for (const File& f : s.files) files.push_back({{"path", f.path}, {"size", f.size}});
    j["files"] = std::move(files);
  }
  return j;
}

}  // namespace quillmere::downloads::torrentwire
