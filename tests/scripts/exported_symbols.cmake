# The shared library's dynamic symbol table holds only the C functions of its version script,
# and the functions built so far are among them.
#   cmake -DLIBRARY=<libhalvaron_client.so> -DSOURCE_DIR=<source tree> -P exported_symbols.cmake

cmake_minimum_required(VERSION 3.18)

# Exports that must be present: the six C functions of the library.
set(REQUIRED_EXPORTS
    CreateInterface
    HalvaronAPI_Init
    HalvaronAPI_Shutdown
    HalvaronAPI_RegisterCallback
    HalvaronAPI_UnregisterCallback
    HalvaronAPI_RunCallbacks
)

if(NOT LIBRARY OR NOT EXISTS "${LIBRARY}")
    message(FATAL_ERROR "LIBRARY not given or missing: '${LIBRARY}'")
endif()
set(MAP_FILE "${SOURCE_DIR}/cmake/halvaron_client.map")
if(NOT EXISTS "${MAP_FILE}")
    message(FATAL_ERROR "version script missing: ${MAP_FILE}")
endif()

# The names the version script makes global.
file(READ "${MAP_FILE}" map)
string(REGEX MATCH "global:([^}]*)local:" global_block "${map}")
if(NOT global_block)
    message(FATAL_ERROR "no global section in ${MAP_FILE}")
endif()
string(REGEX MATCHALL "[A-Za-z_][A-Za-z0-9_]*[ \t\r\n]*;" entries "${CMAKE_MATCH_1}")
set(ALLOWED_EXPORTS)
foreach(entry ${entries})
    string(REGEX REPLACE "[ \t\r\n]*;$" "" name "${entry}")
    list(APPEND ALLOWED_EXPORTS ${name})
endforeach()

# Defined dynamic symbols: "<address> <type> <name>" from nm, or readelf's table.
find_program(NM_TOOL NAMES nm)
set(defined)
set(functions)
if(NM_TOOL)
    execute_process(COMMAND ${NM_TOOL} -D --defined-only "${LIBRARY}"
        OUTPUT_VARIABLE symbols RESULT_VARIABLE rc ERROR_VARIABLE errors)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "nm failed: ${errors}")
    endif()
    string(REPLACE "\n" ";" lines "${symbols}")
    foreach(line ${lines})
        if(line MATCHES "^[0-9a-fA-F]* *([A-Za-z]) ([^@ ]+)")
            list(APPEND defined ${CMAKE_MATCH_2})
            if(CMAKE_MATCH_1 STREQUAL "T")
                list(APPEND functions ${CMAKE_MATCH_2})
            endif()
        endif()
    endforeach()
else()
    find_program(READELF_TOOL NAMES readelf REQUIRED)
    execute_process(COMMAND ${READELF_TOOL} --dyn-syms --wide "${LIBRARY}"
        OUTPUT_VARIABLE symbols RESULT_VARIABLE rc ERROR_VARIABLE errors)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "readelf failed: ${errors}")
    endif()
    string(REPLACE "\n" ";" lines "${symbols}")
    foreach(line ${lines})
        # Num: Value Size Type Bind Vis Ndx Name; undefined symbols have Ndx UND.
        if(line MATCHES "^ *[0-9]+: +[0-9a-fA-F]+ +[0-9]+ +([A-Z]+) +[A-Z]+ +[A-Z]+ +([0-9A-Z]+) +([^@ ]+)")
            if(NOT CMAKE_MATCH_2 STREQUAL "UND")
                list(APPEND defined ${CMAKE_MATCH_3})
                if(CMAKE_MATCH_1 STREQUAL "FUNC")
                    list(APPEND functions ${CMAKE_MATCH_3})
                endif()
            endif()
        endif()
    endforeach()
endif()

set(failures)
foreach(name ${defined})
    if(NOT name IN_LIST ALLOWED_EXPORTS)
        list(APPEND failures "exported but not in the version script: ${name}")
    endif()
endforeach()
foreach(name ${REQUIRED_EXPORTS})
    if(NOT name IN_LIST ALLOWED_EXPORTS)
        list(APPEND failures "required but not in the version script: ${name}")
    elseif(NOT name IN_LIST functions)
        list(APPEND failures "not exported as a function: ${name}")
    endif()
endforeach()

if(failures)
    string(REPLACE ";" "\n  " report "${failures}")
    message(FATAL_ERROR "dynamic symbol table of ${LIBRARY}:\n  ${report}")
endif()
list(JOIN defined ", " exported)
message(STATUS "exports: ${exported}")
