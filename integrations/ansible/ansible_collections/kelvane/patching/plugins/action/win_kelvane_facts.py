# -*- coding: utf-8 -*-
# kelvane_facts for Windows hosts: kelvane-query.exe --json, and its verify
# of each product found, through ansible.windows.win_command, read by the
# same code as the POSIX module's.
from __future__ import absolute_import, division, print_function

__metaclass__ = type

from ansible.errors import AnsibleActionFail
from ansible.plugins.action import ActionBase
from ansible_collections.kelvane.patching.plugins.action.win_kelvane_patch import host_path_problem
from ansible_collections.kelvane.patching.plugins.module_utils import kelvane

# As plugins/modules/win_kelvane_facts.py documents them.
ARGUMENT_SPEC = dict(
    install_dir=dict(type="list", elements="str", default=[]),
    bin_dir=dict(type="str"),
)


class ActionModule(ActionBase):
    def run(self, tmp=None, task_vars=None):
        result = super(ActionModule, self).run(tmp, task_vars)
        del tmp
        check_mode = self._task.check_mode
        last = {}

        def run(argv):
            ran = self._execute_module(module_name="ansible.windows.win_command",
                                       module_args={"argv": argv}, task_vars=task_vars)
            answer = ran.get("rc", -1), ran.get("stdout", ""), ran.get("stderr", "")
            last.update(rc=answer[0], stdout=answer[1], stderr=answer[2], cmd=argv)
            return answer

        try:
            _, args = self.validate_argument_spec(argument_spec=ARGUMENT_SPEC)
            problems = [host_path_problem("install_dir", path) for path in args["install_dir"]]
            problems.append(host_path_problem("bin_dir", args["bin_dir"]))
            if any(problems):
                raise AnsibleActionFail(next(problem for problem in problems if problem))
            query = kelvane.program(args["bin_dir"], "kelvane-query", windows=True)
            self._task.check_mode = False  # a query changes nothing
            facts = kelvane.gather_facts(run, query, args["install_dir"])
        except (AnsibleActionFail, kelvane.KelvaneError) as error:
            result.update(last, failed=True, msg=str(error))
            return result
        finally:
            self._task.check_mode = check_mode
            self._remove_tmp_path(self._connection._shell.tmpdir)
        result.update(changed=False, ansible_facts=facts)
        return result
