#!/usr/bin/env python3
"""Checks that the quoted includes of src/ follow the module layering.

Each folder of src/ is a module (a static library kelo_<folder>). The simulation library (module
sim, kelo_sim: the simulated desktop in src/sim/desktop/ and the simulated Exact in src/sim/exact/)
is the seam's backend on this machine: the seam of src/platform/ does not know it, and only
start-up (and the tests) may name it. The Win32 backend, src/platform/win32/, is a module apart in
the same way that no other module names, built by the Windows build alone, and the only place that
includes a Windows header. A file may include headers of its own module and of every module its
module reaches through the table below.
Inside the workflow module the same holds between its parts (the types and the run context at
the bottom, the step executor, the node engine, the perio chart entry, the perio navigation, the
catalogue of built-in workflows, and what reads the catalogue), through a second table: a file of
src/workflow/ may include the headers of its own part and of every part its part reaches.
A few headers are private to their module (MODULE_PRIVATE_HEADERS): the raw mouse input of
src/input/ goes wherever the pointer lands, so code above it clicks through input/pointer.hpp;
the speech connection of src/voice_stt/ (websocket_connection.hpp) brings in Beast, for its own
two files.
Every quoted include must name a module folder, and the kelo_* DEPS of src/CMakeLists.txt must
agree with the table, so that the build and the table cannot drift apart. src/main.cpp and
src/tools/ are programs and may include any module; tests/, bench/ and fuzz/ are not checked.

  scripts/check-includes.py          check this repository
  scripts/check-includes.py ROOT     check the repository at ROOT

Exits 0 with a one-line summary when everything is allowed, 1 after listing what is not.
"""

import os
import re
import sys

# The allowed direct dependencies of each module, bottom layer first. A module may name only
# modules of the rows above it, so the table cannot hold a cycle and every arrow points down.
#
# A module may include its own headers and those of every module it reaches through this table,
# not only the ones its row names. The libraries link their DEPS publicly, so a module that links
# kelo_workflow also compiles and links against kelo_uia and kelo_platform, and a header of a lower
# module hands its own dependencies' types up with it: including the header that declares a type
# one uses is right, not a shortcut. What must not happen is an arrow pointing up or sideways out of
# the layering, and the reachable set of a table without cycles never holds one.
#
# The rows are the kelo_* DEPS of src/CMakeLists.txt as they stand. The simulation library (sim)
# implements the seam (platform) and is linked at the top: only start-up may name it.
LAYERS = [
    ("foundation", {
        # The logging facade every module writes through, reached by all through config and runtime.
        "log": [],
        "support": [],
        "error": [],
        "config": ["log", "support"],
        "runtime": ["log", "support"],
    }),
    ("application framework", {
        "framework": ["runtime", "support"],
    }),
    ("the OS seam and its simulated backend", {
        "platform": ["runtime", "support"],
        "sim": ["platform", "runtime", "support"],
        # The Win32 backend, built by the Windows build only (cmake/KeloWindows.cmake).
        "platform/win32": ["platform", "support"],
    }),
    ("desktop automation", {
        "system": ["platform", "error", "runtime", "support"],
        # The element reads look for a window's active popup, which system/window finds.
        "uia": ["system", "platform", "error", "support"],
        # Every click and wheel turn first asks which window lies under the point (system/window).
        "input": ["system", "platform", "error", "runtime", "support"],
        "capture": ["platform", "error", "support"],
        "exact": ["platform", "support"],
        "secure_store": ["platform", "support"],
    }),
    ("services", {
        "http": ["runtime", "support"],
        "kelo_connect": ["http", "framework", "runtime", "support"],
        "voice_stt": ["framework", "config", "runtime", "support"],
        "overlay": ["framework", "support"],
        "cost": ["framework", "support"],
        "llm": ["http", "config", "runtime", "support"],
    }),
    ("agent and workflow", {
        "agent": ["llm", "cost", "framework", "error", "runtime", "support"],
        "workflow": ["llm", "cost", "uia", "input", "capture", "system", "exact", "platform",
                     "framework", "error", "runtime", "support"],
    }),
    ("commands", {
        "commands": ["agent", "workflow", "llm", "cost", "overlay", "secure_store", "capture",
                     "exact", "system", "input", "kelo_connect", "voice_stt", "framework",
                     "config", "error", "runtime", "support"],
    }),
    ("start-up", {
        # Start-up installs the simulated desktop with the simulated Exact on it.
        "lib": ["commands", "agent", "workflow", "llm", "cost", "overlay", "secure_store", "sim",
                "platform", "capture", "exact", "system", "input", "uia",
                "kelo_connect", "voice_stt", "http", "framework", "config", "error", "runtime",
                "support"],
    }),
]

