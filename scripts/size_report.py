#!/usr/bin/env python3
"""Code and data size of the firmware images and of each layer, held against
a committed baseline.

Per image: .text, .rdata and .data (with .bss) as mapped, from the image's
section headers. Per layer: the same three summed over the layer's
firmware-target objects, before the linker drops unreferenced functions and
folds duplicates (so a layer's figures show what it brings, not what one
image keeps of it).

A figure may move by up to max(64 bytes, 1 %) from the baseline; beyond
that, or a figure added or gone, the report fails until the baseline is
rewritten on purpose with --update (cmake --build <dir> --target
firmware_size_baseline) and committed with the change.

usage: size_report.py --readobj llvm-readobj-14 --baseline FILE
                      [--image name=file.efi]... [--objects driver=objects.txt]... [--update]
"""
import argparse
import re
import subprocess
import sys

KINDS = (".text", ".rdata", ".data")


def kind_of(section):
    for prefix, kind in ((".text", ".text"), (".rdata", ".rdata"), (".data", ".data"),
                         (".bss", ".data")):
        if section == prefix or section.startswith(prefix + "$"):
            return kind
    return None


def sections(readobj, files):
    """{file: [(name, virtual size, raw size)]} from one llvm-readobj run."""
    out = subprocess.run([readobj, "--sections", *files], capture_output=True, text=True,
                         check=True).stdout
    result, current, section = {}, None, None
    for line in out.splitlines():
        m = re.match(r"File: (.*)$", line)
        if m:
            current = m.group(1)
            result[current] = []
            continue
        line = line.strip()
        if line == "Section {":
            section = {"name": None, "virtual": 0, "raw": 0}
            result[current].append(section)
        elif section is not None:
            m = re.match(r"Name: (\S+)", line)
            if m and section["name"] is None:
                section["name"] = m.group(1)
            m = re.match(r"VirtualSize: (0x[0-9A-Fa-f]+)", line)
            if m:
                section["virtual"] = int(m.group(1), 16)
            m = re.match(r"RawDataSize: (\d+)", line)
            if m:
                section["raw"] = int(m.group(1))
    return result


def measure(args):
    figures = {}
    for given in args.image:
        name, path = given.split("=", 1)
        for s in sections(args.readobj, [path])[path]:
            kind = kind_of(s["name"])
            if kind:
                key = f"image {name} {kind}"
                figures[key] = figures.get(key, 0) + (s["virtual"] or s["raw"])
    for given in args.objects:
        driver, listing = given.split("=", 1)
        layer_of = {}
        for line in open(listing):
            if line.strip():
                fields = line.strip().split("|")
                layer_of[fields[0]] = fields[3]
        for obj, secs in sections(args.readobj, list(layer_of)).items():
            for s in secs:
                kind = kind_of(s["name"])
                if kind:
                    key = f"layer {driver} {layer_of[obj]} {kind}"
                    figures[key] = figures.get(key, 0) + s["raw"]
        for layer in set(layer_of.values()):
            for kind in KINDS:
                figures.setdefault(f"layer {driver} {layer} {kind}", 0)
    return figures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--readobj", required=True)
    parser.add_argument("--baseline", required=True)
    parser.add_argument("--image", action="append", default=[])
    parser.add_argument("--objects", action="append", default=[])
    parser.add_argument("--update", action="store_true")
    args = parser.parse_args()
    figures = measure(args)

    if args.update:
        with open(args.baseline, "w") as f:
            f.write("# Firmware size baseline in bytes: scripts/size_report.py compares every\n"
                    "# build with it. Rewrite it on purpose with\n"
                    "#   cmake --build <dir> --target firmware_size_baseline\n"
                    "# and commit it with the change that moves the figures.\n")
            for key in sorted(figures):
                f.write(f"{key} {figures[key]}\n")
        print(f"wrote {len(figures)} figures to {args.baseline}")
        return

    baseline = {}
    for line in open(args.baseline):
        line = line.split("#")[0].strip()
        if line:
            key, value = line.rsplit(" ", 1)
            baseline[key] = int(value)
    faults = []
    print(f"{'figure':<48} {'bytes':>9} {'baseline':>9} {'change':>8}")
    for key in sorted(set(figures) | set(baseline)):
        now, then = figures.get(key), baseline.get(key)
        if now is None:
            faults.append(f"{key}: in the baseline, no longer measured")
            continue
        if then is None:
            faults.append(f"{key}: {now} bytes, not in the baseline")
            print(f"{key:<48} {now:>9} {'-':>9}")
            continue
        change = now - then
        print(f"{key:<48} {now:>9} {then:>9} {change:>+8}")
        if abs(change) > max(64, then // 100):
            faults.append(f"{key}: {now} bytes, baseline {then} ({change:+d})")
    for f in faults:
        print(f"  MOVED: {f}")
    if faults:
        print("If the change is meant, rewrite the baseline: cmake --build <build dir> "
              "--target firmware_size_baseline, and commit tests/pe/size_baseline.txt.")
    sys.exit(1 if faults else 0)


if __name__ == "__main__":
    main()
