// A module's manifest.json as a module folder, an uploaded file or a release carries it:
// any bytes through the strict reader and its rules. What is accepted gives the view that
// administrators are shown and a capability digest.
#include "fuzz/fuzz.h"
#include "modules/external/external.h"
#include "modules/store/store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillmere;
  Result<modules::external::Definition> def = modules::external::ParseDefinitionBytes(fuzz::Text(data, size));
  if (!def) return 0;
  modules::Manifest m = def->Manifest("/data/modules/x/data");
  fuzz::Check(m.id == def->id, "the view names another module", m.id, def->id);
  fuzz::Check(modules::store::CapabilityDigest(*def).size() == 64, "a digest of the wrong size");
  return 0;
}
