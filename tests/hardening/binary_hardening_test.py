#!/usr/bin/env python3
"""Checks that a built kestrelle carries the platform's exploit mitigations, from the file itself.

    binary_hardening_test.py elf BINARY static|dynamic
    binary_hardening_test.py pe KESTRELLE.EXE

ELF (read with binutils' readelf, nm and objdump): a position-independent executable (a static
PIE when linked statically: no interpreter, no shared library), relocations read-only after start
(GNU_RELRO and immediate binding), a stack that is not executable, calls to the stack protector's
check, and, where the compiler has control-flow protection, endbr64 at the entry of every global
function of the program's own code (Debian 12's hardening-check cannot see it: the system's
start-up objects lack the property note, so the linked file has none).

PE (read with pefile): address space layout randomisation with high entropy, with the relocations
it needs kept; data execution prevention; no section both writable and executable.

Exit status 77 (skipped) when a tool is missing, 1 instead where KESTRELLE_NO_SKIP is set.
"""

import os
import re
import shutil
import subprocess
import sys


def skip(reason):
    if os.environ.get("KESTRELLE_NO_SKIP"):
        print(f"FAILED: {reason}, and KESTRELLE_NO_SKIP is set")
        sys.exit(1)
    print(f"skipped: {reason}")
    sys.exit(77)


def output(*command):
    return subprocess.run(command, check=True, capture_output=True, text=True).stdout


def compiler_has_cf_protection():
    compiler = os.environ.get("KESTRELLE_CXX", "c++")
    probe = subprocess.run([compiler, "-fcf-protection", "-E", "-x", "c++", "-", "-o", os.devnull],
                           input="", capture_output=True, text=True)
    return probe.returncode == 0


def elf_failures(binary, linking):
    for tool in ("readelf", "nm", "objdump"):
        if shutil.which(tool) is None:
            skip(f"{tool} is missing (Debian: binutils)")
    header = output("readelf", "-hlW", binary)
    dynamic = output("readelf", "-dW", binary)
    segments = {line.split()[0]: line.split() for line in header.splitlines()
                if re.match(r"\s+[A-Z_]+\s+0x", line)}
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.*)\]", dynamic)
    flags = " ".join(re.findall(r"\(FLAGS(?:_1)?\)\s+(?:Flags: )?(.*)", dynamic))
    symbols = output("nm", binary)

    checks = [
        ("a position-independent executable (ELF type DYN)",
         re.search(r"Type:\s+DYN", header) is not None),
        ("relocations made read-only after start (GNU_RELRO)", "GNU_RELRO" in segments),
        ("immediate binding (BIND_NOW)", "BIND_NOW" in flags or " NOW" in f" {flags}"),
        ("a stack that is not executable (GNU_STACK RW)",
         "GNU_STACK" in segments and segments["GNU_STACK"][-2] == "RW"),
    ]
    if linking == "static":
        checks += [
            ("no program interpreter (static)", "INTERP" not in segments),
            ("no shared library (static)", not needed),
        ]
    else:
        checks.append(("a program interpreter (dynamic)", "INTERP" in segments))

    # The program's own functions (global ones, by address: a constructor's aliases share one),
    # and the first instruction at each function's address.
    own = {}
    for fields in (line.split() for line in symbols.splitlines()):
        if len(fields) == 3 and fields[1] in "Tt" and re.match(r"_ZN9kestrelle|main$", fields[2]):
            own[int(fields[0], 16)] = (fields[2], fields[1] == "T")
    first = {}
    calls_check = set()
    address = None
    for line in output("objdump", "-d", "--no-show-raw-insn", binary).splitlines():
        match = re.match(r"([0-9a-f]+) <.*>:$", line)
        if match:
            address = int(match.group(1), 16)
            continue
        if address in own and "\t" in line:
            first.setdefault(address, line.split("\t")[1].split()[0])
            if "<__stack_chk_fail" in line:
                calls_check.add(address)
    checks.append(("calls to the stack protector's check (__stack_chk_fail) in its own code",
                   bool(calls_check)))
    if compiler_has_cf_protection():
        # A function that is only called directly, and never through a pointer, needs no landing
        # mark, and g++ leaves it out of local functions; every global one must have it.
        globals_ = [a for a, (_, is_global) in own.items() if is_global]
        unmarked = sorted(own[a][0] for a in globals_ if first.get(a) != "endbr64")
        checks.append((f"endbr64 at the entry of the program's {len(globals_)} global functions",
                       globals_ and not unmarked))
        if unmarked:
            print("without endbr64: " + ", ".join(unmarked[:10]))
    return [what for what, passed in checks if not passed]


def pe_failures(exe):
    try:
        import pefile
    except ImportError:
        skip("python3's pefile is missing (Debian: python3-pefile)")
    pe = pefile.PE(exe, fast_load=True)
    characteristics = pe.OPTIONAL_HEADER.DllCharacteristics
    flag = pefile.DLL_CHARACTERISTICS
    relocations = pe.OPTIONAL_HEADER.DATA_DIRECTORY[
        pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_BASERELOC"]]
    executable_data = [section.Name.rstrip(b"\0").decode() for section in pe.sections
                       if section.Characteristics & pefile.SECTION_CHARACTERISTICS[
                           "IMAGE_SCN_MEM_EXECUTE"]
                       and section.Characteristics & pefile.SECTION_CHARACTERISTICS[
                           "IMAGE_SCN_MEM_WRITE"]]
    checks = [
        ("a 64-bit program (PE32+)", pe.OPTIONAL_HEADER.Magic == 0x20B),
        ("ASLR (DYNAMIC_BASE)",
         characteristics & flag["IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE"] != 0),
        ("ASLR with high entropy (HIGH_ENTROPY_VA)",
         characteristics & flag["IMAGE_DLLCHARACTERISTICS_HIGH_ENTROPY_VA"] != 0),
        ("the base relocations ASLR needs",
         relocations.Size > 0 and not pe.FILE_HEADER.Characteristics
         & pefile.IMAGE_CHARACTERISTICS["IMAGE_FILE_RELOCS_STRIPPED"]),
        ("DEP (NX_COMPAT)", characteristics & flag["IMAGE_DLLCHARACTERISTICS_NX_COMPAT"] != 0),
        ("no section both writable and executable", not executable_data),
    ]
    if executable_data:
        print("writable and executable: " + ", ".join(executable_data))
    return [what for what, passed in checks if not passed]


def main():
    if len(sys.argv) >= 3 and sys.argv[1] == "elf" and sys.argv[3:] in (["static"], ["dynamic"]):
        failures = elf_failures(sys.argv[2], sys.argv[3])
    elif len(sys.argv) == 3 and sys.argv[1] == "pe":
        failures = pe_failures(sys.argv[2])
    else:
        sys.exit(__doc__)
    for what in failures:
        print(f"FAILED: {sys.argv[2]} lacks {what}")
    if not failures:
        print(f"{sys.argv[2]}: every mitigation is there")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
