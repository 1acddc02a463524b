# What `cmake --install` and the Debian packages ship beyond the targets' own install rules.
# Components: runtime (the command, libraries, servers, schema files, units, docs) and
# development (headers, the CMake package, orlinde.pc, the client example).
include(CMakePackageConfigHelpers)

set(orlinde_pkgdir ${CMAKE_INSTALL_LIBDIR}/orlinde)
set(orlinde_docdir ${CMAKE_INSTALL_DATADIR}/doc/orlinde)

# orlinde_registry_file: the registry file's default place (top-level CMakeLists.txt).
get_filename_component(orlinde_registry_dir "${orlinde_registry_file}" DIRECTORY)
if(NOT DEFINED ORLINDE_LOCK_DIR)
  set(ORLINDE_LOCK_DIR "/run/lock/orlinde")
endif()
set(ORLINDE_DATA_DIR "/var/lib/orlinde" CACHE PATH "The service's data directory")
set(ORLINDE_SOCKET "/run/orlinde/orlinde.sock" CACHE PATH "The application server's socket")
get_filename_component(orlinde_socket_dir "${ORLINDE_SOCKET}" DIRECTORY)

# --- SDK: the platform library, its public headers, the CMake package, pkg-config -----------
install(TARGETS orlinde_platform EXPORT OrlindeTargets
  LIBRARY DESTINATION ${orlinde_pkgdir} COMPONENT runtime NAMELINK_COMPONENT development)
