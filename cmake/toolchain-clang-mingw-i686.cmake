# Windows i686 cross build with clang and lld (toolchain-clang-mingw-common.cmake).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(qelc_triple i686-w64-windows-gnu)
set(qelc_triple_gnu i686-w64-mingw32)
set(qelc_gcc_dir /usr/lib/gcc/i686-w64-mingw32/12-posix)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-clang-mingw-common.cmake)
set(CMAKE_RC_COMPILER i686-w64-mingw32-windres)
set(CMAKE_DLLTOOL i686-w64-mingw32-dlltool)
set(CMAKE_OBJCOPY i686-w64-mingw32-objcopy)
set(CMAKE_FIND_ROOT_PATH /usr/i686-w64-mingw32)
# 32-bit programs may use 4 GB of address space under a 64-bit Windows.
string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT " -Wl,--large-address-aware")
