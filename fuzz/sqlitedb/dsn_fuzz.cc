// The database's connection text and the reading of migration files.
#include "fuzz/fuzz.h"
#include "sqlitedb/conn.h"
#include "sqlitedb/migrator.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillmere;
  std::string_view in = fuzz::Text(data, size);
  if (in.empty()) return 0;
  if (in[0] & 1) {
    (void)sqlitedb::ParseDSN(in.substr(1));
    return 0;
  }
  auto [name, sql] = fuzz::Split(in.substr(1));
  (void)sqlitedb::detail::ParseMigration(name, sql);
  return 0;
}
