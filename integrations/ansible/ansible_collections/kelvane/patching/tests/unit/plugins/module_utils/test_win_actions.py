# -*- coding: utf-8 -*-
# The Windows action plugins with the host played by this test: what they
# copy with win_copy, the arguments they hand to win_command (its argv, each
# argument as it is), in which mode those run, what they make of the
# answers, and the arguments they refuse with Ansible's own messages before
# anything runs; and a Windows host's facts on the fleet page. Needs
# ansible-core (skipped without it); no Windows host.
import ast
import contextlib
import html
import io
import json
import ntpath
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
from types import SimpleNamespace
from unittest import mock

from test_kelvane import COLLECTIONS, FAILED_RUN, SOURCE, json_answer, plan, query

# Ansible's plugin loader takes its collections from here as it is imported.
os.environ["ANSIBLE_COLLECTIONS_PATH"] = COLLECTIONS
os.environ["ANSIBLE_COLLECTIONS_SCAN_SYS_PATH"] = "False"
try:
    from ansible.playbook.task import Task
except ImportError:  # ansible-core is not installed
    Task = None
else:
    from ansible_collections.kelvane.patching.plugins.action import win_kelvane_facts, win_kelvane_patch

TMP = "C:\\Users\\admin\\AppData\\Local\\Temp\\ansible-tmp-1"
BIN = "C:\\Program Files\\kelvane\\bin"
SAMPLE = "C:\\Program Files\\Kelvane Sample"
UNFINISHED_B = "an unfinished run left its journal C:\\B\\.kelvane-txn; finish it first: kelvane-frontend --recover C:\\B"


def windows_query(install_dir, unfinished=None):
    document = query("Base", "SP1")
    document["products"][0].update(install_dir=install_dir, unfinished=unfinished)
    return document


def documented_verify():
    """docs/query.md's verify document: the one with a file that differs."""
    with open(os.path.join(SOURCE, "docs", "query.md")) as f:
        documents = re.findall(r"```json\n(.*?)```", f.read(), re.S)
    return json.loads([d for d in documents if '"drift"' in d][0])


# What kelvane-query.exe --json verify answers: every file as installed (0),
# one that differs (6), an installation made before files were recorded (5).
VERIFIED = {
    "clean": (0, {"product": "Kelvane Sample Server", "install_dir": SAMPLE, "manifest": SAMPLE + "\\.manifest.hive",
                  "record": SAMPLE + "\\.manifest.files", "recorded": 6, "unrecorded": 0, "drift": 0, "files": []}),
    "drift": (6, documented_verify()),
    "no record": (5, {"product": "Kelvane Sample Server", "install_dir": SAMPLE, "manifest": SAMPLE + "\\.manifest.hive",
                      "record": None, "recorded": None, "unrecorded": 6, "drift": None, "files": []}),
}
DRIFTED = {"name": "lib\\core.dat", "codes": "S.5", "component": "core", "patch": "SP1"}


def posix_facts(args, answer):
    """The POSIX kelvane_facts module's result, its programs answered by ANSWER(argv)."""
    from ansible.module_utils import basic
    from ansible_collections.kelvane.patching.plugins.modules import kelvane_facts
    basic._ANSIBLE_ARGS = json.dumps({"ANSIBLE_MODULE_ARGS": args}).encode()
    out = io.StringIO()
    with mock.patch.object(basic.AnsibleModule, "run_command", lambda self, argv, **_: answer(argv)), \
            contextlib.redirect_stdout(out):
        try:
            kelvane_facts.main()
        except SystemExit:
            pass
    return json.loads(out.getvalue())


