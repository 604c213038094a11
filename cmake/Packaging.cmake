# Install rules and the Debian package.
#
#   cmake --install build --prefix /usr/local     the binary, the sample site, the systemd unit and
#                                                 the environment file under the prefix
#   cpack -G DEB --config build/CPackConfig.cmake quorpy_<version>_<arch>.deb, prefix /usr
#
# The unit names the installed binary, site and environment file by their full paths, so it is
# written at install time for the prefix actually used (cmake --install --prefix, or /usr for the
# package).
if(NOT TARGET quorpy)
  return()
endif()

include(GNUInstallDirs)

install(TARGETS quorpy RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/site/ DESTINATION ${CMAKE_INSTALL_DATADIR}/quorpy/site
        FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
        DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                              WORLD_READ WORLD_EXECUTE)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${PROJECT_SOURCE_DIR}/deploy/haproxy/haproxy.cfg
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

# Unit and environment file, for the prefix of this installation. /usr puts configuration in /etc,
# any other prefix in <prefix>/etc (as GNUInstallDirs does).
set(code [[
  set(prefix "${CMAKE_INSTALL_PREFIX}")
  if(prefix STREQUAL "/usr")
    set(QUORPY_SYSCONFDIR "/etc")
  else()
    set(QUORPY_SYSCONFDIR "${prefix}/etc")
  endif()
  set(QUORPY_BINDIR "${prefix}/@BINDIR@")
  set(QUORPY_SITEDIR "${prefix}/@DATADIR@/quorpy/site")
  set(QUORPY_DOCDIR "${prefix}/@DOCDIR@")
  configure_file("@SRC@/deploy/systemd/quorpy.service.in" "@BIN@/quorpy.service" @ONLY)
  file(INSTALL "@BIN@/quorpy.service" DESTINATION "${prefix}/lib/systemd/system"
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  file(INSTALL "@SRC@/deploy/quorpy.default" DESTINATION "${QUORPY_SYSCONFDIR}/default"
       RENAME quorpy FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
]])
set(BINDIR ${CMAKE_INSTALL_BINDIR})
set(DATADIR ${CMAKE_INSTALL_DATADIR})
set(DOCDIR ${CMAKE_INSTALL_DOCDIR})
set(SRC ${PROJECT_SOURCE_DIR})
set(BIN ${PROJECT_BINARY_DIR})
string(CONFIGURE "${code}" code @ONLY)
install(CODE "${code}")

# Debian package: cpack -G DEB from a release build.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quorpy)
set(CPACK_PACKAGE_VERSION "0.1.0")
set(CPACK_PACKAGE_CONTACT "Quorpy operations <ops@quorpy.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Quorpy HTTP service: static site, visit count, quorp validation")
set(CPACK_PACKAGE_DESCRIPTION "One process on TCP port 8080 that serves a static site under /app/ \
and counts its visits, an admin page with the count, a JSON endpoint that checks a quorp and masks \
banned words, and a health check. Runs as the systemd unit quorpy.service.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION web)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
file(WRITE ${PROJECT_BINARY_DIR}/debian/conffiles "/etc/default/quorpy\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_BINARY_DIR}/debian/conffiles
    ${PROJECT_SOURCE_DIR}/deploy/debian/postinst
    ${PROJECT_SOURCE_DIR}/deploy/debian/prerm
    ${PROJECT_SOURCE_DIR}/deploy/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
