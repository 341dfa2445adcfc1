# The Linux build: the job on a POSIX log file (and an offline hive, where hivex is present).
add_library(adaptervalue_posix STATIC platform/posix/posix_log_file.cpp)
target_link_libraries(adaptervalue_posix PUBLIC adaptervalue_job PRIVATE adaptervalue_warnings)