class WindowsHost:
    """win_command and win_copy as the plugins meet them."""

    def __init__(self, answers, with_windows_collection=True):
        self.answers = answers  # program name -> (rc, stdout, stderr)
        self.commands = []  # (argv read back, check mode it ran in)
        self.copies = []  # (src, dest, check mode)
        self.removed = []
        self.with_windows_collection = with_windows_collection

    def execute(self, module_name, module_args, check_mode):
        assert module_name == "ansible.windows.win_command", module_name
        assert list(module_args) == ["argv"], module_args
        argv = module_args["argv"]
        self.commands.append((argv, check_mode))
        name = ntpath.basename(argv[0])
        if name == "kelvane-frontend.exe" and "--plan" in argv:
            name = "plan"
        if name == "kelvane-query.exe" and argv[1:3] == ["--json", "verify"]:
            name = "verify"
        answer = self.answers[name]
        rc, out, err = answer(argv) if callable(answer) else answer
        return {"rc": rc, "stdout": out, "stderr": err, "changed": True}

    def copy_action(self, name, task, **_):
        if not self.with_windows_collection:
            return None
        host = self

        class Copy:
            def run(self, task_vars=None):
                host.copies.append((task.args["src"], task.args["dest"], task.check_mode))
                return {"changed": True}
        assert name == "ansible.windows.win_copy", name
        return Copy()


def plugin(module, host, args, check_mode, files="/controller/files"):
    task = Task()
    task.action = "kelvane.patching." + module.__name__.rsplit(".", 1)[-1]
    task.args = args
    task.check_mode = check_mode
    connection = SimpleNamespace(_shell=SimpleNamespace(tmpdir=None, join_path=ntpath.join))

    class Action(module.ActionModule):
        def _execute_module(self, module_name=None, module_args=None, task_vars=None, **_):
            return host.execute(module_name, module_args, self._task.check_mode)

        def _make_tmp_path(self, remote_user=None):
            self._connection._shell.tmpdir = TMP
            return TMP

        def _remove_tmp_path(self, tmp_path, force=False):
            host.removed.append(tmp_path)

        def _find_needle(self, dirname, needle):
            return os.path.join(files, needle)

    loader = SimpleNamespace(action_loader=SimpleNamespace(get=host.copy_action))
    action = Action(task, connection, None, None, None, loader)
    action._load_name = task.action  # as Ansible's plugin loader names it
    return action, task


