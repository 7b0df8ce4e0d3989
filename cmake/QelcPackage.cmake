# Packages with CPack: on Linux four Debian packages (the runtime library,
# its -dev package, the commands, the Python package), on Windows one zip per
# architecture with everything `cmake --install` puts down. Configure with
# -DCMAKE_INSTALL_PREFIX=/usr -DQELC_DEBIAN_LAYOUT=ON for the Debian ones.

# The project's own address, which the packages name as their maintainer.
set(QELC_MAINTAINER "QELClient maintainers <maintainers@qelclient.org>")

set(CPACK_PACKAGE_NAME QELClient)
set(CPACK_PACKAGE_VENDOR "The QELClient developers")
set(CPACK_PACKAGE_HOMEPAGE_URL ${PROJECT_HOMEPAGE_URL})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
# Each Debian package's description starts with its own synopsis; a common
# summary would be put in front of all three.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
set(CPACK_STRIP_FILES ON)
set(CPACK_VERBATIM_VARIABLES ON)

set(qelc_packages runtime libqelclient${PROJECT_VERSION_MAJOR} dev libqelclient-dev tools qelclient-tools
    python python3-qelclient)

if(WIN32)
  # Two zips: everything a user needs, and beside it the DLL's debug file.
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(qelc_zip QELClient-${PROJECT_VERSION}-win64)
  else()
    set(qelc_zip QELClient-${PROJECT_VERSION}-win32)
  endif()
  set(CPACK_GENERATOR ZIP)
  set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_GROUPING ONE_PER_GROUP)
  foreach(component runtime dev tools)
    string(TOUPPER ${component} c)
    set(CPACK_COMPONENT_${c}_GROUP main)
  endforeach()
  set(CPACK_COMPONENT_DEBUG_GROUP dbg)
  set(CPACK_PACKAGE_FILE_NAME ${qelc_zip})
  set(CPACK_ARCHIVE_MAIN_FILE_NAME ${qelc_zip})
  set(CPACK_ARCHIVE_DBG_FILE_NAME ${qelc_zip}-dbg)
  # Both zips unpack into one folder named after the package, the -dbg zip's
  # file beside the DLL; each entry appears once.
  set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)
  set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/QelcZipTidy.cmake)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QELC_MAINTAINER}")
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # The probe's own library comes from the build tree, not from the system.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/shipped)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  set(CPACK_DEBIAN_PACKAGE_RELEASE 1)

  set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libqelclient${PROJECT_VERSION_MAJOR})
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
  # The loader's cache is refreshed by dpkg's ldconfig trigger alone. CPack
  # writes ldconfig calls into postinst and postrm whenever its own scan
  # finds a library, so the runtime package is left out of that scan: its
  # dependencies come from dpkg-shlibdeps in the CPack project file below,
  # its shlibs and symbols files are ours.
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS OFF)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
  set(control ${PROJECT_BINARY_DIR}/debian-control/runtime)
  file(WRITE ${control}/triggers "activate-noawait ldconfig\n")
  file(WRITE ${control}/shlibs
    "libqelclient ${PROJECT_VERSION_MAJOR} libqelclient${PROJECT_VERSION_MAJOR} (>= ${PROJECT_VERSION})\n")
  # dpkg-gensymbols' form; the install check compares it with the library.
  configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/libqelclient1.symbols ${control}/symbols COPYONLY)
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${control}/triggers ${control}/shlibs ${control}/symbols)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/depends.cmake.in ${PROJECT_BINARY_DIR}/debian-depends.cmake.in @ONLY)
  file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/CPackProjectConfig.cmake INPUT ${PROJECT_BINARY_DIR}/debian-depends.cmake.in)
  set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/CPackProjectConfig.cmake)
  set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
    "learn the public address a NAT maps a UDP socket to\n"
    "QELClient sends one classic STUN (RFC 3489) Binding Request from a UDP\n"
    "socket that the host owns and reads MAPPED-ADDRESS from the answer, so a\n"
    "host learns the public IPv4 address and port its NAT gives that socket.\n"
    "A request can be cancelled from another thread, and a server's error\n"
    "answer keeps its reason phrase.\n"
    ".\n"
    "This package holds the shared library.")
  string(JOIN "" CPACK_COMPONENT_RUNTIME_DESCRIPTION ${CPACK_COMPONENT_RUNTIME_DESCRIPTION})

  set(CPACK_DEBIAN_DEV_PACKAGE_NAME libqelclient-dev)
  set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
  set(CPACK_COMPONENT_DEV_DEPENDS runtime)
  set(CPACK_COMPONENT_DEV_DESCRIPTION
    "learn the public address a NAT maps a UDP socket to - development files\n"
    "QELClient sends one classic STUN (RFC 3489) Binding Request from a UDP\n"
    "socket that the host owns and reads MAPPED-ADDRESS from the answer.\n"
    ".\n"
    "This package holds the C header and its C++ wrapper (qelclient.hpp), the\n"
    "manual pages of the functions, the CMake package (find_package(QELClient))\n"
    "and the pkg-config file (qelclient).")
  string(JOIN "" CPACK_COMPONENT_DEV_DESCRIPTION ${CPACK_COMPONENT_DEV_DESCRIPTION})

  set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME qelclient-tools)
  set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION net)
  set(CPACK_COMPONENT_TOOLS_DEPENDS runtime)
  set(CPACK_COMPONENT_TOOLS_DESCRIPTION
    "learn the public address a NAT maps a UDP socket to - commands\n"
    "QELClient sends one classic STUN (RFC 3489) Binding Request from a UDP\n"
    "socket that the host owns and reads MAPPED-ADDRESS from the answer.\n"
    ".\n"
    "This package holds qelc-probe, which asks a STUN server through the\n"
    "library, and qelc-stun-server, a STUN server for tests and for service,\n"
    "with a sandboxed systemd unit that stays disabled until its address is\n"
    "set in /etc/default/qelc-stun-server.")
  string(JOIN "" CPACK_COMPONENT_TOOLS_DESCRIPTION ${CPACK_COMPONENT_TOOLS_DESCRIPTION})
  if(QELC_DEBIAN_LAYOUT)
    # The service's settings are the administrator's: kept across upgrades.
    set(control ${PROJECT_BINARY_DIR}/debian-control/tools)
    file(WRITE ${control}/conffiles "/etc/default/qelc-stun-server\n")
    set(CPACK_DEBIAN_TOOLS_PACKAGE_CONTROL_EXTRA ${control}/conffiles)
  endif()

  # The ctypes package, which finds the runtime package's library by its
  # soname. Not tied to one build of the library, so not "=" its version.
  set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-qelclient)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_SHLIBDEPS OFF)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
    "python3:any, libqelclient${PROJECT_VERSION_MAJOR} (>= ${PROJECT_VERSION})")
  set(control ${PROJECT_BINARY_DIR}/debian-control/python)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/python3-qelclient.postinst ${control}/postinst COPYONLY)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/python3-qelclient.prerm ${control}/prerm COPYONLY)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_EXTRA ${control}/postinst ${control}/prerm)
  set(CPACK_COMPONENT_PYTHON_DESCRIPTION
    "learn the public address a NAT maps a UDP socket to - Python 3\n"
    "QELClient sends one classic STUN (RFC 3489) Binding Request from a UDP\n"
    "socket that the host owns and reads MAPPED-ADDRESS from the answer.\n"
    ".\n"
    "This package holds the Python 3 module qelclient, a ctypes binding of the\n"
    "library.")
  string(JOIN "" CPACK_COMPONENT_PYTHON_DESCRIPTION ${CPACK_COMPONENT_PYTHON_DESCRIPTION})

  if(QELC_DEBIAN_LAYOUT)
    # Each package carries its copyright and changelog under its own name.
    set(changelog ${PROJECT_BINARY_DIR}/debian-doc/changelog.Debian)
    string(TIMESTAMP changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
    foreach(component runtime dev tools python)
      list(FIND qelc_packages ${component} at)
      math(EXPR at "${at} + 1")
      list(GET qelc_packages ${at} package)
      set(dir ${PROJECT_BINARY_DIR}/debian-doc/${package})
      file(MAKE_DIRECTORY ${dir})
      file(WRITE ${dir}/changelog.Debian
        "${package} (${PROJECT_VERSION}-1) unstable; urgency=medium\n\n"
        "  * Release ${PROJECT_VERSION}.\n\n"
        " -- ${CPACK_DEBIAN_PACKAGE_MAINTAINER}  ${changelog_date}\n")
      execute_process(COMMAND gzip -9nf ${dir}/changelog.Debian RESULT_VARIABLE gz)
      if(NOT gz EQUAL 0)
        message(FATAL_ERROR "QELClient: gzip failed on ${dir}/changelog.Debian")
      endif()
      install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}
              RENAME copyright COMPONENT ${component})
      install(FILES ${dir}/changelog.Debian.gz DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}
              COMPONENT ${component})
    endforeach()
  endif()
endif()

include(CPack)
