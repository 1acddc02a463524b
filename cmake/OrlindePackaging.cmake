# Debian packages through CPack, from a build configured with -DCMAKE_INSTALL_PREFIX=/usr (the
# preset release):  cpack --config build/release/CPackConfig.cmake
#   orlinde      the runtime component: the command, libraries, servers, schema, units, docs
#   orlinde-dev  the development component: headers, CMake package, orlinde.pc, client example
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orlinde)
set(CPACK_PACKAGE_VENDOR "Orlinde")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "ERP quality-inspection document component and its platform")
set(CPACK_PACKAGE_CONTACT "Orlinde maintainers <root@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime development)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME orlinde)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME orlinde-dev)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
  "Orlinde: the orlinde command, the platform library and the servers Orlinde.QC_ArtQc,
 Felvaro.SM_User and Istrimon.QC_Cate, the schema files, the service account and the
 application server's systemd units.")
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
  "Orlinde SDK: headers of the platform library, the CMake package Orlinde (Orlinde::platform),
 orlinde.pc and the client example.")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
  ${PROJECT_BINARY_DIR}/lib ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/orlinde)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_RECOMMENDS "systemd, sqlite3")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "orlinde (= ${PROJECT_VERSION}), pkg-config")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/deploy/debian/postinst ${PROJECT_SOURCE_DIR}/deploy/debian/postrm)
if(EXISTS ${PROJECT_BINARY_DIR}/deploy/debian/conffiles)
  list(APPEND CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/deploy/debian/conffiles)
endif()
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
