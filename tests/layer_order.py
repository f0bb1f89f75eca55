#!/usr/bin/env python3
"""Checks that the includes between the folders of src/ follow the layers.

The layers are written once. Between libraries they are the link dependencies that
src/**/CMakeLists.txt declares (tavo_library(name FOLDERS ... DEPS ...), and interface
libraries made of others); the table below only orders the folders inside one library
that has several. A file may include its own folder, the folders its folder builds on
inside its library (by the table), and every folder of the libraries its library links,
directly or through others. Anything else is an edge against the order. An include is
read as the compiler finds it, in either form: "..." beside the including file first, then
from src/, and <...> from src/; "../" and other detours are folded away.

Where the table and CMake disagree the check fails too: a row that names a folder of
another library (that order is CMake's), a folder no library builds, a folder of a
library with several that has no row, a link dependency between two of our libraries
that no include uses, and a cycle in either. Both orders being acyclic, an include graph
that passes has no cycle between folders.

Prints every problem and exits 1; exits 0 when there is none.

usage: layer_order.py SRC_DIR
       layer_order.py --self-test
"""
import os
import re
import sys
import tempfile

# Inside a library of several folders: folder -> the folders of the same library it
# builds on directly.
FOLDER_LAYERS = {
    "remote/udp": [],
    "remote/udp_stream": ["remote/udp"],
    "remote/e2ee": [],
    "remote/vault": ["remote/e2ee"],
    "remote/net_profile": [],
    "remote/discovery": [],
    "remote/portmap": ["remote/net_profile", "remote/discovery"],
    "remote/preflight": ["remote/portmap"],
    "remote/video": [],
    "remote/frame_ws": ["remote/video"],
    # The application: small files and names of this device, then the desktop and the
    # MCP gateway and bridge transport, the host this device offers, the application state
    # that holds them, the sign-in flows over it, the web shell, the connect flows, then
    # side by side the page's commands and the agent host (the MCP engine's way into the
    # application: known devices, agent connects), the start-up that wires them, and the
    # program's entry (the files of app/ itself).
    "app/base": [],
    "app/desktop": ["app/base"],
    "app/mcp": ["app/base"],
    "app/agent_host": ["app/desktop"],
    "app/state": ["app/agent_host", "app/mcp"],
    "app/qr_login": ["app/state"],
    "app/app_sso": ["app/state"],
    "app/shell": ["app/state"],
    "app/connect": ["app/state"],
    "app/commands": ["app/qr_login", "app/app_sso", "app/shell", "app/connect"],
    "app/agent": ["app/connect"],
    "app/startup": ["app/commands", "app/agent"],
    "app": ["app/startup"],
}

# Both forms a compiler reads: "..." (beside the including file first, then from src/) and
# <...> (from src/ only, the one include root); white space may stand around the "#".
INCLUDE = re.compile(r'^[ \t]*#[ \t]*include[ \t]*(?:"([^"\n]+)"|<([^>\n]+)>)', re.M)
CMAKE_COMMENT = re.compile(r'#[^\n]*')
CMAKE_CALL = re.compile(r'\b(tavo_library|add_library|target_link_libraries)\s*\(([^()]*)\)', re.S)
# FOLDERS, DEPS, EXCLUDE and the flags (NO_PCH...); a target name always has lower case or "::".
CMAKE_KEYWORD = re.compile(r"^[A-Z][A-Z_]*$")


