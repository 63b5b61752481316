#!/usr/bin/env bash
# Product folders are spelled in one place. Every folder of the spotter and the web SDR
# (state, configuration, data, runtime, logs, the installed data) and the names two
# programs share come from src/platform/product_folders.{hpp,cpp}; nothing else, tests
# included, may write a product word as a folder in a path: Linux names are
# case-sensitive, so two spellings are two folders. Non-zero on any breach.
#
# A product word (Morlith, morlith, Vellix, vellix) counts as a folder where a quoted text
# has it as a path part with more path after it ("local/morlith/ALL.TXT") or ends in it
# after a slash ("/var/lib/morlith"); where a path join has it as a part with more after it
# (folder / "morlith" / name, os.path.join(x, "vellix", "www")), as its last part after a
# folder of data (x / "state" / "morlith"), or joins the capitalised word at all
# (folder / "Vellix"); and where a unit names it as a directory (RuntimeDirectory=Vellix).
# A program is no folder: the lower-case word in a bin folder ("$build/bin/morlith",
# MORLITH_BIN_DIR + "/vellix") or as the last part of any other join (copy / "vellix").
# Nor are addresses: URLs, product/version tokens ("Vellix/0.28.2"), source-tree paths
# ("src/vellix/www") and the listener page's HTTP routes ("/vellix/probe"). The one place's
# own test, which pins the spelled paths, is part of it, and so is the package test, which
# pins what the Debian packages lay down.
set -euo pipefail
cd "$(dirname "$0")/.."

/usr/bin/python3 - <<'PYTHON'
import os
import re
import sys

# The one place, its own test that pins the spelled paths, and the package test, which pins
# what the Debian packages lay down.
ONE_PLACE = {"src/platform/product_folders.hpp", "src/platform/product_folders.cpp",
             "tests/platform/product_folders_test.cpp", "tests/station/package_test.py"}
ROOTS = ["src", "tests", "tools", "bench", "scripts"]
SUFFIXES = (".cpp", ".hpp", ".h", ".cc", ".py", ".sh", ".js", ".html", ".in")
WORD = r"(?:Morlith|morlith|Vellix|vellix)"
CAPITAL = r"(?:Morlith|Vellix)"

# Inside a quoted text.
inner_part = re.compile(r"(?:^|[/}])" + WORD + r"/(?!\d)")
last_part = re.compile(r"/" + WORD + r"$")
# Around a quoted text on a code line.
join_more = re.compile(r'"' + WORD + r'"\s*/(?![/*])')
join_capital = re.compile(r'/\s*"' + CAPITAL + r'"')
# The last part of a path, after a folder that holds data rather than programs.
data_then_word = re.compile(r'"(?:state|\.local|local|config|\.config|roaming|share|lib|libexec|data|programdata|'
                            r'cache|\.cache|etc|var|run|tmp)"\s*/\s*"' + WORD + r'"')
python_join = re.compile(r'(?:os\.path\.join|Path)\([^)]*"' + WORD + r'"\s*,')
unit_folder = re.compile(r"(?:Runtime|State|Cache|Logs|Configuration)Directory=" + WORD + r"\b")
quoted = re.compile(r'"((?:[^"\\\n]|\\.)*)"')

def address(text, path):
    if "://" in text:
        return True
    # A product token before its version ("Vellix/" + version).
    if re.fullmatch(CAPITAL + "/", text):
        return True
    if re.search(r"(?:^|/)(?:src|tests)/" + WORD + r"/", text) or text.startswith(("src/", "tests/")):
        return True
    # The listener page's routes, answered by the service's HTTP front.
    if text.startswith("/vellix/") and path.startswith(("src/vellix/service/", "tests/vellix/service/",
                                                        "tests/vellix/www/", "src/vellix/www/", "tests/fuzz/")):
        return True
    return False

# A text ending in the lower-case word is a program when a bin folder holds it:
# "/usr/bin/morlith", f"{bin_dir}/vellix", MORLITH_BIN_DIR + "/morlith".
bin_program = re.compile(r"(?i:bin)(?:_dir)?\}?/(?:morlith|vellix)$")
bin_before = re.compile(r"(?i)bin(?:_dir)?\)?\s*\+\s*$")

def program(text, before):
    if bin_program.search(text):
        return True
    return re.fullmatch(r"/(?:morlith|vellix)", text) is not None and bin_before.search(before) is not None

def comment_or_directive(line, path):
    stripped = line.lstrip()
    if stripped.startswith(("//", "/*", "* ", "*/")) or stripped == "*":
        return True
    if stripped.startswith("#"):
        # C and C++ directives and the comments of Python, shell and CMake.
        return True
    return False

def breaches(path, text):
    found = []
    for number, line in enumerate(text.splitlines(), 1):
        if comment_or_directive(line, path):
            continue
        code = line.split(" // ", 1)[0] if path.endswith((".cpp", ".hpp", ".h", ".cc", ".js")) else line
        why = None
        for m in quoted.finditer(code):
            part = m.group(1)
            if address(part, path):
                continue
            if inner_part.search(part) or (last_part.search(part) and not program(part, code[:m.start()])):
                why = "a product folder in a path text"
                break
        if not why and (join_more.search(code) or join_capital.search(code) or python_join.search(code)
                        or data_then_word.search(code)):
            why = "a product folder joined into a path"
        if not why and unit_folder.search(code):
            why = "a product folder named in a unit"
        if why:
            found.append(f"{path}:{number}: {why}: {line.strip()}")
    return found

problems = []
for root in ROOTS:
    for folder, _, files in os.walk(root):
        for name in sorted(files):
            path = os.path.join(folder, name)
            if path in ONE_PLACE or path == "scripts/check-folders.sh":
                continue
            if not (name.endswith(SUFFIXES) or name == "CMakeLists.txt"):
                continue
            try:
                with open(path, encoding="utf-8", errors="replace") as f:
                    problems += breaches(path, f.read())
            except OSError as e:
                problems.append(f"{path}: cannot be read: {e}")

for p in problems:
    print(p, file=sys.stderr)
if problems:
    print(f"{len(problems)} product folder(s) spelled outside src/platform/product_folders: take them from there",
          file=sys.stderr)
    sys.exit(1)
print("Product folders are spelled in one place.")
PYTHON
