#!/usr/bin/env python3
"""Checks that no two sources of one module, or of one test program, define the same name in
their unnamed namespaces.

The build compiles a module's sources (src/<module>/, kelo_add_module in src/CMakeLists.txt) and a
test program's sources (tests/<program>/, kelo_add_tests in tests/CMakeLists.txt) several to a
translation unit (cmake/KeloModules.cmake), so the names each source keeps to itself in its
unnamed namespace meet those of the others of its batch. Two sources that define one name there
compile today only while they fall into different batches; the next source added to the folder
may put them together. A function is the same name only with the same parameter types: two
overloads are told apart in a batch, and an alias may be declared again for the same type. A
using-directive (`using namespace`) at namespace scope of a module's source reaches every later
source of its batch in the same way, and is reported too (the tests' own are left to them).

  scripts/check-batched-names.py          check this repository
  scripts/check-batched-names.py ROOT     check the repository at ROOT

Exits 0 with a one-line summary when no name is shared, 1 after listing those that are.
"""

import glob
import os
import re
import sys

ADD_MODULE = re.compile(r"\bkelo_add_module\s*\(([^)]*)\)")
ADD_TESTS = re.compile(r"\bkelo_add_tests\s*\(([^)]*)\)")
NOT_NAMES = {"alignas", "decltype", "noexcept", "sizeof", "static_assert", "requires", "operator",
             "const", "constexpr", "inline", "static", "extern", "template", "typename"}
IDENTIFIER = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")
LITERAL_PREFIXES = {"u", "U", "L", "u8", "R", "uR", "UR", "LR", "u8R"}


def tokens(text):
    """The tokens of C++ source: identifiers, numbers, one-character punctuation (and "::"), with
    comments, preprocessor lines and the contents of literals dropped. Each is (text, line)."""
    out = []
    i, line, n = 0, 1, len(text)
    at_line_start = True
    while i < n:
        c = text[i]
        if c == "\n":
            line += 1
            i += 1
            at_line_start = True
            continue
        if c in " \t\r\f\v":
            i += 1
            continue
        if c == "#" and at_line_start:
            # A directive, with its continuation lines.
            while i < n and text[i] != "\n":
                if text[i] == "\\" and i + 1 < n and text[i + 1] == "\n":
                    line += 1
                    i += 1
                i += 1
            continue
        at_line_start = False
        if text.startswith("//", i):
            while i < n and text[i] != "\n":
                i += 1
            continue
        if text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            line += text.count("\n", i, end)
            i = end
            continue
        if c.isalpha() or c == "_":
            word = IDENTIFIER.match(text, i).group(0)
            j = i + len(word)
            if word in LITERAL_PREFIXES and j < n and text[j] in "\"'":
                if word.endswith("R") and text[j] == '"':
                    # A raw string: R"delim( ... )delim".
                    open_paren = text.find("(", j)
                    close = text.find(")" + text[j + 1:open_paren] + '"', open_paren)
                    end = n if close < 0 else close + open_paren - j + 1
                    line += text.count("\n", i, end)
                    out.append(('""', line))
                    i = end
                    continue
                i = j
                continue
            out.append((word, line))
            i = j
            continue
        if c.isdigit() or (c == "." and i + 1 < n and text[i + 1].isdigit()):
            # A number, digit separators (20'000) and exponents included.
            j = i + 1
            while j < n and (text[j].isalnum() or text[j] in "_.'" or
                             (text[j] in "+-" and text[j - 1] in "eEpP")):
                j += 1
            out.append(("0", line))
            i = j
            continue
        if c in "\"'":
            j = i + 1
            while j < n and text[j] != c:
                if text[j] == "\\":
                    j += 1
                j += 1
            out.append(('""', line))
            i = j + 1
            continue
        if text.startswith("::", i):
            out.append(("::", line))
            i += 2
            continue
        out.append((c, line))
        i += 1
    return out


def collapse(words):
    """The words of a declaration with what stands inside (), [] and {} dropped, each group kept
    as its opening and closing marks, and the groups' contents returned apart."""
    top, groups = [], []
    depth = 0
    current = []
    for word in words:
        if word in "([{":
            if depth == 0:
                top.append(word)
                current = []
            else:
                current.append(word)
            depth += 1
        elif word in ")]}":
            depth -= 1
            if depth == 0:
                top.append(word)
                groups.append(current)
            else:
                current.append(word)
        elif depth == 0:
            top.append(word)
        else:
            current.append(word)
    return top, groups


def without_template_head(top):
    """The words after a leading `template <...>`, the angle brackets matched."""
    while top and top[0] == "template" and len(top) > 1 and top[1] == "<":
        depth, k = 0, 1
        while k < len(top):
            if top[k] == "<":
                depth += 1
            elif top[k] == ">":
                depth -= 1
                if depth == 0:
                    break
            k += 1
        top = top[k + 1:]
    return top


