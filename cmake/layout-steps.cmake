# Steps that the packages' layout scripts (debian-layout.cmake, rpm-layout.cmake) share, run by
# CPack on its staging tree.

# Compresses a file with gzip -9n: no name and no time stamp, so that the package comes out the
# same from the same sources.
function(kestrelle_gzip file)
  execute_process(COMMAND gzip -9nf ${file} RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "gzip ${file} failed")
  endif()
endfunction()

# The man pages under `root`, compressed, and the program without the compiler's notes.
function(kestrelle_lay_out_program root)
  file(GLOB manPages ${root}/share/man/man*/*.[1-9])
  foreach(page IN LISTS manPages)
    kestrelle_gzip(${page})
  endforeach()
  if(CPACK_KESTRELLE_STRIP)
    execute_process(COMMAND ${CPACK_KESTRELLE_STRIP} --remove-section=.comment
                            --remove-section=.note ${root}/bin/${CPACK_PACKAGE_NAME}
                    RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "strip ${root}/bin/${CPACK_PACKAGE_NAME} failed")
    endif()
  endif()
endfunction()
