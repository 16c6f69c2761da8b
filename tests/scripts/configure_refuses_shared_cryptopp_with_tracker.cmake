# Configuring with the memory tracker on but no static Crypto++ to link is refused with a
# message that says why; with the tracker off the same configuration goes through.
# Run with -DLIBRARY=<the shared library> -DSOURCE_DIR=<the source tree>.
get_filename_component(build_dir "${LIBRARY}" DIRECTORY)
set(work "${build_dir}/configure-without-static-cryptopp")
file(REMOVE_RECURSE "${work}")
# Only shared libraries are found after project(), so libcryptopp.a is missing.
file(WRITE "${work}/shared-only.cmake" "set(CMAKE_FIND_LIBRARY_SUFFIXES .so)\n")
set(arguments -S "${SOURCE_DIR}" -DCMAKE_PROJECT_INCLUDE=${work}/shared-only.cmake
    -DHALVARON_BUILD_TESTS=OFF -DHALVARON_BUILD_BENCHMARKS=OFF -DHALVARON_BUILD_SERVICE=OFF
    -DHALVARON_BUILD_EXAMPLES=OFF)
execute_process(COMMAND ${CMAKE_COMMAND} ${arguments} -B "${work}/tracked"
    -DHALVARON_TRACK_MEMORY=ON RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(result EQUAL 0)
    message(FATAL_ERROR "configured with the tracker and a shared Crypto++:\n${out}")
endif()
if(NOT err MATCHES "The memory tracker needs the static Crypto\\+\\+ library")
    message(FATAL_ERROR "refused without the reason:\n${err}")
endif()

execute_process(COMMAND ${CMAKE_COMMAND} ${arguments} -B "${work}/untracked"
    -DHALVARON_TRACK_MEMORY=OFF RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "refused without the tracker:\n${err}")
endif()
file(REMOVE_RECURSE "${work}")
