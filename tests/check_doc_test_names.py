#!/usr/bin/env python3
"""Fails when README.md or docs/*.md names a test, a file or a function the tree lacks.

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

The documents' file paths must exist in the tree (build trees aside): a path
from one of the tree's top folders (`src/log/queue.cpp`, `tools/panel/`, `*` a
wildcard), quoted or not, its first word where a command follows
(`scripts/soak.sh 30`); a file name alone in backticks (`check.cpp`), when it
has a source's suffix, must be the name of a file of the tree or one the CMake
sources make (`lumenport_version.hpp`); and a link to a file of the tree
(`[guide](docs/user-guide.md#keys)`), taken from the document's own folder.

Their function names must be the sources' own: in backticks, a name called
with parentheses (`io_context()`, `lumenport_unit_test(name source.cpp)`) must
be called or defined as `name(` somewhere in the C++, CMake, Python or shell
sources; a qualified name (`platform::start_thread`, `IoContext::coin_lock`)
whose qualifiers are namespaces or classes of the sources must have its last
name declared in a file of its qualifier (one that opens that namespace or
class) or written qualified somewhere. Names under other qualifiers (`std::`)
are not looked at.
"""
import fnmatch
import pathlib
import re
import subprocess
import sys

SKIPPED_DIRS = {"build", ".git"}
SOURCE_PATTERNS = ["*.cpp", "*.hpp", "*.h", "*.c"]
CMAKE_PATTERNS = ["CMakeLists.txt", "*.cmake"]
SCRIPT_PATTERNS = ["*.py", "*.sh"]
# A file name alone in backticks is taken for one of the tree's with these suffixes.
FILE_SUFFIXES = {".cpp", ".hpp", ".h", ".c", ".sh", ".py", ".cmake", ".md", ".in", ".supp", ".def", ".map"}
IDENTIFIER = r"[A-Za-z_][A-Za-z0-9_]*"


def walk(root):
    """Every file and folder of the tree, build trees and .git aside, sorted."""
    found = []
    pending = [root]
    while pending:
        folder = pending.pop()
        for path in folder.iterdir():
            if path.name in SKIPPED_DIRS and path.is_dir():
                continue
            found.append(path)
            if path.is_dir() and not path.is_symlink():
                pending.append(path)
    return sorted(found)


def pick(paths, patterns):
    return [path for path in paths if path.is_file() and any(path.match(pattern) for pattern in patterns)]


def read(path):
    return path.read_text(encoding="utf-8", errors="replace")


def glob(text):
    """A CMake name as a glob: each ${...} in it stands for any text."""
    return re.sub(r"\$\{[^}]*\}", "*", text)


def matches(quoted, defined):
    """Whether a quoted name (a glob) and a name of the suite (a glob) meet."""
    return fnmatch.fnmatchcase(quoted, defined) or fnmatch.fnmatchcase(defined, quoted)


