#!/usr/bin/env python3
"""Worst-path stack depth of a driver's entries, from its firmware-target build.

Frames come from the compiler's -fstack-usage records (.su), plus 8 bytes
per call for the return address. Call edges come from the optimised IR of
the same compile (.ll, typed pointers): a direct call is an edge to its
callee; an llvm.memcpy/memmove/memset intrinsic is an edge to the image's
own function of that name; an indirect call is an edge to every function of
the driver whose address is taken anywhere and whose type matches the call's
type exactly. The tree calls only through tables typed with the slot's own
function type (never through a cast function pointer), so that set holds
every function the call can reach. An indirect call no driver function
matches is a call into the platform (SMST, protocols); the platform's own
frames are not the driver's and are covered by the reserve the budget leaves.

A cycle in the graph (recursion, or one that type matching cannot rule out)
has no bound and fails the report, naming the cycle, unless the bounds file
names a function of it with the most times it can be on one path, and why.
A frame of dynamic size, or a call to a function the driver does not
define, fails too.

usage: stack_report.py --objects objects.txt --budget BYTES [--bounds FILE]
                       --entries ns::Name...
objects.txt lines: obj|ll|su|layer|library
bounds lines: ns::Name <times on one path>  # why
"""
import argparse
import re
import sys

RETURN_ADDRESS = 8
NAME = r'@(?:"([^"]*)"|([-\w.$]+))'
ATTR_WORDS = {
    "define", "declare", "tail", "musttail", "notail", "call", "dso_local", "dso_preemptable",
    "internal", "private", "linkonce_odr", "weak_odr", "linkonce", "weak", "external",
    "available_externally", "hidden", "protected", "default", "unnamed_addr",
    "local_unnamed_addr", "noundef", "zeroext", "signext", "inreg", "noalias", "nonnull",
    "fastcc", "coldcc", "win64cc", "x86_64_sysvcc", "ccc", "nnan", "ninf", "nsz", "arcp",
    "contract", "afn", "reassoc", "fast", "dllexport", "dllimport",
}
ATTR_PATTERN = re.compile(r"(dereferenceable(_or_null)?\(\d+\)|align \d+|cc \d+|addrspace\(\d+\))\s*")


def skip_space(s, i):
    while i < len(s) and s[i] == " ":
        i += 1
    return i


def split_top(s):
    """Splits an argument list at commas outside brackets and quotes."""
    parts, depth, start, quoted = [], 0, 0, False
    for i, ch in enumerate(s):
        if ch == '"':
            quoted = not quoted
        elif quoted:
            continue
        elif ch in "([{<":
            depth += 1
        elif ch in ")]}>":
            depth -= 1
        elif ch == "," and depth == 0:
            parts.append(s[start:i])
            start = i + 1
    if s[start:].strip():
        parts.append(s[start:])
    return parts


def matching(s, i, open_ch, close_ch):
    """Index just past the bracket that closes the one at s[i]."""
    depth, quoted = 0, False
    for j in range(i, len(s)):
        ch = s[j]
        if ch == '"':
            quoted = not quoted
        elif quoted:
            continue
        elif ch == open_ch:
            depth += 1
        elif ch == close_ch:
            depth -= 1
            if depth == 0:
                return j + 1
    raise ValueError(f"unbalanced {open_ch} in {s}")


def parse_type(s, i):
    """Parses an IR type at s[i]; returns (normalised text, index after it)."""
    i = skip_space(s, i)
    if s.startswith('%"', i):
        end = s.index('"', i + 2) + 1
        t = s[i:end]
        i = end
    elif s[i] == "%":
        m = re.compile(r"%[-\w.$:]+").match(s, i)
        t, i = m.group(0), m.end()
    elif s[i] == "[":
        end = matching(s, i, "[", "]")
        m = re.match(r"\[(\d+) x (.*)\]$", s[i:end])
        t = f"[{m.group(1)} x {parse_type(m.group(2), 0)[0]}]"
        i = end
    elif s.startswith("<{", i):
        end = matching(s, i + 1, "{", "}") + 1
        t = "<{" + ",".join(parse_type(p, 0)[0] for p in split_top(s[i + 2:end - 2])) + "}>"
        i = end
    elif s[i] == "{":
        end = matching(s, i, "{", "}")
        t = "{" + ",".join(parse_type(p, 0)[0] for p in split_top(s[i + 1:end - 1])) + "}"
        i = end
    elif s[i] == "<":
        end = matching(s, i, "<", ">")
        t, i = s[i:end], end
    else:
        m = re.compile(r"i\d+|void|half|bfloat|float|double|x86_fp80|fp128|ptr|metadata|label|"
                       r"x86_mmx|token").match(s, i)
        if not m:
            raise ValueError(f"no type at: {s[i:i + 40]}")
        t, i = m.group(0), m.end()
    # Named struct types get a numeric suffix where a module holds two of
    # the same name; matching ignores it (a wider match, never a missed one).
    t = re.sub(r'\.\d+(?="?$)', "", t)
    while True:
        j = skip_space(s, i)
        if j < len(s) and s[j] == "*":
            t += "*"
            i = j + 1
        elif s.startswith("addrspace(", j):
            i = s.index(")", j) + 1
        elif j < len(s) and s[j] == "(":
            end = matching(s, j, "(", ")")
            params = [p.strip() if p.strip() == "..." else parse_type(p, 0)[0]
                      for p in split_top(s[j + 1:end - 1])]
            t = f"{t} ({','.join(params)})"
            i = end
        else:
            return t, i


