# 32-bit Windows with Microsoft's tool chain conventions: clang-cl (clang's cl driver, MSVC
# target) and lld-link, which links as link.exe does for 32-bit programs (/safeseh).
# There is no Windows SDK here: programs use no C runtime, start at GameStart and call kernel32
# through an import library made from kernel32.def beside this file.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)
find_program(CMAKE_C_COMPILER NAMES clang-cl clang-cl-14 REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES clang-cl clang-cl-14 REQUIRED)
find_program(CMAKE_LINKER NAMES lld-link lld-link-14 REQUIRED)
find_program(CMAKE_AR NAMES llvm-lib llvm-lib-14 REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES llvm-rc llvm-rc-14 REQUIRED)
find_program(CMAKE_MT NAMES llvm-mt llvm-mt-14 REQUIRED)
find_program(HALVARON_LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-14 REQUIRED)

set(CMAKE_C_COMPILER_TARGET i686-pc-windows-msvc)
set(CMAKE_CXX_COMPILER_TARGET i686-pc-windows-msvc)
# The compiler's own headers, and cstddef and cstdint for the C++ ones the headers need; no
# security cookies, exceptions or RTTI, which the C runtime would serve (in place of CMake's
# defaults, which turn RTTI and exceptions on).
set(HALVARON_FREESTANDING_INCLUDE ${CMAKE_CURRENT_LIST_DIR}/../abi/freestanding)
set(CMAKE_C_FLAGS "/DWIN32 /D_WINDOWS /GS- -imsvc ${HALVARON_FREESTANDING_INCLUDE}" CACHE STRING "")
set(CMAKE_CXX_FLAGS "/DWIN32 /D_WINDOWS /GS- /GR- /EHs-c- -imsvc ${HALVARON_FREESTANDING_INCLUDE}"
    CACHE STRING "")
set(CMAKE_EXE_LINKER_FLAGS_INIT "/safeseh /nodefaultlib /entry:GameStart /subsystem:console")
# The compiler checks compile only: linking needs the C runtime.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

set(HALVARON_KERNEL32_LIBRARY ${CMAKE_BINARY_DIR}/kernel32.lib)
if(NOT EXISTS ${HALVARON_KERNEL32_LIBRARY})
    execute_process(COMMAND ${HALVARON_LLVM_DLLTOOL} -m i386 -k
        -d ${CMAKE_CURRENT_LIST_DIR}/kernel32.def -l ${HALVARON_KERNEL32_LIBRARY}
        COMMAND_ERROR_IS_FATAL ANY)
endif()
set(CMAKE_C_STANDARD_LIBRARIES ${HALVARON_KERNEL32_LIBRARY} CACHE STRING "")
set(CMAKE_CXX_STANDARD_LIBRARIES ${HALVARON_KERNEL32_LIBRARY} CACHE STRING "")