def read_libraries(src):
    """Our libraries from src/**/CMakeLists.txt: {target: (folders, direct deps)}; deps on
    anything but our own libraries are left out."""
    folders, deps, interfaces = {}, {}, set()
    for dirpath, _, files in os.walk(src):
        if "CMakeLists.txt" not in files:
            continue
        with open(os.path.join(dirpath, "CMakeLists.txt"), encoding="utf-8") as f:
            text = CMAKE_COMMENT.sub("", f.read())
        for kind, body in CMAKE_CALL.findall(text):
            words = [w.strip('"') for w in body.split()]
            if not words:
                continue
            if kind == "tavo_library":
                target = "tavo_" + words[0]
                args = {"FOLDERS": [], "DEPS": []}
                key = None
                for w in words[1:]:
                    if CMAKE_KEYWORD.match(w):
                        key = w
                    elif key in args:
                        args[key].append(w)
                folders[target] = args["FOLDERS"] or [words[0]]
                deps[target] = args["DEPS"]
            elif kind == "add_library" and "INTERFACE" in words[1:]:
                interfaces.add(words[0])
                folders.setdefault(words[0], [])
                deps.setdefault(words[0], [])
            elif kind == "target_link_libraries" and words[0] in interfaces:
                deps[words[0]] += [w for w in words[1:] if w not in ("INTERFACE", "PUBLIC", "PRIVATE")]
    return {t: (folders[t], [d for d in deps[t] if d in folders]) for t in folders}


def resolve_include(src, including_dir, quoted, path):
    """The file an include names, relative to src/ ("a/b.hpp", any "../" folded away), as
    the compiler finds it; None for a file outside src/ or none at all (a system header)."""
    roots = [including_dir, src] if quoted else [src]
    for root in roots:
        full = os.path.normpath(os.path.join(root, path))
        if os.path.isfile(full):
            rel = os.path.relpath(full, src)
            if rel == os.pardir or rel.startswith(os.pardir + os.sep):
                return None
            return rel.replace(os.sep, "/")
    return None


def reach(graph, what):
    """{node: every node it reaches, itself included}; raises ValueError on a cycle."""
    memo = {}

    def visit(n, stack):
        if n in memo:
            return memo[n]
        if n in stack:
            raise ValueError(f"{what} has a cycle through {n}")
        out = {n}
        for d in graph.get(n, []):
            out |= visit(d, stack + (n,))
        memo[n] = out
        return out

    return {n: visit(n, ()) for n in graph}


class Layers:
    def __init__(self, libraries, folder_layers):
        self.problems = []
        self.library_of = {}  # a library's folder -> library
        for lib, (folders, _) in libraries.items():
            for folder in folders:
                self.library_of[folder] = lib
        self.rows = folder_layers
        self.known = set(folder_layers) | set(self.library_of)
        # Folders whose sub-folders have rows of their own: their files sit in them.
        self.split = {k.rsplit("/", 1)[0] for k in folder_layers if "/" in k}
        try:
            self.links = reach({lib: deps for lib, (_, deps) in libraries.items()}, "the link graph")
            self.within = reach(folder_layers, "the folder table")
        except ValueError as e:
            self.problems.append(str(e))
            self.links, self.within = {}, {}
            return
        for folder, below in sorted(folder_layers.items()):
            lib = self.library(folder)
            if lib is None:
                self.problems.append(f"layer table: no library in CMake builds {folder}")
                continue
            for b in below:
                if self.library(b) != lib:
                    self.problems.append(
                        f"layer table: {folder} ({lib}) builds on {b} ({self.library(b)}): "
                        "the order between libraries is the link dependencies'")
                elif b not in folder_layers:
                    self.problems.append(f"layer table: {folder} builds on {b}, which has no row")
        for lib, (folders, _) in sorted(libraries.items()):
            if len(folders) > 1:
                for folder in folders:
                    if folder not in folder_layers:
                        self.problems.append(
                            f"layer table: {folder} has no row, and its library {lib} has several folders")
        self.used = set()

    def library(self, group):
        """The library that builds `group`: the one whose folder is its longest prefix."""
        parts = group.split("/")
        for n in range(len(parts), 0, -1):
            lib = self.library_of.get("/".join(parts[:n]))
            if lib:
                return lib
        return None

    def group_of(self, rel):
        """The folder a file (path relative to src/) belongs to: the longest known folder
        holding it, unless that folder is split into rows and the file sits deeper; else
        None."""
        folder = "/".join(rel.split("/")[:-1])
        parts = folder.split("/")
        for n in range(len(parts), 0, -1):
            group = "/".join(parts[:n])
            if group in self.known:
                return None if group in self.split and group != folder else group
        return None

    def allows(self, group, target):
        lib, target_lib = self.library(group), self.library(target)
        if lib == target_lib:
            if group == target:
                return True
            return target in self.within.get(group, ())
        if target_lib in self.links.get(lib, ()):
            self.used.add((lib, target_lib))
            return True
        return False