@unittest.skipIf(Task is None, "ansible-core is not installed")
class WinKelvanePatch(unittest.TestCase):
    ARGS = {"spec": "patch.hive", "package": "package/patch", "install_dir": "C:\\Program Files\\Kelvane Sample",
            "bin_dir": BIN, "variables": {"BACKUP": "yes"}}

    def test_check_mode_copies_the_patch_and_plans_outside_check_mode_then_reports(self):
        host = WindowsHost({"plan": json_answer(0, plan(install_dir=self.ARGS["install_dir"]))})
        action, task = plugin(win_kelvane_patch, host, dict(self.ARGS), check_mode=True)
        result = action.run(task_vars={})
        self.assertEqual(host.copies, [("/controller/files/patch.hive", TMP + "\\patch.hive", False),
                                       ("/controller/files/package/patch/", TMP + "\\package\\", False)])
        self.assertEqual(host.commands, [(
            ["C:\\Program Files\\kelvane\\bin\\kelvane-frontend.exe", "--plan", TMP + "\\patch.hive",
             "--package", TMP + "\\package", "--set", "SILENT=yes", "--set", "BACKUP=yes",
             "--set", "INSTALLDIR=C:\\Program Files\\Kelvane Sample", "--json"], False)])
        self.assertEqual((result["changed"], result["failed"]), (True, False))
        self.assertTrue(result["msg"].startswith("would install SP1 into C:\\Program Files\\Kelvane Sample: core 1 -> 2"))
        self.assertTrue(task.check_mode, "the task's own mode is given back")
        self.assertEqual(host.removed, [TMP])

    def test_a_failed_installation_comes_back_with_its_rollback_and_the_log_s_tail(self):
        log = "\\srv\\sample\\logs\\install.log"
        host = WindowsHost({"plan": json_answer(0, plan()), "kelvane-frontend.exe": (1, FAILED_RUN, ""),
                            "powershell.exe": (0, "frontend: finished, exit code 1\n", "")})
        action, task = plugin(win_kelvane_patch, host, dict(self.ARGS, log_lines=1), check_mode=False)
        result = action.run(task_vars={})
        self.assertEqual((result["failed"], result["changed"], result["rc"]), (True, False, 1))
        self.assertTrue(result["rollback"].startswith("The installation failed and was undone: 5 files restored"))
        self.assertEqual(result["log_file"], log)
        self.assertEqual(result["log_tail"], ["frontend: finished, exit code 1"])
        installed, tail = host.commands[1][0], host.commands[2][0]
        self.assertEqual(installed[-1], TMP + "\\patch.hive")
        self.assertEqual(tail[-1], "Get-Content -LiteralPath '%s' -Tail 1" % log)

    def test_a_signed_patch_goes_with_its_list_and_signature_and_the_keys_reach_the_plan_and_the_run(self):
        controller = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, controller)
        for name in ("patch.hive", "patch.hive.sha256", "patch.hive.sha256.minisig"):
            with open(os.path.join(controller, name), "w") as out:
                out.write("x\n")
        host = WindowsHost({"plan": json_answer(0, plan()), "kelvane-frontend.exe": (0, "Done.\n", ""),
                            "powershell.exe": (0, "", "")})
        keys = ["C:\\ProgramData\\Vendor\\vendor.pub", "\\\\files\\keys\\other.pub"]
        action, _ = plugin(win_kelvane_patch, host, dict(self.ARGS, trusted_keys=keys, allow_unsigned=True),
                           check_mode=False, files=controller)
        result = action.run(task_vars={})
        self.assertFalse(result["failed"], result)
        spec = os.path.join(controller, "patch.hive")
        self.assertEqual(host.copies[:3], [(spec, TMP + "\\patch.hive", False),
                                           (spec + ".sha256", TMP + "\\patch.hive.sha256", False),
                                           (spec + ".sha256.minisig", TMP + "\\patch.hive.sha256.minisig", False)])
        signature = ["--trusted-key", keys[0], "--trusted-key", keys[1], "--allow-unsigned"]
        planned, installed = host.commands[0][0], host.commands[1][0]
        self.assertEqual(planned[-6:], signature + ["--json"])
        self.assertEqual(installed[-6:], signature + [TMP + "\\patch.hive"])

    def test_an_unsigned_patch_copies_only_the_spec_file_and_passes_no_signature_option(self):
        host = WindowsHost({"plan": json_answer(0, plan(install_dir=self.ARGS["install_dir"]))})
        action, _ = plugin(win_kelvane_patch, host, dict(self.ARGS), check_mode=True)
        action.run(task_vars={})
        self.assertEqual([dest for _, dest, _ in host.copies], [TMP + "\\patch.hive", TMP + "\\package\\"])
        self.assertFalse([a for a in host.commands[0][0] if a in ("--trusted-key", "--allow-unsigned")])

    def test_a_refused_run_says_why_and_changes_nothing(self):
        stderr = ("kelvane-frontend: error: C:\\t\\patch.hive.sha256.minisig: signed by the key 59D735A571162E2D, "
                  "which is not trusted (trusted: C7DA3602EEDD3994)\n"
                  "kelvane-frontend: the check of the patch's signature and digests found 1 problem; "
                  "this run is refused before anything is changed\n")
        host = WindowsHost({"plan": json_answer(0, plan()), "kelvane-frontend.exe": (3, "", stderr),
                            "powershell.exe": (0, "", "")})
        action, _ = plugin(win_kelvane_patch, host, dict(self.ARGS, trusted_keys=["C:\\k.pub"]), check_mode=False)
        result = action.run(task_vars={})
        self.assertEqual((result["failed"], result["changed"], result["rc"]), (True, False, 3))
        self.assertEqual(result["refusal"], ["C:\\t\\patch.hive.sha256.minisig: signed by the key 59D735A571162E2D, "
                                             "which is not trusted (trusted: C7DA3602EEDD3994)"])
        self.assertIn("was refused before any change: C:\\t\\patch.hive.sha256.minisig: signed by the key",
                      result["msg"])
        # A plan that is refused already (its problems) fails the task before any run.
        host = WindowsHost({"plan": json_answer(3, plan(problems=["C:\\t\\patch.hive: not signed while trusted "
                                                                  "keys are configured"]))})
        action, _ = plugin(win_kelvane_patch, host, dict(self.ARGS), check_mode=False)
        result = action.run(task_vars={})
        self.assertTrue(result["failed"])
        self.assertIn("would be refused: C:\\t\\patch.hive: not signed", result["msg"])
        self.assertEqual(len(host.commands), 1)

    def test_remote_src_copies_nothing_and_absent_removes_with_the_exe(self):
        host = WindowsHost({"kelvane-query.exe": json_answer(0, query("Base", "SP1")),
                            "kelvane-remove.exe": (0, "SP1 was taken off\n", "")})
        args = {"patch": "SP1", "install_dir": "C:\\K", "state": "absent", "bin_dir": BIN, "remote_src": True}
        action, _ = plugin(win_kelvane_patch, host, args, check_mode=False)
        result = action.run(task_vars={})
        self.assertEqual(host.copies, [])
        self.assertEqual([argv for argv, _ in host.commands],
                         [[BIN + "\\kelvane-query.exe", "--json", "C:\\K"], [BIN + "\\kelvane-remove.exe", "--yes", "C:\\K", "SP1"]])
        self.assertEqual((result["changed"], result["failed"]), (True, False))

    def test_without_the_windows_collection_it_fails_saying_why(self):
        host = WindowsHost({}, with_windows_collection=False)
        action, _ = plugin(win_kelvane_patch, host, dict(self.ARGS), check_mode=False)
        result = action.run(task_vars={})
        self.assertTrue(result["failed"])
        self.assertIn("needs the ansible.windows collection", result["msg"])
        self.assertEqual(host.commands, [])

    def test_each_bad_argument_is_refused_before_anything_is_copied_or_run(self):
        cases = (
            ({"sepc": "x"}, "Unsupported parameters for (kelvane.patching.win_kelvane_patch) module: sepc."),
            ({"state": "absnt"}, "value of state must be one of: present, absent, got: absnt"),
            ({"log_lines": "abc"}, "argument 'log_lines' is of type <class 'str'> and we were unable to convert to int"),
            ({"remote_src": "maybe"}, "argument 'remote_src' is of type <class 'str'> and we were unable to convert to bool"),
            ({"variables": ["BACKUP=yes"]}, "argument 'variables' is of type <class 'list'> and we were unable to convert to dict"),
            ({"install_dir": 5}, "install_dir must be an absolute Windows path (C:\\... or \\\\server\\share\\...), got '5'"),
            ({"install_dir": "Kelvane Sample"}, "install_dir must be an absolute Windows path"),
            ({"bin_dir": "bin"}, "bin_dir must be an absolute Windows path"),
            ({"log_file": "logs\\install.log"}, "log_file must be an absolute Windows path"),
            ({"remote_src": True, "spec": "patch.hive"}, "spec must be an absolute Windows path"),
            ({"remote_src": True, "spec": "C:\\p\\patch.hive", "package": "package"},
             "package must be an absolute Windows path"),
            ({"trusted_keys": ["C:\\k.pub", "vendor.pub"]}, "each of trusted_keys must be an absolute Windows path"),
            ({"trusted_keys": {"a": 1}},
             "argument 'trusted_keys' is of type <class 'dict'> and we were unable to convert to list"),
            ({"allow_unsigned": "maybe"},
             "argument 'allow_unsigned' is of type <class 'str'> and we were unable to convert to bool"),
        )
        for bad, said in cases:
            with self.subTest(bad=bad):
                host = WindowsHost({})
                action, _ = plugin(win_kelvane_patch, host, dict(self.ARGS, **bad), check_mode=False)
                result = action.run(task_vars={})
                self.assertTrue(result["failed"])
                self.assertIn(said, result["msg"])
                self.assertNotIn("Traceback", result["msg"])
                self.assertEqual((host.copies, host.commands), ([], []))

    def test_the_host_s_paths_are_taken_as_they_are_never_expanded_on_the_controller(self):
        host = WindowsHost({"kelvane-query.exe": json_answer(0, query("Base")), "kelvane-remove.exe": (0, "", "")})
        args = {"patch": "SP1", "install_dir": "C:\\$HOME\\~\\Sample", "state": "absent", "bin_dir": "C:\\${PATH}",
                "remote_src": True}
        action, _ = plugin(win_kelvane_patch, host, args, check_mode=False)
        action.run(task_vars={})
        self.assertEqual(host.commands[0][0], ["C:\\${PATH}\\kelvane-query.exe", "--json", "C:\\$HOME\\~\\Sample"])

    def test_shares_and_forward_slashes_are_absolute_paths(self):
        host = WindowsHost({"kelvane-query.exe": json_answer(0, query("Base")),
                            "kelvane-remove.exe": (0, "", "")})
        args = {"patch": "SP1", "install_dir": "\\\\files\\apps\\Sample", "state": "absent",
                "bin_dir": "C:/Program Files/kelvane/bin", "remote_src": True}
        action, _ = plugin(win_kelvane_patch, host, args, check_mode=False)
        result = action.run(task_vars={})
        self.assertFalse(result.get("failed"), result)
        self.assertEqual(host.commands[0][0], ["C:/Program Files/kelvane/bin\\kelvane-query.exe", "--json",
                                               "\\\\files\\apps\\Sample"])


