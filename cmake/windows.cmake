# The Windows executable: the job on Win32 backends, our small application framework, the shell.
enable_language(RC)
set(CMAKE_RC_FLAGS "${CMAKE_RC_FLAGS} -c 65001")

add_library(adaptervalue_win32 STATIC
    platform/win32/win32_registry.cpp
    platform/win32/win32_log_file.cpp
    platform/win32/global_memory.cpp)
target_link_libraries(adaptervalue_win32 PUBLIC adaptervalue_job advapi32
    PRIVATE adaptervalue_warnings)

add_library(adaptervalue_framework STATIC
    framework/application.cpp
    framework/window.cpp
    framework/command_tail.cpp)
target_include_directories(adaptervalue_framework PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(adaptervalue_framework PUBLIC user32 gdi32 PRIVATE adaptervalue_warnings)
target_compile_definitions(adaptervalue_framework PUBLIC WIN32_LEAN_AND_MEAN NOMINMAX)

# The one version, from project(), into the version resource and the manifest.
configure_file(shell/resources/adapter_value_version.h.in
    ${PROJECT_BINARY_DIR}/generated/adapter_value_version.h @ONLY)
configure_file(shell/resources/adapter_value.manifest.in
    ${PROJECT_BINARY_DIR}/generated/adapter_value.manifest @ONLY)

add_executable(AdapterValue WIN32
    framework/winmain.cpp
    shell/adapter_value_app.cpp
    shell/adapter_value_dlg.cpp
    shell/resources/adapter_value.rc)
target_include_directories(AdapterValue PRIVATE
    ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/shell/resources ${PROJECT_BINARY_DIR}/generated)
target_link_libraries(AdapterValue PRIVATE adaptervalue_framework adaptervalue_win32
    adaptervalue_warnings)
set_source_files_properties(shell/resources/adapter_value.rc PROPERTIES
    OBJECT_DEPENDS "${PROJECT_BINARY_DIR}/generated/adapter_value.manifest")
# No link time in the PE header: with it gone, the header's checksum is stable too.
target_link_options(AdapterValue PRIVATE -s -Wl,--no-insert-timestamp)

install(TARGETS AdapterValue RUNTIME DESTINATION .)
install(FILES README.md LICENSE DESTINATION .)
# Checksums of what the archive holds, made in the staging tree so they match its bytes.
install(CODE [[
    set(root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
    set(sums "")
    foreach(name AdapterValue.exe LICENSE README.md)
        file(SHA256 "${root}/${name}" hash)
        string(APPEND sums "${hash}  ${name}\n")
    endforeach()
    file(WRITE "${root}/SHA256SUMS" "${sums}")
]])
adaptervalue_stamp_staged_files()

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_FILE_NAME "AdapterValue-${PROJECT_VERSION}-win64")
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/normalize_package.cmake)
include(CPack)