def skip_attributes(s, i):
    while True:
        i = skip_space(s, i)
        m = ATTR_PATTERN.match(s, i)
        if m:
            i = m.end()
            continue
        m = re.compile(r"[a-z_]+\b").match(s, i)
        if m and m.group(0) in ATTR_WORDS:
            i = m.end()
            continue
        return i


def param_types(arglist):
    types = []
    for p in split_top(arglist):
        p = p.strip()
        if p == "...":
            types.append("...")
        elif p:
            types.append(parse_type(p, 0)[0])
    return tuple(types)


def name_at(s, i):
    m = re.compile(NAME).match(s, i)
    return (m.group(1) or m.group(2), m.end()) if m else (None, i)


class Module:
    def __init__(self):
        self.defined = {}     # name -> (ret, params)
        self.calls = {}       # name -> list of ("direct", callee) / ("indirect", sig)
        self.referenced = set()  # function names seen outside a callee position


def parse_ll(path, module, errors):
    current = None
    for number, raw in enumerate(open(path, encoding="utf-8", errors="replace"), 1):
        line = raw.rstrip("\n")
        try:
            parse_line(line, module, current)
        except ValueError as e:
            # A call this reader cannot follow could go anywhere: no bound.
            errors.append(f"{path}:{number}: cannot read: {e}")
        if line.startswith("define available_externally "):
            current = None
        elif line.startswith("define "):
            current = name_at(line, line.index(" @") + 1)[0]
        elif line == "}":
            current = None


def parse_line(line, module, current):
    """Records a definition, the calls of the current function and the
    functions a line refers to."""
    # available_externally bodies exist only for inlining; the function
    # itself is another module's.
    if line.startswith("declare ") or line.startswith("define available_externally "):
        return
    if line.startswith("define "):
        at = line.index(" @")
        ret = parse_type(line[skip_attributes(line, 0):at], 0)[0]
        name, after = name_at(line, at + 1)
        end = matching(line, after, "(", ")")
        module.defined[name] = (ret, param_types(line[after + 1:end - 1]))
        module.calls.setdefault(name, [])
        rest = line[end:]
        for m in re.finditer(NAME, rest):
            module.referenced.add(m.group(1) or m.group(2))
        return
    if line == "}":
        return
    names = [m.group(1) or m.group(2) for m in re.finditer(NAME, line)]
    m = re.search(r"\b(?:tail |musttail |notail )?call ", line)
    if current is not None and m:
        i = skip_attributes(line, m.end())
        ret, i = parse_type(line, i)
        i = skip_space(line, i)
        if line.startswith("asm ", i):
            pass  # inline assembly: no call
        elif line[i] == "@":
            callee, after = name_at(line, i)
            names.remove(callee)
            module.calls[current].append(("direct", callee))
        elif line.startswith("bitcast (", i):
            callee, _ = name_at(line, line.index("@", i))
            names.remove(callee)
            module.calls[current].append(("direct", callee))
        elif line[i] == "%":
            callee_end = re.compile(r'%(?:"[^"]*"|[-\w.$]+)').match(line, i).end()
            end = matching(line, callee_end, "(", ")")
            args = param_types(line[callee_end + 1:end - 1])
            if " (" in ret:  # a full function type was written (varargs)
                sig = ret
            else:
                sig = f"{ret} ({','.join(args)})"
            module.calls[current].append(("indirect", sig))
        else:
            raise ValueError(f"call of an unknown form: {line.strip()[:80]}")
    for n in names:
        module.referenced.add(n)


def parse_su(path, frames, dynamic):
    try:
        lines = open(path).readlines()
    except FileNotFoundError:
        return  # a source without functions (constant tables) writes none
    for line in lines:
        fields = line.rstrip("\n").split("\t")
        if len(fields) < 3:
            continue
        name = fields[0].rsplit(":", 1)[1]
        frames[name] = max(frames.get(name, 0), int(fields[1]))
        if fields[2] != "static":
            dynamic.add(name)


def readable(name):
    """ns::Name from an MSVC-mangled ?Name@ns@@..., the name as it is otherwise."""
    m = re.match(r"\?([^@?][^@]*)@((?:[^@]+@)*)@", name)
    if not m:
        return name
    scopes = [p for p in m.group(2).split("@") if p]
    return "::".join(list(reversed(scopes)) + [m.group(1)])