@unittest.skipIf(Task is None, "ansible-core is not installed")
class WinKelvaneFacts(unittest.TestCase):
    def test_facts_and_drift_of_each_installation_in_its_own_directory_also_in_check_mode(self):
        runs = {"C:\\A": windows_query("C:\\A"), "C:\\B": windows_query("C:\\B", unfinished=UNFINISHED_B)}
        runs["C:\\B"]["unfinished_runs"] = [{"install_dir": "C:\\B", "tool": "kelvane-frontend"},
                                             {"install_dir": "D:\\New", "tool": "kelvane-frontend"}]
        host = WindowsHost({"kelvane-query.exe": lambda argv: json_answer(0, runs[argv[-1]]),
                            "verify": lambda argv: json_answer(*VERIFIED[argv[-1] == "C:\\B" and "drift" or "clean"])})
        action, task = plugin(win_kelvane_facts, host, {"install_dir": ["C:\\A", "C:\\B"], "bin_dir": BIN}, True)
        result = action.run(task_vars={})
        query_exe = BIN + "\\kelvane-query.exe"
        self.assertEqual(host.commands, [([query_exe, "--json", "C:\\A"], False),
                                         ([query_exe, "--json", "C:\\B"], False),
                                         ([query_exe, "--json", "verify", "C:\\A"], False),
                                         ([query_exe, "--json", "verify", "C:\\B"], False)])
        facts = result["ansible_facts"]
        self.assertEqual(facts["kelvane_patches"], ["Base", "SP1"])
        self.assertEqual([(p["install_dir"], p["drift"], p["drifted"]) for p in facts["kelvane_products"]],
                         [("C:\\A", 0, []), ("C:\\B", 1, [DRIFTED])])
        self.assertEqual(facts["kelvane_unfinished"], [
            {"install_dir": "C:\\B", "problem": UNFINISHED_B},
            {"install_dir": "D:\\New", "problem": "an unfinished run of kelvane-frontend on D:\\New"}])
        self.assertFalse(result["changed"])
        self.assertTrue(task.check_mode)

    def test_clean_drift_and_no_record_give_the_facts_the_posix_module_gives(self):
        expected = {"clean": (0, []), "drift": (1, [DRIFTED]), "no record": (None, [])}
        # On the folder given, and on the machine's catalog (no folder: the query's own).
        for args, queried in (({"install_dir": [SAMPLE]}, ["kelvane-query.exe", "--json", SAMPLE]),
                              ({}, ["kelvane-query.exe", "--json"])):
            for case, (drift, drifted) in expected.items():
                with self.subTest(case=case, args=args):
                    def answer(argv):
                        if argv[1:3] == ["--json", "verify"]:
                            return json_answer(*VERIFIED[case])
                        return json_answer(0, windows_query(SAMPLE))
                    host = WindowsHost({"kelvane-query.exe": answer, "verify": answer})
                    action, _ = plugin(win_kelvane_facts, host, args, False)
                    result = action.run(task_vars={})
                    self.assertFalse(result.get("failed"), result)
                    self.assertEqual([argv for argv, _ in host.commands],
                                     [queried, ["kelvane-query.exe", "--json", "verify", SAMPLE]])
                    product = result["ansible_facts"]["kelvane_products"][0]
                    self.assertEqual((product["drift"], product["drifted"]), (drift, drifted))
                    posix = posix_facts(args, answer)
                    self.assertEqual(result["ansible_facts"], posix["ansible_facts"])

    def test_a_verify_that_cannot_be_read_fails_the_task_with_its_answer_as_the_posix_module_does(self):
        cases = (
            ((1, "", "kelvane-query: cannot read C:\\S\\.manifest.files: line 3: not a record\n"),
             "kelvane-query verify ended with exit code 1: kelvane-query: cannot read C:\\S\\.manifest.files"),
            ((0, "no document", ""), "kelvane-query verify printed no document: no document"),
            ((4, json.dumps(VERIFIED["clean"][1]), ""), "kelvane-query verify ended with exit code 4"),
        )
        for answered, said in cases:
            with self.subTest(answered=answered):
                def answer(argv):
                    return answered if argv[1:3] == ["--json", "verify"] else json_answer(0, windows_query("C:\\S"))
                host = WindowsHost({"kelvane-query.exe": answer, "verify": answer})
                action, task = plugin(win_kelvane_facts, host, {"install_dir": ["C:\\S"]}, True)
                result = action.run(task_vars={})
                self.assertTrue(result["failed"])
                self.assertIn(said, result["msg"])
                self.assertNotIn("ansible_facts", result)
                self.assertEqual((result["rc"], result["cmd"]),
                                 (answered[0], ["kelvane-query.exe", "--json", "verify", "C:\\S"]))
                self.assertTrue(task.check_mode)
                posix = posix_facts({"install_dir": ["C:\\S"]}, answer)
                self.assertEqual({k: posix[k] for k in ("failed", "msg", "rc", "stdout", "stderr")},
                                 {k: result[k] for k in ("failed", "msg", "rc", "stdout", "stderr")})

    def test_each_bad_argument_is_refused_before_anything_runs(self):
        cases = (
            ({"install_dir": ["C:\\A"], "bin": BIN}, "Unsupported parameters for (kelvane.patching.win_kelvane_facts) module: bin."),
            ({"install_dir": ["C:\\A", "B"]}, "install_dir must be an absolute Windows path"),
            ({"install_dir": {"a": 1}}, "argument 'install_dir' is of type <class 'dict'> and we were unable to convert to list"),
            ({"bin_dir": 5}, "bin_dir must be an absolute Windows path"),
        )
        for args, said in cases:
            with self.subTest(args=args):
                host = WindowsHost({})
                action, task = plugin(win_kelvane_facts, host, args, check_mode=True)
                result = action.run(task_vars={})
                self.assertTrue(result["failed"])
                self.assertIn(said, result["msg"])
                self.assertEqual(host.commands, [])
                self.assertTrue(task.check_mode, "the task's own mode is given back")


