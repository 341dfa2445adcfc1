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

configure_file(shell/resources/adapter_value_version.h.in
    ${PROJECT_BINARY_DIR}/generated/adapter_value_version.h @ONLY)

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
    OBJECT_DEPENDS "${PROJECT_SOURCE_DIR}/shell/resources/adapter_value.manifest")
