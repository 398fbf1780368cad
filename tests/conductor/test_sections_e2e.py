"""End-to-end checks of the common sections of a test script and their clauses.

A launcher process and a test-script process drive a real server (started
through build/bin/conductor_host) over XML-RPC with Python's xmlrpc.client.
The stack sizes and the refusals show what the server opened and closed.
"""

import os
import re
import sys
import unittest
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from hostproc import HOST, LAUNCHER, SCRIPT, ServerTestCase, help_keys, who  # noqa: E402

HELPER = "1002"
STANZA = "<class 'oxbench.relvo.testscript.stanza.Stanza'>"
CLAUSE = "<class 'oxbench.relvo.testscript.clause.Clause'>"
STRIDE = "<class 'oxbench.relvo.testscript.stride.Stride'>"


class CommonSectionsTest(ServerTestCase):
    def setUp(self):
        super().setUp()
        self.log = os.path.join(self.server.logsdir, "script.log")
        with open(self.log, "w") as f:
            f.write("x" * 10)

    def open_script(self):
        self.open_job_script(self.log)
        self.assertEqual(self.size(), 3)

    def size(self):
        return self.rpc.get_stack_size({})

    def step(self, pid, step_id):
        return self.rpc.start_stride(who(pid, id=step_id, index="0", logfilepath=self.log, name=step_id,
                                         continue_=False))

    def test_requests_are_offered(self):
        names = self.rpc.system.listMethods()
        for kind in ("commonsetup", "commonverify", "commoncleanup", "commonmodify", "clause"):
            self.assertIn("start_" + kind, names)
            self.assertIn("stop_" + kind, names)
        mandatory = [k[1] for k in help_keys(self.rpc.system.methodHelp("start_clause")) if k[0] == 0 and k[3]]
        self.assertEqual(mandatory, ["pid", "clienthost", "name"])

    def test_a_test_script_with_all_four_common_sections(self):
        rpc = self.rpc
        self.open_script()
        # Common setup with a clause holding two steps.
        self.assertIsNone(rpc.start_commonsetup(who(SCRIPT, logfilepath=self.log, description="prepare")))
        self.assertEqual(self.size(), 4)
        self.assertIsNone(rpc.start_clause(who(SCRIPT, name="c1", description="first")))
        self.assertEqual(self.size(), 5)
        self.assertIsNone(self.step(SCRIPT, "s1"))
        self.assertIsNone(rpc.stop_stride(who(SCRIPT, result={"value": "passed"})))
        self.assertIsNone(self.step(SCRIPT, "s2"))
        self.assertEqual(self.size(), 6)
        self.assertIsNone(rpc.stop_stride(who(SCRIPT)))
        self.assertIsNone(rpc.stop_clause(who(SCRIPT, result={"value": "PASSED"})))
        self.assertEqual(self.size(), 4)
        # A clause of the same name is updated, not reopened; nothing closes.
        self.assertFault(111, "In process 1001 on testhost: DUPLICATE_ID. A Clause with ID c1 already exists in "
                              "Stanza(tag='commonSetup', name='commonSetup'). Attributes of the existing one "
                              "will be updated.",
                         rpc.start_clause, who(SCRIPT, name="c1", description="second"))
        self.assertEqual(self.size(), 4)
        self.assertIsNone(rpc.stop_commonsetup(who(SCRIPT, result={"value": "passed"})))
        self.assertEqual(self.size(), 3)

        # Common verify: a step directly under it is refused. A helper process
        # inherits the section as its current context; its strict refusal
        # terminates the helper only.
        self.assertIsNone(rpc.start_commonverify(who(SCRIPT, logfilepath=self.log, sectionid="other")))
        rpc.register_client(HOST, HELPER, HOST, SCRIPT)
        self.assertFault(111, "In process 1002 on testhost: INVALID_START_REQUEST. Cannot start %s context "
                              "inside Stanza(tag='commonVerify', name='commonVerify')." % STRIDE,
                         self.step, HELPER, "direct")
        self.assertFault(108, None, self.step, HELPER, "again")
        self.assertEqual(self.size(), 4)
        self.assertIsNone(rpc.stop_commonverify(who(SCRIPT)))
        self.assertEqual(self.size(), 3)

        # Common modify, lenient: the direct step is only logged; under a
        # clause of the section it is accepted.
        self.assertIsNone(rpc.set_mode({"mode": "lenient"}))
        self.assertIsNone(rpc.start_commonmodify(who(SCRIPT, logfilepath=self.log)))
        self.assertIsNone(self.step(SCRIPT, "direct"))
        self.assertEqual(self.size(), 4)
        self.assertIn("INVALID_START_REQUEST. Cannot start %s context inside Stanza(tag='commonModify', "
                      "name='commonModify')." % STRIDE, self.server.log_text())
        self.assertIsNone(rpc.start_clause(who(SCRIPT, name="m1", logfilepath="")))
        self.assertIsNone(self.step(SCRIPT, "direct"))
        self.assertEqual(self.size(), 6)
        # A stop of the section while the step is current names no level
        # above it: nothing closes.
        self.assertIsNone(rpc.stop_commonmodify(who(SCRIPT)))
        self.assertEqual(self.size(), 6)
        self.assertIsNone(rpc.stop_stride(who(SCRIPT)))
        # While the clause is current, the section's stop closes the clause
        # and then the section.
        self.assertIsNone(rpc.stop_commonmodify(who(SCRIPT)))
        self.assertEqual(self.size(), 3)
        self.assertIsNone(rpc.set_mode({"mode": "strict"}))

        # Common cleanup takes an extra mapping; stop_stanza closes it as well.
        self.assertIsNone(rpc.start_commoncleanup(who(SCRIPT, logfilepath=self.log, extra={"module": "m"})))
        self.assertEqual(self.size(), 4)
        self.assertIsNone(rpc.stop_stanza(who(SCRIPT, result={"value": "passed"})))
        self.assertEqual(self.size(), 3)

        # A second common setup is a duplicate: fault 111, the caller keeps
        # its contexts.
        self.assertFault(111, "In process 1001 on testhost: DUPLICATE_ID. A Stanza with ID commonSetup already "
                              "exists in TestScript. Attributes of the existing one will be updated.",
                         rpc.start_commonsetup, who(SCRIPT, logfilepath=self.log))
        self.assertEqual(self.size(), 3)
        self.assertIsNone(rpc.stop_testscript(who(SCRIPT)))
        self.assertEqual(self.size(), 2)

    def write(self, n):
        """Appends n bytes to the test script's log, as the script's own output would."""
        with open(self.log, "a") as f:
            f.write("y" * n)

    def test_log_slices_match_the_bytes_written_in_between(self):
        rpc = self.rpc
        self.open_script()  # the log holds 10 bytes
        rpc.start_commonsetup(who(SCRIPT, logfilepath=self.log))
        self.write(3)
        rpc.start_clause(who(SCRIPT, name="c1"))  # no path of its own: the section's log
        self.write(4)
        self.step(SCRIPT, "s1")
        self.write(2)
        rpc.stop_stride(who(SCRIPT))
        self.write(1)
        rpc.stop_clause(who(SCRIPT))
        self.write(5)
        rpc.stop_commonsetup(who(SCRIPT))  # at 25
        # A step directly under the section is refused (lenient: only logged);
        # under the section's clause it opens.
        rpc.set_mode({"mode": "lenient"})
        rpc.start_commonverify(who(SCRIPT, logfilepath=self.log))
        self.write(6)
        self.assertIsNone(self.step(SCRIPT, "direct"))
        self.assertEqual(self.size(), 4)
        rpc.start_clause(who(SCRIPT, name="v1"))
        self.write(2)
        self.step(SCRIPT, "under")
        self.write(7)
        rpc.stop_stride(who(SCRIPT))
        rpc.stop_clause(who(SCRIPT))
        rpc.stop_commonverify(who(SCRIPT))  # at 40
        for start, stop, n in (("start_commoncleanup", "stop_commoncleanup", 8),
                               ("start_commonmodify", "stop_commonmodify", 1)):
            getattr(rpc, start)(who(SCRIPT, logfilepath=self.log))
            self.write(n)
            getattr(rpc, stop)(who(SCRIPT))
        rpc.stop_testscript(who(SCRIPT))

        details = rpc.generate_resultsdetails(LAUNCHER)
        script = ET.fromstring(re.sub(r' xmlns="[^"]*"', "", details, count=1)).find(".//testscript")

        def slice_of(elt):
            logfile = elt.find("logfile")
            self.assertEqual(logfile.text, "script.log")
            return int(logfile.get("begin")), int(logfile.get("size"))

        setup, verify = script.find("commonSetup"), script.find("commonVerify")
        self.assertEqual(slice_of(setup), (10, 15))
        self.assertEqual(slice_of(setup.find("subSection")), (13, 7))
        self.assertEqual(slice_of(setup.find("subSection/step")), (17, 2))
        self.assertEqual(slice_of(verify), (25, 15))
        self.assertIsNone(verify.find("step"))
        self.assertEqual(slice_of(verify.find("subSection")), (31, 9))
        self.assertEqual(slice_of(verify.find("subSection/step")), (33, 7))
        self.assertEqual(slice_of(script.find("commonCleanup")), (40, 8))
        self.assertEqual(slice_of(script.find("commonModify")), (48, 1))

    def test_refusals_and_argument_errors(self):
        rpc = self.rpc
        self.open_script()
        # Validation fails before anything is looked up or created.
        self.assertGenericFault("Argument logfilepath not provided", rpc.start_commonsetup, who(SCRIPT))
        self.assertGenericFault("Expecting <class 'dict'>, Got <class 'str'>, for extra",
                                rpc.start_commoncleanup, who("9999", logfilepath=self.log, extra="text"))
        self.assertFault(108, None, rpc.start_commonmodify, who("9999", logfilepath=self.log, extra="text"))
        self.assertEqual(self.size(), 3)
        # A clause only opens in a common section.
        self.assertFault(111, "In process 1001 on testhost: INVALID_START_REQUEST. Cannot start %s context "
                              "inside TestScript." % CLAUSE,
                         rpc.start_clause, who(SCRIPT, name="c1"))
        self.assertEqual(self.size(), 2)
        rpc.register_client(HOST, HELPER, HOST, LAUNCHER)
        rpc.start_testscript(who(HELPER, logfilepath=self.log))
        rpc.start_testcase(who(HELPER, tcid="tc1", logfilepath=self.log))
        self.assertFault(111, "In process 1002 on testhost: INVALID_START_REQUEST. Cannot start %s context "
                              "inside Testcase(id=tc1)." % STANZA,
                         rpc.start_commonsetup, who(HELPER, logfilepath=self.log))
        # The refused client's contexts were closed.
        self.assertEqual(self.size(), 2)


if __name__ == "__main__":
    unittest.main(verbosity=2)
