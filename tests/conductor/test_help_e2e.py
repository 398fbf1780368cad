"""A new client's view: a whole small job played from system.methodHelp alone, and the faults of bad values.

The job test knows only the names of the requests it sends and the values it
chooses. Every key of every call, and the type of its value, comes from the
request's help text: the mandatory keys are filled by type ("text" gets a text,
"boolean" true, a mapping its own mandatory keys, a text with options the first
of them), and keys named like register_client's values carry the values this
client registered with. The job must pass: registration, suite, batch run, test
script, testcase with a section holding a step, results, stops and the reports.

The fault table sends bad values to a live server: a missing key, a value of the
wrong type and a wrong type inside a nested mapping each give their expected
text, the fixed validation messages unchanged and the server's own wordings
naming the request, the key, the type wanted and the type given.

Where a help text says what a request does beyond its keys (a word it takes but
does not count, sections it keeps out of some views, an identity it does not
look up), the server is seen to do just that.
"""

import os
import re
import sys
import unittest
import xml.etree.ElementTree as ET
import xmlrpc.client

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from hostproc import HOST, LAUNCHER, SCRIPT, ServerTestCase, help_keys, who  # noqa: E402

ONE_OF = re.compile(r"one of: ([^,;( ]+)")


class HelpOnlyClient:
    """Builds each request's values from its help text."""

    def __init__(self, rpc):
        self.rpc = rpc
        self.helps = {}
        self.identity = {}
        self.counter = 0

    def keys(self, request):
        if request not in self.helps:
            self.helps[request] = help_keys(self.rpc.system.methodHelp(request))
        return self.helps[request]

    def text(self, name, note):
        if name in self.identity:
            return self.identity[name]
        options = ONE_OF.search(note)
        if options:
            return options.group(1)
        self.counter += 1
        return "%s-%d" % (name, self.counter)

    def value(self, key, nested):
        _, name, type_, _, note = key
        first = type_.split(" or ")[0]
        if first == "text" or first == "any":
            return self.text(name, note)
        if first == "boolean":
            return True
        if first == "integer":
            return 1
        if first == "real number":
            return 1.0
        if first == "mapping":
            return self.mapping(nested)
        if first.startswith("list of mappings"):
            return [self.mapping(nested)]
        if first.startswith("list"):
            return []
        raise AssertionError("a type the help should not use: %r" % type_)

    def mapping(self, keys):
        """The mandatory keys of one level of a key list, each with its nested keys."""
        out = {}
        depth = keys[0][0] if keys else 0
        for i, key in enumerate(keys):
            if key[0] != depth or not key[3]:
                continue
            nested = []
            for deeper in keys[i + 1:]:
                if deeper[0] <= depth:
                    break
                nested.append(deeper)
            out[key[1]] = self.value(key, nested)
        return out

    def register(self):
        """register_client with a value of its type for each of its values; keys of the same names carry them."""
        keys = self.keys("register_client")
        values = [self.value(key, []) for key in keys]
        self.identity = {key[1]: v for key, v in zip(keys, values)}
        return self.rpc.register_client(*values)

    def call(self, request, **chosen):
        """The request with the mandatory keys of its help, then the values the test chose."""
        args = self.mapping([k for k in self.keys(request)])
        args.update(chosen)
        return getattr(self.rpc, request)(args)


class HelpOnlyJobTest(ServerTestCase):
    def test_a_small_job_from_the_help_texts_alone(self):
        client = HelpOnlyClient(self.rpc)
        self.assertIsNone(client.register())
        job = ["start_testsuite", "start_batchrun", "start_testscript", "start_testcase", "start_stanza",
               "start_stride", "stop_stride", "stop_stanza", "set_result"]
        for request in job:
            with self.subTest(request=request):
                self.assertIsNone(client.call(request))
        self.assertIsNone(client.call("get_summary_detail"))  # a testcase keeps no summary
        for request in ("stop_testcase", "stop_testscript"):
            self.assertIsNone(client.call(request))
        self.assertEqual(client.call("get_summary")["passed"], 0)  # the batch run keeps no summary
        self.assertIsNone(client.call("stop_batchrun"))
        self.assertEqual(client.call("get_summary")["passed"], 1)  # the suite counted the testcase
        self.assertIsNone(client.call("stop_testsuite"))
        self.assertIsNone(client.call("generate_xml_reports"))
        ns = {"r": "http://www.oxbench.com/relvo/ResultsDetails"}
        suite = ET.parse(os.path.join(self.server.logsdir, "ResultsDetails.xml")).getroot().find("r:testsuite", ns)
        (testcase,) = suite.findall("r:batchrun/r:testscript/r:testcase", ns)
        self.assertEqual(testcase.findtext("r:result", namespaces=ns), "passed")
        (step,) = testcase.findall("r:section/r:step", ns)
        self.assertEqual(step.findtext("r:continue_", namespaces=ns), "1")
        self.assertEqual(self.rpc.get_stack_size({}), 0)


