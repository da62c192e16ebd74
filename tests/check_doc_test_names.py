#!/usr/bin/env python3
"""Fails when README.md or docs/*.md quotes a test the suite does not define.

    check_doc_test_names.py SOURCE_DIR [CTEST BUILD_DIR]

Quoted names are those in backticks: GoogleTest names of the `Suite.Name` form
(`*` a wildcard), each of which must be defined; GoogleTest names without
their suite (CamelCase of three words or more), each of which must be the
name of a test or else a word of the sources (`GetAsyncKeyState`); and
snake_case names of a
family of CTest names (the first word of one of the suite's), each of which
must be a CTest name, or else a word of the sources (a target, a fuzz target,
an identifier: the documents quote those too).

The suite's names are read from the sources wherever they lie (build trees
aside): TEST, TEST_F and TEST_P definitions in *.cpp; the NAME of add_test and
the first argument of the CMake helpers whose name ends in _test or _gtest,
each ${...} in them standing for any text. With CTEST and BUILD_DIR, the names
`CTEST -N` lists for that build tree are added.
"""
import fnmatch
import pathlib
import re
import subprocess
import sys

SKIPPED_DIRS = {"build", ".git"}


def files(root, patterns):
    for path in sorted(root.rglob("*")):
        if any(part in SKIPPED_DIRS for part in path.relative_to(root).parts):
            continue
        if path.is_file() and any(path.match(pattern) for pattern in patterns):
            yield path


def read(path):
    return path.read_text(encoding="utf-8", errors="replace")


def glob(text):
    """A CMake name as a glob: each ${...} in it stands for any text."""
    return re.sub(r"\$\{[^}]*\}", "*", text)


def matches(quoted, defined):
    """Whether a quoted name (a glob) and a name of the suite (a glob) meet."""
    return fnmatch.fnmatchcase(quoted, defined) or fnmatch.fnmatchcase(defined, quoted)


def main():
    if len(sys.argv) not in (2, 4):
        sys.exit(__doc__)
    root = pathlib.Path(sys.argv[1]).resolve()

    gtests = set()
    test_definition = re.compile(r"\bTEST(?:_F|_P)?\(\s*([A-Za-z_][A-Za-z0-9_]*)\s*,\s*([A-Za-z_][A-Za-z0-9_]*)\s*\)")
    words = set()
    for path in files(root, ["*.cpp", "*.hpp", "*.h", "*.c"]):
        text = read(path)
        gtests.update(f"{suite}.{name}" for suite, name in test_definition.findall(text))
        words.update(re.findall(r"[A-Za-z_][A-Za-z0-9_]*", text))

    ctests = []
    targets = set()
    cmake_call = re.compile(r"\b([A-Za-z_][A-Za-z0-9_]*)\(\s*([^\s()]+)(?:\s+([^\s()]+))?")
    for path in files(root, ["CMakeLists.txt", "*.cmake"]):
        text = read(path)
        words.update(re.findall(r"[A-Za-z_][A-Za-z0-9_]*", text))
        for function, first, second in cmake_call.findall(text):
            function = function.lower()
            if function == "add_test" and first == "NAME" and second:
                ctests.append(glob(second))
            elif function.endswith("_test") or function.endswith("_gtest"):
                if not first.startswith("${"):
                    ctests.append(glob(first))
            if function in ("add_executable", "add_library", "add_custom_target"):
                targets.add(glob(first))
    # A name that is all variable (a helper's own add_test or add_executable)
    # says nothing.
    ctests = [name for name in ctests if not name.startswith("*")]
    targets = {name for name in targets if not name.startswith("*")}
    if len(sys.argv) == 4:
        listing = subprocess.run([sys.argv[2], "-N"], cwd=sys.argv[3], capture_output=True, text=True, check=True)
        listed = re.findall(r"^\s*Test\s+#\d+:\s+(\S+)", listing.stdout, re.MULTILINE)
        if not listed:
            sys.exit(f"check_doc_test_names: {sys.argv[2]} -N lists no tests in {sys.argv[3]}")
        ctests.extend(listed)
        gtests.update(name for name in listed if "." in name)
    if not gtests or not ctests:
        sys.exit(f"check_doc_test_names: no tests found under {root}")
    families = {name.split("_")[0] for name in ctests if re.match(r"[a-z0-9]+_", name)}

    quoted_gtest = re.compile(r"\b([A-Z][A-Za-z0-9]*)\.((?:DISABLED_)?[A-Z][A-Za-z0-9_*]*|\*)(?![A-Za-z0-9_.])")
    quoted_ctest = re.compile(r"^[a-z][a-z0-9]*(?:_[a-z0-9*]+)+$")
    quoted_bare = re.compile(r"^(?:DISABLED_)?(?:[A-Z]+[a-z0-9]+){3,}\*?$")
    bare_names = {test.split(".", 1)[1].split("/")[0] for test in gtests}
    documents = [root / "README.md"] + sorted((root / "docs").glob("*.md"))
    def verdict(span, known):
        """None when the span names no test, else whether the suite has it."""
        if known or span.rstrip("*") in words or any(fnmatch.fnmatchcase(span, t) for t in targets):
            return True if known else None
        return False

    stale = []
    checked = 0
    documents = [root / "README.md"] + sorted((root / "docs").glob("*.md"))
    for document in documents:
        for number, line in enumerate(read(document).splitlines(), 1):
            found = []
            for span in re.findall(r"`([^`]+)`", line):
                for suite, name in quoted_gtest.findall(span):
                    found.append((f"{suite}.{name}", any(matches(f"{suite}.{name}", test) for test in gtests)))
                if quoted_bare.match(span):
                    # A test's name without its suite (a table that gives the file).
                    found.append((span, verdict(span, any(matches(span, name) for name in bare_names))))
                elif quoted_ctest.match(span) and span.split("_")[0] in families:
                    found.append((span, verdict(span, any(matches(span, name) for name in ctests))))
            for name, defined in found:
                if defined is None:
                    continue
                checked += 1
                if not defined:
                    stale.append(f"{document.relative_to(root)}:{number}: {name}")
    for entry in stale:
        print(f"no such test in the suite: {entry}", file=sys.stderr)
    print(f"check_doc_test_names: {checked} quoted test names, {len(stale)} not in the suite")
    return 1 if stale else 0


if __name__ == "__main__":
    sys.exit(main())
