# The public headers compile without a warning in a game: one file that includes every header
# in include/halvaron/ is compiled by GCC and clang with -Wall -Wextra -Wnon-virtual-dtor
# -Werror, and by clang's cl driver for 32-bit Windows with /W4 /WX (and -Wnon-virtual-dtor).
#   cmake -DSOURCE_DIR=<source tree> -P public_headers_warnings.cmake
# A compiler that is missing is reported as skipped.

cmake_minimum_required(VERSION 3.18)

if(NOT SOURCE_DIR OR NOT EXISTS "${SOURCE_DIR}/include/halvaron")
    message(FATAL_ERROR "SOURCE_DIR not given or without include/halvaron: '${SOURCE_DIR}'")
endif()
set(work "${CMAKE_CURRENT_BINARY_DIR}/public_headers_warnings")
file(MAKE_DIRECTORY "${work}")
file(GLOB headers RELATIVE "${SOURCE_DIR}/include" "${SOURCE_DIR}/include/halvaron/*.h")
set(game "${work}/every_header.cpp")
file(WRITE "${game}" "// Every public header, as a game includes them.\n")
foreach(header ${headers})
    file(APPEND "${game}" "#include <${header}>\n")
endforeach()
file(APPEND "${game}" "int main() { return 0; }\n")

set(failures)
set(skipped)
function(check label)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE output
        ERROR_VARIABLE errors)
    if(NOT rc EQUAL 0)
        set(failures "${failures}${label}:\n${output}${errors}\n" PARENT_SCOPE)
    else()
        message(STATUS "${label}: no warning")
    endif()
endfunction()

set(unix_flags -std=c++17 -Wall -Wextra -Wnon-virtual-dtor -Werror -fsyntax-only
    -I${SOURCE_DIR}/include ${game})
foreach(compiler g++ clang++)
    find_program(found_${compiler} NAMES ${compiler})
    if(found_${compiler})
        check("${compiler}" ${found_${compiler}} ${unix_flags})
    else()
        list(APPEND skipped ${compiler})
    endif()
endforeach()

# No Windows SDK here: the headers get the standard header they need from tests/abi/freestanding.
find_program(clang_cl NAMES clang-cl)
find_program(clang_driver NAMES clang)
if(clang_cl)
    set(cl ${clang_cl})
elseif(clang_driver)
    set(cl ${clang_driver} --driver-mode=cl)
endif()
if(cl)
    check("clang-cl /W4 /WX" ${cl} --target=i686-pc-windows-msvc /TP /std:c++17 /W4 /WX
        -Wnon-virtual-dtor /Zs -Xclang -nostdinc++ /imsvc ${SOURCE_DIR}/tests/abi/freestanding
        /I${SOURCE_DIR}/include -- ${game})  # "--": a path such as /work/... is no option
else()
    list(APPEND skipped clang-cl)
endif()

if(failures)
    message(FATAL_ERROR "${failures}")
endif()
if(skipped)
    list(JOIN skipped ", " missing)
    message(STATUS "public header warning check skipped for lack of: ${missing}")
endif()
