# The Windows build's tests, all under Wine in one prefix of the build tree.
set(wine_prefix ${CMAKE_BINARY_DIR}/wine-prefix)
set(wine_environment WINEPREFIX=${wine_prefix} WINEDEBUG=-all LC_ALL=C)

add_test(NAME wine.prefix.start
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/wine/wine_prefix.sh start ${wine_prefix})
add_test(NAME wine.prefix.stop
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/wine/wine_prefix.sh stop ${wine_prefix})
set_tests_properties(wine.prefix.start PROPERTIES FIXTURES_SETUP wine)
set_tests_properties(wine.prefix.stop PROPERTIES FIXTURES_CLEANUP wine)

# The job's unit tests and the Win32 backends' contracts, cross-built.
add_executable(job_tests ${job_tests}
    unit/command_tail_test.cpp
    unit/icon_position_test.cpp
    windows/win32_backends_test.cpp)
target_link_libraries(job_tests PRIVATE adaptervalue_test_support adaptervalue_win32
    adaptervalue_framework GTest::gtest_main adaptervalue_warnings)
# The contract case that a registry may skip is an entry of its own, shown as skipped when it
# does.
set(skippable_case "*ANameMustFitTheBufferWithItsNul*")
add_test(NAME job_tests COMMAND job_tests --gtest_filter=-${skippable_case})
add_test(NAME job_tests.long_names COMMAND job_tests --gtest_filter=${skippable_case})
set_tests_properties(job_tests.long_names PROPERTIES SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")

add_executable(launcher wine/launcher.cpp)
add_executable(regdump wine/regdump.cpp)
target_link_libraries(regdump PRIVATE advapi32)
add_executable(regdeny wine/regdeny.cpp)
target_link_libraries(regdeny PRIVATE advapi32)
foreach(tool launcher regdump regdeny)
    target_link_libraries(${tool} PRIVATE adaptervalue_warnings)
endforeach()

add_test(NAME wine.adaptervalue
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/wine/test_adapter_value.py)
set_tests_properties(wine.adaptervalue PROPERTIES ENVIRONMENT
    "ADAPTERVALUE_EXE=$<TARGET_FILE:AdapterValue>;ADAPTERVALUE_LAUNCHER=$<TARGET_FILE:launcher>;ADAPTERVALUE_REGDUMP=$<TARGET_FILE:regdump>;ADAPTERVALUE_REGDENY=$<TARGET_FILE:regdeny>")

add_test(NAME executable
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/windows/test_executable.py
        $<TARGET_FILE:AdapterValue>)

set(wine_tests job_tests job_tests.long_names wine.adaptervalue)
set_tests_properties(${wine_tests} PROPERTIES FIXTURES_REQUIRED wine RESOURCE_LOCK wine-registry)
foreach(test ${wine_tests} wine.prefix.start wine.prefix.stop)
    set_tests_properties(${test} PROPERTIES ENVIRONMENT_MODIFICATION
        "WINEPREFIX=set:${wine_prefix};WINEDEBUG=set:-all;LC_ALL=set:C")
endforeach()
