# Writes OUTPUT: a C++ source holding every DIR/GLOB file as bytes, in name order, listed by
# FUNCTION (declared in HEADER, inside NAMESPACE) as a vector of TYPE {name, bytes}. With
# RECURSE, files in sub-folders are taken too and named by their path relative to DIR.
if(RECURSE)
  file(GLOB_RECURSE files ${DIR}/${GLOB})
else()
  file(GLOB files ${DIR}/${GLOB})
endif()
list(SORT files)
set(body "")
set(table "")
set(i 0)
foreach(f ${files})
  if(RECURSE)
    file(RELATIVE_PATH name ${DIR} ${f})
  else()
    get_filename_component(name ${f} NAME)
  endif()
  file(READ ${f} hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND body "const unsigned char kFile${i}[] = {${bytes}0};\n")
  string(APPEND table "      {\"${name}\", std::string_view(reinterpret_cast<const char*>(kFile${i}), ${size})},\n")
  math(EXPR i "${i} + 1")
endforeach()
get_filename_component(folder ${DIR} NAME)
set(text "// Generated from the files ${GLOB} of the folder ${folder} at build time; do not edit.
#include \"${HEADER}\"

namespace ${NAMESPACE} {
namespace {
${body}}  // namespace

const std::vector<${TYPE}>& ${FUNCTION}() {
  static const std::vector<${TYPE}> files = {
${table}  };
  return files;
}

}  // namespace ${NAMESPACE}
")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
  if(old STREQUAL text)
    return()
  endif()
endif()
file(WRITE ${OUTPUT} "${text}")
