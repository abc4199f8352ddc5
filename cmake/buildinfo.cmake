# Run at every build: writes the version-control record of the source tree into a header,
# touching it only when it changed so that unchanged builds stay incremental.
# Inputs: SOURCE_DIR, OUTPUT, VERSION, COMMIT, DATE.
set(content "#pragma once\n")
string(APPEND content "#define QUILLMERE_BUILD_VERSION \"${VERSION}\"\n")
string(APPEND content "#define QUILLMERE_BUILD_COMMIT \"${COMMIT}\"\n")
string(APPEND content "#define QUILLMERE_BUILD_DATE \"${DATE}\"\n")

find_program(GIT git)
if(GIT)
  execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} rev-parse HEAD
    OUTPUT_VARIABLE revision RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(rc EQUAL 0 AND revision MATCHES "^[0-9a-f]+$")
    execute_process(COMMAND ${CMAKE_COMMAND} -E env TZ=UTC ${GIT} -C ${SOURCE_DIR} -c log.showSignature=false
      log -1 --format=%cd --date=format-local:%Y-%m-%dT%H:%M:%SZ HEAD
      OUTPUT_VARIABLE time OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} status --porcelain
      OUTPUT_VARIABLE status RESULT_VARIABLE rc2 ERROR_QUIET)
    if(rc2 EQUAL 0 AND status STREQUAL "")
      set(modified false)
    else()
      set(modified true)
    endif()
    string(APPEND content "#define QUILLMERE_VCS_REVISION \"${revision}\"\n")
    string(APPEND content "#define QUILLMERE_VCS_TIME \"${time}\"\n")
    string(APPEND content "#define QUILLMERE_VCS_MODIFIED \"${modified}\"\n")
  endif()
endif()

set(old "")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
endif()
if(NOT old STREQUAL content)
  file(WRITE ${OUTPUT} "${content}")
endif()
