#!/usr/bin/env python3
"""Checks firmware images as an SMM core would need them.

Fails on an import table (nothing resolves imports in SMM), a .CRT or .tls
section (initialisers and thread storage that nothing runs), a section both
writable and executable, a missing .reloc (the image cannot move), a
subsystem other than EFI runtime driver (0xC), or any SSE, AVX or x87
instruction in executable code (SMM must leave the interrupted processor's
floating-point state alone).

The objects linked into the image are checked for the same initialiser and
thread-storage sections: the linker folds .CRT into .rdata, or drops it as
unreferenced, so in the image alone a constructor that never runs leaves no
trace.

The files are read through llvm-readobj and llvm-objdump output only.

usage: image_check.py --readobj llvm-readobj-14 --objdump llvm-objdump-14
                      [--object OBJ]... [--object-list objects.txt] IMAGE...
"""
import argparse
import re
import subprocess
import sys

# Registers and instructions that touch the floating-point / vector state.
VECTOR_OPERAND = re.compile(r"%(xmm|ymm|zmm)\d+|%mm\d\b|%k[0-7]\b|%st\b|%st\(\d\)")
STATE_MNEMONICS = {
    "ldmxcsr", "stmxcsr", "vldmxcsr", "vstmxcsr", "fxsave", "fxsave64", "fxrstor",
    "fxrstor64", "xsave", "xsave64", "xsaveopt", "xsaveopt64", "xsavec", "xsavec64",
    "xsaves", "xsaves64", "xrstor", "xrstor64", "xrstors", "xrstors64", "emms", "femms",
    "vzeroupper", "vzeroall",
}


def run(cmd):
    result = subprocess.run(cmd, capture_output=True, text=True)
    if result.returncode != 0:
        raise SystemExit(f"{' '.join(cmd)} failed:\n{result.stderr}")
    return result.stdout


def parse_sections(text):
    """Sections from llvm-readobj --sections: name and characteristic flags."""
    sections = []
    current = None
    for line in text.splitlines():
        line = line.strip()
        if line == "Section {":
            current = {"name": None, "flags": set()}
            sections.append(current)
        elif current is not None:
            m = re.match(r"Name: (\S*)", line)
            if m and current["name"] is None:
                current["name"] = m.group(1)
            m = re.match(r"(IMAGE_SCN_\w+) \(0x[0-9A-Fa-f]+\)", line)
            if m:
                current["flags"].add(m.group(1))
    return sections


def header_values(text):
    values = {}
    for line in text.splitlines():
        m = re.match(r"\s*(\w+): (.*)$", line)
        if m and m.group(1) not in values:
            values[m.group(1)] = m.group(2).strip()
    return values


def check_objects(objects, readobj):
    faults = []
    for obj in objects:
        for s in parse_sections(run([readobj, "--sections", obj])):
            name = s["name"] or "?"
            if name.startswith(".CRT") or name.startswith(".tls"):
                faults.append(f"{obj}: section {name}: initialisers or thread storage "
                              "nothing runs")
    return faults


def check(image, readobj, objdump, object_faults, objects_checked):
    faults = list(object_faults)
    headers = run([readobj, "--file-headers", image])
    values = header_values(headers)
    if "IMAGE_FILE_MACHINE_AMD64" not in values.get("Machine", ""):
        faults.append(f"machine is {values.get('Machine')}, not AMD64")
    if values.get("Magic") != "0x20B":
        faults.append(f"optional header magic {values.get('Magic')}, not PE32+ (0x20B)")
    subsystem = re.search(r"\((0x[0-9A-Fa-f]+)\)", values.get("Subsystem", ""))
    if not subsystem or int(subsystem.group(1), 16) != 0xC:
        faults.append(f"subsystem {values.get('Subsystem')}, not EFI runtime driver (0xC)")
    for directory in ("ImportTable", "IAT", "DelayImportDescriptor", "BoundImport", "TLSTable"):
        size = values.get(directory + "Size", "0x0")
        rva = values.get(directory + "RVA", "0x0")
        if int(size, 16) != 0 or int(rva, 16) != 0:
            faults.append(f"{directory} directory present (RVA {rva}, size {size})")
    if int(values.get("BaseRelocationTableSize", "0x0"), 16) == 0:
        faults.append("no base relocation directory")

    imports = run([readobj, "--coff-imports", image])
    for line in imports.splitlines():
        m = re.match(r"\s*Name: (\S+)", line)
        if m:
            faults.append(f"imports from {m.group(1)}")

    sections = parse_sections(run([readobj, "--sections", image]))
    names = [s["name"] for s in sections]
    for s in sections:
        name = s["name"] or "?"
        if name.startswith(".CRT") or name.startswith(".tls"):
            faults.append(f"section {name}: initialisers or thread storage nothing runs")
        if "IMAGE_SCN_MEM_WRITE" in s["flags"] and "IMAGE_SCN_MEM_EXECUTE" in s["flags"]:
            faults.append(f"section {name} is both writable and executable")
    if ".reloc" not in names:
        faults.append("no .reloc section")

    disassembly = run([objdump, "-d", "--no-show-raw-insn", image])
    vector = []
    for line in disassembly.splitlines():
        m = re.match(r"\s*([0-9a-f]+):\s+(\S+)\s*(.*)$", line)
        if not m:
            continue
        mnemonic, operands = m.group(2), m.group(3)
        if mnemonic in ("rep", "lock", "repne", "notrack") and operands:
            mnemonic, _, operands = operands.partition(" ")
        x87 = mnemonic.startswith("f") and mnemonic not in ("fs", "fwait")
        if VECTOR_OPERAND.search(operands) or mnemonic in STATE_MNEMONICS or x87:
            vector.append(f"0x{m.group(1)}: {mnemonic} {operands}".strip())
    if vector:
        faults.append(f"{len(vector)} floating-point/vector instructions, first: " +
                      "; ".join(vector[:5]))

    if faults:
        print(f"{image}: REFUSED")
        for f in faults:
            print(f"  {f}")
        return False
    print(f"{image}: ok (subsystem 0xC, sections {' '.join(names)}, no imports, "
          f"general registers only; {len(objects_checked)} objects without initialisers)")
    return True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--readobj", required=True)
    parser.add_argument("--objdump", required=True)
    parser.add_argument("--object", action="append", default=[])
    parser.add_argument("--object-list", action="append", default=[])
    parser.add_argument("images", nargs="+")
    args = parser.parse_args()
    objects = list(args.object)
    for listing in args.object_list:
        objects += [line.split("|")[0] for line in open(listing) if line.strip()]
    object_faults = check_objects(objects, args.readobj)
    ok = all([check(image, args.readobj, args.objdump, object_faults, objects) for image in args.images])
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