def entry_prefix(qualified):
    parts = qualified.split("::")
    return "?" + "@".join(reversed(parts)) + "@@"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--objects", required=True)
    parser.add_argument("--budget", type=int, required=True)
    parser.add_argument("--entries", nargs="+", required=True)
    parser.add_argument("--bounds")
    args = parser.parse_args()
    bounds_by_name = {}
    if args.bounds:
        for line in open(args.bounds):
            line = line.split("#")[0].strip()
            if line:
                qualified, times = line.split()
                bounds_by_name[qualified] = int(times)

    module = Module()
    frames, dynamic = {}, set()
    errors = []
    for line in open(args.objects):
        if not line.strip():
            continue
        _, ll, su = line.strip().split("|")[:3]
        parse_ll(ll, module, errors)
        parse_su(su, frames, dynamic)

    by_sig = {}
    for name in module.referenced:
        if name in module.defined:
            ret, params = module.defined[name]
            by_sig.setdefault(f"{ret} ({','.join(params)})", []).append(name)
    intrinsic = {"llvm.memcpy": "memcpy", "llvm.memmove": "memmove", "llvm.memset": "memset"}

    edges = {}
    platform_calls = resolved_sites = 0
    for caller, calls in module.calls.items():
        out = set()
        for kind, what in calls:
            if kind == "direct":
                if what.startswith("llvm."):
                    base = ".".join(what.split(".")[:2])
                    if base in intrinsic:
                        out.add(intrinsic[base])
                elif what in module.defined:
                    out.add(what)
                else:
                    errors.append(f"{readable(caller)} calls {what}, which the driver does not define")
            else:
                targets = by_sig.get(what, [])
                if targets:
                    resolved_sites += 1
                    out.update(targets)
                else:
                    platform_calls += 1
        edges[caller] = sorted(out)

    for name in module.defined:
        if name not in frames:
            errors.append(f"{readable(name)} has no -fstack-usage record")
    for name in sorted(dynamic):
        errors.append(f"{readable(name)} has a frame of dynamic size")

    bounded = {}
    namespaces = {e.split("::")[0] for e in args.entries}
    for qualified, times in bounds_by_name.items():
        if qualified.split("::")[0] not in namespaces:
            continue  # another driver's function
        found = [n for n in module.defined if n.startswith(entry_prefix(qualified))]
        if not found:
            errors.append(f"bounds file names {qualified}, which the driver does not define")
        for n in found:
            bounded[n] = times

    # Depth of a call from fn on, given how often each bounded function is
    # already on the path; a function may be entered again only while its
    # bound allows.
    memo = {}

    def visit(fn, path, counts):
        key = (fn, tuple(sorted(counts.items())))
        if key in memo:
            return memo[key]
        if fn in path:
            cycle = path[path.index(fn):] + [fn]
            if not any(f in bounded for f in cycle):
                raise RecursionError(" -> ".join(readable(f) for f in cycle))
        if fn in bounded:
            if counts.get(fn, 0) >= bounded[fn]:
                return None  # this path cannot happen
            counts = dict(counts)
            counts[fn] = counts.get(fn, 0) + 1
        worst, worst_path = 0, []
        for callee in edges.get(fn, []):
            r = visit(callee, path + [fn], counts)
            if r is not None and r[0] > worst:
                worst, worst_path = r
        result = (frames.get(fn, 0) + RETURN_ADDRESS + worst, [fn] + worst_path)
        memo[key] = result
        return result

    print(f"stack report: budget {args.budget} bytes per entry; frame = -fstack-usage + "
          f"{RETURN_ADDRESS} bytes return address")
    print(f"  {len(module.defined)} functions, {resolved_sites} indirect call sites resolved by "
          f"type, {platform_calls} calls into platform tables (their frames not counted)")
    over = False
    for qualified in args.entries:
        prefix = entry_prefix(qualified)
        matches = [n for n in module.defined if n.startswith(prefix) or n == qualified]
        if not matches:
            errors.append(f"entry {qualified} is not defined in the driver's objects")
            continue
        for fn in matches:
            try:
                d, path = visit(fn, [], {})
            except RecursionError as e:
                errors.append(f"entry {qualified}: unbounded, cycle {e}")
                continue
            flag = "OVER BUDGET" if d > args.budget else "ok"
            over |= d > args.budget
            print(f"  {qualified}: {d} bytes ({flag}), deepest path:")
            for step in path:
                print(f"      {frames.get(step, 0) + RETURN_ADDRESS:6d}  {readable(step)}")
    for e in errors:
        print(f"  ERROR: {e}")
    sys.exit(1 if errors or over else 0)


if __name__ == "__main__":
    main()
