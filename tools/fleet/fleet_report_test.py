# kelvane-fleet-report run as a site without Ansible runs it: on a
# directory of saved kelvane-query --json documents (the one that
# docs/query.md shows) and a kept outcome.
import json
import os
import re
import subprocess
import sys
import tempfile
import unittest

BUILD, SOURCE = sys.argv.pop(1), sys.argv.pop(1)
COMMAND = os.path.join(BUILD, "kelvane-fleet-report")


def documented_query():
    with open(os.path.join(SOURCE, "docs", "query.md")) as f:
        documents = re.findall(r"```json\n(.*?)```", f.read(), re.S)
    return [d for d in documents if '"products"' in d][0]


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
            rows = re.findall(r'<tr data-host="([^"]*)" data-product="([^"]*)" data-state="([^"]*)">', text)
            # The document names a product it could not read too: a row of its own.
            self.assertEqual(rows, [("web1", "Kelvane Sample Server", "ok"), ("web1", "", "unreadable"),
                                    ("web2", "Kelvane Sample Server", "failed"), ("web2", "", "unreadable")])
            self.assertIn("<td>Base, SP1</td>", text.replace(' class="patches"', ""))
            self.assertIn("kelvane ended with exit code 4", text)
            self.assertIsNone(re.search(r"<(script|link|img)[^>]+(src|href)=", text, re.I), "nothing from outside")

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
