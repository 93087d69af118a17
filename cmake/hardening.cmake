# The exploit mitigations of the platform, for the program and the libraries it is made of (the
# tests link the same libraries). Each is checked on the built binaries rather than assumed:
# tests/hardening/ reads the ELF or PE file, and CI runs Debian's hardening-check on the package's
# binary. Measured with bench/run.py --baseline, none costs more than the noise of the machine
# (README, "Hardened binaries").
option(KESTRELLE_HARDEN "Build kestrelle with the platform's exploit mitigations" ON)
if(NOT KESTRELLE_HARDEN)
  return()
endif()
include(CheckCXXCompilerFlag)

if(WIN32)
  # Address space layout randomisation with 64-bit entropy (which needs the relocations kept in
  # the file), and data that cannot run as code. Recent mingw-w64 linkers set them by default;
  # they are named here so that an older one sets them too.
  add_link_options(LINKER:--dynamicbase LINKER:--high-entropy-va LINKER:--nxcompat)
  return()
endif()

# A position-independent executable, so that the program too is loaded at a random address. A
# static link keeps it by linking as a static PIE (src/CMakeLists.txt).
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
include(CheckPIESupported)
check_pie_supported()
add_compile_options(-fstack-protector-strong)
# Checked copies where the sizes are known. glibc wants optimisation for it, and a sanitizer
# checks the same calls its own way.
if(NOT CMAKE_CXX_FLAGS MATCHES "-fsanitize")
  add_compile_definitions($<$<NOT:$<CONFIG:Debug>>:_FORTIFY_SOURCE=2>)
endif()
# Indirect branches may land only where a function begins (endbr64), where the processor
# enforces it.
check_cxx_compiler_flag(-fcf-protection kestrelleHasCfProtection)
if(kestrelleHasCfProtection)
  add_compile_options(-fcf-protection)
endif()
# Relocations resolved at start and then made read-only.
add_link_options(LINKER:-z,relro LINKER:-z,now)
