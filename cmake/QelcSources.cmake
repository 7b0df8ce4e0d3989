# Source lists are globbed per folder so that each component adds files without
# touching the build scripts; CONFIGURE_DEPENDS re-runs the glob on every build.

# The classic STUN codec and the runtime pieces it stands on: its own target,
# because the tools must not carry the library's exports (the probe calls the
# shipped library) and the decoder's fuzzer wants nothing else.
set(QELC_CODEC_SOURCES
  ${CMAKE_SOURCE_DIR}/stun/stun_message.cpp
  ${CMAKE_SOURCE_DIR}/runtime/byte_buffer.cpp
  ${CMAKE_SOURCE_DIR}/runtime/strings.cpp)

# Everything above the platform layer but the codec.
function(qelc_core_sources out)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS
    ${CMAKE_SOURCE_DIR}/runtime/*.cpp
    ${CMAKE_SOURCE_DIR}/stun/*.cpp
    ${CMAKE_SOURCE_DIR}/client/*.cpp
    ${CMAKE_SOURCE_DIR}/dictionary/*.cpp)
  list(REMOVE_ITEM srcs ${QELC_CODEC_SOURCES})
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
