# What `cmake --install BUILD --prefix P` lays out, and what the packages hold. On POSIX the usual
# tree under P, by GNUInstallDirs: bin/kestrelle, share/man/man1/kestrelle.1 and
# share/doc/kestrelle/. On Windows the program and its documents side by side, as a user unpacks
# them from the ZIP.
if(WIN32)
  set(kestrelleBinDir .)
  set(kestrelleDocDir .)
else()
  set(kestrelleBinDir ${CMAKE_INSTALL_BINDIR})
  set(kestrelleDocDir ${CMAKE_INSTALL_DOCDIR})
  install(FILES docs/kestrelle.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()
install(TARGETS kestrelle RUNTIME DESTINATION ${kestrelleBinDir})
install(FILES README.md LICENSE DESTINATION ${kestrelleDocDir})