def check(src, folder_layers=FOLDER_LAYERS):
    libraries = read_libraries(src)
    layers = Layers(libraries, folder_layers)
    problems = list(layers.problems)
    if problems:
        return problems
    for dirpath, _, files in os.walk(src):
        for name in sorted(files):
            if not name.endswith((".hpp", ".cpp", ".h")):
                continue
            full = os.path.join(dirpath, name)
            rel = os.path.relpath(full, src).replace(os.sep, "/")
            group = layers.group_of(rel)
            if group is None or layers.library(group) is None:
                problems.append(f"{rel}: folder {os.path.dirname(rel)} has no place in the layers")
                continue
            with open(full, encoding="utf-8", errors="replace") as f:
                text = f.read()
            for quoted, angled in INCLUDE.findall(text):
                inc = resolve_include(src, dirpath, bool(quoted), quoted or angled)
                if inc is None:
                    continue
                target = layers.group_of(inc)
                if target is None:
                    continue  # reported where the file itself is checked
                if not layers.allows(group, target):
                    problems.append(f"{rel}: includes {inc} ({target} is not below {group})")
    # A direct link dependency between two of our libraries that no include needs.
    for lib, (_, deps) in sorted(libraries.items()):
        if not libraries[lib][0]:
            continue  # an interface library only gathers others
        for dep in deps:
            needed = any((lib, d) in layers.used for d in layers.links.get(dep, ()))
            if not needed:
                problems.append(f"CMake: {lib} links {dep}, which none of its files includes from")
    return problems