# The parts of the workflow module and the parts each may include, bottom part first, in the form
# of LAYERS and with its rule: a part names only parts of the rows above it, so an include inside
# the module never points up or sideways. A part is a folder of src/workflow/, or a file directly
# in src/workflow/ named by its stem (desktop_use for desktop_use.hpp and .cpp); every other file
# directly in src/workflow/ belongs to the bottom part, "context". There is no library per part,
# so this table has no CMake rows to agree with.
WORKFLOW = "workflow"
WORKFLOW_BOTTOM = "context"
WORKFLOW_LAYERS = [
    ("types and context", {
        # The workflow types and their errors, the run context with what it holds (events, the
        # prompt channel, the cancel flag, usage, the jaw layout), the registry of running
        # executions, the cost file.
        "context": [],
    }),
    ("steps on the desktop", {
        "executor": ["context"],
    }),
    ("the node engine and the perio chart", {
        # The engine finds custom actions and sub-workflows through tables the application
        # manages, so it names neither the perio actions nor the catalogue.
        "engine": ["executor", "context"],
        "perio": ["context"],
    }),
    ("the way to the perio chart dialog", {
        # It waits until the rows route (perio/route.hpp) and skips dialogs a run left unsaved.
        "perio_nav": ["perio", "executor", "context"],
    }),
    ("the catalogue of built-in workflows", {
        # The built-in definitions and the actions they name (catalogue/builtin_actions.hpp).
        "catalogue": ["perio_nav", "perio", "engine", "context"],
    }),
    ("readers of the catalogue", {
        "parser": ["catalogue", "context"],
        # Whether a workflow drives the desktop looks its sub-workflows up in the catalogue.
        "desktop_use": ["catalogue", "context"],
    }),
]

# Folders inside another module's folder that are modules of their own, with that module.
FOLDER_MODULES = {"platform/win32": "platform/win32"}
# Modules that src/CMakeLists.txt does not add: the Windows build builds them.
WINDOWS_BUILD_MODULES = {"platform/win32"}

# Headers that only their own module includes. The raw mouse input goes wherever the pointer
# lands; code above input/ clicks and scrolls through input/pointer.hpp, which checks the window
# under the point first. The speech connection's brings in Beast, which costs a minute to compile.
MODULE_PRIVATE_HEADERS = {"input/mouse.hpp": "input", "voice_stt/websocket_connection.hpp": "voice_stt"}

# Programs, not modules: they may include any module.
PROGRAMS = ["main.cpp", "tools"]

SOURCE_SUFFIXES = (".h", ".hh", ".hpp", ".hxx", ".c", ".cc", ".cpp", ".cxx", ".ipp", ".inl")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]*)"')
SYSTEM_INCLUDE = re.compile(r'^\s*#\s*include\s*<([^>]*)>')
# Headers of the Windows SDK; only the Win32 backend includes them.
WINDOWS_HEADER = re.compile(r"^(windows|win[a-z0-9]*|objbase|oleauto|ole2|unknwn|combaseapi|shellapi|"
                            r"psapi|processthreadsapi|uiautomation[a-z]*)\.h$", re.IGNORECASE)
ADD_MODULE = re.compile(r"\bkelo_add_module\s*\(([^)]*)\)")


def table_problems(layers=LAYERS, kind="module"):
    """Checks a table itself: every entry named once, and only entries of earlier rows named."""
    problems = []
    seen = set()
    for _, modules in layers:
        for module, deps in modules.items():
            if module in seen:
                problems.append(f"{kind} '{module}' has two rows")
            for dep in deps:
                if dep not in seen:
                    problems.append(f"{kind} '{module}' names '{dep}', which is not a {kind} of an "
                                    "earlier row")
            seen.add(module)
    return problems


