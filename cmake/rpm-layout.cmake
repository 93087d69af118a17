# Run by CPack between the install into its staging tree and the packing. For the RPM it lays out
# what the Debian package has beside the installed tree and every system expects: the man page
# compressed with gzip -9n (no name, no time stamp), and a binary without the compiler's notes;
# and it dates every file SOURCE_DATE_EPOCH.
if(NOT CPACK_GENERATOR STREQUAL "RPM")
  return()
endif()
set(root ${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX})
include(${CMAKE_CURRENT_LIST_DIR}/layout-steps.cmake)
kestrelle_lay_out_program(${root})
# Every file dated SOURCE_DATE_EPOCH: rpmbuild only moves later times back to it, and a file
# checked out before the commit was made (in the worktree that made it) is older.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  execute_process(COMMAND find ${CPACK_TEMPORARY_INSTALL_DIRECTORY} -exec touch -h
                          -d @$ENV{SOURCE_DATE_EPOCH} {} +
                  RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "dating ${CPACK_TEMPORARY_INSTALL_DIRECTORY} failed")
  endif()
endif()