# The public headers: all of com/, and of the other parts the API header with what it includes
# (tests/install/sdk_test.sh compiles each installed header on its own).
file(GLOB orlinde_com_headers RELATIVE ${PROJECT_SOURCE_DIR}/platform CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/platform/com/*.h)
# Strings whose characters are not yet written are for the platform's own converters.
list(REMOVE_ITEM orlinde_com_headers com/bstr_unwritten.h)
set(orlinde_public_headers ${orlinde_com_headers}
  base/utf.h ado/ado.h complus/complus.h complus/server.h registry/registry.h eventlog/eventlog.h)
foreach(h ${orlinde_public_headers})
  get_filename_component(d ${h} DIRECTORY)
  install(FILES ${PROJECT_SOURCE_DIR}/platform/${h}
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/orlinde/platform/${d} COMPONENT development)
endforeach()

# The client-visible interfaces of the three servers (dual interfaces, IDs, ProgIDs), for
# clients that call them early-bound.
file(GLOB orlinde_interface_headers CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/interfaces/*.h)
install(FILES ${orlinde_interface_headers}
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/orlinde/interfaces COMPONENT development)

set(orlinde_cmakedir ${CMAKE_INSTALL_LIBDIR}/cmake/Orlinde)
install(EXPORT OrlindeTargets NAMESPACE Orlinde:: DESTINATION ${orlinde_cmakedir}
  COMPONENT development)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/OrlindeConfig.cmake.in
  ${PROJECT_BINARY_DIR}/OrlindeConfig.cmake INSTALL_DESTINATION ${orlinde_cmakedir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/OrlindeConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/OrlindeConfig.cmake
  ${PROJECT_BINARY_DIR}/OrlindeConfigVersion.cmake
  DESTINATION ${orlinde_cmakedir} COMPONENT development)

# orlinde.pc finds its prefix from its own place, so a moved tree still works.
file(RELATIVE_PATH orlinde_pc_to_prefix "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
string(REGEX REPLACE "/$" "" orlinde_pc_to_prefix "${orlinde_pc_to_prefix}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/orlinde.pc.in ${PROJECT_BINARY_DIR}/orlinde.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/orlinde.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)

# The client example as a project of its own, built against the installed tree.
install(FILES ${PROJECT_SOURCE_DIR}/deploy/examples/CMakeLists.txt
  DESTINATION ${orlinde_docdir}/examples COMPONENT development)

# --- The command's manual page and bash completion ------------------------------------------
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/man/orlinde.1.gz
  COMMAND ${CMAKE_COMMAND} -DORLINDE=$<TARGET_FILE:orlinde> -DVERSION=${PROJECT_VERSION}
    -DOUT=${PROJECT_BINARY_DIR}/man/orlinde.1 -DREGISTRY=${orlinde_registry_file}
    -DDATADIR=${ORLINDE_DATA_DIR} -P ${PROJECT_SOURCE_DIR}/cmake/manpage.cmake
  COMMAND gzip -9nf ${PROJECT_BINARY_DIR}/man/orlinde.1
  DEPENDS orlinde ${PROJECT_SOURCE_DIR}/cmake/manpage.cmake
  COMMENT "Manual page orlinde(1) from orlinde --help")
add_custom_target(orlinde_manpage ALL DEPENDS ${PROJECT_BINARY_DIR}/man/orlinde.1.gz)
install(FILES ${PROJECT_BINARY_DIR}/man/orlinde.1.gz
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT runtime)
install(FILES ${PROJECT_SOURCE_DIR}/deploy/bash-completion/orlinde
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions COMPONENT runtime)

# --- The service account, its directories and the application server's units ---------------
# sysusers.d, tmpfiles.d and units go to <prefix>/lib, where systemd looks for the prefixes /usr
# and /usr/local (other prefixes: link them into /etc, see deploying.md).
set(orlinde_systemd_libdir lib)
set(ORLINDE_BINDIR_FULL ${CMAKE_INSTALL_FULL_BINDIR})
set(ORLINDE_DOCDIR_FULL ${CMAKE_INSTALL_PREFIX}/${orlinde_docdir})
foreach(f systemd/orlinde.service systemd/orlinde.socket sysusers.d/orlinde.conf
    tmpfiles.d/orlinde.conf)
  configure_file(${PROJECT_SOURCE_DIR}/deploy/${f}.in ${PROJECT_BINARY_DIR}/deploy/${f} @ONLY)
endforeach()
install(FILES ${PROJECT_BINARY_DIR}/deploy/systemd/orlinde.service
  ${PROJECT_BINARY_DIR}/deploy/systemd/orlinde.socket
  DESTINATION ${orlinde_systemd_libdir}/systemd/system COMPONENT runtime)
install(FILES ${PROJECT_BINARY_DIR}/deploy/sysusers.d/orlinde.conf
  DESTINATION ${orlinde_systemd_libdir}/sysusers.d COMPONENT runtime)
install(FILES ${PROJECT_BINARY_DIR}/deploy/tmpfiles.d/orlinde.conf
  DESTINATION ${orlinde_systemd_libdir}/tmpfiles.d COMPONENT runtime)
# The event-log file's rotation: /etc/logrotate.d for the prefix /usr (a relative path, so
# that an install into another prefix or DESTDIR stays inside it), else <prefix>/etc.
if(EXISTS ${PROJECT_SOURCE_DIR}/deploy/logrotate/orlinde)
  if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    set(orlinde_logrotate_dir ../etc/logrotate.d)
    file(WRITE ${PROJECT_BINARY_DIR}/deploy/debian/conffiles "/etc/logrotate.d/orlinde\n")
  else()
    set(orlinde_logrotate_dir ${CMAKE_INSTALL_SYSCONFDIR}/logrotate.d)
  endif()
  install(FILES ${PROJECT_SOURCE_DIR}/deploy/logrotate/orlinde
    DESTINATION ${orlinde_logrotate_dir} COMPONENT runtime)
endif()

# --- The installed tree's own README and docs (no build-tree paths) --------------------------
# Written at install time, so that they name the prefix the tree is installed to.
file(GLOB orlinde_doc_pages CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/*.md)
install(CODE "set(ORLINDE_DOC_PAGES \"${PROJECT_SOURCE_DIR}/deploy/README.installed.md;${orlinde_doc_pages}\")
  set(ORLINDE_DOCDIR \"${orlinde_docdir}\")
  set(ORLINDE_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
  set(ORLINDE_PKGLIBDIR \"${orlinde_pkgdir}\")
  set(ORLINDE_REGISTRY_FILE \"${orlinde_registry_file}\")
  set(ORLINDE_DATA_DIR \"${ORLINDE_DATA_DIR}\")
  set(ORLINDE_SOCKET \"${ORLINDE_SOCKET}\")" COMPONENT runtime)
install(SCRIPT ${PROJECT_SOURCE_DIR}/cmake/install_docs.cmake COMPONENT runtime)
