# Windows x86_64 cross build with clang and lld on mingw-w64's headers and
# libraries and GCC's C++ runtime (posix thread model): the build that ships,
# with CodeView debug information, from which lld writes the DLL's PDB.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(qelc_triple x86_64-w64-windows-gnu)
set(qelc_gcc_dir /usr/lib/gcc/x86_64-w64-mingw32/12-posix)
set(qelc_triple_gnu x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-clang-mingw-common.cmake)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_DLLTOOL x86_64-w64-mingw32-dlltool)
set(CMAKE_OBJCOPY x86_64-w64-mingw32-objcopy)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
