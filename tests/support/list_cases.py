#!/usr/bin/env python3
"""Prints the cases of a Python unittest script, one "Class.test_name" a line, in the
order unittest runs them, so that CMake can give each its own ctest entry.

    list_cases.py SCRIPT [CLASS ...]

With classes, only the cases of those classes. The script is imported, not run: its
main() (behind `if __name__ == "__main__"`) never starts.
"""

import importlib.util
import os
import sys
import unittest


def load(path):
    folder = os.path.dirname(os.path.abspath(path))
    sys.path.insert(0, folder)
    name = os.path.splitext(os.path.basename(path))[0]
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def cases(suite):
    for test in suite:
        if isinstance(test, unittest.TestSuite):
            yield from cases(test)
        else:
            # "module.Class.test_name": the name unittest takes on the command line is
            # the part after the module.
            yield test.id().split(".", 1)[1]


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    module = load(sys.argv[1])
    wanted = set(sys.argv[2:])
    found = list(cases(unittest.defaultTestLoader.loadTestsFromModule(module)))
    classes = {case.split(".")[0] for case in found}
    if wanted - classes:
        sys.exit(f"{sys.argv[1]} has no class {', '.join(sorted(wanted - classes))}")
    for case in found:
        if not wanted or case.split(".")[0] in wanted:
            print(case)


if __name__ == "__main__":
    main()
