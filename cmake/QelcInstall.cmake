# What `cmake --install` puts down besides the targets' own rules: the
# header, the CMake package and the pkg-config file, all relocatable.
include(CMakePackageConfigHelpers)

install(FILES ${PROJECT_SOURCE_DIR}/include/qelclient.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)

set(QELC_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/QELClient)
install(EXPORT QELClientTargets NAMESPACE QELClient:: DESTINATION ${QELC_CMAKE_DIR} COMPONENT dev)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/QELClientConfig.cmake.in
  ${PROJECT_BINARY_DIR}/QELClientConfig.cmake INSTALL_DESTINATION ${QELC_CMAKE_DIR})
# A 32-bit package does not satisfy a 64-bit consumer, nor the reverse.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/QELClientConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/QELClientConfig.cmake ${PROJECT_BINARY_DIR}/QELClientConfigVersion.cmake
  DESTINATION ${QELC_CMAKE_DIR} COMPONENT dev)

# pkg-config finds the prefix from the file's own place, so a tree copied
# elsewhere still works.
file(RELATIVE_PATH QELC_PC_TO_PREFIX "${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig" "${CMAKE_INSTALL_PREFIX}")
string(REGEX REPLACE "/$" "" QELC_PC_TO_PREFIX "${QELC_PC_TO_PREFIX}")
if(WIN32)
  set(QELC_PC_LIBRARY QELClient)
else()
  set(QELC_PC_LIBRARY qelclient)
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/qelclient.pc.in ${PROJECT_BINARY_DIR}/qelclient.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/qelclient.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

# The Windows zip carries LICENSE.txt at its top instead (shipped/).
if(NOT QELC_DEBIAN_LAYOUT AND NOT WIN32)
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT runtime)
endif()
