# The binary interface as games built with MSVC or MinGW see it: tests/abi/layout_probe.cpp
# is compiled to 32-bit Windows assembly by clang's MSVC target (also with the MSVC options
# that make stdcall or vectorcall the default) and by the MinGW-w64 compiler. From the output:
# every table of virtual operations holds the operations of the table below in its order,
# every operation is thiscall (`this` in ecx, the callee removes its argument bytes), and the
# six exports are cdecl (undecorated, the caller removes the arguments). The data blocks'
# sizes and offsets are static assertions of the probe itself.
#   cmake -DSOURCE_DIR=<source tree> -P binary_layout.cmake
# MSVC_CXX and MINGW_CXX in the environment name other compilers.

cmake_minimum_required(VERSION 3.18)

# Virtual operations of each probe class in slot order:
# "class|slot|operation|argument bytes|MSVC name|Itanium name".
set(SLOTS
    "CUserProbe|0|LogOn(const char*)|4|?LogOn@CUserProbe@@UAE_NPBD@Z|_ZN10CUserProbe5LogOnEPKc"
    "CUserProbe|1|LinkAccount(const char*, const char*)|8|?LinkAccount@CUserProbe@@UAE_NPBD0@Z|_ZN10CUserProbe11LinkAccountEPKcS1_"
    "CUserProbe|2|IsLoggedOn()|0|?IsLoggedOn@CUserProbe@@UAE_NXZ|_ZN10CUserProbe10IsLoggedOnEv"
    "CUserProbe|3|IsAccountLinked()|0|?IsAccountLinked@CUserProbe@@UAE_NXZ|_ZN10CUserProbe15IsAccountLinkedEv"
    "CUserProbe|4|SetIngameName(const char*)|4|?SetIngameName@CUserProbe@@UAE_NPBD@Z|_ZN10CUserProbe13SetIngameNameEPKc"
    "CStatsProbe|0|GetNumStats()|0|?GetNumStats@CStatsProbe@@UAEIXZ|_ZN11CStatsProbe11GetNumStatsEv"
    "CStatsProbe|1|GetStatName(unsigned int)|4|?GetStatName@CStatsProbe@@UAEPBDI@Z|_ZN11CStatsProbe11GetStatNameEj"
    "CStatsProbe|2|GetStatType(const char*)|4|?GetStatType@CStatsProbe@@UAEHPBD@Z|_ZN11CStatsProbe11GetStatTypeEPKc"
    "CStatsProbe|3|GetNumAchievements()|0|?GetNumAchievements@CStatsProbe@@UAEIXZ|_ZN11CStatsProbe18GetNumAchievementsEv"
    "CStatsProbe|4|GetAchievementName(unsigned int)|4|?GetAchievementName@CStatsProbe@@UAEPBDI@Z|_ZN11CStatsProbe18GetAchievementNameEj"
    "CStatsProbe|5|RequestCurrentStats()|0|?RequestCurrentStats@CStatsProbe@@UAE_NXZ|_ZN11CStatsProbe19RequestCurrentStatsEv"
    "CStatsProbe|6|StoreStats()|0|?StoreStats@CStatsProbe@@UAE_NXZ|_ZN11CStatsProbe10StoreStatsEv"
    "CStatsProbe|7|GetAchievement(const char*, bool*)|8|?GetAchievement@CStatsProbe@@UAE_NPBDPA_N@Z|_ZN11CStatsProbe14GetAchievementEPKcPb"
    "CStatsProbe|8|SetAchievement(const char*)|4|?SetAchievement@CStatsProbe@@UAE_NPBD@Z|_ZN11CStatsProbe14SetAchievementEPKc"
    "CStatsProbe|9|Slot9(uint32_t)|4|?Slot9@CStatsProbe@@UAE_NI@Z|_ZN11CStatsProbe5Slot9Ej"
    "CStatsProbe|10|GetStat(const char*, float*)|8|?GetStat@CStatsProbe@@UAE_NPBDPAM@Z|_ZN11CStatsProbe7GetStatEPKcPf"
    "CStatsProbe|11|GetStat(const char*, int*)|8|?GetStat@CStatsProbe@@UAE_NPBDPAH@Z|_ZN11CStatsProbe7GetStatEPKcPi"
    "CStatsProbe|12|SetStat(const char*, float)|8|?SetStat@CStatsProbe@@UAE_NPBDM@Z|_ZN11CStatsProbe7SetStatEPKcf"
    "CStatsProbe|13|SetStat(const char*, int)|8|?SetStat@CStatsProbe@@UAE_NPBDH@Z|_ZN11CStatsProbe7SetStatEPKci"
    "CStatsProbe|14|UpdateAverageRateStat(const char*, unsigned int, double)|16|?UpdateAverageRateStat@CStatsProbe@@UAE_NPBDIN@Z|_ZN11CStatsProbe21UpdateAverageRateStatEPKcjd"
    "CCallbackProbe|0|OnCallback(void*)|4|?OnCallback@CCallbackProbe@@UAEXPAX@Z|_ZN14CCallbackProbe10OnCallbackEPv"
)
set(CLASSES CUserProbe CStatsProbe CCallbackProbe)
set(EXPORTS CreateInterface HalvaronAPI_Init HalvaronAPI_Shutdown HalvaronAPI_RegisterCallback
    HalvaronAPI_UnregisterCallback HalvaronAPI_RunCallbacks)

