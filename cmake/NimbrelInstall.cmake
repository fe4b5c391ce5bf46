# What `cmake --install` puts under the prefix, for a monitor's build: the backend library with its
# version and soname, the public headers, the WGL stand-in the WGL back-end opens where it is built,
# a pkg-config file and a CMake package giving the imported target nimbrel::backend. Nothing else
# (tests, static libraries, generated sources) is installed.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(NIMBREL_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/nimbrel)

install(TARGETS nimbrel_backend EXPORT nimbrelTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES
  ${PROJECT_SOURCE_DIR}/stream-servers/include/nimbrel/virtio_gpu.h
  ${PROJECT_SOURCE_DIR}/stream-servers/include/nimbrel/sync_device.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/nimbrel)
if(TARGET nimbrel_wgl)
  # Opened at run time by file name, so it keeps its plain name and carries no soname version.
  install(TARGETS nimbrel_wgl LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_SKIP)
endif()

install(EXPORT nimbrelTargets NAMESPACE nimbrel:: DESTINATION ${NIMBREL_CMAKE_PACKAGE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/install/nimbrelConfig.cmake.in
  ${PROJECT_BINARY_DIR}/install/nimbrelConfig.cmake
  INSTALL_DESTINATION ${NIMBREL_CMAKE_PACKAGE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/install/nimbrelConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/install/nimbrelConfig.cmake
  ${PROJECT_BINARY_DIR}/install/nimbrelConfigVersion.cmake
  DESTINATION ${NIMBREL_CMAKE_PACKAGE_DIR})

# pkg-config paths are written relative to the prefix the file is found under, so an installed
# tree can be moved.
file(RELATIVE_PATH NIMBREL_PC_LIBDIR_REL /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
configure_file(${PROJECT_SOURCE_DIR}/cmake/install/nimbrel.pc.in
  ${PROJECT_BINARY_DIR}/install/nimbrel.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/install/nimbrel.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