class ValueFaultTest(ServerTestCase):
    """Bad values give their fault; the fixed validation messages stay as they are."""

    def fault(self, call, *args):
        with self.assertRaises(xmlrpc.client.Fault) as cm:
            call(*args)
        return cm.exception.faultCode, cm.exception.faultString

    def check(self, cases):
        for request, args, text in cases:
            with self.subTest(request=request, args=args):
                params = args if isinstance(args, tuple) else (args,)
                self.assertEqual(self.fault(getattr(self.rpc, request), *params), (1, text))

    def test_missing_keys_wrong_types_and_wrong_nested_types(self):
        rpc = self.rpc
        rpc.register_client(HOST, LAUNCHER, "", "")
        rpc.register_client(HOST, SCRIPT, HOST, LAUNCHER)
        rpc.start_testsuite(who(LAUNCHER, name="job", submitter="s", user="u", archivefile="a.zip"))
        str_int = "Expecting <class 'str'>, Got <class 'int'>, for "
        # With the test suite current (SCRIPT inherits its parent's context).
        self.check([
            ("start_testsuite", who(LAUNCHER, name="j", submitter="s", user="u"),
             "MissingArgError('archivefile'): Argument archivefile not provided"),
            ("set_mode", ("lenient",),
             "RequestArgumentError: set_mode takes one mapping of named values, got a text"),
            ("register_client", (HOST, "7", HOST),
             "RequestArgumentError: register_client takes 4 values (clienthost, pid, parenthost, parentpid), "
             "got 3 values"),
            ("set_vrek", who(SCRIPT, attributes=["a"]),
             "NamedArgsError: set_vrek: key 'attributes' must be a list of mappings, got an item that is a text"),
            ("set_vrek", who(SCRIPT, attributes=[{"name": 1}]),
             "TypeMismatchError(<class 'str'>, <class 'int'>, 'name'): " + str_int + "name"),
            ("add_zel_packages", who(SCRIPT, packages=[["a"]]),
             "NamedArgsError: add_zel_packages: key 'packages' must be a list of [name, version] pairs of "
             "texts, got the item ['a']"),
            ("set_initinfo", who(SCRIPT, params={"qmon": {"alignment": "yes"}}),
             "TypeMismatchError(<class 'bool'>, <class 'str'>, 'alignment'): "
             "Expecting <class 'bool'>, Got <class 'str'>, for alignment"),
            ("log_file_contains", {"msg": 1},
             "NamedArgsError: log_file_contains: key 'msg' must be a text, got an integer"),
        ])
        rpc.start_batchrun(who(LAUNCHER))
        rpc.start_testscript(who(SCRIPT, logfilepath="/tmp/s.log"))
        rpc.start_testcase(who(SCRIPT, tcid="tc", logfilepath="/tmp/s.log"))
        rpc.start_stanza(who(SCRIPT, sectionid="sec", logfilepath="/tmp/s.log"))
        # With the section current, then the testcase.
        self.check([
            ("start_stride", who(SCRIPT, id="s1", index=1, logfilepath="l", name="s1", continue_=False),
             "TypeMismatchError(<class 'str'>, <class 'int'>, 'index'): " + str_int + "index"),
            ("start_stride", who(SCRIPT, id="s1", index="1", logfilepath="l", name="s1"),
             "MissingArgError('continue_'): Argument continue_ not provided"),
            ("start_stride", who(SCRIPT, id="s1", index="1", logfilepath="l", name="s1", continue_=False,
                                 xref={"line": "30"}),
             "TypeMismatchError(<class 'int'>, <class 'str'>, 'line'): "
             "Expecting <class 'int'>, Got <class 'str'>, for line"),
            ("stop_stanza", who(SCRIPT, result="passed"),
             "TypeMismatchError(<class 'dict'>, <class 'str'>, 'result'): "
             "Expecting <class 'dict'>, Got <class 'str'>, for result"),
        ])
        rpc.stop_stanza(who(SCRIPT))
        self.check([
            ("set_result", who(SCRIPT, result="passed"),
             "NamedArgsError: set_result: key 'result' must be a mapping of named values, got a text"),
            ("set_result", who(SCRIPT),
             "NamedArgsError: set_result: key 'result' must be a mapping of named values, got nil"),
            ("set_result", who(SCRIPT, result={"mode": "override"}),
             "MissingArgError('value'): Argument value not provided"),
            ("set_result", who(SCRIPT, result={"value": 1}),
             "TypeMismatchError(<class 'str'>, <class 'int'>, 'value'): " + str_int + "value"),
            # A request that hands its values on names itself, the one the client called.
            ("stop_testcase", who(SCRIPT, result="passed"),
             "NamedArgsError: stop_testcase: key 'result' must be a mapping of named values, got a text"),
            ("start_subtest", who(SCRIPT, subtcid="st", logfilepath="l", id="x"),
             "TypeMismatchError(<class 'dict'>, <class 'str'>, 'id'): "
             "Expecting <class 'dict'>, Got <class 'str'>, for id"),
            ("set_runinfo", who(SCRIPT, error={"cause": "disk"}),
             "StrInvalidOptionError('disk', 'cause', ['script', 'device', 'info']): The provided value 'disk' "
             "is not valid.\nThe value of string 'cause' should be in {script, device, info}"),
            ("set_ancestor_initinfo", who(SCRIPT, generations="1"),
             "NamedArgsError: set_ancestor_initinfo: key 'generations' must be an integer, got a text"),
        ])
        # Nothing of it changed the client's place: the testcase is still open and takes its result.
        self.assertIsNone(rpc.stop_testcase(who(SCRIPT, result={"value": "passed"})))
        self.assertEqual(rpc.get_tc_result(who(SCRIPT, tcid="tc")), "passed")


