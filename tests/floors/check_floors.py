#!/usr/bin/env python3
"""Checks that every #include "..." under core/ points to its own folder or a floor below it.

    check_floors.py RULES CORE_DIR [LIBRARY=INCLUDE_DIR ...]

RULES has one line per folder, "folder [level]: uses...", as core/CMakeLists.txt writes it
(floors.txt in the build folder). With a level, every file of the folder opens with the line
"// Floor <level>, <folder>/ ...", so that a reader sees its floor first. A use that is not a folder of core/ names a library whose public headers (in
INCLUDE_DIR) the folder may include by their bare names. Prints one line per broken include
(file:line, the include, the rule) and exits 1 when there is any; exits 2 on a bad rules file.
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def read_rules(path):
    rules, levels = {}, {}
    with open(path, encoding="utf-8") as f:
        for n, line in enumerate(f, 1):
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            if ":" not in line:
                raise ValueError(f"{path}:{n}: expected 'folder: uses...'")
            head, uses = line.split(":", 1)
            head = head.split()
            if len(head) not in (1, 2) or (len(head) == 2 and not head[1].isdigit()):
                raise ValueError(f"{path}:{n}: expected 'folder [level]: uses...'")
            rules[head[0]] = uses.split()
            if len(head) == 2:
                levels[head[0]] = int(head[1])
    return rules, levels


def check(rules, levels, core_dir, libraries):
    problems = []
    root = os.path.dirname(os.path.abspath(core_dir))
    for dirpath, _, names in sorted(os.walk(core_dir)):
        for name in sorted(names):
            if not name.endswith((".h", ".hpp", ".cpp", ".cc")):
                continue
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, root)
            folder = os.path.relpath(dirpath, core_dir).split(os.sep)[0]
            if folder not in rules:
                problems.append(f"{rel}: is in no floor (core/{folder}/ has no rule in the floor list)")
                continue
            uses = rules[folder]
            allowed = ", ".join(uses) if uses else "nothing of ours"
            with open(path, encoding="utf-8", errors="replace") as f:
                text = f.read().splitlines()
            if folder in levels:
                opening = f"// Floor {levels[folder]}, {folder}/"
                if not text or not text[0].startswith(opening):
                    problems.append(f'{rel}:1: does not open with "{opening} ..." (its floor)')
            for n, line in enumerate(text, 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                inc = m.group(1)
                where = f'{rel}:{n}: includes "{inc}"'
                if "/" in inc:
                    target = inc.split("/", 1)[0]
                    if target == folder or target in uses:
                        continue
                    if target in rules:
                        problems.append(f"{where}: {folder}/ may include only its own folder and {allowed}; "
                                        f"{target}/ is not below it")
                    else:
                        problems.append(f"{where}: {target}/ is no floor of the core")
                    continue
                if os.path.exists(os.path.join(dirpath, inc)):
                    continue
                owners = [lib for lib, d in libraries.items() if os.path.exists(os.path.join(d, inc))]
                if any(lib in uses for lib in owners):
                    continue
                if owners:
                    problems.append(f"{where}: a public header of {owners[0]}, which {folder}/ may not use "
                                    f"(it may use {allowed})")
                else:
                    problems.append(f"{where}: no such file in {folder}/; name the floor folder of the header")
    return problems


def main(argv):
    if len(argv) < 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    try:
        rules, levels = read_rules(argv[1])
    except (OSError, ValueError) as e:
        print(f"floors: {e}", file=sys.stderr)
        return 2
    libraries = dict(a.split("=", 1) for a in argv[3:])
    problems = check(rules, levels, argv[2], libraries)
    for p in problems:
        print(p)
    if problems:
        print(f"floors: {len(problems)} include(s) break the floors", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
