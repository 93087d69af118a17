# Run by CPack between the install into its staging tree and the packing. For the RPM it lays out
# what the Debian package has beside the installed tree and every system expects: the man page
# compressed with gzip -9n (no name, no time stamp), and a binary without the compiler's notes.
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