def parameter_types(group):
    """A parameter list as its types: each parameter without its name and default value."""
    params, current, depth = [], [], 0
    for word in group + [","]:
        if word in "(<[{":
            depth += 1
        elif word in ")>]}":
            depth -= 1
        if word == "," and depth == 0:
            if "=" in current:
                current = current[:current.index("=")]
            if len(current) > 1 and IDENTIFIER.fullmatch(current[-1]) and current[-1] not in NOT_NAMES:
                current = current[:-1]
            params.append(" ".join(current))
            current = []
        else:
            current.append(word)
    return ", ".join(p for p in params if p)


def declared(words):
    """What one declaration at namespace scope declares: (name, kind) with kind "type",
    "function(<parameter types>)" or "variable"; None for what declares no name of its own
    (using-declarations, namespace aliases, forward declarations, qualified or operator names)."""
    # Attributes first: [[nodiscard]] and the like.
    while len(words) > 1 and words[0] == "[" and words[1] == "[":
        depth, k = 0, 0
        while k < len(words):
            depth += {"[": 1, "]": -1}.get(words[k], 0)
            k += 1
            if depth == 0:
                break
        words = words[k:]
    top, groups = collapse(words)
    top = without_template_head(top)
    if not top or top[0] in ("using", "namespace", "friend", "static_assert", "typedef", "extern"):
        if top and top[0] == "using" and len(top) > 2 and top[2] == "=":
            # The same alias of the same type may be declared again.
            return top[1], "alias(" + " ".join(words[words.index("=") + 1:]) + ")"
        return None
    for k, word in enumerate(top):
        if word in ("struct", "class", "union", "enum"):
            rest = [w for w in top[k + 1:] if w not in ("class", "struct", "final")]
            if rest and IDENTIFIER.fullmatch(rest[0]) and len(rest) > 1 and rest[1] in ("{", ":"):
                return rest[0], "type"
            return None
        if word in ("(", "=", "{", "[", ";", ","):
            break
    # A function or a variable: the name stands before the first (, =, { or [.
    group_index, angles = 0, 0
    for k, word in enumerate(top):
        # Template arguments (Result<void, std::string>) hold commas of their own.
        if word == "<":
            angles += 1
        elif word == ">" and angles > 0:
            angles -= 1
        if angles == 0 and word in ("(", "=", "{", "[", ";", ","):
            if k == 0:
                return None
            name = top[k - 1]
            before = top[k - 2] if k >= 2 else ""
            if not IDENTIFIER.fullmatch(name) or name in NOT_NAMES or before in ("::", "operator", "~"):
                return None
            if word == "(" and (k + 1 >= len(top) or top[k + 1] == ")") and "=" not in top[:k]:
                params = groups[group_index]
                if not is_construction(params):
                    return name, f"function({parameter_types(params)})"
            return name, "variable"
        if word in "([{":
            group_index += 1
    return None


def is_construction(params):
    """Whether the words of a parenthesised group read as a variable's initialiser rather than a
    parameter list: a literal or nothing but names (Foo kFoo(a, b))."""
    if not params:
        return False
    return any(w in ('""', "0") for w in params)


def unnamed_definitions(path):
    """Every (enclosing namespaces, name, kind, line) defined at the top of an unnamed namespace of
    a source, and every using-directive at namespace scope, as ("using namespace X", line)."""
    words = tokens(open(path, encoding="utf-8", errors="replace").read())
    found, directives = [], []
    scopes = []  # the names of the namespaces open, "" for an unnamed one
    declaration, first_line = [], 0
    k = 0
    while k < len(words):
        word, line = words[k]
        in_unnamed = bool(scopes) and scopes[-1] == ""
        if word == "namespace":
            # namespace {, namespace a::b {, or an alias (namespace a = b;).
            j = k + 1
            while j < len(words) and words[j][0] not in ("{", "=", ";"):
                j += 1
            if j < len(words) and words[j][0] == "{":
                scopes.append("".join(w for w, _ in words[k + 1:j]))
                declaration = []
                k = j + 1
                continue
        if word == "using" and k + 1 < len(words) and words[k + 1][0] == "namespace":
            j = k + 2
            while j < len(words) and words[j][0] != ";":
                j += 1
            directives.append(("using namespace " + "".join(w for w, _ in words[k + 2:j]), line))
            declaration = []
            k = j + 1
            continue
        if not declaration:
            first_line = line
        if word == "{":
            # A body or an initialiser of the declaration under way, read whole.
            depth, j = 0, k
            while j < len(words):
                depth += {"{": 1, "}": -1}.get(words[j][0], 0)
                declaration.append(words[j][0])
                if depth == 0:
                    break
                j += 1
            k = j + 1
            top, _ = collapse(declaration)
            head = without_template_head(top)
            is_type = any(w in ("struct", "class", "union", "enum") for w in head)
            if not is_type and "=" not in top and "(" in top[:-2]:
                # A function's body ends its definition; a type's or a variable's ends at ";".
                if in_unnamed:
                    record(found, scopes, declaration, first_line)
                declaration = []
            continue
        if word == "}":
            if scopes:
                scopes.pop()
            declaration = []
        elif word == ";":
            if in_unnamed:
                record(found, scopes, declaration, first_line)
            declaration = []
        else:
            declaration.append(word)
        k += 1
    return found, directives


