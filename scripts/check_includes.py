#!/usr/bin/env python3
"""The include boundaries: every file a target compiles, and every header it
reaches from them, belongs to that target or to a library it links.

inc/ is shared by vorn_decode and vorn, and the include folders a library
exports reach its dependers whole, so a folder on a target's path does not
say which of its headers the target may use. This says it per header:

  - a header belongs to the targets that compile its module's source (the
    source of its name, found as SOURCE_FOLDERS says, or the one MODULE_OF
    names for a header its module's files share), or, where it has no
    source, to the target HEADER_ONLY names;
  - a target may use what belongs to it and to every library it links,
    directly or through another library (CMake's own graph, from the
    target_link_libraries of every CMakeLists.txt, as the build tree's
    File API reply has it);
  - each #include is followed as the compiler finds it: the including
    file's folder, then the target's include folders in order.

Usage: check_includes.py [--table] BUILD_TREE...  (configures each tree
again, which writes the reply). Prints file:line: for each crossing; exits 1
on any. --table prints, for each tree, the headers of the programs' code
that each target may include, and checks nothing.
"""
import glob
import json
import os
import re
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# A header's module source is the file of its name, with .cpp, in the
# header's own folder or, for the folders below, in the folders named.
SOURCE_FOLDERS = {
    "inc": ["src"],
    "inc/encode": ["src"],
    "inc/gui": ["src"],
    "platform": ["platform/posix", "platform/win32"],
}

# The headers of the programs' code that have no source of their name, and
# the targets each belongs to. $build is the build tree.
HEADER_ONLY = {
    "$build/generated/vornVersion.h": ["vorn_decode"],  # on vorn_decode's path
    "platform/vornSignal.h": ["vorn_platform"],  # POSIX has sigaction; Windows' is a source
    "platform/common/vornSockaddr.h": ["vorn_system"],  # vornNet's, for both its sides
    "platform/common/vornGuardPage.h": ["vorn_platform"],  # vornFrameBuffer's, for both its sides
    "platform/win32/vornWide.h": ["vorn_platform"],  # its functions are in vornPlatform.cpp
    # The state the test seam sets and the layer reads.
    "platform/posix/vornPlatformSeam.h": ["vorn_platform", "vorn_platform_test"],
    # libvorncam's public header: its sources' objects, the shared library
    # made of them and the static form the tests link.
    "lib/include/vorncam/vorncam.h": ["vorncam_objects", "vorncam", "vorncam_static"],
}

# Headers that a module's files share and that have no source of their
# name: each belongs to whoever compiles the module's source named.
MODULE_OF = {
    "progs/serve/http_internal.h": "progs/serve/http.cpp",  # the HTTP side's files
    "lib/capture_run_access.h": "lib/capture_run.cpp",  # the run's driver, for the library's tests
}

# Headers that only the targets they belong to may include, not those that
# link them.
INTERNAL = {"platform/common/vornSockaddr.h", "platform/common/vornGuardPage.h",
            "platform/common/vornProcessCommon.h", "platform/common/vornWholeFileCommon.h",
            "platform/posix/vornPlatformSeam.h", "progs/serve/http_internal.h",
            "lib/failure.h", "lib/capture_run_access.h"}

# Where a header without a source of its name must be listed above; the
# tests' own helpers belong to anyone who can reach them.
PROGRAM_FOLDERS = ("inc/", "src/", "platform/", "progs/", "sim/", "lib/", "$build/generated/")
# Our files; the others (the system's, the Windows build's libraries) are
# not followed.
OUR_FOLDERS = PROGRAM_FOLDERS + ("tests/", "fuzz/", "bench/")

# The crossings the design makes: target, the file it may reach beyond its
# libraries (a source: it compiles that source, by including it, and may use
# its module's header), and why.
CROSSINGS = [
    ("vorn_platform", "platform/vornPlatformTest.h",
     "the fault names the test seam sets and the layer reads; nothing of the seam's library is linked"),
    ("test_receive", "lib/capture_run_access.h",
     "the receive test reads the run's driver; it links the library's static form, which holds it"),
]

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]')
LIBRARY_TYPES = ("STATIC_LIBRARY", "SHARED_LIBRARY", "OBJECT_LIBRARY", "INTERFACE_LIBRARY")


def codemodel(tree):
    """The targets of the build tree: name -> (type, [(source, its include
    folders)], names of the targets it depends on, its libraries among
    them)."""
    query = os.path.join(tree, ".cmake/api/v1/query/codemodel-v2")
    os.makedirs(os.path.dirname(query), exist_ok=True)
    open(query, "a").close()
    run = subprocess.run(["cmake", "-S", ROOT, "-B", tree], capture_output=True, text=True)
    if run.returncode != 0:
        sys.exit(run.stdout + run.stderr + f"check_includes: configuring {tree} failed")
    reply = os.path.join(tree, ".cmake/api/v1/reply")
    index = json.load(open(sorted(glob.glob(os.path.join(reply, "index-*.json")))[-1]))
    model = next(r for r in index["objects"] if r["kind"] == "codemodel")
    model = json.load(open(os.path.join(reply, model["jsonFile"])))
    config = model["configurations"][0]
    names = {t["id"]: t["name"] for t in config["targets"]}
    targets = {}
    for entry in config["targets"]:
        t = json.load(open(os.path.join(reply, entry["jsonFile"])))
        groups = [[os.path.normpath(i["path"]) for i in g.get("includes", [])]
                  for g in t.get("compileGroups", [])]
        # Each source with the include folders it is compiled with.
        sources = [(os.path.normpath(os.path.join(ROOT, s["path"])), groups[s["compileGroupIndex"]])
                   for s in t.get("sources", []) if "compileGroupIndex" in s]
        targets[t["name"]] = (t["type"], sources, [names[d["id"]] for d in t.get("dependencies", [])])
    return targets


