"""scripts/check-includes: passes on the tree, fails on an include that reaches up a layer."""
import os
import subprocess
import tempfile
import unittest

SOURCE_DIR = os.environ.get("RELVO_SOURCE_DIR",
                            os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
SCRIPT = os.path.join(SOURCE_DIR, "scripts", "check-includes")


def run(root=None):
    args = [SCRIPT] + ([root] if root else [])
    return subprocess.run(args, capture_output=True, text=True, timeout=120)


class CheckIncludes(unittest.TestCase):
    def tree(self, files):
        """A temporary repository holding `files` (path -> text)."""
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        for path, text in files.items():
            full = os.path.join(tmp.name, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w") as f:
                f.write(text)
        return tmp.name

    def test_the_tree_passes(self):
        result = run()
        self.assertEqual(result.returncode, 0, result.stderr)

    def test_downward_and_sideways_includes_pass(self):
        root = self.tree({
            "src/core/value.hpp": "#pragma once\n#include <string>\n",
            "src/utils/guard.hpp": '#include "core/value.hpp"\n',
            "src/infra.hpp": '#include "utils/guard.hpp"\n',
            "src/testscript/stanza.hpp": '#include "infra.hpp"\n#include "testsuite/suite.hpp"\n',
            "src/testsuite/suite.hpp": '#include "toplevel/node.hpp"\n',
            "src/toplevel/node.hpp": '#include "core/value.hpp"\n',
            "src/conductor/conductor.cpp": ('#include "conductor.hpp"\n#include "testscript/stanza.hpp"\n'
                                            '#include "transport/endpoint.hpp"\n'),
            "src/conductor/conductor.hpp": "#pragma once\n",
            "src/conductor/transport/endpoint.hpp": '#pragma once\n#include "core/value.hpp"\n#include "budget.hpp"\n',
            "src/conductor/transport/budget.hpp": "#pragma once\n",
            "apps/host.cpp": '#include "conductor/conductor.hpp"\n',
        })
        result = run(root)
        self.assertEqual(result.returncode, 0, result.stderr)

    def test_an_upward_include_fails_and_is_named(self):
        cases = {
            "core up to conductor": ("src/core/clock.cpp", '#include "conductor/conductor.hpp"\n',
                                     'src/core/clock.cpp:2: "conductor/conductor.hpp" reaches up from core'),
            "element up to conductor": ("src/testscript/stanza.cpp", '#include "conductor/conductor.hpp"\n',
                                        "reaches up from testscript (layer 4) to conductor (layer 6)"),
            "root element up to reports": ("src/infra.cpp", '#include "reports/details.hpp"\n',
                                           "reaches up from infra (layer 4) to reports (layer 5)"),
            "exceptions up to an element": ("src/exceptions/faults.cpp", '#include "infra.hpp"\n',
                                            "reaches up from exceptions (layer 2) to infra (layer 4)"),
            "core up to conductor by a relative path": (
                "src/core/x.cpp", '#include "../conductor/conductor.hpp"\n',
                'src/core/x.cpp:2: "../conductor/conductor.hpp" reaches up from core (layer 0) to conductor (layer 6)'),
            "transport up to its conductor": (
                "src/conductor/transport/endpoint.cpp", '#include "conductor/conductor.hpp"\n',
                "reaches up from conductor/transport (layer 1) to conductor (layer 6)"),
            "transport up to its conductor by a relative path": (
                "src/conductor/transport/endpoint.cpp", '#include "../conductor.hpp"\n',
                '"../conductor.hpp" reaches up from conductor/transport (layer 1) to conductor (layer 6)'),
            "transport up to the faults": (
                "src/conductor/transport/endpoint.cpp", '#include "exceptions/faults.hpp"\n',
                "reaches up from conductor/transport (layer 1) to exceptions (layer 2)"),
        }
        for name, (path, line, expected) in cases.items():
            with self.subTest(name):
                root = self.tree({
                    "src/conductor/conductor.hpp": "#pragma once\n",
                    "src/reports/details.hpp": "#pragma once\n",
                    "src/infra.hpp": "#pragma once\n",
                    "src/exceptions/faults.hpp": "#pragma once\n",
                    path: "#include <string>\n" + line,
                })
                result = run(root)
                self.assertEqual(result.returncode, 1)
                self.assertIn(expected, result.stderr)

    def test_a_folder_without_a_layer_or_an_unknown_include_fails(self):
        root = self.tree({"src/gadgets/g.cpp": "int x;\n"})
        result = run(root)
        self.assertEqual(result.returncode, 1)
        self.assertIn("'gadgets' has no layer", result.stderr)
        root = self.tree({"src/core/a.cpp": '#include "nowhere/b.hpp"\n'})
        result = run(root)
        self.assertEqual(result.returncode, 1)
        self.assertIn('"nowhere/b.hpp" is no file', result.stderr)


if __name__ == "__main__":
    unittest.main()
