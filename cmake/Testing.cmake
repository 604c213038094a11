# quorpy_add_test(<name> SOURCES <file>... [LIBS <library>...] [DEFINES <definition>...]
#                 [INCLUDE_DIRS <dir>...] [MAIN] [DATABASE])
# The one way a directory adds a GoogleTest program: it builds and registers it only when
# QUORPY_BUILD_TESTS is on, and does nothing otherwise, so a directory needs no guard of its own and
# the run command's build (tests off) configures whatever the directory holds. MAIN compiles main.cpp
# in (quorpy_includes_main); DATABASE registers the suites named Postgres* against the throwaway
# server of tests/pg (label database) and the rest as unit tests; otherwise every test is label unit.
function(quorpy_add_test name)
  cmake_parse_arguments(T "MAIN;DATABASE" "" "SOURCES;LIBS;DEFINES;INCLUDE_DIRS" ${ARGN})
  if(NOT QUORPY_BUILD_TESTS)
    return()
  endif()
  if(T_UNPARSED_ARGUMENTS OR NOT T_SOURCES)
    message(FATAL_ERROR "quorpy_add_test(${name}): want SOURCES, and only the documented arguments")
  endif()
  add_executable(${name} ${T_SOURCES})
  if(T_MAIN)
    quorpy_includes_main(${name})
  endif()
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest_main Threads::Threads quorpy_warnings)
  if(T_INCLUDE_DIRS)
    target_include_directories(${name} PRIVATE ${T_INCLUDE_DIRS})
  endif()
  if(T_DEFINES)
    target_compile_definitions(${name} PRIVATE ${T_DEFINES})
  endif()
  if(T_DATABASE)
    include(${CMAKE_SOURCE_DIR}/tests/pg/fixture.cmake)
    quorpy_discover_pg_tests(${name})
  else()
    gtest_discover_tests(${name} PROPERTIES LABELS unit)
  endif()
endfunction()
