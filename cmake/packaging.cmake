# Packages of an installed build, by CPack: a Debian package on Linux (`cpack -G DEB`, or the
# package preset), a ZIP on Windows (the windows-package preset).
set(CPACK_PACKAGE_NAME kestrelle)
set(CPACK_PACKAGE_VENDOR "The kestrelle authors")
set(CPACK_PACKAGE_CONTACT "kestrelle maintainers <maintainers@kestrelle.example.org>")
set(CPACK_PACKAGE_HOMEPAGE_URL ${PROJECT_HOMEPAGE_URL})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY ${PROJECT_DESCRIPTION})
# The extended description, as Debian shows it: lines of at most 79 characters.
set(CPACK_PACKAGE_DESCRIPTION
    "kestrelle rewrites a service client's JSON configuration file in place. It\n"
    "moves the client's three endpoint URLs onto a new API domain, keeping each\n"
    "URL's path, query and fragment, and stores a new OAuth client id and secret.\n"
    "The file is written back in one fixed normal form (members sorted by name,\n"
    "two blanks of indentation); it keeps its owner, group and mode, and a file\n"
    "that would not change is left untouched. The exit status tells a script\n"
    "whether the file holds the new document and whether warnings were printed.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_CHECKSUM SHA256)
# Directories as every system expects them, whatever the umask of the one that packs.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME win64)
else()
  set(CPACK_GENERATOR DEB)
endif()

set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${CPACK_PACKAGE_CONTACT})
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The libraries the executable links to, by dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# What Debian adds to the installed tree (the copyright file, the changelog, lintian's overrides,
# compressed man page) is added by this script, which CPack runs before it packs.
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/debian-layout.cmake)
set(CPACK_KESTRELLE_DEBIAN_DIR ${PROJECT_SOURCE_DIR}/packaging/debian)
set(CPACK_KESTRELLE_STRIP ${CMAKE_STRIP})
set(CPACK_KESTRELLE_STATIC ${KESTRELLE_STATIC})

include(CPack)
