# Install rules and the Debian package: the binary's companions (systemd unit, man page, copyright) and CPack.
include(GNUInstallDirs)

set(HEARTBEAT_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING
  "Directory of the systemd system unit, relative to the install prefix unless absolute")

# The man page names the version and the date of the newest change log entry in its footer. It
# and the change log are installed compressed, as man and Debian's tools read them.
set(HEARTBEAT_VERSION ${PROJECT_VERSION})
include(${CMAKE_CURRENT_LIST_DIR}/changelog_entry.cmake)
set(heartbeatStaging ${CMAKE_CURRENT_BINARY_DIR}/packaging)
configure_file(${CMAKE_CURRENT_LIST_DIR}/heartbeatd.8 ${heartbeatStaging}/heartbeatd.8 @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/changelog ${heartbeatStaging}/changelog COPYONLY)
add_custom_command(OUTPUT ${heartbeatStaging}/heartbeatd.8.gz ${heartbeatStaging}/changelog.gz
  COMMAND gzip -9nkf ${heartbeatStaging}/heartbeatd.8 ${heartbeatStaging}/changelog
  DEPENDS ${heartbeatStaging}/heartbeatd.8 ${heartbeatStaging}/changelog
  COMMENT "Compressing the man page and the change log")
add_custom_target(heartbeat_compressed_docs ALL
  DEPENDS ${heartbeatStaging}/heartbeatd.8.gz ${heartbeatStaging}/changelog.gz)
install(FILES ${heartbeatStaging}/heartbeatd.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/copyright ${heartbeatStaging}/changelog.gz
  DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The unit's ExecStart names the binary under the prefix installed to, which "cmake --install --prefix"
# and CPack choose only at install time; so the unit is written then.
install(CODE "
  set(heartbeatUnitTemplate \"${CMAKE_CURRENT_LIST_DIR}/heartbeatd.service.in\")
  set(heartbeatUnitStaging \"${heartbeatStaging}\")
  set(heartbeatBinDir \"${CMAKE_INSTALL_BINDIR}\")
  set(heartbeatUnitDir \"${HEARTBEAT_SYSTEMD_UNIT_DIR}\")")
install(SCRIPT ${CMAKE_CURRENT_LIST_DIR}/install_unit.cmake)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME heartbeatd)
set(CPACK_PACKAGE_VENDOR "The heartbeatd developers")
set(CPACK_PACKAGE_CONTACT "The heartbeatd developers <maintainers@heartbeatd.example>" CACHE STRING
  "Maintainer of the Debian package, as name and mail address")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "HTTP heartbeat responder on localhost port 9000")
set(CPACK_PACKAGE_DESCRIPTION [[
heartbeatd answers every HTTP request on localhost:9000 with 204 No Content
and writes one log line per query on standard error. It has no options and
no configuration; a hardened systemd unit runs it without root.]])
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "init-system-helpers (>= 1.52)")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${CMAKE_CURRENT_LIST_DIR}/debian/postinst
  ${CMAKE_CURRENT_LIST_DIR}/debian/prerm
  ${CMAKE_CURRENT_LIST_DIR}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