class Tree:
    """What the documents' paths and function names are checked against."""

    def __init__(self, root, paths):
        self.root = root
        self.files = set()
        self.folders = set()
        self.names = set()
        for path in paths:
            relative = path.relative_to(root).as_posix()
            (self.folders if path.is_dir() else self.files).add(relative)
            self.names.add(path.name)
        self.top = {name for name in self.folders if "/" not in name}
        self.generated = ""  # the CMake sources' text, for the files they make
        self.called = set()  # names written as name( in any source
        self.scopes = {}  # a namespace or class name -> the texts that open it
        self.qualified = set()  # q::name as written anywhere
        self.path_in_text = re.compile(
            r"(?<![A-Za-z0-9_./$~<>@-])((?:" + "|".join(re.escape(name) for name in sorted(self.top))
            + r")/[A-Za-z0-9_./*+-]*)")

    def add_source(self, text, cpp):
        self.called.update(re.findall(r"(?<![A-Za-z0-9_$])(" + IDENTIFIER + r")\s*\(", text))
        if not cpp:
            # A CMake function or macro is named after the opening parenthesis.
            self.called.update(re.findall(r"\b(?:function|macro)\(\s*(" + IDENTIFIER + ")", text, re.IGNORECASE))
            return
        for pair in re.findall(r"\b(" + IDENTIFIER + r")::(" + IDENTIFIER + ")", text):
            self.qualified.add(pair)
        opened = set()
        for names in re.findall(r"\bnamespace\s+(" + IDENTIFIER + r"(?:::" + IDENTIFIER + r")*)\s*\{", text):
            opened.update(names.split("::"))
        opened.update(re.findall(r"\b(?:class|struct|union|enum(?:\s+class)?)\s+(?:\[\[[^\]]*\]\]\s*)?(" + IDENTIFIER
                                 + r")\s*(?:final\s*)?[:{]", text))
        for name in opened:
            self.scopes.setdefault(name, []).append(text)

    def path_exists(self, path):
        path = path.rstrip(".,:;")
        folder = path.endswith("/")
        path = path.rstrip("/")
        candidates = self.folders if folder else self.files | self.folders
        if "*" in path:
            return any(fnmatch.fnmatchcase(candidate, path) for candidate in candidates)
        return path in candidates

    def file_name_exists(self, name):
        return name in self.names or name in self.generated

    def stale_paths(self, document, line):
        """The paths of one line of `document` that name nothing of the tree."""
        stale = []
        # Placeholders (<name>, ${VAR}, [seconds]) are templates, not paths.
        for path in self.path_in_text.findall(line):
            if not re.search(r"[<{\[]", path) and not self.path_exists(path):
                stale.append(path.rstrip(".,:;"))
        for span in re.findall(r"`([^`]+)`", line):
            if re.fullmatch(r"[A-Za-z0-9_.+-]+", span) and pathlib.PurePosixPath(span).suffix in FILE_SUFFIXES:
                if not self.file_name_exists(span):
                    stale.append(span)
        for target in re.findall(r"\]\(([^()\s]+)\)", line):
            target = target.split("#", 1)[0]
            if not target or re.match(r"[a-z]+:", target):
                continue
            resolved = (document.parent / target).resolve()
            try:
                relative = resolved.relative_to(self.root).as_posix()
            except ValueError:
                stale.append(target)
                continue
            if relative not in self.files and relative not in self.folders:
                stale.append(target)
        return stale

    def stale_functions(self, line):
        """The function names of one line's backticked spans that the sources lack."""
        stale = []
        for span in re.findall(r"`([^`]+)`", line):
            # Code, not prose or a command line: no blank outside parentheses.
            if " " in re.sub(r"\([^()]*\)", "", span):
                continue
            for qualifiers, name in re.findall(r"((?:" + IDENTIFIER + r"::)+)(" + IDENTIFIER + r")?", span):
                scopes = qualifiers.rstrip(":").split("::")
                if any(scope not in self.scopes for scope in scopes):
                    if scopes[0] in self.scopes and len(scopes) > 1:
                        stale.append(qualifiers + name)
                    continue
                if name and not (any(re.search(r"\b" + re.escape(name) + r"\b", text) for text in self.scopes[scopes[-1]])
                                 or (scopes[-1], name) in self.qualified):
                    stale.append(qualifiers + name)
            for name in re.findall(r"(?<![A-Za-z0-9_:.])(" + IDENTIFIER + r")\(", span):
                if name not in self.called:
                    stale.append(name + "()")
        return stale


def main():
    if len(sys.argv) not in (2, 4):
        sys.exit(__doc__)
    root = pathlib.Path(sys.argv[1]).resolve()
    paths = walk(root)
    tree = Tree(root, paths)

    gtests = set()
    test_definition = re.compile(r"\bTEST(?:_F|_P)?\(\s*([A-Za-z_][A-Za-z0-9_]*)\s*,\s*([A-Za-z_][A-Za-z0-9_]*)\s*\)")
    words = set()
    for path in pick(paths, SOURCE_PATTERNS):
        text = read(path)
        gtests.update(f"{suite}.{name}" for suite, name in test_definition.findall(text))
        words.update(re.findall(r"[A-Za-z_][A-Za-z0-9_]*", text))
        tree.add_source(text, cpp=True)
    for path in pick(paths, SCRIPT_PATTERNS):
        tree.add_source(read(path), cpp=False)

    ctests = []
    targets = set()
    cmake_call = re.compile(r"\b([A-Za-z_][A-Za-z0-9_]*)\(\s*([^\s()]+)(?:\s+([^\s()]+))?")
    cmake_texts = []
    for path in pick(paths, CMAKE_PATTERNS):
        text = read(path)
        cmake_texts.append(text)
        tree.add_source(text, cpp=False)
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
    tree.generated = "\n".join(cmake_texts)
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
    def verdict(span, known):
        """None when the span names no test, else whether the suite has it."""
        if known or span.rstrip("*") in words or any(fnmatch.fnmatchcase(span, t) for t in targets):
            return True if known else None
        return False

    stale = []
    stale_paths = []
    stale_functions = []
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
            where = f"{document.relative_to(root)}:{number}"
            stale_paths.extend(f"{where}: {path}" for path in tree.stale_paths(document, line))
            stale_functions.extend(f"{where}: {name}" for name in tree.stale_functions(line))
            for name, defined in found:
                if defined is None:
                    continue
                checked += 1
                if not defined:
                    stale.append(f"{document.relative_to(root)}:{number}: {name}")
    for entry in stale:
        print(f"no such test in the suite: {entry}", file=sys.stderr)
    for entry in stale_paths:
        print(f"no such file or folder in the tree: {entry}", file=sys.stderr)
    for entry in stale_functions:
        print(f"no such function in the sources: {entry}", file=sys.stderr)
    print(f"check_doc_test_names: {checked} quoted test names, {len(stale)} not in the suite; "
          f"{len(stale_paths)} paths and {len(stale_functions)} function names not in the tree")
    return 1 if stale or stale_paths or stale_functions else 0


if __name__ == "__main__":
    sys.exit(main())
