# What `cmake --install` puts down besides the targets' own rules: the
# header, the CMake package and the pkg-config file, all relocatable.
include(CMakePackageConfigHelpers)

install(FILES ${PROJECT_SOURCE_DIR}/include/qelclient.h ${PROJECT_SOURCE_DIR}/include/qelclient.hpp
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)

set(QELC_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/QELClient)
install(EXPORT QELClientTargets NAMESPACE QELClient:: DESTINATION ${QELC_CMAKE_DIR} COMPONENT dev)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/QELClientConfig.cmake.in
  ${PROJECT_BINARY_DIR}/QELClientConfig.cmake INSTALL_DESTINATION ${QELC_CMAKE_DIR})
# A 32-bit package does not satisfy a 64-bit consumer, nor the reverse.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/QELClientConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/QELClientConfig.cmake ${PROJECT_BINARY_DIR}/QELClientConfigVersion.cmake
  DESTINATION ${QELC_CMAKE_DIR} COMPONENT dev)

# The system's copy says prefix=/usr, as every other .pc file there does.
# Elsewhere on POSIX it names the real path of the prefix, written at install
# time: pkg-config takes ${pcfiledir} from the path it was given, the
# folder of a link for a linked file. A Windows zip, unpacked anywhere,
# finds its prefix from the file's own place.
set(QELC_PC_INSTALL_TIME_PREFIX "%QELC_REAL_PREFIX%")
if(QELC_DEBIAN_LAYOUT OR CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(QELC_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
elseif(NOT WIN32)
  set(QELC_PC_PREFIX "${QELC_PC_INSTALL_TIME_PREFIX}")
else()
  file(RELATIVE_PATH QELC_PC_TO_PREFIX "${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig" "${CMAKE_INSTALL_PREFIX}")
  string(REGEX REPLACE "/$" "" QELC_PC_TO_PREFIX "${QELC_PC_TO_PREFIX}")
  set(QELC_PC_PREFIX "\${pcfiledir}/${QELC_PC_TO_PREFIX}")
endif()
if(WIN32)
  set(QELC_PC_LIBRARY QELClient)
else()
  set(QELC_PC_LIBRARY qelclient)
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/qelclient.pc.in ${PROJECT_BINARY_DIR}/qelclient.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/qelclient.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)
if(QELC_PC_PREFIX STREQUAL QELC_PC_INSTALL_TIME_PREFIX)
  install(CODE "
    set(prefix \"\${CMAKE_INSTALL_PREFIX}\")
    if(NOT DEFINED ENV{DESTDIR} OR \"\$ENV{DESTDIR}\" STREQUAL \"\")
      file(REAL_PATH \"\${prefix}\" prefix)
    endif()
    set(pc \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig/qelclient.pc\")
    file(READ \"\${pc}\" text)
    string(REPLACE \"${QELC_PC_INSTALL_TIME_PREFIX}\" \"\${prefix}\" text \"\${text}\")
    file(WRITE \"\${pc}\" \"\${text}\")" COMPONENT dev)
endif()

# The Windows zip carries LICENSE.txt at its top instead (shipped/).
if(NOT QELC_DEBIAN_LAYOUT AND NOT WIN32)
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT runtime)
endif()

# The Python package goes into Debian's own package folder, where every
# Python 3 of the system finds it; elsewhere pip installs it.
if(QELC_DEBIAN_LAYOUT AND NOT WIN32)
  set(QELC_PYTHON_DIR lib/python3/dist-packages)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/python/src/qelclient DESTINATION ${QELC_PYTHON_DIR} COMPONENT python
          FILES_MATCHING PATTERN "*.py" PATTERN "py.typed" PATTERN "__pycache__" EXCLUDE)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/PKG-INFO.in
                 ${PROJECT_BINARY_DIR}/python-egg-info/qelclient-${PROJECT_VERSION}.egg-info/PKG-INFO @ONLY)
  file(WRITE ${PROJECT_BINARY_DIR}/python-egg-info/qelclient-${PROJECT_VERSION}.egg-info/top_level.txt "qelclient\n")
  install(DIRECTORY ${PROJECT_BINARY_DIR}/python-egg-info/qelclient-${PROJECT_VERSION}.egg-info
          DESTINATION ${QELC_PYTHON_DIR} COMPONENT python)
endif()