def allowed_sets(layers=LAYERS):
    """Every entry of a table with those it may include: itself and all it reaches through it."""
    direct = {module: deps for _, modules in layers for module, deps in modules.items()}
    allowed = {}
    for _, modules in layers:
        for module in modules:
            reach = {module}
            for dep in direct[module]:
                reach |= allowed[dep]
            allowed[module] = reach
    return allowed


def workflow_part(path, parts):
    """The part of the workflow module that a path under src/workflow/ (given relative to it)
    belongs to: its folder, or the stem of a file standing directly there that a row names, or the
    bottom part."""
    if "/" in path:
        return path.split("/")[0]
    stem = path.split(".")[0]
    return stem if stem in parts else WORKFLOW_BOTTOM


def module_of_path(path):
    """The module a path relative to src/ belongs to: that of the folder of FOLDER_MODULES holding
    it, else its first folder."""
    for folder, module in FOLDER_MODULES.items():
        if path.startswith(folder + "/"):
            return module
    return path.split("/")[0]


def module_of_include(path):
    """The module a quoted include names, or None when it names no folder."""
    if "/" not in path:
        return None
    return module_of_path(path)


def module_of_file(relative):
    """The module a file under src/ belongs to (its path given relative to src/)."""
    return module_of_path(relative)


def check_sources(root, allowed, parts):
    problems = []
    unknown_folders = set()
    unknown_parts = set()
    includes = 0
    files = 0
    src = os.path.join(root, "src")
    for folder, dirs, names in os.walk(src):
        dirs.sort()
        for name in sorted(names):
            if not name.endswith(SOURCE_SUFFIXES):
                continue
            path = os.path.join(folder, name)
            relative = os.path.relpath(path, src).replace(os.sep, "/")
            shown = "src/" + relative
            top = relative.split("/")[0]
            is_program = top in PROGRAMS
            module = module_of_file(relative)
            if not is_program and module not in allowed:
                if "/" not in relative:
                    problems.append(f"{shown}: belongs to no module (of the files directly in "
                                    "src/, only the programs may stand there)")
                elif top not in unknown_folders:
                    unknown_folders.add(top)
                    problems.append(f"src/{top}/: folder is not a module of the include table in "
                                    "scripts/check-includes.py")
                continue
            files += 1
            part = None
            if module == WORKFLOW:
                part = workflow_part(relative[len(WORKFLOW) + 1:], parts)
                if part not in parts:
                    if part not in unknown_parts:
                        unknown_parts.add(part)
                        problems.append(f"src/{WORKFLOW}/{part}/: folder is not a part of the "
                                        "workflow table in scripts/check-includes.py")
                    part = None
            with open(path, encoding="utf-8", errors="replace") as source:
                for number, line in enumerate(source, start=1):
                    system = SYSTEM_INCLUDE.match(line)
                    if system and module != "platform/win32" and WINDOWS_HEADER.match(
                            system.group(1).split("/")[-1]):
                        problems.append(f"{shown}:{number}: <{system.group(1)}> is a Windows header; "
                                        "only src/platform/win32/ includes one")
                    match = INCLUDE.match(line)
                    if not match:
                        continue
                    includes += 1
                    included = match.group(1)
                    target = module_of_include(included)
                    if target not in allowed:
                        problems.append(f"{shown}:{number}: '{included}' names no module "
                                        "(includes are written \"module/x.hpp\")")
                    elif not is_program and target not in allowed[module]:
                        problems.append(f"{shown}:{number}: module '{module}' may not include "
                                        f"'{included}' (module '{target}')")
                    elif included in MODULE_PRIVATE_HEADERS and module != MODULE_PRIVATE_HEADERS[included]:
                        problems.append(f"{shown}:{number}: '{included}' is private to module "
                                        f"'{MODULE_PRIVATE_HEADERS[included]}'")
                    elif part is not None and target == WORKFLOW:
                        included_part = workflow_part(included[len(WORKFLOW) + 1:], parts)
                        if included_part not in parts[part]:
                            problems.append(f"{shown}:{number}: workflow part '{part}' may not "
                                            f"include '{included}' (part '{included_part}')")
    return problems, files, includes


