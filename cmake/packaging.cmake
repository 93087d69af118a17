# Packages of an installed build, by CPack: a Debian package on Linux (`cpack -G DEB`, or the
# package preset), an RPM (`cpack -G RPM`, or the rpm preset), a ZIP on Windows (the
# windows-package preset); and the Windows Installer package, by wixl and msibuild (the msi
# target, or the windows-msi preset). Every one of them comes out the same from the same commit:
# CPack dates every archive member SOURCE_DATE_EPOCH, which packaging/release.sh sets to the
# commit's time.
set(CPACK_PACKAGE_NAME kestrelle)
set(CPACK_PACKAGE_VENDOR "The kestrelle authors")
set(CPACK_PACKAGE_CONTACT "kestrelle maintainers <maintainers@kestrelle.example.org>")
set(CPACK_PACKAGE_HOMEPAGE_URL ${PROJECT_HOMEPAGE_URL})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY ${PROJECT_DESCRIPTION})
# The extended description, as Debian shows it: lines of at most 79 characters. Joined from quoted
# pieces, so that a semicolon in one stays text instead of splitting a list.
string(JOIN "" CPACK_PACKAGE_DESCRIPTION
    "kestrelle rewrites a service client's JSON configuration file in place. It\n"
    "moves the client's three endpoint URLs onto a new API domain, keeping each\n"
    "URL's path, query and fragment, and stores a new OAuth client id and secret.\n"
    "The file is written back in one fixed normal form (members sorted by name,\n"
    "two blanks of indentation); it keeps its owner, group and mode, and a file\n"
    "that would not change is left untouched. The exit status tells a script\n"
    "whether the file holds the new document and whether warnings were printed.")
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
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/debian-layout.cmake
                             ${CMAKE_CURRENT_LIST_DIR}/rpm-layout.cmake)
set(CPACK_KESTRELLE_DEBIAN_DIR ${PROJECT_SOURCE_DIR}/packaging/debian)
set(CPACK_KESTRELLE_STRIP ${CMAKE_STRIP})
set(CPACK_KESTRELLE_STATIC ${KESTRELLE_STATIC})

# The RPM holds the same tree as the Debian package, without what only Debian asks for (its
# copyright file, changelog and lintian's overrides); rpm-layout.cmake compresses the man page.
set(CPACK_RPM_PACKAGE_RELEASE 1)
set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
set(CPACK_RPM_PACKAGE_LICENSE Apache-2.0)
set(CPACK_RPM_PACKAGE_GROUP "Applications/System")
set(CPACK_RPM_PACKAGE_URL ${PROJECT_HOMEPAGE_URL})
set(CPACK_RPM_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_RPM_CHANGELOG_FILE ${PROJECT_SOURCE_DIR}/packaging/rpm/changelog)
# The libraries the executable links to, found by rpmbuild's own dependency generator.
set(CPACK_RPM_PACKAGE_AUTOREQ ON)
set(CPACK_RPM_PACKAGE_AUTOPROV OFF)
set(CPACK_RPM_USER_FILELIST "%license /usr/share/doc/kestrelle/LICENSE")
# Folders the system's own packages own.
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION /usr/share/man /usr/share/man/man1)
# The same bytes from the same commit: the build time and every file's time are
# SOURCE_DATE_EPOCH, the build host a fixed name, and no build-id links are packed.
set(CPACK_RPM_SPEC_MORE_DEFINE
    "%define use_source_date_epoch_as_buildtime 1
%define clamp_mtime_to_source_date_epoch 1
%define _buildhost reproducible
%define packager ${CPACK_PACKAGE_CONTACT}
%define _build_id_links none")

if(WIN32)
  # The Windows Installer package beside the ZIP, of the same stripped files.
  set(kestrelleMsi ${PROJECT_BINARY_DIR}/kestrelle-${PROJECT_VERSION}-win64.msi)
  set(kestrelleMsiFiles ${PROJECT_BINARY_DIR}/msi-files)
  set(kestrelleWxs ${PROJECT_SOURCE_DIR}/packaging/windows/kestrelle.wxs)
  set(kestrelleMakeMsi ${PROJECT_SOURCE_DIR}/packaging/windows/make-msi.sh)
  add_custom_command(
    OUTPUT ${kestrelleMsi}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${kestrelleMsiFiles}
    COMMAND ${CMAKE_COMMAND} --install ${PROJECT_BINARY_DIR} --prefix ${kestrelleMsiFiles} --strip
    COMMAND sh ${kestrelleMakeMsi} ${PROJECT_VERSION} ${kestrelleWxs} ${kestrelleMsiFiles} ${kestrelleMsi}
    DEPENDS kestrelle ${kestrelleWxs} ${kestrelleMakeMsi} ${PROJECT_SOURCE_DIR}/README.md
            ${PROJECT_SOURCE_DIR}/LICENSE
    COMMENT "Windows Installer package ${kestrelleMsi}"
    VERBATIM)
  add_custom_target(msi DEPENDS ${kestrelleMsi})
endif()

include(CPack)
