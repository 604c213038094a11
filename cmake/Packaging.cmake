# Install rules and the Debian package.
#
#   cmake --install build --prefix /usr/local     the service, the operator's command quorpy-site, the
#                                                 sample site, the systemd unit and the environment
#                                                 file under the prefix
#   cpack -G DEB --config build/CPackConfig.cmake quorpy_<version>_<arch>.deb, prefix /usr
#
# The unit names the installed binary, site and environment file by their full paths, so it is
# written at install time for the prefix actually used (cmake --install --prefix, or /usr for the
# package).
if(NOT TARGET quorpy)
  return()
endif()

include(GNUInstallDirs)

install(TARGETS quorpy quorpy-site RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/site/ DESTINATION ${CMAKE_INSTALL_DATADIR}/quorpy/site
        FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
        DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                              WORLD_READ WORLD_EXECUTE)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${PROJECT_SOURCE_DIR}/deploy/haproxy/haproxy.cfg ${PROJECT_SOURCE_DIR}/deploy/haproxy/quorpy-operators.acl
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
install(FILES ${PROJECT_SOURCE_DIR}/deploy/prometheus/quorpy.yml ${PROJECT_SOURCE_DIR}/deploy/prometheus/quorpy-rules.yml
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples/prometheus)
install(FILES ${PROJECT_SOURCE_DIR}/deploy/debian/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The manual pages and the changelog go in compressed, as Debian wants them: gzip -9n, so that the
# same sources give the same bytes (no name, no time stamp in the header).
function(quorpy_gzip src dest)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${src})
  execute_process(COMMAND gzip -9nc ${src} OUTPUT_FILE ${dest} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gzip ${src}: ${rc}")
  endif()
endfunction()
foreach(page quorpy.8 quorpy-site.8)
  quorpy_gzip(${PROJECT_SOURCE_DIR}/deploy/man/${page} ${PROJECT_BINARY_DIR}/${page}.gz)
  install(FILES ${PROJECT_BINARY_DIR}/${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
endforeach()
quorpy_gzip(${PROJECT_SOURCE_DIR}/deploy/debian/changelog ${PROJECT_BINARY_DIR}/changelog.gz)
# A native package: its changelog is changelog.gz (a package with a Debian revision would have
# changelog.Debian.gz beside the upstream one).
install(FILES ${PROJECT_BINARY_DIR}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})

# Unit and environment file, for the prefix of this installation. /usr puts configuration in /etc,
# any other prefix in <prefix>/etc (as GNUInstallDirs does). The environment file is for root alone
# and its group (mode 0640): DB_URL may hold the database's password. For /usr (the package) the
# lintian override that says so goes in too.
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
       RENAME quorpy FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)
  if(prefix STREQUAL "/usr")
    file(INSTALL "@SRC@/deploy/debian/lintian-overrides" DESTINATION "${prefix}/@DATADIR@/lintian/overrides"
         RENAME quorpy FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  endif()
]])
set(BINDIR ${CMAKE_INSTALL_BINDIR})
set(DATADIR ${CMAKE_INSTALL_DATADIR})
set(DOCDIR ${CMAKE_INSTALL_DOCDIR})
set(SRC ${PROJECT_SOURCE_DIR})
set(BIN ${PROJECT_BINARY_DIR})
string(CONFIGURE "${code}" code @ONLY)
install(CODE "${code}")

# Debian package: cpack -G DEB from a release build. The version is the one at the top of
# deploy/debian/changelog (QUORPY_VERSION, read in CMakeLists.txt), so the two cannot disagree.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quorpy)
set(CPACK_PACKAGE_VERSION "${QUORPY_VERSION}")
set(CPACK_PACKAGE_CONTACT "Quorpy operations <ops@quorpy.invalid>")
# The synopsis (not repeating the package name) and the extended description, which CPack puts
# under it, in lines of at most 80 columns.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "HTTP service for a static site, a visit count and message checks")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "The service behind the Quorpy short-message product: one process that answers
plain HTTP on TCP port 8080. It serves a static site under /app/ and counts its
visits, shows and resets the count on an admin page, checks a message (a quorp)
posted as JSON and masks its banned words, and answers a health check.
.
Behind HAProxy, the command quorpy-site reads and resets the count of every
instance of a backend and adds the counts up.
.
It runs as the systemd unit quorpy.service, sandboxed under a dynamic user; the
package neither enables nor starts it. The admin routes have no authentication:
keep them behind a firewall or a proxy (an HAProxy example is included).")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION web)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends comes from dpkg-shlibdeps (package dpkg-dev). Without it CPack would only warn and write
# a package with no dependencies, so cpack fails instead: before packaging when the tool is
# missing, after it when Depends came out empty.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/PackagingCheck.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/PackagingCheck.cmake)
set(CPACK_STRIP_FILES ON)
file(WRITE ${PROJECT_BINARY_DIR}/debian/conffiles "/etc/default/quorpy\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_BINARY_DIR}/debian/conffiles
    ${PROJECT_SOURCE_DIR}/deploy/debian/postinst
    ${PROJECT_SOURCE_DIR}/deploy/debian/prerm
    ${PROJECT_SOURCE_DIR}/deploy/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
