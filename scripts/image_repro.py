#!/usr/bin/env python3
"""Rebuilds a firmware image twice from copies of its sources at two other
places and checks that all three files are byte-identical: the image depends
only on the sources and the tools, not on where the tree or the build lies
or when it was built.

usage: image_repro.py --recipe recipe.json --work DIR --image built.efi
"""
import argparse
import concurrent.futures
import filecmp
import json
import os
import shutil
import subprocess
import sys


def relocate(text, recipe, root):
    # The build tree may lie inside the source tree: map the longer path first.
    text = text.replace(recipe["build_dir"], os.path.join(root, "build"))
    return text.replace(recipe["source_dir"], root)


def build(recipe, root):
    if os.path.exists(root):
        shutil.rmtree(root)
    shutil.copytree(os.path.join(recipe["source_dir"], "src"), os.path.join(root, "src"))
    jobs = []
    for i, c in enumerate(recipe["compiles"]):
        src = c["src"]
        new_src = relocate(src, recipe, root)
        if not os.path.exists(new_src):  # generated in the build tree
            os.makedirs(os.path.dirname(new_src), exist_ok=True)
            shutil.copy(src, new_src)
        obj = os.path.join(root, "obj", f"{i:03d}.obj")
        flags = [relocate(f, recipe, root) for f in c["flags"]]
        jobs.append([recipe["cxx"], *flags, "-c", new_src, "-o", obj])
    os.makedirs(os.path.join(root, "obj"))
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        results = list(pool.map(lambda cmd: subprocess.run(cmd, capture_output=True, text=True),
                                jobs))
    for cmd, r in zip(jobs, results):
        if r.returncode != 0:
            raise SystemExit(f"compile failed: {' '.join(cmd)}\n{r.stderr}")
    efi = os.path.join(root, "image.efi")
    objs = [j[-1] for j in jobs]
    r = subprocess.run([recipe["linker"], *recipe["link_flags"], f"/out:{efi}", *objs],
                       capture_output=True, text=True)
    if r.returncode != 0:
        raise SystemExit(f"link failed:\n{r.stdout}{r.stderr}")
    return efi


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--recipe", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--image", required=True)
    args = parser.parse_args()
    recipe = json.load(open(args.recipe))
    first = build(recipe, os.path.join(args.work, "a"))
    second = build(recipe, os.path.join(args.work, "deeper", "path", "b"))
    ok = True
    for other in (first, second):
        if not filecmp.cmp(args.image, other, shallow=False):
            print(f"{other} differs from {args.image}")
            ok = False
    if ok:
        print(f"{args.image}: rebuilt twice elsewhere, {os.path.getsize(args.image)} bytes, "
              "byte-identical")
        shutil.rmtree(args.work)
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
