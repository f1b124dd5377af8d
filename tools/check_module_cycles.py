#!/usr/bin/python3
"""Fails when the project's modules include each other in a circle.

A module is a file pair (name.h and name.cpp); module A uses module B when
either of A's files includes B's header. Every call between modules goes
through a header, so a circle of calls shows up as a circle here. A module
whose header is served by several source files has a header name_internal.h
for what they share: it and every file of its directory that includes it
are parts of module name.

    /usr/bin/python3 tools/check_module_cycles.py [SOURCE_DIR]
"""
import os
import re
import sys

DIRS = ("engine", "platform", "publish", "httpd", "tools")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


INTERNAL = "_internal"


def owner(stem, includes):
    """The module of the file stem (its path without extension) that
    includes the stems includes."""
    if stem.endswith(INTERNAL):
        return stem[:-len(INTERNAL)]
    for other in includes:
        if other.endswith(INTERNAL) and os.path.dirname(other) == os.path.dirname(stem):
            return other[:-len(INTERNAL)]
    return stem


def modules(root):
    files = {}
    for top in DIRS:
        for dirpath, _, names in os.walk(os.path.join(root, top)):
            for name in names:
                if not name.endswith((".h", ".cpp")):
                    continue
                path = os.path.join(dirpath, name)
                with open(path, encoding="utf-8") as f:
                    text = f.read()
                files[os.path.splitext(os.path.relpath(path, root))[0]] = [
                    os.path.splitext(t)[0] for t in INCLUDE.findall(text)
                    if os.path.exists(os.path.join(root, t))]
    module_of = {stem: owner(stem, includes) for stem, includes in files.items()}
    uses = {}
    for stem, includes in files.items():
        module = module_of[stem]
        found = uses.setdefault(module, set())
        for target in includes:
            other = module_of.get(target, target)
            if other != module:
                found.add(other)
    return uses


def find_cycle(uses):
    state = {}
    stack = []

    def visit(m):
        state[m] = "open"
        stack.append(m)
        for n in sorted(uses.get(m, ())):
            if state.get(n) == "open":
                return stack[stack.index(n):] + [n]
            if n not in state:
                cycle = visit(n)
                if cycle:
                    return cycle
        stack.pop()
        state[m] = "done"
        return None

    for m in sorted(uses):
        if m not in state:
            cycle = visit(m)
            if cycle:
                return cycle
    return None


USAGE = "usage: /usr/bin/python3 tools/check_module_cycles.py [SOURCE_DIR]\n"


def main():
    args = sys.argv[1:]
    if args in (["-h"], ["--help"]):
        sys.stdout.write(USAGE)
        return 0
    if len(args) > 1 or any(a.startswith("-") for a in args):
        sys.stderr.write(USAGE)
        return 2
    uses = modules(args[0] if args else ".")
    cycle = find_cycle(uses)
    if cycle:
        print("modules include each other in a circle: " + " -> ".join(cycle))
        return 1
    print("%d modules, no circle" % len(uses))
    return 0


if __name__ == "__main__":
    sys.exit(main())