@unittest.skipIf(Task is None, "ansible-core is not installed")
class WindowsHostsOnTheFleetPage(unittest.TestCase):
    """A Windows host's facts, kept as report.yml keeps them, on the page of
    kelvane-fleet-report: its drift and its unfinished run, not "not checked"."""

    ROW = re.compile(r'<tr data-host="([^"]*)" data-product="([^"]*)" data-state="[^"]*" data-states="([^"]*)">(.*?)</tr>')

    def test_drift_no_record_and_an_unfinished_run_of_windows_hosts_reach_the_page(self):
        journal = "an unfinished run left its journal %s\\.kelvane-txn; finish it first" % SAMPLE
        hosts = {"win01": ("drift", None), "win02": ("no record", None), "win03": ("clean", journal)}
        with tempfile.TemporaryDirectory() as fleet:
            for name, (verified, unfinished) in hosts.items():
                def answer(argv, verified=verified, unfinished=unfinished):
                    if argv[1:3] == ["--json", "verify"]:
                        return json_answer(*VERIFIED[verified])
                    return json_answer(0, windows_query(SAMPLE, unfinished=unfinished))
                host = WindowsHost({"kelvane-query.exe": answer, "verify": answer})
                action, _ = plugin(win_kelvane_facts, host, {"install_dir": [SAMPLE], "bin_dir": BIN}, False)
                facts = action.run(task_vars={})["ansible_facts"]
                with open(os.path.join(fleet, name + ".facts.json"), "w") as f:
                    json.dump({key: facts[key] for key in ("kelvane_products", "kelvane_errors", "kelvane_unfinished")}, f)
            page = subprocess.run([sys.executable, os.path.join(SOURCE, "tools", "fleet", "kelvane-fleet-report"), fleet],
                                  capture_output=True, text=True)
        self.assertEqual(page.returncode, 0, page.stderr)
        rows = [(host, states, {css: " ".join(html.unescape(re.sub(r"<[^>]+>", " ", text)).split())
                                for css, text in re.findall(r'<td class="([^"]*)">(.*?)</td>', cells)})
                for host, _, states, cells in self.ROW.findall(page.stdout)]
        self.assertEqual([(host, states, shown["install-dir"], shown["drift"], shown["unfinished"])
                          for host, states, shown in rows],
                         [("win01", "drift", SAMPLE, "1 S.5 lib\\core.dat", ""),
                          ("win02", "ok", SAMPLE, "no record", ""),
                          ("win03", "unfinished", SAMPLE, "0", journal)])


