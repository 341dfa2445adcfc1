# Run by cpack on the packages it made: archive fields that tell who packed them, and when,
# take the build's one date and the usual modes instead. A .deb is an ar archive.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
    set(type "")
    if(package MATCHES "\\.deb$")
        set(type --type ar --normalizers +ar)
    endif()
    execute_process(COMMAND strip-nondeterminism ${type} --timestamp $ENV{SOURCE_DATE_EPOCH}
        ${package} COMMAND_ERROR_IS_FATAL ANY)
endforeach()
