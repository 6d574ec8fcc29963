# -*- coding: utf-8 -*-
# The shared logic of kelvane_patch and win_kelvane_patch: the command lines
# they build, what they read from the programs' answers, and the decisions
# of one task, with the programs played by a scripted runner.
#
#   /usr/bin/python3 -m unittest discover -s integrations/ansible/ansible_collections/kelvane/patching/tests/unit/plugins/module_utils
import importlib.util
import json
import os
import re
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
COLLECTIONS = os.path.normpath(os.path.join(HERE, *[".."] * 7))
SOURCE = os.path.normpath(os.path.join(COLLECTIONS, "..", ".."))


def load_module_utils():
    # Loaded from its file, so that ansible_collections stays for Ansible's
    # own loader (test_win_actions) to import.
    path = os.path.join(COLLECTIONS, "ansible_collections", "kelvane", "patching", "plugins", "module_utils", "kelvane.py")
    spec = importlib.util.spec_from_file_location("kelvane_module_utils", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


kelvane = load_module_utils()


def split_windows_command_line(line):
    """A program's argument parsing on Windows (the rules of CommandLineToArgvW
    for the arguments after the program name), written from its documented
    rules, to read back what windows_command_line made."""
    args, current, in_quotes, have = [], [], False, False
    i = 0
    while i < len(line):
        char = line[i]
        if char == "\\":
            j = i
            while j < len(line) and line[j] == "\\":
                j += 1
            count = j - i
            if j < len(line) and line[j] == '"':
                current.append("\\" * (count // 2))
                if count % 2:
                    current.append('"')
                    i = j + 1
                else:
                    i = j
                have = True
                continue
            current.append("\\" * count)
            have = True
            i = j
            continue
        if char == '"':
            if in_quotes and i + 1 < len(line) and line[i + 1] == '"':
                current.append('"')
                i += 2
                continue
            in_quotes = not in_quotes
            have = True
            i += 1
            continue
        if char in " \t" and not in_quotes:
            if have:
                args.append("".join(current))
                current, have = [], False
            i += 1
            continue
        current.append(char)
        have = True
        i += 1
    if have:
        args.append("".join(current))
    return args


# The front end's output of a failed run of the sample's SP1 (its PostInstall
# cannot make its folder), and of one whose undoing was incomplete.
FAILED_RUN = """Kelvane Sample Server 7.1.0.3 SP1 Installer
Sample product of the kelvane project

Logging installation to: \\srv\\sample\\logs\\install.log

Installing...
pre-install core: configuration saved as conf/server.conf.before-SP1
Execution failed (4).

Installation failed.
The installation failed and was undone: 5 files restored, 4 removed. Not undone: what the patch's scripts did (2 scripts ran).
"""
NOT_UNDONE_RUN = """Logging installation to: \\srv\\sample\\logs\\install.log
Installation failed.
The installation failed and could not be undone: 3 files restored.
Not put back:
  /srv/sample/lib/core.dat: Permission denied
The journal stays in /srv/sample/.kelvane-txn; once the cause is put right, run: kelvane-frontend --recover /srv/sample
"""


def plan(already_installed=False, **more):
    document = {
        "patch": "SP1", "install_dir": "/srv/sample", "product_version": "7.1.0.3",
        "already_installed": already_installed, "stop_product": True, "service": "kelvane-sample",
        "lock": "KelvaneSampleServer",
        "components": [
            {"name": "core", "installed_revision": 1, "new_revision": 2, "action": "upgrade"},
            {"name": "web", "installed_revision": 2, "new_revision": 2, "action": "skip"},
            {"name": "tools", "installed_revision": 0, "new_revision": 2, "action": "install"},
        ],
        "files_total": 6, "bytes_total": 420, "problems": [],
    }
    document.update(more)
    return document


def query(*patches):
    return {"catalog": None, "errors": [], "products": [{
        "name": "Kelvane Sample Server", "version": "7.1.0.3", "install_dir": "/srv/sample",
        "patches": [{"name": name, "uses": [{"component": "core", "revision": 2}],
                     "removal": {"possible": True, "problems": [], "stop_product": True, "removes_product": False,
                                 "components": [{"component": "core", "from": 2, "to": 1}]}}
                    for name in patches],
        "components": [{"name": "core", "current_revision": 2}]}]}


class Host:
    """Plays the programs: answers by program name, and notes each command line."""

    def __init__(self, **answers):
        self.answers = answers
        self.ran = []
        self.logs = {}

    def run(self, argv):
        self.ran.append(argv)
        name = os.path.basename(argv[0].replace("\\", "/"))
        if name.startswith("kelvane-frontend") and "--plan" in argv:
            name = "plan"
        if name.startswith("kelvane-frontend") and "--recover" in argv:
            name = "recover"
        answer = self.answers.get(name.replace(".exe", "").replace("-", "_"))
        if answer is None:
            raise AssertionError("unexpected command %r" % (argv,))
        return answer

    def read_log(self, path):
        return self.logs.get(path, "")

    def programs(self):
        return [os.path.basename(argv[0].replace("\\", "/")) + (" --plan" if "--plan" in argv else "") +
                (" --recover" if "--recover" in argv else "") for argv in self.ran]


def json_answer(rc, document, stderr=""):
    return rc, json.dumps(document), stderr


class CommandLines(unittest.TestCase):
    def test_plan_and_installation_set_the_same_variables_silent_first_installdir_last(self):
        variables = {"LOCALONLY": "no", "BACKUP": True, "FORCE": False}
        planned = kelvane.plan_argv("kelvane-frontend", "p.hive", "pkg", "/srv/x", variables)
        installed = kelvane.install_argv("kelvane-frontend", "p.hive", "pkg", "/srv/x", variables, "/var/log/k.log")
        settings = ["--set", "SILENT=yes", "--set", "BACKUP=yes", "--set", "FORCE=no", "--set", "LOCALONLY=no",
                    "--set", "INSTALLDIR=/srv/x"]
        self.assertEqual(planned, ["kelvane-frontend", "--plan", "p.hive", "--package", "pkg"] + settings + ["--json"])
        self.assertEqual(installed, ["kelvane-frontend", "--package", "pkg"] + settings +
                         ["--set", "logfile=/var/log/k.log", "p.hive"])

    def test_trusted_keys_and_allow_unsigned_go_to_the_plan_and_the_run_alike(self):
        keys = ["/etc/vendor.pub", "/opt/other.pub"]
        signature = ["--trusted-key", "/etc/vendor.pub", "--trusted-key", "/opt/other.pub", "--allow-unsigned"]
        planned = kelvane.plan_argv("f", "p.hive", None, None, {}, keys, True)
        installed = kelvane.install_argv("f", "p.hive", None, None, {}, None, keys, True)
        self.assertEqual(planned, ["f", "--plan", "p.hive", "--set", "SILENT=yes"] + signature + ["--json"])
        self.assertEqual(installed, ["f", "--set", "SILENT=yes"] + signature + ["p.hive"])
        self.assertEqual(kelvane.signature_options(), [])

    def test_without_install_dir_or_package_the_run_finds_them(self):
        self.assertEqual(kelvane.install_argv("f", "p.hive", None, None, {}), ["f", "--set", "SILENT=yes", "p.hive"])

    def test_variables_that_would_set_something_else_are_refused(self):
        for variables in ({"A=B": "x"}, {"-x": "1"}, {"INSTALLDIR": "/elsewhere"}, {"silent": "no"},
                          {"NOTE": "two\nlines"}, {"NOTE": "cr\r"}, {"": "x"}):
            with self.subTest(variables=variables):
                with self.assertRaises(kelvane.KelvaneError):
                    kelvane.plan_argv("f", "p.hive", None, "/srv/x", variables)

    def test_removal_and_query_keep_operands_from_reading_as_options(self):
        self.assertEqual(kelvane.remove_argv("kelvane-remove", "/srv/x", "SP1"), ["kelvane-remove", "--yes", "/srv/x", "SP1"])
        self.assertEqual(kelvane.remove_argv("r", "-dir", "SP1"), ["r", "--yes", "./-dir", "SP1"])
        self.assertEqual(kelvane.query_argv("q", "-dir"), ["q", "--json", "./-dir"])
        self.assertEqual(kelvane.query_argv("q"), ["q", "--json"])
        for install_dir, patch in (("/srv/x", "--prune-backups"), ("/srv/x", ""), ("", "SP1")):
            with self.subTest(install_dir=install_dir, patch=patch):
                with self.assertRaises(kelvane.KelvaneError):
                    kelvane.remove_argv("r", install_dir, patch)

    def test_programs_on_the_path_or_in_bin_dir(self):
        cases = [
            ((None, "kelvane-query", False), "kelvane-query"),
            (("/opt/kelvane/bin/", "kelvane-query", False), "/opt/kelvane/bin/kelvane-query"),
            (("C:\\Program Files\\kelvane\\bin\\", "kelvane-remove", True), "C:\\Program Files\\kelvane\\bin\\kelvane-remove.exe"),
            (("", "kelvane-frontend", True), "kelvane-frontend.exe"),
        ]
        for args, expected in cases:
            with self.subTest(args=args):
                self.assertEqual(kelvane.program(*args), expected)


class WindowsCommandLines(unittest.TestCase):
    def test_quoting(self):
        cases = [
            (["a", "b"], "a b"),
            (["C:\\Program Files\\k\\kelvane-frontend.exe"], '"C:\\Program Files\\k\\kelvane-frontend.exe"'),
            (["INSTALLDIR=C:\\dir with space\\"], '"INSTALLDIR=C:\\dir with space\\\\"'),
            (['say "hi"'], '"say \\"hi\\""'),
            (['a\\"b'], '"a\\\\\\"b"'),
            ([""], '""'),
            (["C:\\no\\spaces\\"], "C:\\no\\spaces\\"),
        ]
        for argv, expected in cases:
            with self.subTest(argv=argv):
                self.assertEqual(kelvane.windows_command_line(argv), expected)

    def test_every_argument_reads_back_the_same(self):
        argv = ["C:\\Program Files\\kelvane\\kelvane-frontend.exe", "--plan", "C:\\Temp\\ansible-tmp 1\\patch.hive",
                "--set", "INSTALLDIR=C:\\Program Files\\Kelvane Sample\\", "--set", 'NOTE=a "quoted" word',
                "--set", "TABS=a\tb", "--set", "EMPTY=", "", "trailing\\\\", '\\\\"', "x\\y\\"]
        self.assertEqual(split_windows_command_line(kelvane.windows_command_line(argv)), argv)

    def test_line_breaks_and_nul_are_refused(self):
        for bad in ("a\nb", "a\rb", "a\0b"):
            with self.subTest(bad=bad):
                with self.assertRaises(kelvane.KelvaneError):
                    kelvane.windows_command_line(["x", bad])

    def test_log_tail_through_powershell_expands_nothing_of_the_path(self):
        argv = kelvane.windows_log_tail_argv("C:\\Logs\\O'Brien $env:X\\install.log", 5)
        self.assertEqual(argv[:4], ["powershell.exe", "-NoProfile", "-NonInteractive", "-Command"])
        self.assertEqual(argv[4], "Get-Content -LiteralPath 'C:\\Logs\\O''Brien $env:X\\install.log' -Tail 5")


class Answers(unittest.TestCase):
    def test_plans(self):
        good = json.dumps(plan())
        cases = [
            # rc, stdout, stderr, error expected (a part of it) or None
            (0, good, "", None),
            (3, json.dumps(plan(problems=["the product is not installed", "version 6.0 does not match 7.1.*"])), "",
             "refused: the product is not installed; version 6.0 does not match 7.1.*"),
            (3, "", "kelvane-frontend: cannot read the spec file p.hive\n", "refused: kelvane-frontend: cannot read"),
            (64, "", "kelvane-frontend: unknown option --plan\n", "exit code 64: kelvane-frontend: unknown option"),
            (0, "Logging installation to: x\n", "", "no JSON object"),
            (0, "[1, 2]", "", "no JSON object"),
            (0, json.dumps(dict(plan(), already_installed="no")), "", "lacks already_installed"),
            (0, json.dumps({k: v for k, v in plan().items() if k != "components"}), "", "lacks components"),
        ]
        for rc, out, err, error in cases:
            with self.subTest(rc=rc, out=out[:40], err=err):
                if error is None:
                    self.assertEqual(kelvane.parse_plan(rc, out, err), plan())
                else:
                    with self.assertRaises(kelvane.KelvaneError) as raised:
                        kelvane.parse_plan(rc, out, err)
                    self.assertIn(error, str(raised.exception))

    def test_plan_summary_names_what_changes(self):
        self.assertEqual(kelvane.plan_summary(plan()),
                         "SP1 into /srv/sample: core 1 -> 2 (upgrade), tools 0 -> 2 (install); 6 files, 420 bytes; "
                         "the product is stopped (service kelvane-sample)")
        self.assertEqual(kelvane.plan_summary(plan(True)), "SP1 is installed in /srv/sample: nothing to do")
        self.assertEqual(kelvane.plan_summary(plan(patch="", stop_product=False, components=[], files_total=1,
                                                   bytes_total=None)),
                         "the base into /srv/sample: no component changes; 1 file")

    def test_rollback_message_and_log_from_the_front_ends_output(self):
        self.assertEqual(kelvane.rollback_message(FAILED_RUN),
                         "The installation failed and was undone: 5 files restored, 4 removed. Not undone: what the "
                         "patch's scripts did (2 scripts ran).")
        self.assertEqual(kelvane.rollback_message(NOT_UNDONE_RUN).splitlines(), NOT_UNDONE_RUN.splitlines()[2:])
        self.assertIsNone(kelvane.rollback_message("Installing...\nInstallation succeeded.\n"))
        self.assertEqual(kelvane.announced_log(FAILED_RUN), "/srv/sample/logs/install.log")
        self.assertEqual(kelvane.announced_log(FAILED_RUN, windows=True), "\\srv\\sample\\logs\\install.log")
        self.assertIsNone(kelvane.announced_log("Installation succeeded.\n"))

    def test_query_answers(self):
        self.assertEqual(kelvane.find_patch(kelvane.parse_query(0, json.dumps(query("Base", "SP1")), ""), "SP1")["name"],
                         "SP1")
        self.assertIsNone(kelvane.find_patch(kelvane.parse_query(0, json.dumps(query("Base")), ""), "SP1"))
        self.assertIsNone(kelvane.find_patch(query("sp1"), "SP1"), "names compare exactly")
        unreadable = {"catalog": None, "products": [], "errors": [{"product": None, "manifest": "/x/.manifest.hive",
                                                                    "problem": "cannot read the manifest"}]}
        for rc, out, err, error in ((1, json.dumps(unreadable), "", "cannot read the manifest"),
                                    (1, "", "kelvane-query: no installation directory /x\n", "no installation directory"),
                                    (64, "", "Usage: kelvane-query\n", "exit code 64"),
                                    (2, "{}", "", "exit code 2"),
                                    (0, "{}", "", "no document")):
            with self.subTest(rc=rc, err=err):
                with self.assertRaises(kelvane.KelvaneError) as raised:
                    kelvane.parse_query(rc, out, err)
                self.assertIn(error, str(raised.exception))

    def test_facts_from_the_documented_query_document(self):
        with open(os.path.join(SOURCE, "docs", "query.md")) as f:
            example = re.search(r"```json\n(.*?)```", f.read(), re.S).group(1)
        facts = kelvane.facts(json.loads(example))
        self.assertEqual(facts["kelvane_patches"], ["Base", "SP1"])
        product = facts["kelvane_products"][0]
        self.assertEqual((product["name"], product["version"], product["install_dir"]),
                         ("Kelvane Sample Server", "7.1.0.3", "/srv/sample"))
        self.assertEqual(product["patches"][1], {"name": "SP1", "components": {"core": 2, "tools": 2, "web": 2},
                                                 "removable": False})
        self.assertEqual(product["components"], {"core": 2})
        self.assertEqual(facts["kelvane_errors"][0]["product"], "Kelvane Sample Agent")
        self.assertEqual((product["unfinished"], facts["kelvane_unfinished"]), (None, []))

    def test_facts_carry_every_unfinished_run_once(self):
        document = query("Base")
        document["products"][0]["unfinished"] = "an unfinished run left its journal /srv/sample/.kelvane-txn"
        document["unfinished_runs"] = [{"install_dir": "/srv/sample", "tool": "kelvane-frontend"},
                                       {"install_dir": "/srv/new", "tool": "kelvane-frontend"}]
        facts = kelvane.facts(document)
        self.assertEqual(facts["kelvane_products"][0]["unfinished"], document["products"][0]["unfinished"])
        self.assertEqual(facts["kelvane_unfinished"], [
            {"install_dir": "/srv/sample", "problem": document["products"][0]["unfinished"]},
            {"install_dir": "/srv/new", "problem": "an unfinished run of kelvane-frontend on /srv/new"}])


class Verification(unittest.TestCase):
    def test_drift_from_the_documented_verify_document(self):
        with open(os.path.join(SOURCE, "docs", "query.md")) as f:
            documents = re.findall(r"```json\n(.*?)```", f.read(), re.S)
        example = [d for d in documents if '"drift"' in d][0]
        drift = kelvane.drift_facts(kelvane.parse_verify(6, example, ""))
        self.assertEqual(drift["drift"], 1)
        self.assertEqual(drift["drifted"], [{"name": "lib\\core.dat", "codes": "S.5", "component": "core",
                                             "patch": "SP1"}])

    def test_no_record_is_no_count_and_other_codes_are_errors(self):
        none = json.dumps({"record": None, "recorded": None, "drift": None, "files": []})
        self.assertEqual(kelvane.drift_facts(kelvane.parse_verify(5, none, "")), {"drift": None, "drifted": []})
        for rc, out in ((1, ""), (64, "usage"), (4, "{}"), (0, "not json"), (0, json.dumps({"drift": 0}))):
            with self.subTest(rc=rc, out=out):
                with self.assertRaises(kelvane.KelvaneError):
                    kelvane.parse_verify(rc, out, "kelvane-query: cannot read the record")
        self.assertEqual(kelvane.verify_argv("q", "-odd"), ["q", "--json", "verify", "./-odd"])


class OneTask(unittest.TestCase):
    PARAMS = {"spec": "/p/patch.hive", "package": "/p/package", "install_dir": "/srv/sample", "state": "present",
              "variables": {"BACKUP": "yes"}, "log_lines": 2}

    def apply(self, host, check_mode=False, windows=False, **params):
        return kelvane.apply(dict(self.PARAMS, **params), host.run, host.read_log, check_mode, windows)

    def test_installed_already_changes_nothing_in_either_mode(self):
        for check_mode in (False, True):
            with self.subTest(check_mode=check_mode):
                host = Host(plan=json_answer(0, plan(True)))
                result = self.apply(host, check_mode)
                self.assertEqual((result["changed"], result["failed"]), (False, False))
                self.assertEqual(host.programs(), ["kelvane-frontend --plan"])

    def test_check_mode_shows_the_plan_and_installs_nothing(self):
        host = Host(plan=json_answer(0, plan()))
        result = self.apply(host, check_mode=True)
        self.assertEqual((result["changed"], result["failed"], result["plan"]), (True, False, plan()))
        self.assertEqual(result["msg"], "would install " + kelvane.plan_summary(plan()))
        self.assertEqual(host.programs(), ["kelvane-frontend --plan"])

    def test_a_patch_not_in_place_is_installed_with_the_planned_settings(self):
        host = Host(plan=json_answer(0, plan()), kelvane_frontend=(0, "Logging installation to: \\srv\\log\nDone.\n", ""))
        host.logs["/srv/log"] = "one\ntwo\nthree\n"
        result = self.apply(host, install_dir=None)
        self.assertEqual((result["changed"], result["failed"], result["rc"]), (True, False, 0))
        self.assertEqual(host.ran[1], kelvane.install_argv("kelvane-frontend", "/p/patch.hive", "/p/package",
                                                           "/srv/sample", {"BACKUP": "yes"}))
        self.assertEqual((result["log_file"], result["log_tail"], result["rollback"]), ("/srv/log", ["two", "three"], None))

    def test_a_failed_installation_fails_the_task_with_its_account(self):
        cases = [(1, False, "failed, and everything was put back"), (2, True, "could not be put back completely"),
                 (4, False, "was cancelled")]
        for rc, changed, outcome in cases:
            with self.subTest(rc=rc):
                host = Host(plan=json_answer(0, plan()), kelvane_frontend=(rc, FAILED_RUN, "kelvane ended with exit code 4\n"))
                host.logs["/srv/sample/logs/install.log"] = "a\nb\nfrontend: finished, exit code %d\n" % rc
                result = self.apply(host, log_lines=1)
                self.assertEqual((result["failed"], result["changed"], result["rc"]), (True, changed, rc))
                self.assertIn(outcome, result["msg"])
                self.assertTrue(result["rollback"].startswith("The installation failed and was undone"))
                self.assertEqual(result["log_tail"], ["frontend: finished, exit code %d" % rc])

    def test_the_cause_of_a_failure_is_in_the_message(self):
        out = ("Installing...\n  Reason: Execution failed (7): the PostInstall script 1 of component core\n"
               "The installation failed and was undone: 5 files restored, 4 removed.\n")
        err = ("kelvane-frontend: warning: /p/patch.hive: not signed, and no trusted key is configured\n"
               "kelvane-frontend: cannot extract web\\help.html to /srv/sample/web/help.html: Is a directory\n"
               "kelvane-frontend: kelvane ended with exit code 7\n")
        host = Host(plan=json_answer(0, plan()), kelvane_frontend=(1, out, err))
        result = self.apply(host)
        self.assertEqual(result["cause"], [
            "cannot extract web\\help.html to /srv/sample/web/help.html: Is a directory",
            "kelvane ended with exit code 7",
            "Execution failed (7): the PostInstall script 1 of component core"])
        self.assertEqual(result["msg"], "the installation of SP1 failed, and everything was put back: " +
                         "; ".join(result["cause"]) + ". The installation failed and was undone: 5 files restored, "
                         "4 removed.")

    def test_diff_shows_the_revisions_before_and_after(self):
        before = "core 1\ntools 0\nweb 2\n"
        cases = [
            # plan answer, front end's exit code, check mode, after
            (plan(), 0, False, "core 2\ntools 2\nweb 2\n"),
            (plan(), 1, False, before),
            (plan(), None, True, "core 2\ntools 2\nweb 2\n"),
            (plan(True), None, False, before),
        ]
        for document, rc, check_mode, after in cases:
            with self.subTest(rc=rc, check_mode=check_mode, installed=document["already_installed"]):
                for component, now in zip(document["components"], (2, 2, 2)):
                    component["now_revision"] = now if not document["already_installed"] else \
                        component["installed_revision"]
                host = Host(plan=json_answer(0, document), kelvane_frontend=(rc, "", ""))
                result = self.apply(host, check_mode, diff=True)
                self.assertEqual(result["diff"]["before"], before)
                self.assertEqual(result["diff"]["after"], after)
        host = Host(kelvane_query=json_answer(0, query("Base", "SP1")), kelvane_remove=(0, "removed\n", ""))
        result = self.apply(host, state="absent", patch="SP1", diff=True)
        self.assertEqual((result["diff"]["before"], result["diff"]["after"]), ("core 2\n", "core 1\n"))
        self.assertNotIn("diff", self.apply(Host(plan=json_answer(0, plan(True)))))

    def test_a_run_refused_for_what_the_vendor_did_not_sign_says_why(self):
        stderr = ("kelvane-frontend: error: lib/core.dat: the package file, as staged, does not match /p/patch.hive.sha256\n"
                  "kelvane-frontend: 1 staged package file does not match /p/patch.hive.sha256; this run is refused\n")
        host = Host(plan=json_answer(0, plan()), kelvane_frontend=(3, "", stderr))
        result = self.apply(host, trusted_keys=["/etc/vendor.pub"])
        self.assertEqual((result["failed"], result["changed"], result["rc"]), (True, False, 3))
        self.assertEqual(result["refusal"], ["lib/core.dat: the package file, as staged, does not match /p/patch.hive.sha256"])
        self.assertIn("was refused before any change: lib/core.dat: the package file, as staged", result["msg"])
        self.assertEqual(host.ran[0][-3:], ["--trusted-key", "/etc/vendor.pub", "--json"])
        self.assertIn("--trusted-key", host.ran[1])

    def test_an_unfinished_run_fails_the_task_naming_it_unless_recover_finishes_it_first(self):
        unfinished = ("an unfinished run left its journal /srv/sample/.kelvane-txn; finish it first: "
                      "kelvane-frontend --recover /srv/sample")
        undone = "An unfinished earlier installation in /srv/sample has been undone: 3 files restored, 3 removed.\n"
        installed = (0, "Logging installation to: \\srv\\log\nDone.\n", "")
        # Without recover, the plan's problem fails the task, naming it and the way out.
        host = Host(plan=json_answer(3, plan(problems=[unfinished])))
        result = self.apply(host)
        self.assertTrue(result["failed"])
        self.assertIn(unfinished, result["msg"])
        self.assertIn("recover: true finishes it first", result["msg"])
        self.assertEqual(host.programs(), ["kelvane-frontend --plan"])
        # With it, the run is finished first, then the patch installed.
        host = Host(recover=(0, undone, ""), plan=json_answer(0, plan()), kelvane_frontend=installed)
        result = self.apply(host, recover=True)
        self.assertEqual((result["changed"], result["failed"], result["recovery"]), (True, False, undone.strip()))
        self.assertTrue(result["msg"].startswith(undone.strip() + " installed "), result["msg"])
        self.assertEqual(host.ran[0], ["kelvane-frontend", "--recover", "/srv/sample"])
        self.assertEqual(host.programs(), ["kelvane-frontend --recover", "kelvane-frontend --plan", "kelvane-frontend"])
        # Nothing left to finish: no account, and the rest as ever.
        host = Host(recover=(0, "No unfinished installation in /srv/sample: nothing to undo.\n", ""),
                    plan=json_answer(0, plan(True)))
        result = self.apply(host, recover=True)
        self.assertEqual((result["changed"], result["failed"]), (False, False))
        self.assertNotIn("recovery", result)
        # Check mode changes nothing: no recovery, and the problem says so.
        host = Host(plan=json_answer(3, plan(problems=[unfinished])))
        result = self.apply(host, check_mode=True, recover=True)
        self.assertTrue(result["failed"])
        self.assertIn("recover: true finishes it when not in check mode", result["msg"])
        self.assertEqual(host.programs(), ["kelvane-frontend --plan"])
        # A recovery that fails stops the task there.
        host = Host(recover=(2, "", "kelvane-frontend: The journal of an unfinished installation in /srv/sample is "
                                    "damaged; nothing of it was applied: line 2\n"))
        result = self.apply(host, recover=True)
        self.assertTrue(result["failed"])
        self.assertIn("is damaged; nothing of it was applied", result["msg"])
        self.assertEqual(host.programs(), ["kelvane-frontend --recover"])

    def test_a_refused_plan_fails_before_anything_runs(self):
        host = Host(plan=json_answer(3, plan(problems=["the product is not installed"])))
        result = self.apply(host)
        self.assertTrue(result["failed"])
        self.assertIn("the product is not installed", result["msg"])
        self.assertEqual(host.programs(), ["kelvane-frontend --plan"])

    def test_absent(self):
        cases = [
            # installed patches, check mode, programs run, changed
            ((), False, ["kelvane-query"], False),
            (("Base", "SP1"), True, ["kelvane-query"], True),
            (("Base", "SP1"), False, ["kelvane-query", "kelvane-remove"], True),
        ]
        for patches, check_mode, programs, changed in cases:
            with self.subTest(patches=patches, check_mode=check_mode):
                host = Host(kelvane_query=json_answer(0, query(*patches)), kelvane_remove=(0, "removed\n", ""))
                result = self.apply(host, check_mode, state="absent", patch="SP1")
                self.assertEqual((result["changed"], result["failed"]), (changed, False))
                self.assertEqual(host.programs(), programs)
        self.assertEqual(host.ran[-1], ["kelvane-remove", "--yes", "/srv/sample", "SP1"])

    def test_absent_in_check_mode_fails_when_the_query_finds_the_removal_impossible(self):
        document = query("Base", "SP1")
        document["products"][0]["patches"][1]["removal"] = {
            "possible": False, "problems": ["the backup archive core-1.bak is missing from the backup directory"]}
        host = Host(kelvane_query=json_answer(0, document))
        result = self.apply(host, True, state="absent", patch="SP1")
        self.assertEqual((result["failed"], result["changed"]), (True, False))
        self.assertEqual(result["msg"], "SP1 cannot be taken off /srv/sample now: the backup archive core-1.bak is "
                                        "missing from the backup directory")
        self.assertEqual(host.programs(), ["kelvane-query"])

    def test_absent_takes_the_patch_and_directory_from_the_plan(self):
        host = Host(plan=json_answer(0, plan(install_dir="/srv/found")), kelvane_query=json_answer(0, query("SP1")),
                    kelvane_remove=(1, "", "kelvane-remove: restoring lib\\core.dat failed; put back\n"))
        result = self.apply(host, state="absent", install_dir=None)
        self.assertEqual(host.ran[1], ["kelvane-query", "--json", "/srv/found"])
        self.assertEqual(host.ran[2], ["kelvane-remove", "--yes", "/srv/found", "SP1"])
        self.assertEqual((result["failed"], result["changed"], result["rc"]), (True, False, 1))
        self.assertIn("restoring lib\\core.dat failed", result["msg"])

    def test_windows_runs_the_exe_programs_in_bin_dir(self):
        host = Host(plan=json_answer(0, plan(install_dir="C:\\K")), kelvane_frontend=(0, "Logging installation to: C:\\K\\l.log\n", ""))
        host.logs["C:\\K\\l.log"] = "done\n"
        result = self.apply(host, windows=True, bin_dir="C:\\kelvane\\bin", install_dir=None)
        self.assertEqual([argv[0] for argv in host.ran], ["C:\\kelvane\\bin\\kelvane-frontend.exe"] * 2)
        self.assertEqual((result["changed"], result["log_tail"]), (True, ["done"]))


if __name__ == "__main__":
    unittest.main()
