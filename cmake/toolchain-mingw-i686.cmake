# 32-bit Windows with Debian's MinGW-w64 compiler (posix threads), run under Wine.
# HALVARON_CRYPTOPP_ROOT: the folder with include/cryptopp and lib/libcryptopp.a built for it.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(HALVARON_MINGW_TRIPLE i686-w64-mingw32)
set(CMAKE_C_COMPILER ${HALVARON_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${HALVARON_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${HALVARON_MINGW_TRIPLE}-windres)
set(CMAKE_DLLTOOL ${HALVARON_MINGW_TRIPLE}-dlltool)
set(CMAKE_OBJDUMP ${HALVARON_MINGW_TRIPLE}-objdump)
# SSE2 arithmetic, as 32-bit Windows compilers use by default.
set(CMAKE_C_FLAGS_INIT "-msse2 -mfpmath=sse")
set(CMAKE_CXX_FLAGS_INIT "-msse2 -mfpmath=sse")
# libgcc, libstdc++ and winpthread linked in: the programs and the DLL need only system DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

set(CMAKE_FIND_ROOT_PATH /usr/${HALVARON_MINGW_TRIPLE})
if(HALVARON_CRYPTOPP_ROOT)
    list(APPEND CMAKE_FIND_ROOT_PATH ${HALVARON_CRYPTOPP_ROOT})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The static zlib, not its import library.
set(ZLIB_USE_STATIC_LIBS ON)

set(CMAKE_CROSSCOMPILING_EMULATOR wine)
