# The Windows DLL exports exactly the six C functions of its .def file, under their plain names,
# and imports only from Windows system DLLs (the C++ runtime, winpthread, Crypto++ and zlib are
# linked in). Both import libraries offer the six functions.
#   cmake -DLIBRARY=<halvaron_client.dll> -DSOURCE_DIR=<source tree> -DOBJDUMP=<objdump>
#         -DNM=<nm> -DIMPORT_LIBRARIES=<lib1;lib2> -P dll_exports_imports.cmake
cmake_minimum_required(VERSION 3.18)

set(EXPORTS CreateInterface HalvaronAPI_Init HalvaronAPI_Shutdown HalvaronAPI_RegisterCallback
    HalvaronAPI_UnregisterCallback HalvaronAPI_RunCallbacks)
set(SYSTEM_DLLS ADVAPI32.dll KERNEL32.dll msvcrt.dll USER32.dll WS2_32.dll)

if(NOT LIBRARY OR NOT EXISTS "${LIBRARY}")
    message(FATAL_ERROR "LIBRARY not given or missing: '${LIBRARY}'")
endif()
execute_process(COMMAND ${OBJDUMP} -p "${LIBRARY}" OUTPUT_VARIABLE headers RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${OBJDUMP} -p failed on ${LIBRARY}")
endif()
set(failures)

# The .def file names the same six functions.
file(STRINGS "${SOURCE_DIR}/cmake/halvaron_client.def" def_lines REGEX "^[ \t]+[A-Za-z_]")
set(def_names)
foreach(line ${def_lines})
    string(STRIP "${line}" name)
    list(APPEND def_names ${name})
endforeach()
list(SORT def_names)
set(expected ${EXPORTS})
list(SORT expected)
if(NOT def_names STREQUAL expected)
    list(APPEND failures "the .def file exports ${def_names}")
endif()

# After "[Ordinal/Name Pointer] Table" every exported name stands on a line "[   n] Name".
string(FIND "${headers}" "[Ordinal/Name Pointer] Table" table_start)
set(exported)
if(table_start GREATER -1)
    string(SUBSTRING "${headers}" ${table_start} -1 table)
    string(REPLACE ";" "," table "${table}")
    string(REPLACE "\n" ";" table_lines "${table}")
    list(REMOVE_AT table_lines 0)
    foreach(line ${table_lines})
        if(NOT line MATCHES "^[ \t]+\\[ *[0-9]+\\] (.+)$")
            break()
        endif()
        list(APPEND exported ${CMAKE_MATCH_1})
    endforeach()
endif()
list(SORT exported)
if(NOT exported STREQUAL expected)
    list(APPEND failures "exports: '${exported}', expected '${expected}'")
endif()

string(REGEX MATCHALL "DLL Name: [^\n]+" imports "${headers}")
set(imported)
foreach(entry ${imports})
    string(REPLACE "DLL Name: " "" dll "${entry}")
    list(APPEND imported ${dll})
    if(NOT dll IN_LIST SYSTEM_DLLS)
        list(APPEND failures "imports from ${dll}, which is not a Windows system DLL")
    endif()
endforeach()
if(NOT "KERNEL32.dll" IN_LIST imported OR NOT "WS2_32.dll" IN_LIST imported)
    list(APPEND failures "no import table read from ${LIBRARY}: '${imported}'")
endif()

# Games link with an import library: each offers the import and the call stub of every export,
# with the 32-bit cdecl underscore.
foreach(import_library ${IMPORT_LIBRARIES})
    execute_process(COMMAND ${NM} "${import_library}" OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
        list(APPEND failures "${NM} failed on ${import_library}")
    endif()
    foreach(name ${EXPORTS})
        if(NOT symbols MATCHES " I __imp__${name}\n" OR NOT symbols MATCHES " T _${name}\n")
            list(APPEND failures "${import_library} lacks ${name}")
        endif()
    endforeach()
endforeach()

if(failures)
    string(REPLACE ";" "\n  " report "${failures}")
    message(FATAL_ERROR "${LIBRARY}:\n  ${report}")
endif()
list(JOIN exported ", " exported)
list(JOIN imported ", " imported)
message(STATUS "exports: ${exported}; imports: ${imported}")