if(NOT SOURCE_DIR OR NOT EXISTS "${SOURCE_DIR}/tests/abi/layout_probe.cpp")
    message(FATAL_ERROR "SOURCE_DIR not given or without tests/abi: '${SOURCE_DIR}'")
endif()
set(work "${CMAKE_CURRENT_BINARY_DIR}/binary_layout")
file(MAKE_DIRECTORY "${work}")
set(failures)
set(skipped)

# The text from `label` on to its function's first return; "ret" holds the bytes it removes.
function(function_body text label out_body out_ret)
    string(FIND "${text}" "\n${label}:" at)
    if(at EQUAL -1)
        set(${out_body} "" PARENT_SCOPE)
        return()
    endif()
    string(SUBSTRING "${text}" ${at} 1500 body)
    if(NOT body MATCHES "\n[ \t]+retl?([ \t]+\\$([0-9]+))?[ \t]*(#[^\n]*)?\n")
        set(${out_body} "" PARENT_SCOPE)
        return()
    endif()
    string(FIND "${body}" "${CMAKE_MATCH_0}" end)
    string(SUBSTRING "${body}" 0 ${end} body)
    set(bytes 0)
    if(CMAKE_MATCH_2)
        set(bytes ${CMAKE_MATCH_2})
    endif()
    set(${out_body} "${body}" PARENT_SCOPE)
    set(${out_ret} ${bytes} PARENT_SCOPE)
endfunction()

