# Helpers shared by every package's CMakeLists.txt.

# Designated initializers that name only some members are the usual way to fill an options
# record here, so the missing-initializer warning is off.
set(QM_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)

# qm_library(name SOURCES ... DEPS ...): one static library per package.
function(qm_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${QM_WARNINGS})
  target_link_libraries(${name} PUBLIC ${A_DEPS})
endfunction()

# qm_embed_files(out DIR dir GLOB glob HEADER h NAMESPACE ns TYPE t FUNCTION f [RECURSE]
#                COMMENT text): generates a source holding the files as bytes
# (cmake/embed_files.cmake) at build time; out names the generated source.
function(qm_embed_files out)
  cmake_parse_arguments(A "RECURSE" "DIR;GLOB;HEADER;NAMESPACE;TYPE;FUNCTION;COMMENT" "" ${ARGN})
  if(A_RECURSE)
    file(GLOB_RECURSE files CONFIGURE_DEPENDS ${A_DIR}/${A_GLOB})
    set(recurse ON)
  else()
    file(GLOB files CONFIGURE_DEPENDS ${A_DIR}/${A_GLOB})
    set(recurse OFF)
  endif()
  string(REPLACE "::" "_" stem "${A_FUNCTION}")
  set(gen ${CMAKE_CURRENT_BINARY_DIR}/${stem}_data.cc)
  add_custom_command(
    OUTPUT ${gen}
    COMMAND ${CMAKE_COMMAND} -DDIR=${A_DIR} -DGLOB=${A_GLOB} -DRECURSE=${recurse} -DOUTPUT=${gen}
            -DHEADER=${A_HEADER} -DNAMESPACE=${A_NAMESPACE} -DTYPE=${A_TYPE} -DFUNCTION=${A_FUNCTION}
            -P ${PROJECT_SOURCE_DIR}/cmake/embed_files.cmake
    DEPENDS ${files} ${PROJECT_SOURCE_DIR}/cmake/embed_files.cmake
    COMMENT "${A_COMMENT}"
    VERBATIM)
  set(${out} ${gen} PARENT_SCOPE)
endfunction()

# qm_test(name SOURCES ... DEPS ...): one GoogleTest program, each test run by CTest on its own.
function(qm_test name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
  target_compile_options(${name} PRIVATE ${QM_WARNINGS})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_definitions(${name} PRIVATE
    QM_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    QM_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30
    PROPERTIES ENVIRONMENT "QM_BINARY_DIR=${PROJECT_BINARY_DIR}")
endfunction()

# qm_bench(name SOURCES ... DEPS ...): a Google Benchmark program, run by `make bench`.
function(qm_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${QM_WARNINGS})
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark_main Threads::Threads)
  set_property(GLOBAL APPEND PROPERTY QM_BENCHMARKS ${name})
endfunction()

# qm_fuzz(name SOURCES ... DEPS ...): a fuzz target, fuzz/<package>/<name>_fuzz.cc holding
# one LLVMFuzzerTestOneInput. Under QM_FUZZ (`make fuzz`: clang-19, build-fuzz/) it is a
# libFuzzer program fuzz_<name>; in the normal build the same source with fuzz/replay.cc is
# a replay program that CTest runs (test fuzz.<name>) over the target's seeds
# (fuzz/corpus/<name>/) and past findings (fuzz/regressions/<name>/).
function(qm_fuzz name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  set(exe fuzz_${name})
  if(QM_FUZZ)
    add_executable(${exe} ${A_SOURCES})
    target_link_options(${exe} PRIVATE -fsanitize=fuzzer)
  else()
    add_executable(${exe} ${A_SOURCES} ${PROJECT_SOURCE_DIR}/fuzz/replay.cc)
    add_test(NAME fuzz.${name}
             COMMAND ${exe} ${PROJECT_SOURCE_DIR}/fuzz/corpus/${name} ${PROJECT_SOURCE_DIR}/fuzz/regressions/${name})
  endif()
  set_target_properties(${exe} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/fuzz)
  target_include_directories(${exe} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR})
  target_compile_options(${exe} PRIVATE ${QM_WARNINGS})
  target_link_libraries(${exe} PRIVATE ${A_DEPS} Threads::Threads)
  set_property(GLOBAL APPEND PROPERTY QM_FUZZ_TARGETS ${name})
endfunction()

# Adds every folder below root that holds a CMakeLists.txt, shallowest first.
function(qm_add_packages root)
  file(GLOB_RECURSE lists CONFIGURE_DEPENDS RELATIVE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/${root}/*/CMakeLists.txt)
  list(SORT lists)
  foreach(l ${lists})
    get_filename_component(dir ${l} DIRECTORY)
    add_subdirectory(${dir})
  endforeach()
endfunction()

# blueprint_test_engine (tests/blueprint/testengine/) links the server's libraries
# statically; a sanitizer build cannot, and there it is not built.
if(QM_FUZZ OR CMAKE_CXX_FLAGS MATCHES "-fsanitize")
  set(QM_TEST_ENGINE_BUILT OFF)
else()
  set(QM_TEST_ENGINE_BUILT ON)
endif()

# qm_uses_test_engine(target): the target's tests run blueprint_test_engine, whose path is
# QM_TEST_ENGINE (empty where it is not built: those tests skip).
function(qm_uses_test_engine target)
  target_link_libraries(${target} PRIVATE qm_blueprint_build)
  if(QM_TEST_ENGINE_BUILT)
    add_dependencies(${target} blueprint_test_engine)
    target_compile_definitions(${target} PRIVATE QM_TEST_ENGINE="$<TARGET_FILE:blueprint_test_engine>")
  else()
    target_compile_definitions(${target} PRIVATE QM_TEST_ENGINE="")
  endif()
endfunction()
