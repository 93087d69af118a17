# Tests of a Windows build that run under Wine share one Wine server: a CTest fixture starts it
# before the first of them and ends it after the last. Sets KESTRELLE_EMULATOR_FIXTURE to the
# fixture's name for the tests to require, or to nothing when the emulator is not Wine.
set(KESTRELLE_EMULATOR_FIXTURE "")
set(_kestrelleEmulator ${CMAKE_CROSSCOMPILING_EMULATOR})
if(NOT _kestrelleEmulator)
  return()
endif()
list(POP_BACK _kestrelleEmulator _kestrelleLauncher)
if(NOT _kestrelleLauncher MATCHES "wine")
  return()
endif()
# Whatever stands before the launcher in the emulator command (env and its settings) applies to
# the server too.
add_test(NAME wine.start
         COMMAND ${_kestrelleEmulator} sh ${CMAKE_CURRENT_LIST_DIR}/wine-session.sh start)
add_test(NAME wine.stop
         COMMAND ${_kestrelleEmulator} sh ${CMAKE_CURRENT_LIST_DIR}/wine-session.sh stop)
set_tests_properties(wine.start PROPERTIES FIXTURES_SETUP wine TIMEOUT 300)
set_tests_properties(wine.stop PROPERTIES FIXTURES_CLEANUP wine TIMEOUT 120)
set(KESTRELLE_EMULATOR_FIXTURE wine)
