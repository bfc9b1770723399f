# Installation and the Debian package `meshagent`: the agent in sbin (declared by
# cmd/client_linux), its manual page, the systemd unit, the example settings with the service's
# notes, and the copyright and changelog files Debian asks of every package.
#
#   cmake --install BUILD --prefix /usr     # or: cd BUILD && cpack -G DEB
#
# The example settings go to share/meshagent, not /etc/default: the unit waits for the
# administrator's /etc/default/meshagent (packaging/README.md). Not under share/doc, which minimal
# and container images leave out; the doc folder links to it.
include(GNUInstallDirs)
include(${CMAKE_CURRENT_LIST_DIR}/PackagingFiles.cmake)

mesh_check_package_version()

install(FILES ${PROJECT_SOURCE_DIR}/packaging/meshagent.service
  DESTINATION lib/systemd/system)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/meshagent.env DESTINATION ${CMAKE_INSTALL_DATADIR}/meshagent)
file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/doc-link)
file(CREATE_LINK ../../meshagent/meshagent.env ${CMAKE_CURRENT_BINARY_DIR}/doc-link/meshagent.env
  SYMBOLIC)
install(FILES
    ${CMAKE_CURRENT_BINARY_DIR}/doc-link/meshagent.env
    ${PROJECT_SOURCE_DIR}/packaging/README.md
    ${PROJECT_SOURCE_DIR}/packaging/copyright
  DESTINATION ${CMAKE_INSTALL_DOCDIR})
mesh_install_gzipped(${PROJECT_SOURCE_DIR}/packaging/changelog ${CMAKE_INSTALL_DOCDIR})
mesh_install_gzipped(${PROJECT_SOURCE_DIR}/packaging/client_linux.8 ${CMAKE_INSTALL_MANDIR}/man8)

# The maintainer of the package's control data: a role, not a person. The default is accepted by
# lintian (a syntactically valid address under the reserved .invalid domain); a distributor sets
# their own.
set(MESH_PACKAGE_MAINTAINER "Mesh Agent Maintainers <maintainers@meshagent.invalid>"
  CACHE STRING "Maintainer field of the Debian package: Name <address>")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME meshagent)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "WireGuard mesh network node agent")
# The extended description, in lines short enough for Debian's tools (at most 79 characters)
# and without apostrophes, which CPack 3.25 writes into the control file as "&apos;".
set(CPACK_PACKAGE_DESCRIPTION_FILE ${PROJECT_SOURCE_DIR}/packaging/description)
set(CPACK_PACKAGE_CONTACT "${MESH_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${MESH_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The package carries the agent without its debugging sections.
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
# The shared libraries come from dpkg-shlibdeps; the programs the agent runs are named here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "iproute2, procps")
if(CMAKE_CROSSCOMPILING)
  mesh_cross_package_architecture()
endif()
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "wireguard-go, wireguard-tools")
# Maintainer scripts that do what dh_installsystemd generates for the unit (see their headers).
# deb-systemd-helper and deb-systemd-invoke come from init-system-helpers, which is essential.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/packaging/maintscripts/postinst
  ${PROJECT_SOURCE_DIR}/packaging/maintscripts/prerm
  ${PROJECT_SOURCE_DIR}/packaging/maintscripts/postrm)
# Scripts 0755, other control files 0644, whatever the modes in the checkout.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

if(MESH_TESTS)
  add_test(NAME package_deb
    COMMAND bash ${PROJECT_SOURCE_DIR}/packaging/package_test.sh ${CMAKE_BINARY_DIR})
  # CPack writes the compressed changelog and manual page into the build tree: one run at a time.
  set_tests_properties(package_deb PROPERTIES LABELS package TIMEOUT 600 RESOURCE_LOCK cpack)
endif()