def section_names(entry):
    return [s["name"] for s in entry["sections"]]


class HelpTellsWhatHappensTest(ServerTestCase):
    def help(self, request):
        """The request's help text with its line breaks undone."""
        return " ".join(self.rpc.system.methodHelp(request).split())

    def test_set_result_stores_any_word_and_counts_only_the_result_words(self):
        self.assertIn("value text, mandatory: counted when one of: passed, passx, failed, errored, aborted, "
                      "blocked, skipped, unknown, never_ran (any case; kept in lower case); any other text is "
                      "not refused: it is stored, in lower case too, and counted in no summary",
                      self.help("set_result"))
        rpc = self.rpc
        self.open_job_script("/tmp/s.log")
        for tcid, word in (("tc1", "Passed"), ("tc2", "Maybe")):
            rpc.start_testcase(who(SCRIPT, tcid=tcid, logfilepath="/tmp/s.log"))
            self.assertIsNone(rpc.set_result(who(SCRIPT, result={"value": word})))
            self.assertEqual(rpc.get_tc_result(who(SCRIPT, tcid=tcid)), word.lower())
            rpc.stop_testcase(who(SCRIPT))
        counts = rpc.get_summary(who(SCRIPT))  # the test script's
        del counts["success_rate"]
        self.assertEqual({word: n for word, n in counts.items() if n}, {"passed": 1})

    def test_start_stanza_keeps_setup_test_and_cleanup_out_of_the_views_it_names(self):
        self.assertIn("A testcase or subtest keeps its sections with the ids setup, test and cleanup (these "
                      "three, in lower case) apart from its other sections: the details report holds them, "
                      "but the HTML log view, the diagnostics and script digests (generate_diagnostics_report, "
                      "generate_script_report), get_summary_test and the diagnostics of the tracking-service "
                      "export leave them out.", self.help("start_stanza"))
        rpc = self.rpc
        log = os.path.join(self.server.logsdir, "script.log")
        self.open_job_script(log)
        rpc.start_testcase(who(SCRIPT, tcid="tc", logfilepath=log))
        ids = ["setup", "Setup", "test", "main", "cleanup", "Cleanup"]
        shown = ["Setup", "main", "Cleanup"]
        for sectionid in ids:
            rpc.start_stanza(who(SCRIPT, sectionid=sectionid, logfilepath=log))
            with open(log, "a") as f:
                f.write("output of %s\n" % sectionid)
            rpc.stop_stanza(who(SCRIPT, result={"value": "passed"}))
        (script,) = rpc.generate_script_report(who(LAUNCHER))["batchrun"]
        self.assertEqual(section_names(script["testcases"][0]), shown)
        rpc.stop_testcase(who(SCRIPT))
        rpc.stop_testscript(who(SCRIPT))
        rpc.stop_batchrun(who(LAUNCHER))
        (script,) = rpc.generate_diagnostics_report(who(LAUNCHER))["batchrun"]
        self.assertEqual(section_names(script["testcases"][0]), shown)
        summaries = rpc.get_summary_test(0)
        (testcase,) = summaries[summaries["order"][0]]
        self.assertEqual(section_names(testcase), shown)
        page = os.path.join(self.server.logsdir, "logview.html")
        rpc.generate_html_logs(who(LAUNCHER, file=page))
        with open(page) as f:
            self.assertEqual(re.findall(r"output of (\w+)", f.read()), shown)
        rpc.generate_xml_reports(who(LAUNCHER))
        details = ET.parse(os.path.join(self.server.logsdir, "ResultsDetails.xml"))
        names = [e.text for e in details.iter("{http://www.oxbench.com/relvo/ResultsDetails}name")]
        for sectionid in ids:
            self.assertIn(sectionid, names)

    def test_generate_xml_reports_needs_an_identity_that_it_does_not_look_up(self):
        self.assertIn("Context: any; pid and clienthost must be given, but they are not looked up: the caller "
                      "need not be registered.", self.help("generate_xml_reports"))
        for args, missing in (({}, "pid"), ({"pid": "4242"}, "clienthost")):
            with self.subTest(args=args):
                self.assertFault(1, "MissingArgError('%s'): Argument %s not provided" % (missing, missing),
                                 self.rpc.generate_xml_reports, args)
        # Nobody registered: an identity of any texts will do.
        self.assertIsNone(self.rpc.generate_xml_reports(who("4242")))
        self.assertTrue(os.path.exists(os.path.join(self.server.logsdir, "ResultsDetails.xml")))


if __name__ == "__main__":
    unittest.main()
