# The same commit gives the same bytes, whatever the checkout's path, the time and the user.
# One date for everything that stamps one: the commit's own, unless the caller sets
# SOURCE_DATE_EPOCH. It is read when the build tree is configured.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
    set(ADAPTERVALUE_SOURCE_DATE_EPOCH "$ENV{SOURCE_DATE_EPOCH}")
else()
    execute_process(COMMAND git log -1 --format=%ct
        WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
        OUTPUT_VARIABLE ADAPTERVALUE_SOURCE_DATE_EPOCH
        OUTPUT_STRIP_TRAILING_WHITESPACE
        RESULT_VARIABLE git_status
        ERROR_QUIET)
    if(NOT git_status EQUAL 0 OR ADAPTERVALUE_SOURCE_DATE_EPOCH STREQUAL "")
        message(WARNING "not a git checkout and no SOURCE_DATE_EPOCH: artifacts carry the date 0")
        set(ADAPTERVALUE_SOURCE_DATE_EPOCH 0)
    endif()
endif()

# No path of the checkout in the objects: sources and the build tree below it read as ".".
add_compile_options(-ffile-prefix-map=${PROJECT_SOURCE_DIR}=.)

# Staged files get the one date (the archives take their members' times from them), and the
# directories the usual mode whatever the packer's umask, as the last install step, after
# stripping.
function(adaptervalue_stamp_staged_files)
    install(CODE "
        set(root \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
        file(GLOB_RECURSE staged LIST_DIRECTORIES true \"\${root}/*\")
        set(directories \"\${root}\")
        foreach(path IN LISTS staged)
            if(IS_DIRECTORY \"\${path}\" AND NOT IS_SYMLINK \"\${path}\")
                list(APPEND directories \"\${path}\")
            endif()
        endforeach()
        execute_process(COMMAND chmod 755 \${directories} COMMAND_ERROR_IS_FATAL ANY)
        execute_process(COMMAND touch -h -d @${ADAPTERVALUE_SOURCE_DATE_EPOCH} \${staged} \"\${root}\"
            COMMAND_ERROR_IS_FATAL ANY)
    ")
endfunction()

# cpack itself, and what it runs, see the date too; then the archives' own headers lose the
# owner, mode and time fields that would tell who packed them and when.
find_program(STRIP_NONDETERMINISM strip-nondeterminism REQUIRED)
configure_file(${PROJECT_SOURCE_DIR}/cmake/cpack_project_config.cmake.in
    ${PROJECT_BINARY_DIR}/cpack_project_config.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/cpack_project_config.cmake)
