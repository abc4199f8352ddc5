# Writes OUTPUT: a C++ source holding every DIR/*.sql file as bytes, in name order.
file(GLOB files ${DIR}/*.sql)
list(SORT files)
set(body "")
set(table "")
set(i 0)
foreach(f ${files})
  get_filename_component(name ${f} NAME)
  file(READ ${f} hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND body "const unsigned char kFile${i}[] = {${bytes}0};\n")
  string(APPEND table "      {\"${name}\", std::string_view(reinterpret_cast<const char*>(kFile${i}), ${size})},\n")
  math(EXPR i "${i} + 1")
endforeach()
set(text "// Generated from src/sqlitedb/migrations/*.sql at build time; do not edit.
#include \"sqlitedb/migrations/migrations.h\"

namespace quillmere::migrations {
namespace {
${body}}  // namespace

const std::vector<sqlitedb::MigrationFile>& Files() {
  static const std::vector<sqlitedb::MigrationFile> files = {
${table}  };
  return files;
}

}  // namespace quillmere::migrations
")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
  if(old STREQUAL text)
    return()
  endif()
endif()
file(WRITE ${OUTPUT} "${text}")
