# SQLite from the amalgamation that scripts/install-deps unpacks into .deps/.
# A second worktree of the repository uses the dependencies of the main checkout, so that
# no link to them is needed (or ever committed).
set(QM_SQLITE_DIR ${PROJECT_SOURCE_DIR}/.deps/sqlite-3.53.2)
if(NOT EXISTS ${QM_SQLITE_DIR}/sqlite3.c)
  execute_process(COMMAND git rev-parse --path-format=absolute --git-common-dir
                  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE QM_GIT_COMMON
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(QM_GIT_COMMON)
    get_filename_component(QM_MAIN_CHECKOUT ${QM_GIT_COMMON} DIRECTORY)
    if(EXISTS ${QM_MAIN_CHECKOUT}/.deps/sqlite-3.53.2/sqlite3.c)
      set(QM_SQLITE_DIR ${QM_MAIN_CHECKOUT}/.deps/sqlite-3.53.2)
    endif()
  endif()
endif()
if(NOT EXISTS ${QM_SQLITE_DIR}/sqlite3.c)
  message(FATAL_ERROR "SQLite amalgamation missing in ${QM_SQLITE_DIR}: run scripts/install-deps")
endif()

add_library(qm_sqlite3 STATIC ${QM_SQLITE_DIR}/sqlite3.c)
target_include_directories(qm_sqlite3 SYSTEM PUBLIC ${QM_SQLITE_DIR})
target_compile_options(qm_sqlite3 PRIVATE -w -O2)
target_compile_definitions(qm_sqlite3 PRIVATE
  # Each connection is used by one thread at a time (the pools see to it).
  SQLITE_THREADSAFE=2
  SQLITE_DQS=0
  SQLITE_ENABLE_FTS5
  SQLITE_ENABLE_MATH_FUNCTIONS
  SQLITE_ENABLE_DBSTAT_VTAB
  SQLITE_USE_URI=1
  SQLITE_DEFAULT_MEMSTATUS=0
  SQLITE_DEFAULT_WAL_SYNCHRONOUS=1
  SQLITE_LIKE_DOESNT_MATCH_BLOBS
  SQLITE_MAX_EXPR_DEPTH=0
  SQLITE_OMIT_DEPRECATED
  SQLITE_OMIT_SHARED_CACHE
  SQLITE_OMIT_LOAD_EXTENSION)
target_link_libraries(qm_sqlite3 PUBLIC Threads::Threads ${CMAKE_DL_LIBS} m)
