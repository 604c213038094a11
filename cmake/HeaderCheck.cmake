# Target header_check: every header of the source tree compiled on its own, in a file of its own that
# includes it twice (so it must stand alone and guard against a second inclusion), with the flags and
# include directories of the libraries. Headers are found anew at each build, wherever they move.
# Those in a test directory, or that include GoogleTest, also get GoogleTest's include directories.

# Every directory of the source tree but the build trees and hidden ones.
file(GLOB quorpy_tops LIST_DIRECTORIES true RELATIVE ${CMAKE_SOURCE_DIR} CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/*)
set(quorpy_headers "")
foreach(top IN LISTS quorpy_tops)
  if(top MATCHES "^(build|\\.)")
    continue()
  endif()
  if(IS_DIRECTORY ${CMAKE_SOURCE_DIR}/${top})
    file(GLOB_RECURSE found RELATIVE ${CMAKE_SOURCE_DIR} CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${top}/*.h)
  elseif(top MATCHES "\\.h$")
    set(found ${top})
  else()
    continue()
  endif()
  list(APPEND quorpy_headers ${found})
endforeach()

set(quorpy_header_sources "")
set(quorpy_test_header_sources "")
foreach(h IN LISTS quorpy_headers)
  string(MAKE_C_IDENTIFIER ${h} stem)
  set(src ${CMAKE_BINARY_DIR}/header_check/${stem}.cpp)
  file(CONFIGURE OUTPUT ${src} CONTENT "#include \"${h}\"\n#include \"${h}\"\n")
  file(STRINGS ${CMAKE_SOURCE_DIR}/${h} gtest_includes REGEX "#include <(gtest|gmock)/")
  if(h MATCHES "(^|/)tests?/" OR gtest_includes)
    list(APPEND quorpy_test_header_sources ${src})
  else()
    list(APPEND quorpy_header_sources ${src})
  endif()
endforeach()

# The files of headers that have since moved or gone.
file(GLOB stale ${CMAKE_BINARY_DIR}/header_check/*.cpp)
list(REMOVE_ITEM stale ${quorpy_header_sources} ${quorpy_test_header_sources})
if(stale)
  file(REMOVE ${stale})
endif()

add_library(header_check_lib OBJECT ${quorpy_header_sources})
target_include_directories(header_check_lib PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(header_check_lib PRIVATE Threads::Threads quorpy_warnings)
add_custom_target(header_check)
add_dependencies(header_check header_check_lib)
if(quorpy_test_header_sources)
  add_library(header_check_test OBJECT ${quorpy_test_header_sources})
  target_include_directories(header_check_test PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(header_check_test PRIVATE Threads::Threads GTest::gtest quorpy_warnings)
  add_dependencies(header_check header_check_test)
endif()
