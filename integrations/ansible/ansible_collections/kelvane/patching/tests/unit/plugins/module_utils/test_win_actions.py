# -*- coding: utf-8 -*-
# The Windows action plugins with the host played by this test: what they
# copy with win_copy, the command lines they hand to win_command (read back
# by the Windows rules), in which mode those run, and what they make of the
# answers. Needs ansible-core (skipped without it); no Windows host.
import json
import ntpath
import os
import unittest
from types import SimpleNamespace

from test_kelvane import COLLECTIONS, FAILED_RUN, json_answer, plan, query, split_windows_command_line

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
        argv = split_windows_command_line(module_args["_raw_params"])
        self.commands.append((argv, check_mode))
        name = ntpath.basename(argv[0])
        if name == "kelvane-frontend.exe" and "--plan" in argv:
            name = "plan"
        rc, out, err = self.answers[name]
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


def plugin(module, host, args, check_mode):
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
            return os.path.join("/controller/files", needle)

    loader = SimpleNamespace(action_loader=SimpleNamespace(get=host.copy_action))
    return Action(task, connection, None, None, None, loader), task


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

    def test_without_the_windows_collection_or_with_unknown_options_it_fails_saying_why(self):
        for args, windows_collection, said in ((dict(self.ARGS), False, "needs the ansible.windows collection"),
                                               (dict(self.ARGS, sepc="x"), True, "unknown options: sepc")):
            with self.subTest(said=said):
                host = WindowsHost({}, windows_collection)
                action, _ = plugin(win_kelvane_patch, host, args, check_mode=False)
                result = action.run(task_vars={})
                self.assertTrue(result["failed"])
                self.assertIn(said, result["msg"])
                self.assertEqual(host.commands, [])


@unittest.skipIf(Task is None, "ansible-core is not installed")
class WinKelvaneFacts(unittest.TestCase):
    def test_facts_from_each_installation_also_in_check_mode(self):
        document = query("Base", "SP1")
        host = WindowsHost({"kelvane-query.exe": (0, json.dumps(document), "")})
        action, task = plugin(win_kelvane_facts, host, {"install_dir": ["C:\\A", "C:\\B"], "bin_dir": BIN}, True)
        result = action.run(task_vars={})
        self.assertEqual(host.commands, [([BIN + "\\kelvane-query.exe", "--json", "C:\\A"], False),
                                         ([BIN + "\\kelvane-query.exe", "--json", "C:\\B"], False)])
        self.assertEqual(result["ansible_facts"]["kelvane_patches"], ["Base", "SP1"])
        self.assertEqual(len(result["ansible_facts"]["kelvane_products"]), 2)
        self.assertFalse(result["changed"])
        self.assertTrue(task.check_mode)


if __name__ == "__main__":
    unittest.main()
