#!/usr/bin/env python3
"""Shows that the image build and the image check refuse bad objects.

Each probe is built with the images' own compiler and linker flags, changed
only as far as the defect needs (a flag that would stop the compile earlier
is dropped, so the check is shown to be the last line that holds), and must
be refused with the fault it carries. The well-formed probe must pass, so a
refusal is the defect's doing.

The stack report is shown the same way (tests/pe/probes/stack.cpp): a
large frame reached only through a typed table must be over the budget along
the indirect call, a recursion must be refused as unbounded, a small leaf
must pass.

usage: image_probes.py --toolchain toolchain.json --probes DIR --work DIR
                       --check image_check.py --stack-report stack_report.py
"""
import argparse
import json
import os
import subprocess
import sys

# name, source, compile flags dropped, link flags added, where it must fail,
# text the refusal must contain.
PROBES = [
    ("good", "good.cpp", [], [], None, None),
    ("global_ctor", "global_ctor.cpp", ["-Werror=global-constructors"], [], "check", ".CRT"),
    ("sse", "sse.cpp", ["-mgeneral-regs-only"], [], "check", "floating-point/vector"),
    ("undefined_call", "undefined_call.cpp", [], [], "link", "undefined symbol: NotInTheImage"),
    ("import", "import.cpp", [], ["foreign.lib"], "check", "ImportTable directory present"),
    ("tls", "tls.cpp", [], [], "check", "section .tls"),
    ("writable_code", "good.cpp", [], ["/section:.text,RWE"], "check", "writable and executable"),
    ("no_reloc", "good.cpp", [], ["/fixed"], "check", "no .reloc section"),
    ("application", "good.cpp", [], ["/subsystem:efi_application"], "check", "subsystem"),
]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--toolchain", required=True)
    parser.add_argument("--probes", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--check", required=True)
    parser.add_argument("--stack-report", required=True)
    args = parser.parse_args()
    tc = json.load(open(args.toolchain))
    os.makedirs(args.work, exist_ok=True)

    # An import library for the import probe.
    deffile = os.path.join(args.work, "foreign.def")
    with open(deffile, "w") as f:
        f.write("LIBRARY Foreign.dll\nEXPORTS\n  ForeignCall\n")
    subprocess.run([tc["dlltool"], "-m", "i386:x86-64", "-d", deffile,
                    "-l", os.path.join(args.work, "foreign.lib")], check=True)

    failures = 0
    for name, source, dropped, extra, stage, expected in PROBES:
        obj = os.path.join(args.work, name + ".obj")
        efi = os.path.join(args.work, name + ".efi")
        if os.path.exists(efi):
            os.remove(efi)
        flags = [f for f in tc["cxx_flags"] if f not in dropped]
        compiled = subprocess.run([tc["cxx"], *flags, "-c", os.path.join(args.probes, source),
                                   "-o", obj], capture_output=True, text=True)
        if compiled.returncode != 0:
            print(f"{name}: probe does not compile:\n{compiled.stderr}")
            failures += 1
            continue
        link_flags = list(tc["link_flags"])
        for e in extra:
            if e.startswith("/subsystem:"):
                link_flags = [f for f in link_flags if not f.startswith("/subsystem:")]
        extra = [os.path.join(args.work, e) if e.endswith(".lib") else e for e in extra]
        linked = subprocess.run([tc["linker"], *link_flags, *extra, f"/out:{efi}", obj],
                                capture_output=True, text=True, cwd=args.work)
        out = linked.stdout + linked.stderr
        if linked.returncode != 0:
            if stage == "link" and expected in out:
                print(f"{name}: refused by the link, as it must be ({expected})")
            else:
                print(f"{name}: unexpected link failure:\n{out}")
                failures += 1
            continue
        if stage == "link":
            print(f"{name}: linked, but must not:\n{out}")
            failures += 1
            continue
        checked = subprocess.run([sys.executable, args.check, "--readobj", tc["readobj"],
                                  "--objdump", tc["objdump"], "--object", obj, efi], capture_output=True, text=True)
        out = checked.stdout + checked.stderr
        if stage is None:
            if checked.returncode != 0:
                print(f"{name}: the well-formed probe is refused:\n{out}")
                failures += 1
            else:
                print(f"{name}: passes the check")
        elif checked.returncode != 0 and expected in out:
            print(f"{name}: refused by the check, as it must be ({expected})")
        else:
            print(f"{name}: not refused for '{expected}':\n{out}")
            failures += 1
    failures += stack_probes(tc, args)
    sys.exit(1 if failures else 0)


def stack_probes(tc, args):
    base = os.path.join(args.work, "stack")
    src = os.path.join(args.probes, "stack.cpp")
    for extra in (["-fstack-usage", "-c", "-o", base + ".obj"], ["-S", "-emit-llvm", "-o", base + ".ll"]):
        subprocess.run([tc["cxx"], *tc["cxx_flags"], *extra, src], check=True)
    listing = os.path.join(args.work, "stack_objects.txt")
    with open(listing, "w") as f:
        f.write(f"{base}.obj|{base}.ll|{base}.su|probe|probe\n")
    report = subprocess.run([sys.executable, args.stack_report, "--objects", listing,
                             "--budget", "4096", "--entries", "probe::ThroughTable",
                             "probe::Recurse", "probe::Small"], capture_output=True, text=True)
    out = report.stdout + report.stderr
    expected = [
        ("probe::ThroughTable: ", "OVER BUDGET"),
        ("probe::BigFrame", ""),  # on the printed deepest path
        ("entry probe::Recurse: unbounded, cycle probe::Recurse -> probe::Recurse", ""),
        ("probe::Small: 8 bytes (ok)", ""),
    ]
    missing = [a for a, b in expected
               if not any(a in line and b in line for line in out.splitlines())]
    if report.returncode == 0 or missing:
        print(f"stack report: not refused as it must be (missing {missing}):\n{out}")
        return 1
    print("stack report: over budget through the table, recursion unbounded, leaf ok")
    return 0


if __name__ == "__main__":
    main()
