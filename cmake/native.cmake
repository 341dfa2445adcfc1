# The Linux build: the job on a POSIX log file (and an offline hive, where hivex is present).
add_library(adaptervalue_posix STATIC platform/posix/posix_log_file.cpp)
target_link_libraries(adaptervalue_posix PUBLIC adaptervalue_job PRIVATE adaptervalue_warnings)

# The offline hive build.
find_package(PkgConfig REQUIRED)
pkg_check_modules(HIVEX REQUIRED IMPORTED_TARGET hivex)

# The hive code in three layers, each depending only on the ones before it. The format: the
# on-disk rules, bytes in and bytes or verdicts out, with no descriptor and no hivex.
add_library(adaptervalue_hive_format STATIC
    platform/hive/format/base_block.cpp
    platform/hive/format/errno_text.cpp
    platform/hive/format/log_replay.cpp
    platform/hive/format/marvin32.cpp
    platform/hive/format/transaction_log.cpp
    platform/hive/format/utf.cpp)
target_include_directories(adaptervalue_hive_format PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(adaptervalue_hive_format PRIVATE adaptervalue_warnings)

# The registry view: what the job and --list see of a hive, through hivex.
add_library(adaptervalue_hive_view STATIC
    platform/hive/view/driver_params.cpp
    platform/hive/view/hive_registry.cpp
    platform/hive/view/inventory.cpp)
target_link_libraries(adaptervalue_hive_view PUBLIC adaptervalue_hive_format adaptervalue_job
    PkgConfig::HIVEX PRIVATE adaptervalue_warnings)

# The files: the hive and its logs opened, locked, checked, recovered and saved.
add_library(adaptervalue_hive_files STATIC
    platform/hive/files/changed_pages.cpp
    platform/hive/files/file_hive_image.cpp
    platform/hive/files/file_io.cpp
    platform/hive/files/hibernation.cpp
    platform/hive/files/hive_file.cpp
    platform/hive/files/hive_lock.cpp
    platform/hive/files/hive_logs.cpp
    platform/hive/files/hive_save.cpp
    platform/hive/files/hivex_changes.cpp
    platform/hive/files/in_place_writer.cpp)
target_link_libraries(adaptervalue_hive_files PUBLIC adaptervalue_hive_view
    PRIVATE adaptervalue_warnings)

# All three, for what uses the whole of it.
add_library(adaptervalue_hive INTERFACE)
target_link_libraries(adaptervalue_hive INTERFACE adaptervalue_hive_files)

find_package(nlohmann_json 3 REQUIRED)
# Disk images without a virtual machine: qemu-nbd through libnbd, the partition table read
# here, each NTFS volume through libntfs-3g (soname 89, Debian 12's) in a confined child.
pkg_check_modules(NBD REQUIRED libnbd>=1.14)
pkg_check_modules(NTFS3G REQUIRED IMPORTED_TARGET libntfs-3g=2022.10.3)
pkg_check_modules(SECCOMP REQUIRED IMPORTED_TARGET libseccomp)
add_library(adaptervalue_image STATIC
    platform/image/confined_volume.cpp
    platform/image/disk_image.cpp
    platform/image/nbd_disk.cpp
    platform/image/ntfs_layout.cpp
    platform/image/ntfs_volume.cpp
    platform/image/partition_table.cpp)
# libnbd by its header only: it is loaded when a disk is opened (see nbd_disk.cpp).
target_include_directories(adaptervalue_image PRIVATE ${NBD_INCLUDE_DIRS})
target_link_libraries(adaptervalue_image PUBLIC adaptervalue_hive PkgConfig::NTFS3G
    PkgConfig::SECCOMP PRIVATE adaptervalue_warnings ${CMAKE_DL_LIBS})

add_library(adaptervalue_cli STATIC cli/command_line.cpp cli/hive_job.cpp cli/image_job.cpp
    cli/report.cpp)
target_include_directories(adaptervalue_cli PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(adaptervalue_cli PUBLIC adaptervalue_hive adaptervalue_posix
    adaptervalue_image nlohmann_json::nlohmann_json PRIVATE adaptervalue_warnings)

add_executable(adaptervalue cli/adaptervalue_main.cpp)
target_compile_definitions(adaptervalue PRIVATE ADAPTERVALUE_VERSION="${PROJECT_VERSION}")
target_link_libraries(adaptervalue PRIVATE adaptervalue_cli adaptervalue_hive adaptervalue_posix
    adaptervalue_warnings)

# Installed as a Debian package: the command, its manual page made from its own --help and
# --version (so the two can't drift apart), a changelog, the README and the licence; the page
# and the changelog compressed without a time stamp, as Debian's policy asks.
include(GNUInstallDirs)
find_program(HELP2MAN help2man REQUIRED)
find_program(GZIP gzip REQUIRED)
set(man_page ${PROJECT_BINARY_DIR}/adaptervalue.1)
add_custom_command(OUTPUT ${man_page}.gz
    COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${ADAPTERVALUE_SOURCE_DATE_EPOCH}
        ${HELP2MAN} --no-info --section=1 "--source=AdapterValue ${PROJECT_VERSION}"
        "--name=set a network adapter's registry value in an offline Windows SYSTEM hive"
        --output=${man_page} $<TARGET_FILE:adaptervalue>
    COMMAND ${GZIP} -9nf ${man_page}
    DEPENDS adaptervalue
    VERBATIM)
set(ENV{SOURCE_DATE_EPOCH} ${ADAPTERVALUE_SOURCE_DATE_EPOCH})
string(TIMESTAMP changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(changelog ${PROJECT_BINARY_DIR}/changelog)
set(package_maintainer "AdapterValue developers <maintainers@adaptervalue.invalid>")
file(WRITE ${changelog}
"adaptervalue (${PROJECT_VERSION}) unstable; urgency=medium

  * Release ${PROJECT_VERSION}: the offline command for Windows SYSTEM hives.

 -- ${package_maintainer}  ${changelog_date}
")
add_custom_command(OUTPUT ${changelog}.gz
    COMMAND ${GZIP} -9nkf ${changelog}
    DEPENDS ${changelog}
    VERBATIM)
add_custom_target(man_page ALL DEPENDS ${man_page}.gz ${changelog}.gz)

install(TARGETS adaptervalue RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${man_page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/adaptervalue)
install(FILES ${changelog}.gz DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/adaptervalue)
install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/adaptervalue RENAME copyright)
adaptervalue_stamp_staged_files()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME adaptervalue)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
# --image starts qemu-nbd by its path and loads libnbd when it opens a disk; the other
# libraries come through the shared-library depends.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qemu-utils, libnbd0 (>= 1.14)")
set(CPACK_PACKAGE_CONTACT "${package_maintainer}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "set a network adapter's registry value in an offline Windows SYSTEM hive")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"adaptervalue finds the network adapter of a driver service in the device-class
 tree of a Windows SYSTEM hive file and replaces one string value there (by
 default LogLinkStateEvent), exactly as the AdapterValue Windows tool does on a
 running machine. It is meant for image build pipelines: the hive is checked
 first (and recovered from its transaction logs when it is dirty), and written
 only when the value was changed: in place under a transaction log, as Windows
 writes it, or as a whole new file that replaces it atomically. Licence: MIT.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/normalize_package.cmake)
include(CPack)
