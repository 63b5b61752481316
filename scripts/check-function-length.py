#!/usr/bin/python3
"""No function in the given folders (default src) is longer than the limit (150 lines,
from the line of its opening brace to the line of its closing one). Lambdas count as part
of the function they sit in. Non-zero with one line per long function otherwise."""
import os
import re
import sys

LIMIT = 150
FOLDERS = sys.argv[1:] or ["src"]
NOT_FUNCTIONS = ("namespace", "class", "struct", "enum", "union", "extern")
QUALIFIERS = re.compile(r"\)\s*(const|noexcept|override|final|mutable|volatile|&|&&|\s)*(->[^;{}]*)?$")


def blank_out(text):
    """The text with comments, strings and character literals replaced by spaces (lines kept)."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            end = text.find("\n", i)
            end = n if end < 0 else end
            out.append(" " * (end - i))
            i = end
        elif text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            out.append(re.sub(r"[^\n]", " ", text[i:end]))
            i = end
        elif c == "R" and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            open_paren = text.find("(", i + 2)
            delimiter = text[i + 2:open_paren]
            end = text.find(")" + delimiter + '"', open_paren)
            end = n if end < 0 else end + len(delimiter) + 2
            out.append('""' + re.sub(r"[^\n]", " ", text[i + 2:end]))
            i = end
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            out.append(c + re.sub(r"[^\n]", " ", text[i + 1:j]) + c)
            i = j + 1
        else:
            out.append(c)
            i += 1
    # Preprocessor lines (and their continuations) are not declarations.
    lines = "".join(out).split("\n")
    continued = False
    for k, l in enumerate(lines):
        if continued or l.lstrip().startswith("#"):
            continued = l.endswith("\\")
            lines[k] = " " * len(l)
    return "\n".join(lines)


def long_functions(path):
    with open(path, encoding="utf-8") as f:
        text = blank_out(f.read())
    found = []
    scopes = []  # per open brace: "scope" (namespace, class, ...), "function" or "other"
    statement = ""  # what was written at declaration scope since the last ; { or }
    function_start = None
    line = 1
    for c in text:
        if c == "\n":
            line += 1
        at_declaration = all(s == "scope" for s in scopes)
        if c == "{":
            if not at_declaration:
                scopes.append("other")
                continue
            head = " ".join(statement.split())
            words = head.split()
            if words and (words[0] in NOT_FUNCTIONS or words[0] == "template" and any(w in NOT_FUNCTIONS for w in words)
                          and "(" not in head):
                scopes.append("scope")
            elif "(" in head and not head.endswith("=") and (QUALIFIERS.search(head) or re.search(r"\)\s*:", head)
                                                              and re.search(r"[)}]\s*$", head)):
                scopes.append("function")
                function_start = line
            else:
                # A braced initialiser (of a variable, or a member in a constructor's list).
                scopes.append("other")
                statement += "{"
                continue
            statement = ""
        elif c == "}":
            kind = scopes.pop() if scopes else "scope"
            if kind == "function":
                length = line - function_start + 1
                if length > LIMIT:
                    found.append((function_start, length))
                statement = ""
            elif kind == "other" and all(s == "scope" for s in scopes):
                statement += "}"
            elif kind == "scope":
                statement = ""
        elif at_declaration:
            if c == ";":
                statement = ""
            else:
                statement += c
    return found


status = 0
for folder in FOLDERS:
    for root, _, files in sorted(os.walk(folder)):
        for name in sorted(files):
            if not name.endswith((".cpp", ".hpp", ".h", ".cc")):
                continue
            path = os.path.join(root, name)
            for start, length in long_functions(path):
                print(f"{path}:{start}: a function of {length} lines; the limit is {LIMIT}", file=sys.stderr)
                status = 1
if status == 0:
    print(f"No function in {', '.join(FOLDERS)} is longer than {LIMIT} lines.")
sys.exit(status)
