# Cross-compiles for 64-bit Windows with Debian's mingw-w64 (posix thread model, so std::thread works).
#
#   cmake -S . -B build-windows -G Ninja -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64.cmake"
#
# Libraries, headers and CMake packages are looked up only in the Windows prefix that
# scripts/fetch-windows-deps.sh assembles (.deps/windows; TILTORA_WINDOWS_PREFIX overrides it);
# build tools come from the host. Executables and DLLs link libgcc, libstdc++ and winpthread
# statically, so a program needs no mingw runtime DLL beside it: only onnxruntime.dll and libtiff's
# DLL from the prefix's bin/. Test programs run under Wine through scripts/wine-run.sh, which is
# the emulator that ctest and gtest_discover_tests use; its Wine prefix lives in the build folder.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_tiltora_triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_tiltora_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_tiltora_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${_tiltora_triple}-windres)

get_filename_component(_tiltora_top "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
if(NOT TILTORA_WINDOWS_PREFIX)
    if(DEFINED ENV{TILTORA_WINDOWS_PREFIX})
        set(TILTORA_WINDOWS_PREFIX "$ENV{TILTORA_WINDOWS_PREFIX}")
    else()
        set(TILTORA_WINDOWS_PREFIX "${_tiltora_top}/.deps/windows")
    endif()
endif()
# try_compile projects read this file again: hand the prefix on to them.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TILTORA_WINDOWS_PREFIX)

set(CMAKE_FIND_ROOT_PATH "${TILTORA_WINDOWS_PREFIX}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The project's own find modules take explicit roots; on this prefix they are all the same folder.
if(NOT ONNXRUNTIME_ROOT)
    set(ONNXRUNTIME_ROOT "${TILTORA_WINDOWS_PREFIX}")
endif()
if(NOT TURBOJPEG_ROOT)
    set(TURBOJPEG_ROOT "${TILTORA_WINDOWS_PREFIX}")
endif()

# -static makes the C and C++ runtimes and winpthread part of each binary; libraries named by full
# path (onnxruntime's import library among them) still link as they are.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

set(CMAKE_CROSSCOMPILING_EMULATOR "${_tiltora_top}/scripts/wine-run.sh")
