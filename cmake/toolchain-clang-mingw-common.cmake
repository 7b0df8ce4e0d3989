# What the clang toolchains share; they set qelc_triple and qelc_gcc_dir.
# Clang and lld 16 (Debian: clang-16, lld-16): older ones write each
# compile's command line, build paths and all, into the CodeView data.
set(qelc_llvm_bin /usr/lib/llvm-16/bin)
set(CMAKE_C_COMPILER ${qelc_llvm_bin}/clang)
set(CMAKE_CXX_COMPILER ${qelc_llvm_bin}/clang++)
set(CMAKE_C_COMPILER_TARGET ${qelc_triple})
set(CMAKE_CXX_COMPILER_TARGET ${qelc_triple})
# CodeView for the PDB, and DWARF beside it for gdb and addr2line; neither
# records the command line or the folder of the compile (the sources' own
# folders are mapped in CMakeLists.txt).
set(qelc_debug_formats "-gcodeview -gdwarf -gno-codeview-command-line -fdebug-compilation-dir=.")
# Clang would take the build machine's own C++ headers: GCC's for the target
# are given instead, and its libraries' folder.
set(qelc_cxx_include ${qelc_gcc_dir}/include/c++)
set(CMAKE_C_FLAGS_INIT "${qelc_debug_formats}")
set(CMAKE_CXX_FLAGS_INIT "${qelc_debug_formats} -nostdinc++ -isystem ${qelc_cxx_include} -isystem ${qelc_cxx_include}/${qelc_triple_gnu} -isystem ${qelc_cxx_include}/backward")
# lld takes the libraries in any order: the posix thread model's runtime
# (std::thread) is named with the flags. -B takes GCC's crtbegin.o rather
# than mingw-w64's, which on x86 does not register the DWARF unwind tables:
# without it every C++ throw there ends in std::terminate. The linker is
# named by path: -fuse-ld=lld would take /usr/bin/ld.lld, whichever version
# that is, and lld 14 rejects clang 16's -exclude-symbols directives.
foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT "--ld-path=${qelc_llvm_bin}/ld.lld -B${qelc_gcc_dir} -L${qelc_gcc_dir} -lpthread")
endforeach()
# Clang adds LIBRARY_PATH's folders to the link, which lld records in the
# PDB: the link takes no library, and the PDB no folder, from the
# environment of the machine that builds.
set(CMAKE_C_LINKER_LAUNCHER ${CMAKE_COMMAND} -E env --unset=LIBRARY_PATH)
set(CMAKE_CXX_LINKER_LAUNCHER ${CMAKE_COMMAND} -E env --unset=LIBRARY_PATH)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh --again-if-silent)