def print_table(tree, targets, owners, key):
    """Each target, the libraries it links and the headers it may include."""
    headers = sorted(key(os.path.normpath(h)) for f in PROGRAM_FOLDERS if not f.startswith("$")
                     for h in glob.glob(os.path.join(ROOT, f, "**/*.h"), recursive=True))
    headers += [h for h in HEADER_ONLY if h.startswith("$build/")]
    print(f"== {os.path.relpath(tree, ROOT)}")
    for name, (kind, _, deps) in sorted(targets.items()):
        if kind == "UTILITY":
            continue
        mine = may_use(name, targets, deps)
        allowed = [h for h in headers if owners(h) & (mine if h not in INTERNAL else {name})]
        print(f"{name}: links {' '.join(sorted(mine - {name})) or 'nothing of ours'}")
        print("    " + (" ".join(allowed) or "(no header of the programs' code)"))


def may_use(name, targets, deps):
    """The target and the libraries it links, whose headers it may use."""
    return {name} | {d for d in deps if targets[d][0] in LIBRARY_TYPES}


def main(trees, table=False):
    findings = []
    known = set()
    for tree in trees:
        tree = os.path.abspath(tree)
        targets = codemodel(tree)
        known |= set(targets)

        def key(path):  # a file's name in the tables
            if path.startswith(tree + "/"):
                return "$build/" + os.path.relpath(path, tree)
            return os.path.relpath(path, ROOT)

        # The targets each source is compiled by.
        compiled_by = {}
        for name, (_, sources, _) in targets.items():
            for s, _ in sources:
                compiled_by.setdefault(key(s), set()).add(name)
        # A source a target includes whole it compiles, with its module.
        for name, f, _ in CROSSINGS:
            if f.endswith(".cpp") and name in targets:
                compiled_by.setdefault(f, set()).add(name)

        def owners(k):
            if k.endswith(".cpp"):
                return compiled_by.get(k, set())
            folder, base = os.path.split(k)
            stem = os.path.splitext(base)[0]
            found = set()
            for f in SOURCE_FOLDERS.get(folder, [folder]):
                found |= compiled_by.get(f"{f}/{stem}.cpp", set())
            if k in MODULE_OF:
                found |= compiled_by.get(MODULE_OF[k], set())
            return found | set(HEADER_ONLY.get(k, []))

        if table:
            print_table(tree, targets, owners, key)
            continue
        for name, (_, sources, deps) in sorted(targets.items()):
            # What the target may use: its own, its libraries', the
            # crossings named for it.
            mine = may_use(name, targets, deps)
            granted = {f for t, f, _ in CROSSINGS if t == name}
            seen = set()
            todo = [(s, [f for f in folders if f.startswith((ROOT + "/", tree + "/"))]) for s, folders in sources]
            while todo:
                path, inside = todo.pop()
                if path in seen or not os.path.isfile(path):
                    continue
                seen.add(path)
                with open(path, errors="replace") as text:
                    lines = text.readlines()
                for number, line in enumerate(lines, 1):
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    quote, header = m.groups()
                    where = ([os.path.dirname(path)] if quote == '"' else []) + inside
                    hits = [os.path.normpath(os.path.join(w, header)) for w in where]
                    hit = next((h for h in hits if os.path.isfile(h)), None)
                    k = hit and key(hit)
                    if hit is None or not k.startswith(OUR_FOLDERS):
                        continue  # the system's or a library's
                    todo.append((hit, inside))
                    if k in granted:
                        continue
                    own = owners(k)
                    if not own:
                        if k.startswith(PROGRAM_FOLDERS):
                            findings.append(f"{key(path)}:{number}: {k} belongs to no target: "
                                            "give it a source of its name or a line in HEADER_ONLY "
                                            "(scripts/check_includes.py)")
                        continue
                    if k in INTERNAL and name not in own:
                        findings.append(f"{key(path)}:{number}: {name} includes {k}, which is "
                                        f"internal to {' and '.join(sorted(own))}")
                    elif not own & mine:
                        findings.append(f"{key(path)}:{number}: {name} includes {k}, which is "
                                        f"{' and '.join(sorted(own))}'s, and {name} does not link it")
    for target, _, _ in CROSSINGS:
        if target not in known:
            findings.append(f"scripts/check_includes.py: CROSSINGS names {target}, which no tree builds")
    for header, owned_by in HEADER_ONLY.items():
        for target in owned_by:
            if target not in known:
                findings.append(f"scripts/check_includes.py: HEADER_ONLY gives {header} to {target}, "
                                "which no tree builds")
        if not header.startswith("$build/") and not os.path.isfile(os.path.join(ROOT, header)):
            findings.append(f"scripts/check_includes.py: HEADER_ONLY names {header}, which is not there")
    for header, source in MODULE_OF.items():
        for f in (header, source):
            if not os.path.isfile(os.path.join(ROOT, f)):
                findings.append(f"scripts/check_includes.py: MODULE_OF names {f}, which is not there")
    for header in INTERNAL - set(HEADER_ONLY) - set(MODULE_OF):
        if not os.path.isfile(os.path.join(ROOT, header)):
            findings.append(f"scripts/check_includes.py: INTERNAL names {header}, which is not there")
    for f in sorted(set(findings)):
        print(f)
    return 1 if findings else 0


if __name__ == "__main__":
    args = sys.argv[1:]
    table = args[:1] == ["--table"]
    if table:
        args = args[1:]
    if not args:
        sys.exit(__doc__)
    sys.exit(main(args, table))
