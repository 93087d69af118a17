# Run by CPack between the install into its staging tree and the packing. For the Debian package
# it adds what Debian asks of every package beyond the installed tree: the copyright file in the
# machine-readable format, the package's changelog, lintian's overrides, the man page and the
# changelog compressed with gzip -9n (no name, no time stamp: the package comes out the same from
# the same sources), and a binary without the compiler's notes.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()
if(CPACK_KESTRELLE_STATIC)
  message(WARNING "kestrelle is linked statically in this build, which Debian does not accept "
                  "(lintian: statically-linked-binary): the package preset links it dynamically.")
endif()
set(root ${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX})
set(doc ${root}/share/doc/${CPACK_PACKAGE_NAME})
set(debian ${CPACK_KESTRELLE_DEBIAN_DIR})

# The changelog's newest entry names the version being packed, or the package would claim a
# history it does not have.
set(version ${CPACK_PACKAGE_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE})
file(STRINGS ${debian}/changelog newest LIMIT_COUNT 1)
if(NOT newest MATCHES "^${CPACK_PACKAGE_NAME} \\(([^)]+)\\)" OR NOT CMAKE_MATCH_1 STREQUAL version)
  message(FATAL_ERROR "${debian}/changelog: the newest entry is not for ${version}; add one.")
endif()

include(${CMAKE_CURRENT_LIST_DIR}/layout-steps.cmake)

set(readable OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(COPY ${debian}/copyright DESTINATION ${doc} FILE_PERMISSIONS ${readable})
file(COPY ${debian}/changelog DESTINATION ${doc} FILE_PERMISSIONS ${readable})
file(RENAME ${doc}/changelog ${doc}/changelog.Debian)
kestrelle_gzip(${doc}/changelog.Debian)
file(COPY ${debian}/lintian-overrides DESTINATION ${root}/share/lintian/overrides
     FILE_PERMISSIONS ${readable})
file(RENAME ${root}/share/lintian/overrides/lintian-overrides
     ${root}/share/lintian/overrides/${CPACK_PACKAGE_NAME})
kestrelle_lay_out_program(${root})
