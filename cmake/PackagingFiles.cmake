# Helpers for the files of the Debian package that are not built by the compiler.

# Installs SOURCE compressed as SOURCE's name plus ".gz" into DESTINATION. Debian wants manual
# pages and changelogs compressed with `gzip -9n`: -n leaves out the name and time stamp, so the
# same text gives the same bytes in every build. The compression runs at install time (cpack
# installs too), so it needs no build target and always takes the current text.
function(mesh_install_gzipped source destination)
  get_filename_component(name ${source} NAME)
  set(compressed ${CMAKE_BINARY_DIR}/packaging/${name}.gz)
  install(CODE "
    file(MAKE_DIRECTORY \"${CMAKE_BINARY_DIR}/packaging\")
    execute_process(COMMAND gzip -9n -c \"${source}\" OUTPUT_FILE \"${compressed}\"
      COMMAND_ERROR_IS_FATAL ANY)")
  install(FILES ${compressed} DESTINATION ${destination})
endfunction()

# The package's version comes from project(); the changelog's latest entry and the manual page's
# header name a version too. A release that forgets one of them fails here rather than shipping
# a package whose changelog describes another version (lintian would flag that too, later).
function(mesh_check_package_version)
  set(changelog ${PROJECT_SOURCE_DIR}/packaging/changelog)
  set(manual ${PROJECT_SOURCE_DIR}/packaging/client_linux.8)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${changelog} ${manual})
  file(STRINGS ${changelog} latest LIMIT_COUNT 1)
  if(NOT latest MATCHES "^meshagent \\(${PROJECT_VERSION}\\) ")
    message(FATAL_ERROR "packaging/changelog: the latest entry is '${latest}', but the project "
      "version is ${PROJECT_VERSION}; add an entry for it")
  endif()
  file(STRINGS ${manual} header REGEX "^\\.TH ")
  if(NOT header MATCHES "\"meshagent ${PROJECT_VERSION}\"")
    message(FATAL_ERROR "packaging/client_linux.8: the header '${header}' does not name "
      "meshagent ${PROJECT_VERSION}")
  endif()
endfunction()

# A cross build (cmake/toolchains) packages for the target's Debian architecture, not the build
# machine's, which CPack would take from dpkg. dpkg-shlibdeps then has to read the binary with
# that architecture's objdump and look for its libraries in that architecture's multiarch
# directory (/usr/lib/aarch64-linux-gnu): it does both when DEB_HOST_ARCH names it, which cpack
# sets from a project file read at packaging time, so a plain `cpack -G DEB` in the tree works.
function(mesh_cross_package_architecture)
  execute_process(COMMAND dpkg-architecture -t ${CMAKE_LIBRARY_ARCHITECTURE} -qDEB_HOST_ARCH
    OUTPUT_VARIABLE architecture OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET
    COMMAND_ERROR_IS_FATAL ANY)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${architecture} PARENT_SCOPE)
  set(config ${CMAKE_BINARY_DIR}/packaging/cpack-host-architecture.cmake)
  file(WRITE ${config} "set(ENV{DEB_HOST_ARCH} ${architecture})\n")
  set(CPACK_PROJECT_CONFIG_FILE ${config} PARENT_SCOPE)
endfunction()
