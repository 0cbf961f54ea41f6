# Cross-compiling for 64-bit Windows with Debian's MinGW-w64 (the -posix
# compilers, which have std::thread), targeting Windows 10 1809 with the
# Unicode forms of the Windows API and a static runtime, so the programs need
# no DLLs beside them.
#
#   cmake -S . -B build/windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
#         -DQUILLORY_WINDOWS_DEPS=<folder scripts/windows-deps.sh printed>
#
# The test programs run through Wine (scripts/wine-run.sh); CTest starts them
# inside the private network namespace that scripts/windows-test.sh made.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(QUILLORY_MINGW_TRIPLET x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${QUILLORY_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QUILLORY_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${QUILLORY_MINGW_TRIPLET}-windres)
set(CMAKE_AR ${QUILLORY_MINGW_TRIPLET}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${QUILLORY_MINGW_TRIPLET}-gcc-ranlib-posix CACHE FILEPATH "")

# 0x0A000006 is NTDDI_WIN10_RS5, Windows 10 1809.
set(quillory_windows_flags "-D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00 -DNTDDI_VERSION=0x0A000006 -DUNICODE -D_UNICODE")
set(CMAKE_C_FLAGS_INIT "${quillory_windows_flags}")
# Asio's coroutines put more sections in one object than plain COFF allows,
# and with optimisation GCC 12 takes their frames' own operator delete for a
# mismatch.
set(CMAKE_CXX_FLAGS_INIT "${quillory_windows_flags} -Wa,-mbig-obj -Wno-mismatched-new-delete")
# GCC 12's libstdc++ for MinGW defines type_info::operator== out of line in
# the same object as ~type_info, while C++23 code gets an inline copy of it:
# every program with RTTI would fail to link. The two are the same function;
# the Linux build of the same sources still catches duplicates of our own.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++ -Wl,--allow-multiple-definition")

# Libraries and headers only from MinGW's own tree and the cross-built
# dependencies, never from the build machine's /usr.
set(CMAKE_FIND_ROOT_PATH /usr/${QUILLORY_MINGW_TRIPLET} ${QUILLORY_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The dependencies' folder reaches try_compile projects too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QUILLORY_WINDOWS_DEPS)

set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run.sh)
