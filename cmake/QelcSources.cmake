# Source lists are globbed per folder so that each component adds files without
# touching the build scripts; CONFIGURE_DEPENDS re-runs the glob on every build.

function(qelc_core_sources out)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS
    ${CMAKE_SOURCE_DIR}/runtime/*.cpp
    ${CMAKE_SOURCE_DIR}/stun/*.cpp
    ${CMAKE_SOURCE_DIR}/client/*.cpp
    ${CMAKE_SOURCE_DIR}/dictionary/*.cpp)
  set(${out} ${srcs} PARENT_SCOPE)
endfunction()

function(qelc_platform_library name seamed)
  if(WIN32)
    set(backend win32)
  else()
    set(backend posix)
  endif()
  file(GLOB srcs CONFIGURE_DEPENDS
    ${CMAKE_SOURCE_DIR}/platform/*.cpp
    ${CMAKE_SOURCE_DIR}/platform/${backend}/*.cpp)
  if(NOT seamed)
    list(FILTER srcs EXCLUDE REGEX "/seam\\.cpp$")
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  if(seamed)
    target_compile_definitions(${name} PUBLIC QELC_SEAMS=1)
  endif()
  if(WIN32)
    target_link_libraries(${name} PUBLIC ws2_32 advapi32 ole32 winmm)
  else()
    find_package(Threads REQUIRED)
    target_link_libraries(${name} PUBLIC Threads::Threads)
  endif()
endfunction()