# Planted trees for the self-test: a small CMakeLists.txt, a table and files; each case
# names a text its problems must contain (none: the tree passes).
SELF_CMAKE = """
tavo_library(low DEPS Boost::json)   # a comment (with parentheses)
tavo_library(mid FOLDERS mid/a mid/b DEPS tavo_low NO_PCH)
tavo_library(top DEPS tavo_mid)
add_library(tavo_all INTERFACE)
target_link_libraries(tavo_all INTERFACE tavo_top)
"""
SELF_TABLE = {"mid/a": [], "mid/b": ["mid/a"], "top/x": [], "top/y": ["top/x"], "top": ["top/y"]}
SELF_FILES = {
    "low/l.hpp": "",
    "mid/a/a.hpp": '#include "low/l.hpp"\n',
    "mid/b/b.cpp": '#include "mid/a/a.hpp"\n#include "low/l.hpp"\n',
    "top/x/x.hpp": '#include "mid/b/b.cpp"\n',
    "top/y/y.cpp": '#include "top/x/x.hpp"\n',
    "top/main.cpp": '#include "top/y/y.cpp"\n#include <vector>\n#include "missing/file.hpp"\n',
}
SELF_TEST = [
    ("the planted tree", {}, {}, None, None),
    ("a back edge between libraries", {"low/l.hpp": '#include "mid/a/a.hpp"\n'}, {}, None,
     "low/l.hpp: includes mid/a/a.hpp (mid/a is not below low)"),
    ("a back edge inside a library", {"mid/a/a.hpp": '#include "mid/b/b.cpp"\n'}, {}, None,
     "mid/a/a.hpp: includes mid/b/b.cpp (mid/b is not below mid/a)"),
    ("a back edge to the entry", {"top/x/x.hpp": '#include "top/main.cpp"\n'}, {}, None,
     "top/x/x.hpp: includes top/main.cpp (top is not below top/x)"),
    ("a sibling without a row between them", {"top/x/x.hpp": '#include "mid/b/b.cpp"\n',
                                               "mid/a/a.hpp": '#include "low/l.hpp"\n#include "mid/b/b.cpp"\n'},
     {}, None, "mid/a/a.hpp: includes mid/b/b.cpp"),
    ("a folder with no place", {"top/z/z.hpp": ""}, {}, None, "top/z/z.hpp: folder top/z has no place"),
    ("a folder no library builds", {"other/o.hpp": ""}, {}, None, "other/o.hpp: folder other has no place"),
    ("a row across libraries", {}, {"top/x": ["mid/b"]}, None,
     "layer table: top/x (tavo_top) builds on mid/b (tavo_mid): the order between libraries"),
    ("a row for a folder CMake lacks", {}, {"gone/g": []}, None, "layer table: no library in CMake builds gone/g"),
    ("a library folder without a row", {}, {"mid/b": None}, None,
     "layer table: mid/b has no row, and its library tavo_mid has several folders"),
    ("a cycle in the table", {}, {"mid/a": ["mid/b"]}, None, "the folder table has a cycle"),
    ("a cycle in the links", {}, {}, SELF_CMAKE + "tavo_library(loop FOLDERS lp DEPS tavo_loop2)\n"
     "tavo_library(loop2 FOLDERS lp2 DEPS tavo_loop)\n", "the link graph has a cycle"),
    ("a link dependency no include uses", {"top/x/x.hpp": "", "top/y/y.cpp": '#include "top/x/x.hpp"\n',
                                           "top/main.cpp": '#include "top/y/y.cpp"\n'}, {}, None,
     "CMake: tavo_top links tavo_mid, which none of its files includes from"),
    ("a link dependency used through a lower library",
     {"top/x/x.hpp": '#include "low/l.hpp"\n'}, {}, None, None),
    ("a back edge written in angle brackets", {"low/l.hpp": "#include <mid/a/a.hpp>\n"}, {}, None,
     "low/l.hpp: includes mid/a/a.hpp (mid/a is not below low)"),
    ("a back edge written from the file's own folder", {"mid/a/a.hpp": '#include "../b/b.cpp"\n'}, {}, None,
     "mid/a/a.hpp: includes mid/b/b.cpp (mid/b is not below mid/a)"),
    ("a back edge with white space and a detour", {"low/l.hpp": '  #  include"../mid/b/../a/a.hpp"\n'}, {}, None,
     "low/l.hpp: includes mid/a/a.hpp (mid/a is not below low)"),
    ("a back edge to the entry by a bare name", {"top/x/x.hpp": '#include "../main.cpp"\n'}, {}, None,
     "top/x/x.hpp: includes top/main.cpp (top is not below top/x)"),
    ("a name beside the file wins over src/", {"low/mid/a/a.hpp": "", "low/l.hpp": '#include "mid/a/a.hpp"\n'},
     {}, None, None),
    ("forms the compiler reads from elsewhere", {"top/main.cpp": '#include "top/y/y.cpp"\n#include <x.hpp>\n'
                                                 '#include "../../outside.hpp"\n'}, {}, None, None),
]


def run_case(files, table_changes, cmake):
    table = dict(SELF_TABLE)
    for k, v in table_changes.items():
        if v is None:
            del table[k]
        else:
            table[k] = v
    with tempfile.TemporaryDirectory() as src:
        with open(os.path.join(src, "CMakeLists.txt"), "w", encoding="utf-8") as f:
            f.write(cmake or SELF_CMAKE)
        for path, text in {**SELF_FILES, **files}.items():
            os.makedirs(os.path.dirname(os.path.join(src, path)), exist_ok=True)
            with open(os.path.join(src, path), "w", encoding="utf-8") as f:
                f.write(text)
        return check(src, table)


def self_test():
    failures = []
    for what, files, table_changes, cmake, want in SELF_TEST:
        problems = run_case(files, table_changes, cmake)
        if want is None and problems:
            failures.append(f"{what}: flagged {problems}")
        elif want is not None and not any(want in p for p in problems):
            failures.append(f"{what}: missed {want!r} (got {problems})")
    return failures


def main():
    if len(sys.argv) != 2:
        raise SystemExit(__doc__)
    problems = self_test() if sys.argv[1] == "--self-test" else check(sys.argv[1])
    for p in sorted(problems):
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
