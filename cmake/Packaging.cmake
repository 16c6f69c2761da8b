# Installs the shared library, the public headers, a CMake package (find_package(halvaron_client
# CONFIG) gives halvaron::client) and a pkg-config file.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set_target_properties(halvaron_client PROPERTIES EXPORT_NAME client
    VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
target_include_directories(halvaron_client INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
add_library(halvaron::client ALIAS halvaron_client)

install(TARGETS halvaron_client EXPORT halvaron_clientTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(DIRECTORY include/halvaron DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

set(HALVARON_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/halvaron_client)
install(EXPORT halvaron_clientTargets NAMESPACE halvaron:: DESTINATION ${HALVARON_CMAKE_DIR})
configure_package_config_file(cmake/halvaron_clientConfig.cmake.in
    ${CMAKE_BINARY_DIR}/halvaron_clientConfig.cmake INSTALL_DESTINATION ${HALVARON_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/halvaron_clientConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/halvaron_clientConfig.cmake
    ${CMAKE_BINARY_DIR}/halvaron_clientConfigVersion.cmake DESTINATION ${HALVARON_CMAKE_DIR})

# Lets a consumer build against this build tree as well: find_package with
# halvaron_client_DIR=<build>.
export(EXPORT halvaron_clientTargets NAMESPACE halvaron::
    FILE ${CMAKE_BINARY_DIR}/halvaron_clientTargets.cmake)

# The pkg-config file finds the prefix from its own place, so the package can be moved.
file(RELATIVE_PATH HALVARON_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" HALVARON_PC_TO_PREFIX "${HALVARON_PC_TO_PREFIX}")
configure_file(cmake/halvaron_client.pc.in ${CMAKE_BINARY_DIR}/halvaron_client.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/halvaron_client.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

if(WIN32)
    # The Windows package: cpack -G ZIP makes halvaron_client-<version>-win32.zip with the DLL in
    # bin/, both import libraries in lib/, the headers, the demo and the text on linking.
    install(FILES ${CMAKE_BINARY_DIR}/halvaron_client.lib DESTINATION ${CMAKE_INSTALL_LIBDIR})
    install(FILES cmake/LINKING-WINDOWS.txt DESTINATION .)
    set(CPACK_GENERATOR ZIP)
    # Without the debug information: 30 MB of it in the DLL alone.
    set(CPACK_STRIP_FILES ON)
    set(CPACK_PACKAGE_FILE_NAME halvaron_client-${PROJECT_VERSION}-win32)
    set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
    include(CPack)
endif()
