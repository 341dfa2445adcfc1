# The offline hive build's tests: the backend and the file handling in-process, the command
# from outside on generated hives.
add_library(adaptervalue_hive_fixture STATIC hive/hive_fixture.cpp hive/log_fixture.cpp)
target_link_libraries(adaptervalue_hive_fixture PUBLIC adaptervalue_test_support adaptervalue_hive
    PRIVATE adaptervalue_warnings)

add_executable(hive_tests
    hive/hive_registry_test.cpp
    hive/hive_file_test.cpp
    hive/log_replay_test.cpp
    hive/in_place_test.cpp
    hive/command_line_test.cpp)
target_link_libraries(hive_tests PRIVATE adaptervalue_hive_fixture adaptervalue_cli
    GTest::gtest_main adaptervalue_warnings)
gtest_discover_tests(hive_tests)

add_executable(image_tests image/image_test.cpp)
target_link_libraries(image_tests PRIVATE adaptervalue_image GTest::gtest_main
    adaptervalue_warnings)
gtest_discover_tests(image_tests)

add_executable(make_sample_hive hive/make_sample_hive.cpp)
target_link_libraries(make_sample_hive PRIVATE adaptervalue_hive_fixture adaptervalue_warnings)

add_test(NAME adaptervalue.cli
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/hive/test_adaptervalue.py)
set_tests_properties(adaptervalue.cli PROPERTIES ENVIRONMENT
    "ADAPTERVALUE=$<TARGET_FILE:adaptervalue>;MAKE_SAMPLE_HIVE=$<TARGET_FILE:make_sample_hive>")

add_executable(hive_dump hive/hive_dump.cpp)
target_link_libraries(hive_dump PRIVATE adaptervalue_hive_view adaptervalue_warnings)
set_property(TEST adaptervalue.cli APPEND PROPERTY ENVIRONMENT "HIVE_DUMP=$<TARGET_FILE:hive_dump>")

add_executable(replay_hive hive/replay_hive.cpp)
target_link_libraries(replay_hive PRIVATE adaptervalue_hive adaptervalue_warnings)

# Real Windows 10 hives with their logs, and the hive-side safety cases. The classes that may
# skip (no ptrace, not root) are entries of their own, shown as skipped when they do.
set(log_suites
    "adaptervalue.logs\;RealWindows10Hive InPlaceSave FilesBesideTheHive SharedDirectory ParallelRuns"
    "adaptervalue.logs.killed\;KilledSaves"
    "adaptervalue.logs.dry-runs\;DryRuns"
    "adaptervalue.logs.ntfs\;NtfsVolume")
foreach(suite ${log_suites})
    list(GET suite 0 name)
    list(GET suite 1 classes)
    separate_arguments(classes)
    add_test(NAME ${name}
        COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/hive/test_transaction_logs.py
            ${classes})
    set_tests_properties(${name} PROPERTIES
        SKIP_REGULAR_EXPRESSION "\\.\\.\\. skipped '"
        ENVIRONMENT
        "ADAPTERVALUE=$<TARGET_FILE:adaptervalue>;REPLAY_HIVE=$<TARGET_FILE:replay_hive>;MAKE_SAMPLE_HIVE=$<TARGET_FILE:make_sample_hive>;REAL_HIVES=${PROJECT_SOURCE_DIR}/tests/data/realhives")
endforeach()

# Disk images made from scratch (mkntfs, sfdisk, qemu-img), changed through qemu-nbd and a
# confined libntfs-3g; they need root for the FUSE mounts that build them. Not under the
# sanitizers, whose runtime makes calls that the volume reader's confinement forbids (the fuzz
# build runs the volume layer under them, unconfined).
if(NOT ADAPTERVALUE_SANITIZE)
add_test(NAME adaptervalue.images
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/image/test_images.py)
set_tests_properties(adaptervalue.images PROPERTIES
    SKIP_REGULAR_EXPRESSION "\\.\\.\\. skipped '"
    TIMEOUT 900
    ENVIRONMENT
    "ADAPTERVALUE=$<TARGET_FILE:adaptervalue>;MAKE_SAMPLE_HIVE=$<TARGET_FILE:make_sample_hive>;REAL_HIVES=${PROJECT_SOURCE_DIR}/tests/data/realhives")
endif()
