// The records of the module protocol as they arrive from a module: any JSON (the first byte
// picks the record) through its FromJSON, and what decodes prints back as JSON that decodes.
#include <nlohmann/json.hpp>

#include "fuzz/fuzz.h"
#include "modules/protocol/protocol.h"

namespace {

template <class T>
void Decode(const nlohmann::json& j) {
  quillmere::Result<T> r = T::FromJSON(j);
  if (!r) return;
  nlohmann::json again = r->ToJSON();
  quillmere::fuzz::Check(T::FromJSON(again).has_value(), "a record prints as JSON it does not read",
                         again.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillmere::protocol;
  if (size == 0) return 0;
  nlohmann::json j = nlohmann::json::parse(data + 1, data + size, nullptr, false);
  if (j.is_discarded()) return 0;
  (void)Text(quillmere::fuzz::Text(data + 1, size - 1));
  switch (data[0] % 14) {
    case 0: Decode<Hello>(j); break;
    case 1: Decode<Described>(j); break;
    case 2: Decode<Welcome>(j); break;
    case 3: Decode<Configure>(j); break;
    case 4: Decode<CheckResult>(j); break;
    case 5: Decode<FetchRequest>(j); break;
    case 6: Decode<FetchResponse>(j); break;
    case 7: Decode<LogEntry>(j); break;
    case 8: Decode<Sealed>(j); break;
    case 9: Decode<SubjectForget>(j); break;
    case 10: Decode<SurfaceContext>(j); break;
    case 11: Decode<SurfaceRequest>(j); break;
    case 12: Decode<SurfaceActionRequest>(j); break;
    default: Decode<Error>(j); break;
  }
  return 0;
}
