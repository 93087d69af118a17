# Run by CPack between the install into its staging tree and the packing. For the RPM it lays out
# what the Debian package has beside the installed tree and every system expects: the man page
# compressed with gzip -9n (no name, no time stamp), and a binary without the compiler's notes;
# and it dates every file SOURCE_DATE_EPOCH.
if(NOT CPACK_GENERATOR STREQUAL "RPM")
  return()
endif()
set(root ${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX})
file(GLOB manPages ${root}/share/man/man*/*.[1-9])
foreach(page IN LISTS manPages)
  execute_process(COMMAND gzip -9nf ${page} RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "gzip ${page} failed")
  endif()
endforeach()
if(CPACK_KESTRELLE_STRIP)
  execute_process(COMMAND ${CPACK_KESTRELLE_STRIP} --remove-section=.comment --remove-section=.note
                          ${root}/bin/${CPACK_PACKAGE_NAME}
                  RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "strip ${root}/bin/${CPACK_PACKAGE_NAME} failed")
  endif()
endif()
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
