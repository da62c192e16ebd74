#!/usr/bin/env python3
"""The documents' check against a small tree of its own: quiet on a document
whose every name is the tree's, and failing, with the name, on each planted
stale test, path, file name, link or function.

    check_doc_test_names_test.py
"""
import pathlib
import subprocess
import sys
import tempfile

CHECK = pathlib.Path(__file__).resolve().with_name("check_doc_test_names.py")

SOURCES = {
    "CMakeLists.txt": "add_test(NAME demo_run COMMAND demo)\n"
                      "function(demo_unit_test name)\nendfunction()\n"
                      "configure_file(version.hpp.in ${CMAKE_BINARY_DIR}/generated/demo_version.hpp)\n",
    "src/engine.cpp": "namespace demo::platform {\nvoid start_engine() {}\n}  // namespace demo::platform\n"
                      "struct Context {\n  int coin_lock;\n};\nContext& context() { static Context c; return c; }\n"
                      "TEST(Engine, StartsOnce) {}\n",
    "scripts/run.sh": "#!/bin/sh\nexit 0\n",
    "docs/guide.md": "# Guide\n\nBack to [the start](../README.md), [here](guide.md#guide), `../src/engine.cpp`.\n",
}

# Every kind of name the check looks at, each as the tree has it, and the
# things it must leave alone: other libraries' names, commands, placeholders,
# globs, addresses.
GOOD = """\
`Engine.StartsOnce` and `StartsOnce` run as `demo_run`.
`src/engine.cpp`, `src/`, `src/*.cpp`, prose src/engine.cpp, `scripts/run.sh 30`, `<name>_test.cpp`, `src/${NAME}.cpp`.
`engine.cpp`, `demo_version.hpp`, [the guide](docs/guide.md#guide), https://example.com/src/gone.cpp, [site](https://example.com/x.md).
`platform::start_engine`, `demo::platform::start_engine`, `Context::coin_lock`, `context()`, `start_engine()`.
`demo_unit_test(name source.cpp)`, `std::vector`, `steady_clock::now()`, `wine game.exe | tee game.log`.
"""

# (what is planted, the line, what the check must name)
PLANTED = [
    ("test", "`Engine.StopsTwice`", "Engine.StopsTwice"),
    ("path", "see `src/motor.cpp`", "src/motor.cpp"),
    ("path in prose", "see src/motor.cpp.", "src/motor.cpp"),
    ("folder", "`src/motor/`", "src/motor/"),
    ("file as a folder", "`src/engine.cpp/`", "src/engine.cpp/"),
    ("glob", "`src/*.hpp`", "src/*.hpp"),
    ("command", "`scripts/walk.sh 30`", "scripts/walk.sh"),
    ("file name", "`motor.cpp`", "motor.cpp"),
    ("link", "[the guide](docs/gone.md)", "docs/gone.md"),
    ("link, taken from the document's folder", "[the guide](guide.md)", "guide.md"),
    ("qualified function", "`platform::stop_engine`", "platform::stop_engine"),
    ("nested qualifier", "`demo::engine::start_engine`", "demo::engine::start_engine"),
    ("member", "`Context::coin_count`", "Context::coin_count"),
    ("called function", "`stop_engine()`", "stop_engine()"),
    ("function with arguments", "`demo_lib_test(name source.cpp)`", "demo_lib_test()"),
]


def run(root):
    return subprocess.run([sys.executable, str(CHECK), str(root)], capture_output=True, text=True)


def main():
    failures = []
    with tempfile.TemporaryDirectory() as folder:
        root = pathlib.Path(folder)
        for name, text in SOURCES.items():
            (root / name).parent.mkdir(parents=True, exist_ok=True)
            (root / name).write_text(text)
        readme = root / "README.md"

        readme.write_text(GOOD)
        clean = run(root)
        if clean.returncode != 0:
            failures.append(f"a document of the tree's own names failed:\n{clean.stderr}")

        for what, line, named in PLANTED:
            readme.write_text(GOOD + line + "\n")
            result = run(root)
            if result.returncode != 1 or f": {named}\n" not in result.stderr:
                failures.append(f"a planted stale {what} ({line}) was not named: exit {result.returncode}\n"
                                f"{result.stderr}")

    for failure in failures:
        print(failure, file=sys.stderr)
    print(f"check_doc_test_names_test: {len(PLANTED)} planted names, {len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
