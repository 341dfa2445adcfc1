# The Linux build: the job on a POSIX log file (and an offline hive, where hivex is present).
add_library(adaptervalue_posix STATIC platform/posix/posix_log_file.cpp)
target_link_libraries(adaptervalue_posix PUBLIC adaptervalue_job PRIVATE adaptervalue_warnings)

# The offline hive build.
find_package(PkgConfig REQUIRED)
pkg_check_modules(HIVEX REQUIRED IMPORTED_TARGET hivex)

add_library(adaptervalue_hive STATIC
    platform/hive/hive_registry.cpp
    platform/hive/hive_file.cpp
    platform/hive/utf.cpp)
target_link_libraries(adaptervalue_hive PUBLIC adaptervalue_job PkgConfig::HIVEX
    PRIVATE adaptervalue_warnings)

add_library(adaptervalue_cli STATIC cli/command_line.cpp)
target_include_directories(adaptervalue_cli PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(adaptervalue_cli PRIVATE adaptervalue_warnings)

add_executable(adaptervalue cli/adaptervalue_main.cpp)
target_compile_definitions(adaptervalue PRIVATE ADAPTERVALUE_VERSION="${PROJECT_VERSION}")
target_link_libraries(adaptervalue PRIVATE adaptervalue_cli adaptervalue_hive adaptervalue_posix
    adaptervalue_warnings)
