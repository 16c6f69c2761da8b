# The shared library's allocation operators are its own: every form is defined in it once, as
# a local symbol, and the dynamic symbol table neither offers nor asks for any of them, so the
# library's code binds to its tracker and the host's code never does.
# Run with -DLIBRARY=<the shared library>.
get_filename_component(build_dir "${LIBRARY}" DIRECTORY)
file(STRINGS "${build_dir}/CMakeCache.txt" tracking REGEX "^HALVARON_TRACK_MEMORY:BOOL=")
if(NOT tracking MATCHES "=ON$")
    message(STATUS "built without the memory tracker: nothing to check")
    return()
endif()

find_program(READELF NAMES readelf)
if(NOT READELF)
    message(FATAL_ERROR "readelf not found")
endif()
execute_process(COMMAND ${READELF} --wide --dyn-syms "${LIBRARY}" OUTPUT_VARIABLE dynamic
    RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "readelf failed on ${LIBRARY}")
endif()
string(REGEX MATCHALL "[ \t]_Z(nw|na|dl|da)[A-Za-z0-9_]*" dynamic_operators "${dynamic}")
if(dynamic_operators)
    message(FATAL_ERROR "allocation operators in the dynamic symbol table:${dynamic_operators}")
endif()

# size_t mangles as 'm' on 64-bit and 'j' on 32-bit builds.
execute_process(COMMAND ${READELF} --file-header "${LIBRARY}" OUTPUT_VARIABLE header)
if(header MATCHES "Class:[ \t]+ELF32")
    set(size j)
else()
    set(size m)
endif()

execute_process(COMMAND ${READELF} --wide --syms "${LIBRARY}" OUTPUT_VARIABLE symbols)
string(REGEX MATCHALL "[^\n]*[ \t]_Z(nw|na|dl|da)[A-Za-z0-9_]*\n" symbols "${symbols}")
string(JOIN "" symbols ${symbols})
foreach(operator
        _Znw${size} _Zna${size} _Znw${size}RKSt9nothrow_t _Zna${size}RKSt9nothrow_t
        _Znw${size}St11align_val_t _Zna${size}St11align_val_t
        _Znw${size}St11align_val_tRKSt9nothrow_t _Zna${size}St11align_val_tRKSt9nothrow_t
        _ZdlPv _ZdaPv _ZdlPv${size} _ZdaPv${size} _ZdlPvRKSt9nothrow_t _ZdaPvRKSt9nothrow_t
        _ZdlPvSt11align_val_t _ZdaPvSt11align_val_t _ZdlPv${size}St11align_val_t
        _ZdaPv${size}St11align_val_t
        _ZdlPvSt11align_val_tRKSt9nothrow_t _ZdaPvSt11align_val_tRKSt9nothrow_t)
    string(REGEX MATCHALL "[^\n]*[ \t]${operator}\n" lines "${symbols}\n")
    list(LENGTH lines count)
    if(NOT count EQUAL 1)
        message(FATAL_ERROR "${operator}: ${count} definitions in ${LIBRARY}:\n${lines}")
    endif()
    if(NOT lines MATCHES "FUNC[ \t]+LOCAL[ \t]+[A-Z]+[ \t]+[0-9]+[ \t]")
        message(FATAL_ERROR "${operator} is not a local definition: ${lines}")
    endif()
endforeach()