def check_cmake(root, allowed):
    """Compares the kelo_add_module lines of src/CMakeLists.txt with the table, both ways."""
    problems = []
    shown = "src/CMakeLists.txt"
    declared = {}
    with open(os.path.join(root, "src", "CMakeLists.txt"), encoding="utf-8") as cmake:
        # Comments dropped, line breaks kept: a call may span lines and keeps its line number.
        text = "".join(line.split("#", 1)[0] + "\n" for line in cmake.read().splitlines())
    calls = []
    for match in ADD_MODULE.finditer(text):
        words = match.group(1).split()
        if words:
            calls.append((text.count("\n", 0, match.start()) + 1, words))
    # A module's target is kelo_<name> with "/" made "_", as cmake/KeloModules.cmake names it.
    names = [words[0] for _, words in calls] + list(allowed)
    target_names = {"kelo_" + name.replace("/", "_"): name for name in names}
    for number, words in calls:
        deps = words[words.index("DEPS") + 1:] if "DEPS" in words else []
        for keyword in ("PROGRAM_SOURCES", "RECURSE"):
            if keyword in deps:
                deps = deps[:deps.index(keyword)]
        deps = [(target_names.get(d, d[len("kelo_"):]), d) for d in deps
                if d.startswith("kelo_") and "::" not in d]
        declared[words[0]] = (number, deps)

    for name, (number, deps) in declared.items():
        if name not in allowed:
            problems.append(f"{shown}:{number}: module '{name}' is not in the include table of "
                            "scripts/check-includes.py")
            continue
        for dep, target in deps:
            listed = f"{shown}:{number}: module '{name}' lists DEPS {target}"
            if dep not in allowed:
                problems.append(f"{listed}, which is not a module of the include table")
            elif dep not in allowed[name]:
                problems.append(f"{listed}, which the include table does not allow")

    # The other way: what the table allows a module must be linked to it, at least through the
    # DEPS of its DEPS; otherwise the table has kept an arrow the build no longer has.
    def reach(name):
        found, pending = {name}, [name]
        while pending:
            for dep, _ in declared.get(pending.pop(), (0, []))[1]:
                if dep not in found:
                    found.add(dep)
                    pending.append(dep)
        return found

    for module in sorted(allowed):
        if module in WINDOWS_BUILD_MODULES:
            continue
        if module not in declared:
            problems.append(f"scripts/check-includes.py: the include table has module '{module}', "
                            f"which {shown} does not add")
            continue
        for dep in direct_deps(module):
            if dep not in reach(module):
                problems.append(f"scripts/check-includes.py: the include table lets module "
                                f"'{module}' include module '{dep}', but {shown} does not link "
                                f"kelo_{module} to kelo_{dep}")
    return problems


def direct_deps(module):
    for _, modules in LAYERS:
        if module in modules:
            return modules[module]
    return []


def main(argv):
    if len(argv) > 2:
        print("usage: check-includes.py [ROOT]", file=sys.stderr)
        return 2
    here = os.path.dirname(os.path.abspath(__file__))
    root = argv[1] if len(argv) == 2 else os.path.join(here, "..")
    if not os.path.isfile(os.path.join(root, "src", "CMakeLists.txt")):
        print(f"check-includes.py: {root} has no src/CMakeLists.txt", file=sys.stderr)
        return 2
    problems = [f"scripts/check-includes.py: {p}" for p in
                table_problems() + table_problems(WORKFLOW_LAYERS, "workflow part")]
    if problems:
        for problem in problems:
            print(problem, file=sys.stderr)
        return 1
    allowed = allowed_sets()
    parts = allowed_sets(WORKFLOW_LAYERS)
    source_problems, files, includes = check_sources(root, allowed, parts)
    problems = source_problems + check_cmake(root, allowed)
    if problems:
        for problem in problems:
            print(problem, file=sys.stderr)
        print(f"check-includes: {len(problems)} problem{'s' if len(problems) != 1 else ''}",
              file=sys.stderr)
        return 1
    print(f"check-includes: {includes} includes in {files} files of src/ follow the layering of "
          f"{len(allowed)} modules and of the {len(parts)} parts of the workflow module")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
