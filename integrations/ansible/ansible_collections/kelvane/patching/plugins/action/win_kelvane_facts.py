# -*- coding: utf-8 -*-
# kelvane_facts for Windows hosts: kelvane-query.exe --json through
# ansible.windows.win_command, read as the POSIX module reads it.
from __future__ import absolute_import, division, print_function

__metaclass__ = type

from ansible.plugins.action import ActionBase
from ansible_collections.kelvane.patching.plugins.module_utils import kelvane


class ActionModule(ActionBase):
    def run(self, tmp=None, task_vars=None):
        result = super(ActionModule, self).run(tmp, task_vars)
        del tmp
        install_dirs = self._task.args.get("install_dir") or []
        if isinstance(install_dirs, str):
            install_dirs = [install_dirs]
        query = kelvane.program(self._task.args.get("bin_dir"), "kelvane-query", windows=True)
        check_mode = self._task.check_mode
        self._task.check_mode = False  # a query changes nothing
        merged = {"products": [], "errors": []}
        try:
            for install_dir in install_dirs or [None]:
                ran = self._execute_module(
                    module_name="ansible.windows.win_command",
                    module_args={"_raw_params": kelvane.windows_command_line(kelvane.query_argv(query, install_dir))},
                    task_vars=task_vars)
                document = kelvane.parse_query(ran.get("rc", -1), ran.get("stdout", ""), ran.get("stderr", ""))
                merged["products"] += document.get("products") or []
                merged["errors"] += document.get("errors") or []
        except kelvane.KelvaneError as error:
            result.update(failed=True, msg=str(error))
            return result
        finally:
            self._task.check_mode = check_mode
            self._remove_tmp_path(self._connection._shell.tmpdir)
        result.update(changed=False, ansible_facts=kelvane.facts(merged))
        return result
