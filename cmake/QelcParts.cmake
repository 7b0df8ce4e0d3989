# Decides which optional parts are built. A part left to AUTO whose
# dependency is missing is left out with one status line; a part asked for
# with ON fails the configure with the same line.

function(qelc_decide_part part found missing)
  string(TOUPPER "${QELC_BUILD_${part}}" choice)
  if(choice STREQUAL "AUTO")
    if(found)
      set(with ON)
    else()
      message(STATUS "QELClient: ${missing}; left out (QELC_BUILD_${part}=ON to insist)")
      set(with OFF)
    endif()
  elseif(choice)
    if(NOT found)
      message(FATAL_ERROR "QELClient: QELC_BUILD_${part}=ON but ${missing}")
    endif()
    set(with ON)
  else()
    set(with OFF)
  endif()
  set(QELC_WITH_${part} ${with} PARENT_SCOPE)
endfunction()

# Tests: GoogleTest as installed natively; the cross builds compile Debian's
# copy of its source (tests/CMakeLists.txt adds it).
set(QELC_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest's source, compiled by the cross builds")
if(CMAKE_CROSSCOMPILING)
  if(EXISTS ${QELC_GTEST_SOURCE_DIR}/CMakeLists.txt)
    set(gtest_found ON)
  else()
    set(gtest_found OFF)
  endif()
  qelc_decide_part(TESTS "${gtest_found}" "GoogleTest's source is not in ${QELC_GTEST_SOURCE_DIR} (Debian: googletest)")
else()
  string(TOUPPER "${QELC_BUILD_TESTS}" choice)
  if(NOT choice STREQUAL "OFF")
    find_package(GTest QUIET)
  endif()
  qelc_decide_part(TESTS "${GTest_FOUND}" "GoogleTest not found (Debian: libgtest-dev)")
endif()

# Benchmarks: Google Benchmark; libnice for the suites, which
# bench/CMakeLists.txt leaves out on its own when it is missing.
string(TOUPPER "${QELC_BUILD_BENCH}" choice)
if(NOT choice STREQUAL "OFF" AND NOT CMAKE_CROSSCOMPILING)
  find_package(benchmark QUIET)
endif()
if(CMAKE_CROSSCOMPILING)
  qelc_decide_part(BENCH OFF "the benchmarks are native only")
else()
  qelc_decide_part(BENCH "${benchmark_FOUND}" "Google Benchmark not found (Debian: libbenchmark-dev)")
endif()

# Fuzzing: clang's libFuzzer with its sanitizers must link, and the C files
# too must be compiled by clang, as every target is instrumented.
set(fuzzer_found OFF)
string(TOUPPER "${QELC_BUILD_FUZZ}" choice)
if(NOT choice STREQUAL "OFF" AND CMAKE_CXX_COMPILER_ID MATCHES "Clang" AND CMAKE_C_COMPILER_ID MATCHES "Clang"
   AND NOT CMAKE_CROSSCOMPILING)
  include(CheckCXXSourceCompiles)
  set(CMAKE_REQUIRED_FLAGS -fsanitize=fuzzer,address,undefined)
  set(CMAKE_REQUIRED_QUIET ON)
  check_cxx_source_compiles(
    "#include <cstddef>\n#include <cstdint>\nextern \"C\" int LLVMFuzzerTestOneInput(const uint8_t*, size_t) { return 0; }"
    QELC_HAVE_LIBFUZZER)
  unset(CMAKE_REQUIRED_FLAGS)
  set(fuzzer_found ${QELC_HAVE_LIBFUZZER})
endif()
qelc_decide_part(FUZZ "${fuzzer_found}" "the fuzz targets need clang as the C and C++ compiler, with libFuzzer (Debian: clang, libclang-rt-14-dev)")

if(NOT QELC_WITH_TESTS AND NOT QELC_WITH_BENCH AND NOT QELC_WITH_FUZZ)
  message(STATUS "QELClient: the library and its commands only "
                 "(QELC_BUILD_TESTS, QELC_BUILD_BENCH: AUTO or ON for more)")
endif()
