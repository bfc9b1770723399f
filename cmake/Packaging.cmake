# Installation and the Debian package `meshagent`: the agent in sbin (declared by
# cmd/client_linux), the systemd unit, and the example settings with the service's notes.
#
#   cmake --install BUILD --prefix /usr     # or: cd BUILD && cpack -G DEB
#
# The example settings go to share/doc/meshagent, not /etc/default: the node name has no sensible
# default, and the unit waits for the administrator's /etc/default/meshagent (packaging/README.md).
include(GNUInstallDirs)

install(FILES ${PROJECT_SOURCE_DIR}/packaging/meshagent.service
  DESTINATION lib/systemd/system)
install(FILES
    ${PROJECT_SOURCE_DIR}/packaging/meshagent.env
    ${PROJECT_SOURCE_DIR}/packaging/README.md
  DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME meshagent)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "WireGuard mesh network node agent")
set(CPACK_PACKAGE_DESCRIPTION
  "Registers the host with the mesh controller over a WebSocket and configures its WireGuard\
 interface, overlay address, peers and subnet routes from what the controller pushes.")
set(CPACK_PACKAGE_CONTACT "meshagent maintainers <root@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The package carries the agent without its debugging sections.
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
# The shared libraries come from dpkg-shlibdeps; the programs the agent runs are named here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "iproute2, procps")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "wireguard-go, wireguard-tools")
include(CPack)

if(MESH_TESTS)
  add_test(NAME package_deb
    COMMAND bash ${PROJECT_SOURCE_DIR}/packaging/package_test.sh ${CMAKE_BINARY_DIR})
  set_tests_properties(package_deb PROPERTIES LABELS package TIMEOUT 600)
endif()
