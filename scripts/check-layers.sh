#!/usr/bin/env bash
# Fails when the code leaves the map of docs/architecture.md: its table says which folders each
# folder under src/ may use. Checked, for every folder F of src/:
#   - each `#include "X/..."` in src/F names F itself or a folder of F's "May use" cell;
#   - each folder of that cell is included somewhere in src/F (the map has no stale arrows);
#   - the tavrel_* libraries that src/F/CMakeLists.txt links are exactly that cell;
#   - F has a row in the table and, unless it is tested only through the service, a folder
#     under tests/;
#   - tests/F includes and links only what src/F may use, F itself, executor/ when executor may
#     use F, and headers beside the test or in tests/support.
# And tests/ holds no folder that src/ lacks, besides the helpers named below.
# Each violation is one line on standard output; the exit status is 1 when there is one.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
exec /usr/bin/python3 - "$root" <<'PYTHON'
import os
import re
import sys

root = sys.argv[1]
doc = "docs/architecture.md"
# Folders of tests/ that mirror nothing under src/: shared helpers and the page's browser test.
TEST_HELPERS = {"support", "web"}
# Folders of src/ without tests of their own: the composition root is driven through the
# service's tests (tests/api, tests/main_test.cpp) and the engine's (tests/engine); the case
# driver kills every process of its user, so it runs only inside a container, in tests/api's.
TESTED_THROUGH_THE_SERVICE = {"executor", "case_driver"}

violations = []


def rel(path):
    return os.path.relpath(path, root)


def folders(top):
    return sorted(name for name in os.listdir(os.path.join(root, top))
                  if os.path.isdir(os.path.join(root, top, name)))


# The table: rows of the form | `name/` | what it owns | a, b, c |  ("—" for none).
allowed = {}
row = re.compile(r"^\|\s*`([a-z_]+)/`\s*\|.*\|\s*([^|]*?)\s*\|\s*$")
with open(os.path.join(root, doc), encoding="utf-8") as text:
    for number, line in enumerate(text, 1):
        match = row.match(line)
        if not match:
            continue
        folder, cell = match.group(1), match.group(2)
        uses = set() if cell in ("—", "-", "") else {name.strip() for name in cell.split(",")}
        allowed[folder] = (uses, number)

src_folders = folders("src")
for folder in sorted(set(allowed) - set(src_folders)):
    violations.append(f"{doc}:{allowed[folder][1]}: a row for {folder}, which src/ lacks")

include = re.compile(r'^\s*#\s*include\s*[<"]([^">]+)[">]')


def includes_under(top, folder):
    """Each include of the C++ files under top/folder: (file, its directory, the line, the name)."""
    for directory, _, files in os.walk(os.path.join(root, top, folder)):
        for name in sorted(files):
            if not name.endswith((".cpp", ".hpp", ".h", ".cc")):
                continue
            path = os.path.join(directory, name)
            with open(path, encoding="utf-8", errors="replace") as source:
                for line in source:
                    match = include.match(line)
                    if match:
                        yield path, directory, line, match.group(1)

for folder in src_folders:
    if folder not in allowed:
        violations.append(f"src/{folder}: no row in the table of {doc}")
        continue
    uses, number = allowed[folder]
    for name in sorted(uses - set(src_folders)):
        violations.append(f"{doc}:{number}: {folder} may use {name}, which src/ lacks")

    # Includes.
    included = set()
    reported = set()  # (file, folder): one line each
    for path, directory, line, target in includes_under("src", folder):
        if target.startswith("../"):
            violations.append(f"{rel(path)}: includes {target}, a path out of "
                              f"{folder}; name the folder instead")
            continue
        other = target.split("/", 1)[0]
        if "/" not in target or other not in src_folders:
            continue  # a system or library header, or one beside the file
        if other == folder or (path, other) in reported:
            continue
        included.add(other)
        if other not in uses:
            reported.add((path, other))
            violations.append(f"{rel(path)}: includes {other}, which {folder} may not use")
    for name in sorted(uses - included):
        violations.append(f"{doc}:{number}: {folder} may use {name}, "
                          f"but nothing in src/{folder} includes it")

    # Links.
    cmake = os.path.join(root, "src", folder, "CMakeLists.txt")
    if not os.path.exists(cmake):
        violations.append(f"src/{folder}: no CMakeLists.txt")
        continue
    with open(cmake, encoding="utf-8") as text:
        lists = re.sub(r"#[^\n]*", "", text.read())
    linked = set()
    for call in re.finditer(r"target_link_libraries\s*\(\s*tavrel_" + folder + r"\b([^)]*)\)",
                            lists):
        linked |= set(re.findall(r"\btavrel_([a-z_]+)", call.group(1)))
    linked.discard("base")  # include paths, warnings and sanitizers, shared by all
    for name in sorted(linked - uses):
        violations.append(f"{rel(cmake)}: links tavrel_{name}, which {folder} may not use")
    for name in sorted(uses - linked):
        violations.append(f"{rel(cmake)}: does not link tavrel_{name}, "
                          f"which the map lets {folder} use")

# Tests keep to the layers too: tests/F includes and links what src/F may use, F itself, and
# executor/ when executor composes F (to run F within the whole); its own headers sit beside it
# or in tests/support, whose helpers may use anything.
SUPPORT_LIBS = {"test_support", "api_service"}
test_folders = folders("tests")
for folder in test_folders:
    if folder in TEST_HELPERS or folder not in allowed:
        continue
    may = allowed[folder][0] | {folder}
    if folder in allowed.get("executor", (set(), 0))[0]:
        may.add("executor")
    reported = set()
    for path, directory, line, target in includes_under("tests", folder):
        if "/" not in target:
            local = os.path.exists(os.path.join(directory, target)) or \
                os.path.exists(os.path.join(root, "tests", "support", target))
            if '"' in line and not local:
                violations.append(f"{rel(path)}: includes {target}, which is neither "
                                  f"beside it nor in tests/support")
            continue
        other = target.split("/", 1)[0]
        if other not in src_folders or other in may or (path, other) in reported:
            continue
        reported.add((path, other))
        violations.append(f"{rel(path)}: includes {other}, which the tests of "
                          f"{folder} may not use")
    cmake = os.path.join(root, "tests", folder, "CMakeLists.txt")
    if os.path.exists(cmake):
        with open(cmake, encoding="utf-8") as text:
            lists = re.sub(r"#[^\n]*", "", text.read())
        for library in sorted(set(re.findall(r"\btavrel_([a-z_]+)", lists))):
            if library in SUPPORT_LIBS or library == "add_test":
                continue
            owner = library if library in src_folders else library.split("_", 1)[0]
            if owner not in may:
                violations.append(f"{rel(cmake)}: links tavrel_{library}, which the tests of "
                                  f"{folder} may not use")

# tests/ mirrors src/.
for folder in test_folders:
    if folder not in src_folders and folder not in TEST_HELPERS:
        violations.append(f"tests/{folder}: no folder src/{folder} for it to mirror")
for folder in src_folders:
    if folder not in test_folders and folder not in TESTED_THROUGH_THE_SERVICE:
        violations.append(f"src/{folder}: no folder tests/{folder} for its tests")

for violation in violations:
    print(violation)
sys.exit(1 if violations else 0)
PYTHON
