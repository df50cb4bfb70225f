#!/usr/bin/env python3
"""Holds the firmware code's includes to its folders' rules, and kovix's
source lists to its folders.

  /usr/bin/python3 tools/layout-check.py [TOP]      (make layout-check)

Every folder under the roots below that holds code has a README with one
line "May include: ITEM, ITEM, ..." (or "May include: nothing"): an ITEM is
a folder, from the top, whose own files the folder's code may include, or
the bare name of a header the build generates (image-constants.h). A
folder's own files are always allowed; <...> includes are the system's and
not looked at. A quoted include resolves as the compiler finds it: beside
the including file, then under the top, then under include/.

The check fails on an include outside the rules, on one that resolves to no
file and names no generated header, on a cycle in the folders' include
graph (the includes themselves, and the rules they are held to), and on
modules (X.h with X.cpp) that include each other in a cycle. For each
kernel-image folder with sources, its sources.list must name every .cpp
and .S file there exactly once and nothing else, and no two kovix sources
may share a base name (their objects and the build's rules key on it)."""
import os
import re
import sys

ROOTS = ["kernel-image", "src/boot", "src/fundamental", "include/efi",
         "tests/probe", "tests/efi-apps", "tests/kovix-compat"]
CODE = (".h", ".cpp", ".c", ".S", ".inc")
RULE = re.compile(r"^May include:\s*(.*?)\s*$", re.M)
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
MODULE = re.compile(r"^([a-z0-9-]+):(.*)$")


def code_folders(top):
    """Each folder under the roots that holds code -> its code files (paths from the top)."""
    found = {}
    for root in ROOTS:
        for here, dirs, names in os.walk(os.path.join(top, root)):
            dirs.sort()
            files = sorted(n for n in names if n.endswith(CODE))
            if files:
                rel = os.path.relpath(here, top)
                found[rel] = [os.path.join(rel, n) for n in files]
    return found


def read_rules(top, folder, errors):
    """The folders and generated headers the folder's README allows, or None."""
    for name in ("README.md", "README"):
        path = os.path.join(top, folder, name)
        if os.path.isfile(path):
            lines = RULE.findall(open(path, encoding="utf-8").read())
            if len(lines) != 1:
                errors.append(f"{folder}/{name}: needs exactly one 'May include:' line, has {len(lines)}")
                return None
            items = [i.strip() for i in lines[0].split(",") if i.strip()]
            if items == ["nothing"]:
                return set()
            for item in items:
                if not item.endswith(".h") and not os.path.isdir(os.path.join(top, item)):
                    errors.append(f"{folder}/{name}: 'May include:' names {item}, which is no folder")
            return set(items)
    errors.append(f"{folder}: no README with a 'May include:' line")
    return None


def resolve(top, source, target):
    """The file a quoted include names, from the top, or None."""
    for base in (os.path.dirname(source), "", "include"):
        candidate = os.path.normpath(os.path.join(base, target))
        if os.path.isfile(os.path.join(top, candidate)):
            return candidate
    return None


def cycles(graph):
    """The strongly connected sets of more than one node (Tarjan)."""
    index, low, stack, on, out, counter = {}, {}, [], set(), [], [0]

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on.add(v)
        for w in sorted(graph.get(v, ())):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            comp = []
            while True:
                w = stack.pop()
                on.discard(w)
                comp.append(w)
                if w == v:
                    break
            if len(comp) > 1:
                out.append(sorted(comp))

    for v in sorted(graph):
        if v not in index:
            visit(v)
    return out


def check_includes(top, folders, errors):
    rules = {f: read_rules(top, f, errors) for f in folders}
    graph, modules, count = {}, {}, 0
    for folder, files in folders.items():
        allowed = rules[folder]
        for source in files:
            text = open(os.path.join(top, source), encoding="utf-8", errors="replace").read()
            for match in INCLUDE.finditer(text):
                count += 1
                target = match.group(1)
                line = text.count("\n", 0, match.start()) + 1
                where = f"{source}:{line}"
                found = resolve(top, source, target)
                if found is None:
                    if allowed is not None and os.path.basename(target) not in allowed:
                        errors.append(f'{where}: "{target}" is no file here and not a generated '
                                      f"header its folder's README names")
                    continue
                if os.path.splitext(found)[0] != os.path.splitext(source)[0]:
                    modules.setdefault(os.path.splitext(source)[0], set()).add(
                        os.path.splitext(found)[0])
                into = os.path.dirname(found)
                if into == folder:
                    continue
                graph.setdefault(folder, set()).add(into)
                if allowed is not None and into not in allowed:
                    errors.append(f'{where}: includes "{target}" ({into}/), which the README of '
                                  f"{folder}/ does not allow (May include: "
                                  f"{', '.join(sorted(allowed)) or 'nothing'})")
    for c in cycles(graph):
        errors.append("folders include each other in a cycle: " + ", ".join(c))
    for c in cycles(modules):
        errors.append("modules (X.h with X.cpp) include each other in a cycle: " + ", ".join(c))
    rule_graph = {f: {i for i in r if not i.endswith(".h")} for f, r in rules.items() if r}
    for c in cycles(rule_graph):
        errors.append("the READMEs' rules allow a cycle of folders: " + ", ".join(c))
    return count


def check_source_lists(top, folders, errors):
    stems, lists = {}, 0
    for folder, files in folders.items():
        if not folder.startswith("kernel-image"):
            continue
        sources = sorted(os.path.basename(f) for f in files if f.endswith((".cpp", ".S")))
        path = os.path.join(top, folder, "sources.list")
        if not os.path.isfile(path):
            if sources:
                errors.append(f"{folder}: no sources.list for {', '.join(sources)}")
            continue
        lists += 1
        listed, modules = [], set()
        for number, raw in enumerate(open(path, encoding="utf-8"), 1):
            line = raw.split("#", 1)[0].strip()
            if not line:
                continue
            m = MODULE.match(line)
            if not m:
                errors.append(f"{folder}/sources.list:{number}: not 'name: files'")
                continue
            if m.group(1) in modules:
                errors.append(f"{folder}/sources.list:{number}: module {m.group(1)} twice")
            modules.add(m.group(1))
            for word in m.group(2).split():
                name = word[len("image:"):] if word.startswith("image:") else word
                listed.append(name)
                if not os.path.isfile(os.path.join(top, folder, name)):
                    errors.append(f"{folder}/sources.list:{number}: {name} is no file of {folder}/")
        for name in sorted(set(listed)):
            if listed.count(name) > 1:
                errors.append(f"{folder}/sources.list: {name} listed {listed.count(name)} times")
        for name in sources:
            if name not in listed:
                errors.append(f"{folder}/{name}: in no module of {folder}/sources.list")
        for name in sorted(set(listed)):
            stems.setdefault(os.path.splitext(name)[0], []).append(f"{folder}/{name}")
    for stem, paths in sorted(stems.items()):
        if len(paths) > 1:
            errors.append(f"kovix sources share the base name {stem}: {', '.join(paths)}")
    return lists


def main():
    top = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else ".")
    folders = code_folders(top)
    errors = []
    includes = check_includes(top, folders, errors)
    lists = check_source_lists(top, folders, errors)
    for e in errors:
        print("layout-check: " + e, file=sys.stderr)
    if errors:
        print(f"layout-check: {len(errors)} fault(s)", file=sys.stderr)
        return 1
    print(f"layout-check: {includes} includes in {len(folders)} folders keep to their "
          f"README rules, no cycle of folders or modules, {lists} kovix source lists complete")
    return 0


if __name__ == "__main__":
    sys.exit(main())
