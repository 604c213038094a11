# Read by cpack twice for the Debian package: once before packaging (CPACK_PROJECT_CONFIG_FILE) and
# once with the package made (CPACK_POST_BUILD_SCRIPTS, which sets CPACK_PACKAGE_FILES). A package
# whose dependencies could not be computed is an error, not a warning.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()

if(NOT DEFINED CPACK_PACKAGE_FILES)
  cmake_policy(SET CMP0109 NEW)  # a tool that cannot be run is missing
  find_program(QUORPY_DPKG_SHLIBDEPS dpkg-shlibdeps)
  if(NOT QUORPY_DPKG_SHLIBDEPS)
    message(FATAL_ERROR "dpkg-shlibdeps is missing, so the package's dependencies cannot be computed; "
                        "install dpkg-dev (scripts/deps.sh does)")
  endif()
  return()
endif()

foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  execute_process(COMMAND dpkg-deb -f ${deb} Depends OUTPUT_VARIABLE depends RESULT_VARIABLE rc
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0 OR depends STREQUAL "")
    file(REMOVE ${deb})
    message(FATAL_ERROR "${deb}: no Depends field (dpkg-shlibdeps found no dependencies); package removed")
  endif()
endforeach()