def documented_options(module_file):
    """The options of a module's DOCUMENTATION, read from its file."""
    import yaml
    with open(module_file) as source:
        tree = ast.parse(source.read())
    for node in tree.body:
        if isinstance(node, ast.Assign) and node.targets[0].id == "DOCUMENTATION":
            return yaml.safe_load(node.value.value)["options"]
    raise AssertionError("no DOCUMENTATION in " + module_file)


@unittest.skipIf(Task is None, "ansible-core is not installed")
class DocumentedAsValidated(unittest.TestCase):
    """What ansible-doc shows of each option is what the action plugin checks."""

    def test_each_plugin_s_argument_spec_is_its_module_s_documentation(self):
        modules = os.path.join(COLLECTIONS, "ansible_collections", "kelvane", "patching", "plugins", "modules")
        for plugin_module in (win_kelvane_patch, win_kelvane_facts):
            name = plugin_module.__name__.rsplit(".", 1)[-1]
            with self.subTest(module=name):
                documented = documented_options(os.path.join(modules, name + ".py"))
                self.assertEqual(sorted(documented), sorted(plugin_module.ARGUMENT_SPEC))
                for option, spec in plugin_module.ARGUMENT_SPEC.items():
                    doc = documented[option]
                    for key in ("type", "default", "choices", "elements"):
                        self.assertEqual(doc.get(key), spec.get(key), "%s: %s" % (option, key))


if __name__ == "__main__":
    unittest.main()
