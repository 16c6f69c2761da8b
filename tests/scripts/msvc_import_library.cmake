# A game built with the MSVC tool chain's conventions links with halvaron_client.lib and runs:
# clang's MSVC target compiles it, lld-link links it as link.exe does for 32-bit programs (safe
# exception handler table included, which every object of the import library must allow), and
# the program, run beside the DLL, reaches CreateInterface.
#   cmake -DLIBRARY=<halvaron_client.dll> -DSOURCE_DIR=<source tree> -DEMULATOR=<wine>
#         -DIMPORT_LIBRARIES=<MinGW import library;halvaron_client.lib> -P msvc_import_library.cmake
cmake_minimum_required(VERSION 3.18)

find_program(CLANG NAMES clang++ clang++-14)
find_program(LLD_LINK NAMES lld-link lld-link-14)
find_program(LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-14)
if(NOT CLANG OR NOT LLD_LINK OR NOT LLVM_DLLTOOL)
    message(STATUS "MSVC import library check skipped: clang, lld-link or llvm-dlltool missing")
    return()
endif()
list(GET IMPORT_LIBRARIES 1 msvc_library)
get_filename_component(build_dir "${LIBRARY}" DIRECTORY)
set(work "${build_dir}/msvc-game")
file(MAKE_DIRECTORY "${work}")

function(run)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
    if(NOT rc EQUAL 0)
        list(JOIN ARGN " " command)
        message(FATAL_ERROR "${command}\n${out}")
    endif()
endfunction()

file(WRITE "${work}/kernel32.def" "LIBRARY KERNEL32.dll\nEXPORTS\n    ExitProcess@4\n")
run(${LLVM_DLLTOOL} -m i386 -k -d "${work}/kernel32.def" -l "${work}/kernel32.lib")
run(${CLANG} --target=i686-pc-windows-msvc -ffreestanding -fno-exceptions -O1
    -I${SOURCE_DIR}/include -I${SOURCE_DIR}/tests/abi/freestanding
    -c ${SOURCE_DIR}/tests/msvc/msvc_game.cpp -o "${work}/msvc_game.obj")
set(program "${build_dir}/msvc_game.exe")
run(${LLD_LINK} /nologo /safeseh /entry:GameStart /subsystem:console /nodefaultlib
    "/out:${program}" "${work}/msvc_game.obj" "${msvc_library}" "${work}/kernel32.lib")
execute_process(COMMAND ${EMULATOR} "${program}" RESULT_VARIABLE rc TIMEOUT 60
    WORKING_DIRECTORY "${build_dir}")
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "the program linked with ${msvc_library} ended with '${rc}'")
endif()
message(STATUS "a game linked by lld-link with ${msvc_library} runs")
