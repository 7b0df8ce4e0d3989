# What the clang toolchains share; they set qelc_triple and qelc_gcc_dir.
# Clang would take the build machine's own C++ headers: GCC's for the target
# are given instead, and its libraries' folder.
set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET ${qelc_triple})
set(CMAKE_CXX_COMPILER_TARGET ${qelc_triple})
set(qelc_cxx_include ${qelc_gcc_dir}/include/c++)
set(CMAKE_C_FLAGS_INIT "-gcodeview")
set(CMAKE_CXX_FLAGS_INIT "-gcodeview -nostdinc++ -isystem ${qelc_cxx_include} -isystem ${qelc_cxx_include}/${qelc_triple_gnu} -isystem ${qelc_cxx_include}/backward")
# lld takes the libraries in any order: the posix thread model's runtime
# (std::thread) is named with the flags. -B takes GCC's crtbegin.o rather
# than mingw-w64's, which on x86 does not register the DWARF unwind tables:
# without it every C++ throw there ends in std::terminate.
foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT "-fuse-ld=lld -B${qelc_gcc_dir} -L${qelc_gcc_dir} -lpthread")
endforeach()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh --again-if-silent)
