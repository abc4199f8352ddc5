// A module's answer to a render or an action, as the apps would be served it: any bytes
// checked as a page or (first byte odd) as an action result. What passes is checked again
// as written and passes the same.
#include "fuzz/fuzz.h"
#include "surfaces/validate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillmere;
  if (size == 0) return 0;
  const bool result = data[0] % 2 == 1;
  const std::string_view body = fuzz::Text(data + 1, size - 1);
  Result<nlohmann::ordered_json> checked = surfaces::Preview("x.test", body, result, nullptr, nullptr);
  if (!checked) return 0;
  const std::string written = checked->dump();
  Result<nlohmann::ordered_json> again = surfaces::Preview("x.test", written, result, nullptr, nullptr);
  fuzz::Check(again.has_value(), "a checked answer is refused as written", written,
              again ? "" : again.error().Message());
  fuzz::Check(again->dump() == written, "a checked answer changes when checked again", written, again->dump());
  return 0;
}
