# kelvane-fleet-report run as a site without Ansible runs it: on a
# directory of saved kelvane-query --json documents (the one that
# docs/query.md shows) and a kept outcome.
import html
import json
import os
import re
import subprocess
import sys
import tempfile
import unittest

BUILD, SOURCE = sys.argv.pop(1), sys.argv.pop(1)
COMMAND = os.path.join(BUILD, "kelvane-fleet-report")


def documented(key):
    """The JSON document of docs/query.md that has key: the query's or verify's."""
    with open(os.path.join(SOURCE, "docs", "query.md")) as f:
        documents = re.findall(r"```json\n(.*?)```", f.read(), re.S)
    return [d for d in documents if '"%s"' % key in d][0]


def documented_query():
    return documented("products")


ROW = re.compile(r'<tr data-host="([^"]*)" data-product="([^"]*)" data-state="([^"]*)" data-states="([^"]*)">(.*?)</tr>')


def cells(row_html):
    """{class: text} of a row's cells, the markup inside a cell taken off."""
    return {css: " ".join(html.unescape(re.sub(r"<[^>]+>", " ", text)).split())
            for css, text in re.findall(r'<td class="([^"]*)">(.*?)</td>', row_html)}


class FleetReport(unittest.TestCase):
    def run_report(self, *args):
        return subprocess.run([COMMAND] + list(args), capture_output=True, text=True)

    def test_a_row_per_host_and_product_with_the_failed_run_and_its_cause(self):
        with tempfile.TemporaryDirectory() as fleet:
            for host in ("web1", "web2"):
                with open(os.path.join(fleet, host + ".json"), "w") as f:
                    f.write(documented_query())
            with open(os.path.join(fleet, "web2.outcome.json"), "w") as f:
                json.dump({"failed": True, "rc": 1, "outcome": "failed, and everything was put back",
                           "cause": ["kelvane ended with exit code 4"]}, f)
            page = os.path.join(fleet, "page.html")
            run = self.run_report("-o", page, fleet)
            self.assertEqual(run.returncode, 0, run.stderr)
            with open(page) as f:
                text = f.read()
            rows = [r[:3] for r in ROW.findall(text)]
            # The document names a product it could not read too: a row of its own.
            self.assertEqual(rows, [("web1", "Kelvane Sample Server", "ok"), ("web1", "", "unreadable"),
                                    ("web2", "Kelvane Sample Server", "failed"), ("web2", "", "unreadable")])
            self.assertIn("<td>Base, SP1</td>", text.replace(' class="patches"', ""))
            self.assertIn("kelvane ended with exit code 4", text)
            self.assertIsNone(re.search(r"<(script|link|img)[^>]+(src|href)=", text, re.I), "nothing from outside")

    def test_drift_and_unfinished_runs_from_either_kind_of_document(self):
        """The same fleet told by saved kelvane-query documents and by
        kelvane_facts' facts: each host's drift and unfinished runs, with
        every state that holds for a row."""
        query = json.loads(documented_query())
        product = query["products"][0]
        verify = json.loads(re.sub(r'"(sha256)": "[^"]*"', r'"\1": null', documented("record")))
        journal = "an unfinished run left its journal /srv/sample/.kelvane-txn; finish it first"
        drifted_and_killed = dict(product, unfinished=journal)
        elsewhere = {"install_dir": "/srv/new", "tool": "kelvane-frontend"}
        as_queried = {
            "drifted.json": dict(query, errors=[]), "drifted.verify.json": verify,
            # Two installations, one verify document each: a list.
            # ... and the catalog's unreadable product: one row of its own, whatever the host has.
            "two.json": dict(query, products=[product, dict(product, install_dir="/srv/other")]),
            "two.verify.json": [dict(verify, drift=0, files=[]), dict(verify, install_dir="/srv/other")],
            "killed.json": dict(query, errors=[], products=[drifted_and_killed], unfinished_runs=[elsewhere]),
            "killed.verify.json": verify,
            "killed.outcome.json": {"failed": True, "rc": 2, "outcome": "not put back", "cause": ["ended"]},
            "unrecorded.json": dict(query, errors=[]), "unrecorded.verify.json": dict(verify, record=None, drift=None,
                                                                                       recorded=None, files=[]),
            "unchecked.json": dict(query, errors=[]),
            # A run's record beside the catalog, on a product's installation, without its journal yet.
            "recorded.json": dict(query, errors=[], unfinished_runs=[{"install_dir": "/srv/sample",
                                                                       "tool": "kelvane-remove"}]),
        }
        facts_of = {"kelvane_products": [dict(name=product["name"], version=product["version"],
                                              install_dir=product["install_dir"], patches=[], components={})]}
        drifted_facts = dict(facts_of["kelvane_products"][0], unfinished=None, drift=1,
                             drifted=[{"name": "lib\\core.dat", "codes": "S.5", "component": "core", "patch": "SP1"}])
        as_facts = {
            "drifted.facts.json": dict(kelvane_products=[drifted_facts], kelvane_errors=[], kelvane_unfinished=[]),
            "killed.facts.json": dict(kelvane_products=[dict(drifted_facts, unfinished=journal)], kelvane_errors=[],
                                      kelvane_unfinished=[{"install_dir": "/srv/sample", "problem": journal},
                                                          {"install_dir": "/srv/new",
                                                           "problem": "an unfinished run of kelvane-frontend on /srv/new"}]),
            "killed.outcome.json": as_queried["killed.outcome.json"],
            "unrecorded.facts.json": dict(kelvane_products=[dict(drifted_facts, drift=None, drifted=[])],
                                          kelvane_errors=[], kelvane_unfinished=[]),
        }
        drifted_cells = {"drift": "1 S.5 lib\\core.dat", "unfinished": "", "state": "drift"}
        expected = {
            "queried": [
                ("drifted", "Kelvane Sample Server", "drift", drifted_cells),
                ("killed", "Kelvane Sample Server", "failed unfinished drift",
                 {"drift": "1 S.5 lib\\core.dat", "unfinished": journal, "state": "failed unfinished drift"}),
                ("killed", "", "failed unfinished",
                 {"install-dir": "/srv/new", "unfinished": "an unfinished run of kelvane-frontend on /srv/new"}),
                ("recorded", "Kelvane Sample Server", "unfinished",
                 {"unfinished": "an unfinished run of kelvane-remove on /srv/sample", "drift": "not checked"}),
                ("two", "Kelvane Sample Server", "ok", {"install-dir": "/srv/sample", "drift": "0"}),
                ("two", "Kelvane Sample Server", "drift", {"install-dir": "/srv/other", "drift": "1 S.5 lib\\core.dat"}),
                ("two", "", "unreadable", {"product": "Kelvane Sample Agent", "install-dir": "/srv/agent"}),
                ("unchecked", "Kelvane Sample Server", "ok", {"drift": "not checked"}),
                ("unrecorded", "Kelvane Sample Server", "ok", {"drift": "no record"}),
            ],
            "facts": [
                ("drifted", "Kelvane Sample Server", "drift", drifted_cells),
                ("killed", "Kelvane Sample Server", "failed unfinished drift", {"unfinished": journal}),
                ("killed", "", "failed unfinished", {"install-dir": "/srv/new", "product": "(not in the catalog)"}),
                ("unrecorded", "Kelvane Sample Server", "ok", {"drift": "no record"}),
            ],
        }
        for form, files in (("queried", as_queried), ("facts", as_facts)):
            with self.subTest(form), tempfile.TemporaryDirectory() as fleet:
                for name, document in files.items():
                    with open(os.path.join(fleet, name), "w") as f:
                        json.dump(document, f)
                run = self.run_report(fleet)
                self.assertEqual(run.returncode, 0, run.stderr)
                shown = ROW.findall(run.stdout)
                self.assertEqual([(h, p, states) for h, p, _, states, _ in shown],
                                 [(h, p, states) for h, p, states, _ in expected[form]])
                for (host, _, states, want), (_, _, state, _, row_html) in zip(expected[form], shown):
                    self.assertEqual(state, states.split()[0], "the weightiest state colours the row")
                    got = cells(row_html)
                    self.assertEqual({k: got.get(k) for k in want}, want, host)

    def test_a_bad_verify_document_is_refused_and_the_page_kept(self):
        with tempfile.TemporaryDirectory() as fleet:
            page = os.path.join(fleet, "index.html")
            with open(page, "w") as f:
                f.write("the page before\n")
            with open(os.path.join(fleet, "web1.verify.json"), "w") as f:
                f.write("[1, 2]")
            run = self.run_report("-o", page, fleet)
            self.assertEqual(run.returncode, 1)
            self.assertIn("web1.verify.json holds a list that is not one of JSON objects", run.stderr)
            with open(page) as f:
                self.assertEqual(f.read(), "the page before\n")
            self.assertEqual(sorted(os.listdir(fleet)), ["index.html", "web1.verify.json"])

    def test_its_exit_codes_are_the_tables(self):
        self.assertEqual(self.run_report("--bogus").returncode, 64)
        self.assertEqual(self.run_report().returncode, 64)
        self.assertEqual(self.run_report("/nonexistent/fleet").returncode, 1)
        with tempfile.TemporaryDirectory() as fleet:
            with open(os.path.join(fleet, "broken.json"), "w") as f:
                f.write("not json")
            run = self.run_report(fleet)
            self.assertEqual(run.returncode, 1)
            self.assertIn("kelvane-fleet-report: ", run.stderr)
        run = self.run_report("--help")
        self.assertEqual(run.returncode, 0)
        self.assertTrue(run.stdout.startswith("Usage: kelvane-fleet-report "))
        self.assertIn("docs/exit-codes.md", run.stdout)


if __name__ == "__main__":
    unittest.main()
