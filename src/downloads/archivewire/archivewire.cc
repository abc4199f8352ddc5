/*
 * Turns the messages of the archive exchange into JSON and back. Requests put the archive's
 * reference and size at the top level beside their own keys. Answers are read leniently, a missing
 * list counting as empty, while the module's own request for source bytes must carry its three
 * fields with the right types. No state is kept between calls, and a message that cannot be read
 * fails with kErrWrongShape.
 */
#include "downloads/archivewire/archivewire.h"

#include "base/base64.h"

namespace quillmere::downloads::archivewire {

using nlohmann::json;

json Archive::ToJSON() const { return {{"ref", ref}, {"size", size}}; }

json ListRequest::ToJSON() const {
  json j = archive.ToJSON();
  j["from"] = from;
  if (max != 0) j["max"] = max;
  return j;
}

Result<ListResult> ListResult::FromJSON(const json& j) {
  if (!j.is_object()) return Fail(protocol::kErrWrongShape);
  ListResult out{.more = protocol::BoolField(j, "more")};
  // A missing or non-array "entries" gives an empty list, not a failure, and "more" keeps the
  // value read above.
  if (const json* list = protocol::Field(j, "entries"); list && list->is_array()) {
    out.entries.reserve(list->size());
    for (const json& e : *list)
      out.entries.push_back(Entry{.index = protocol::IntField(e, "index"),
                                  .name = protocol::StringField(e, "name"),
                                  .size = protocol::IntField(e, "size"),
                                  .regular = protocol::BoolField(e, "regular"),
                                  .encrypted = protocol::BoolField(e, "encrypted"),
                                  .unknown_size = protocol::BoolField(e, "unknown_size")});
  }
  return out;
}

json ReadRequest::ToJSON() const {
  json j = archive.ToJSON();
  j["index"] = index;
  j["offset"] = offset;
  j["max"] = max;
  return j;
}

Result<ReadResult> ReadResult::FromAnswer(const protocol::Answer& a) {
  if (!a.result.is_object()) return Fail(protocol::kErrWrongShape);
  ReadResult r{.eof = protocol::BoolField(a.result, "eof")};
  // Attached bytes win and the JSON "data" is then not looked at. With neither, the read succeeds
  // with no bytes, so eof has to be consulted apart from the data.
  if (!a.bytes.empty()) {
    r.data = a.bytes;
  } else if (std::string text = protocol::StringField(a.result, "data"); !text.empty()) {
    Result<std::vector<uint8_t>> decoded = DecodeBase64(text);
    if (!decoded) return Fail(protocol::kErrWrongShape);
    r.data = std::move(*decoded);
  }
  return r;
}

Result<SourceRequest> SourceRequest::FromJSON(const json& j) {
  if (!j.is_object()) return Fail(protocol::kErrWrongShape);
  const json* ref = protocol::Field(j, "ref");
  const json* offset = protocol::Field(j, "offset");
  const json* length = protocol::Field(j, "length");
  // A number written as 4096.0 is a float to nlohmann::json and is refused here; get<int64_t>
  // below runs only on integers.
  if (!ref || !ref->is_string() || !offset || !offset->is_number_integer() || !length || !length->is_number_integer())
    return Fail(protocol::kErrWrongShape);
  return SourceRequest{.ref = ref->get<std::string>(), .offset = offset->get<int64_t>(), .length = length->get<int64_t>()};
}

json SourceResult::Whole() const {
  json j = json::object();
  // Empty bytes leave the key out: bytes 1, 2, 3 give {"data":"AQID"}, no bytes give {}.
  if (!data_.empty()) j["data"] = EncodeBase64(data_);
  return j;
}

}  // namespace quillmere::downloads::archivewire