# Compiles the probe with `compiler` and checks its output. `abi` is MSVC or Itanium.
function(check_layout label abi compiler)
    string(MAKE_C_IDENTIFIER "${label}" tag)
    set(assembly "${work}/${tag}.s")
    execute_process(COMMAND ${compiler} ${ARGN} -std=c++17 -O2 -fno-rtti -S
        -I${SOURCE_DIR}/include -o ${assembly} ${SOURCE_DIR}/tests/abi/layout_probe.cpp
        RESULT_VARIABLE rc ERROR_VARIABLE errors)
    if(NOT rc EQUAL 0)
        set(failures "${failures}${label}: the probe does not compile:\n${errors}\n" PARENT_SCOPE)
        return()
    endif()
    file(READ "${assembly}" text)
    set(found "")

    foreach(class ${CLASSES})
        set(expected)
        set(operations)
        foreach(row ${SLOTS})
            string(REPLACE "|" ";" fields "${row}")
            list(GET fields 0 row_class)
            if(NOT row_class STREQUAL class)
                continue()
            endif()
            list(GET fields 1 slot)
            list(GET fields 2 operation)
            list(GET fields 3 bytes)
            if(abi STREQUAL "MSVC")
                list(GET fields 4 name)
                set(symbol "\"${name}\"")
            else()
                list(GET fields 5 name)
                set(symbol "_${name}")
            endif()
            list(APPEND expected "${name}")
            list(APPEND operations "${operation}")

            function_body("${text}" "${symbol}" body ret)
            if(NOT body)
                string(APPEND found "  ${class}::${operation}: no definition ${symbol}\n")
            elseif(NOT body MATCHES "%ecx, _g_probeThis\n" OR NOT ret EQUAL bytes)
                string(APPEND found "  ${class}::${operation} is not thiscall: `this` not in "
                    "ecx, or ${ret} argument bytes removed instead of ${bytes}\n")
            endif()
        endforeach()

        # The table: its label, then one .long line per entry.
        if(abi STREQUAL "MSVC")
            set(table "\"??_7${class}@@6B@\"")
        else()
            string(LENGTH "${class}" length)
            set(table "__ZTV${length}${class}")
        endif()
        string(FIND "${text}" "\n${table}:" at)
        if(at EQUAL -1)
            string(APPEND found "  ${class}: no table of virtual operations ${table}\n")
            continue()
        endif()
        string(SUBSTRING "${text}" ${at} -1 rest)
        string(LENGTH "\n${table}:" skip)
        string(SUBSTRING "${rest}" ${skip} -1 rest)
        string(REGEX MATCH "^[^\n]*(\n[ \t]+\\.long[ \t]+[^\n]+)+" block "${rest}")
        string(REGEX MATCHALL "\\.long[ \t]+[^\n]+" lines "${block}")
        set(entries)
        foreach(line ${lines})
            string(REGEX REPLACE "^\\.long[ \t]+\"?([^\"#]*[^\" \t#])\"?.*$" "\\1" entry "${line}")
            if(abi STREQUAL "Itanium" AND entry MATCHES "^_")
                string(SUBSTRING "${entry}" 1 -1 entry)  # the underscore of every C name
            endif()
            list(APPEND entries "${entry}")
        endforeach()
        if(abi STREQUAL "Itanium")
            # Offset to the object's top and the type information precede the slots.
            list(LENGTH entries actual)
            if(actual GREATER_EQUAL 2)
                list(REMOVE_AT entries 0 1)
            endif()
        endif()
        list(LENGTH expected count)
        list(LENGTH entries actual)
        if(NOT actual EQUAL count)
            string(APPEND found "  ${class}: ${actual} slots instead of ${count}\n")
        endif()
        math(EXPR last "${count} - 1")
        foreach(slot RANGE ${last})
            list(GET expected ${slot} name)
            list(GET operations ${slot} operation)
            set(entry "(none)")
            if(slot LESS actual)
                list(GET entries ${slot} entry)
            endif()
            if(NOT entry STREQUAL name)
                string(APPEND found "  ${class} slot ${slot}: ${entry} instead of ${operation}\n")
            endif()
        endforeach()
    endforeach()

    foreach(name ${EXPORTS})
        function_body("${text}" "_${name}" body ret)
        if(NOT body)
            string(REGEX MATCH "\n([_@]?${name}@[@0-9]*):" decorated "${text}")
            string(APPEND found "  ${name} is not cdecl: no definition _${name} (${CMAKE_MATCH_1})\n")
        elseif(NOT ret EQUAL 0)
            string(APPEND found "  ${name} is not cdecl: it removes ${ret} argument bytes\n")
        endif()
    endforeach()

    if(found)
        set(failures "${failures}${label}, layout differs from the table (${assembly}):\n${found}"
            PARENT_SCOPE)
    else()
        message(STATUS "${label}: slots, thiscall operations and cdecl exports as in the table")
    endif()
endfunction()

set(msvc "$ENV{MSVC_CXX}")
if(NOT msvc)
    find_program(CLANG_CXX NAMES clang++)
    set(msvc "${CLANG_CXX}")
endif()
if(msvc)
    # No Windows SDK here: the public headers get the two standard headers they need from
    # tests/abi/freestanding, over the compiler's own C headers.
    set(msvc ${msvc} --target=i686-pc-windows-msvc -ffreestanding -nostdinc++
        -isystem ${SOURCE_DIR}/tests/abi/freestanding)
    check_layout("MSVC" MSVC ${msvc})
    check_layout("MSVC /Gz" MSVC ${msvc} -Xclang -fdefault-calling-conv=stdcall)
    check_layout("MSVC /Gv" MSVC ${msvc} -Xclang -fdefault-calling-conv=vectorcall)
else()
    list(APPEND skipped "clang++ (MSVC target)")
endif()

set(mingw "$ENV{MINGW_CXX}")
if(NOT mingw)
    find_program(MINGW_GXX NAMES i686-w64-mingw32-g++-posix i686-w64-mingw32-g++)
    set(mingw "${MINGW_GXX}")
endif()
if(mingw)
    check_layout("MinGW" Itanium ${mingw} -Wall -Wextra -Werror)
else()
    list(APPEND skipped "i686-w64-mingw32-g++-posix")
endif()

if(failures)
    message(FATAL_ERROR "${failures}")
endif()
if(skipped)
    list(JOIN skipped ", " missing)
    message(STATUS "binary layout check skipped for lack of: ${missing}")
endif()
