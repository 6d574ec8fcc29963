#!/usr/bin/python3
# win_kelvane_facts on a Windows host that wine plays: the action plugin as
# Ansible runs it on the controller, each win_command it asks for run under
# wine with its argv as it is, and what it made of the real programs'
# answers, one line a fact. Exit 0 with the facts, 1 when the task failed,
# 77 without ansible-core.
#   win_facts_wine.py WINE BIN_DIR [INSTALL_DIR...]
import os
import subprocess
import sys
from types import SimpleNamespace

SOURCE = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
os.environ["ANSIBLE_COLLECTIONS_PATH"] = os.path.join(SOURCE, "integrations", "ansible")
os.environ["ANSIBLE_COLLECTIONS_SCAN_SYS_PATH"] = "False"
try:
    from ansible.playbook.task import Task
except ImportError:
    print("win_facts_wine.py: ansible-core is not installed")
    sys.exit(77)
from ansible_collections.kelvane.patching.plugins.action import win_kelvane_facts  # noqa: E402


def main(wine, bin_dir, install_dirs):
    commands = []

    class Action(win_kelvane_facts.ActionModule):
        def _execute_module(self, module_name=None, module_args=None, task_vars=None, **_):
            if module_name != "ansible.windows.win_command" or list(module_args) != ["argv"]:
                raise AssertionError("asked for %s %r" % (module_name, module_args))
            argv = module_args["argv"]
            ran = subprocess.run([wine] + argv, stdin=subprocess.DEVNULL, capture_output=True)
            commands.append((argv, ran.returncode))
            return {"rc": ran.returncode, "stdout": ran.stdout.decode("utf-8", "replace"),
                    "stderr": ran.stderr.decode("utf-8", "replace"), "changed": True}

        def _remove_tmp_path(self, tmp_path, force=False):
            pass  # the plugin makes nothing on the host

    task = Task()
    task.action = "kelvane.patching.win_kelvane_facts"
    task.args = {"install_dir": install_dirs, "bin_dir": bin_dir}
    task.check_mode = True
    connection = SimpleNamespace(_shell=SimpleNamespace(tmpdir=None))
    action = Action(task, connection, None, None, None, SimpleNamespace())
    action._load_name = task.action
    result = action.run(task_vars={})
    for argv, rc in commands:
        print("ran (exit %d): %s" % (rc, " ".join(argv)))
    if result.get("failed"):
        print("failed: %s" % result.get("msg"))
        return 1
    facts = result["ansible_facts"]
    for product in facts["kelvane_products"]:
        print("product %s in %s: %s; drift %s" % (product["name"], product["install_dir"],
                                                   ", ".join(p["name"] for p in product["patches"]), product["drift"]))
        for drifted in product["drifted"]:
            print("drifted %s %s (%s, %s)" % (drifted["codes"], drifted["name"], drifted["component"],
                                              drifted["patch"]))
    for run in facts["kelvane_unfinished"]:
        print("unfinished %s: %s" % (run["install_dir"], run["problem"]))
    return 0


if __name__ == "__main__":
    if len(sys.argv) < 3:
        print("usage: win_facts_wine.py WINE BIN_DIR [INSTALL_DIR...]", file=sys.stderr)
        sys.exit(64)
    sys.exit(main(sys.argv[1], sys.argv[2], sys.argv[3:]))