def record(found, scopes, declaration, line):
    what = declared(declaration)
    if what:
        where = "::".join(name or "(unnamed)" for name in scopes)
        found.append((where, what[0], what[1], line))


def cmake_calls(path, pattern):
    with open(path, encoding="utf-8") as cmake:
        text = "".join(line.split("#", 1)[0] + "\n" for line in cmake.read().splitlines())
    return [match.group(1).split() for match in pattern.finditer(text)]


def groups_of_sources(root):
    """Each module and test program, with the sources the build compiles in its batches."""
    out = []
    for words in cmake_calls(os.path.join(root, "src", "CMakeLists.txt"), ADD_MODULE):
        if not words:
            continue
        name, folder = words[0], os.path.join(root, "src", words[0])
        pattern = "**/*.cpp" if "RECURSE" in words else "*.cpp"
        sources = sorted(glob.glob(os.path.join(folder, pattern), recursive=True))
        program = set()
        if "PROGRAM_SOURCES" in words:
            for word in words[words.index("PROGRAM_SOURCES") + 1:]:
                if word.isupper():
                    break
                program.add(os.path.join(root, "src", word))
        out.append((f"module {name}", [s for s in sources if s not in program]))
    tests = os.path.join(root, "tests", "CMakeLists.txt")
    if os.path.isfile(tests):
        for words in cmake_calls(tests, ADD_TESTS):
            if not words:
                continue
            name, folder = words[0], os.path.join(root, "tests", words[0])
            excluded = []
            if "EXCLUDE" in words:
                for word in words[words.index("EXCLUDE") + 1:]:
                    if word.isupper():
                        break
                    excluded.append(os.path.join(folder, word) + os.sep)
            sources = sorted(s for s in glob.glob(os.path.join(folder, "**/*.cpp"), recursive=True)
                             if not any(s.startswith(e) for e in excluded))
            out.append((f"test program {name}", sources))
    return out


def main(argv):
    if len(argv) > 2:
        print("usage: check-batched-names.py [ROOT]", file=sys.stderr)
        return 2
    here = os.path.dirname(os.path.abspath(__file__))
    root = os.path.normpath(argv[1] if len(argv) == 2 else os.path.join(here, ".."))
    if not os.path.isfile(os.path.join(root, "src", "CMakeLists.txt")):
        print(f"check-batched-names.py: {root} has no src/CMakeLists.txt", file=sys.stderr)
        return 2
    problems = []
    names = 0
    groups = groups_of_sources(root)
    for group, sources in groups:
        seen = {}
        for source in sources:
            shown = os.path.relpath(source, root).replace(os.sep, "/")
            found, directives = unnamed_definitions(source)
            for directive, line in directives if group.startswith("module") else []:
                problems.append(f"{shown}:{line}: {directive} at namespace scope reaches the later "
                                "sources of its batch; put it in the function that uses it")
            for where, name, kind, line in found:
                names += 1
                # A type or a variable clashes with every other use of its name; a function only
                # with one of the same parameter types.
                keys = [(where, name, kind)] if kind.startswith("function") else []
                keys.append((where, name, "any"))
                for key in keys:
                    other = seen.get(key)
                    apart = other and (key[2] == "any" and other[2] != kind and
                                       all(k.startswith("function") for k in (kind, other[2])))
                    same_alias = other and kind.startswith("alias") and other[2] == kind
                    if other and other[0] != shown and not apart and not same_alias:
                        problems.append(f"{shown}:{line}: '{name}' is also defined in the unnamed "
                                        f"namespace of {other[0]}:{other[1]} ({group}); its sources "
                                        "share batches, so one of them must name it apart or "
                                        "share one definition")
                        break
                for key in keys:
                    seen.setdefault(key, (shown, line, kind))
    if problems:
        for problem in problems:
            print(problem, file=sys.stderr)
        print(f"check-batched-names: {len(problems)} problem{'s' if len(problems) != 1 else ''}",
              file=sys.stderr)
        return 1
    print(f"check-batched-names: {names} names of unnamed namespaces in {len(groups)} modules and "
          "test programs, none defined by two sources of one")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
