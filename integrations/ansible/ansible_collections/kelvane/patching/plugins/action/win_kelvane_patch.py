# -*- coding: utf-8 -*-
# kelvane_patch for Windows hosts, run on the controller: the patch goes to
# the host with ansible.windows.win_copy, the programs run through
# ansible.windows.win_command, and the decisions are module_utils/kelvane.py's,
# the same as the POSIX module's.
from __future__ import absolute_import, division, print_function

__metaclass__ = type

import os
import re

from ansible.errors import AnsibleActionFail, AnsibleError
from ansible.plugins.action import ActionBase
from ansible_collections.kelvane.patching.plugins.module_utils import kelvane

# As plugins/modules/win_kelvane_patch.py documents them. Every path is a
# string: the host's are never expanded on the controller, and spec and
# package are the host's with remote_src.
ARGUMENT_SPEC = dict(
    spec=dict(type="str"),
    package=dict(type="str"),
    remote_src=dict(type="bool", default=False),
    install_dir=dict(type="str"),
    patch=dict(type="str"),
    state=dict(type="str", choices=["present", "absent"], default="present"),
    variables=dict(type="dict", default={}),
    log_file=dict(type="str"),
    log_lines=dict(type="int", default=20),
    bin_dir=dict(type="str"),
    # public keys, no secret
    trusted_keys=dict(type="list", elements="str", default=[], no_log=False),
    allow_unsigned=dict(type="bool", default=False),
    recover=dict(type="bool", default=False),
)
HOST_PATHS = ("install_dir", "log_file", "bin_dir")
# What the front end checks beside the spec file: they go to the host with it.
SIGNATURE_SUFFIXES = (".sha256", ".sha256.minisig")

# A drive's root (C:\ or C:/) or a share (\\server\share).
_ABSOLUTE = re.compile(r"^([A-Za-z]:[\\/]|[\\/]{2}[^\\/]+[\\/][^\\/]+)")


def host_path_problem(name, value):
    """Why value cannot be the host path option name, or None."""
    if value is None or _ABSOLUTE.match(value):
        return None
    return "%s must be an absolute Windows path (C:\\... or \\\\server\\share\\...), got %r" % (name, value)


class ActionModule(ActionBase):
    TRANSFERS_FILES = True

    def _command(self, argv, task_vars):
        """Runs argv on the host; the plans and queries run in check mode too, as they change nothing."""
        check_mode = self._task.check_mode
        self._task.check_mode = False
        try:
            # win_command quotes each argument as Windows' programs read them back.
            result = self._execute_module(module_name="ansible.windows.win_command",
                                          module_args={"argv": list(argv)}, task_vars=task_vars)
        finally:
            self._task.check_mode = check_mode
        if "rc" not in result:
            raise AnsibleActionFail("win_command did not run %s: %s" % (argv[0], result.get("msg", "no message")))
        return result["rc"], result.get("stdout", ""), result.get("stderr", "")

    def _copy(self, source, dest, task_vars):
        task = self._task.copy()
        task.args = {"src": source, "dest": dest}
        task.check_mode = False
        copy = self._shared_loader_obj.action_loader.get(
            "ansible.windows.win_copy", task=task, connection=self._connection, play_context=self._play_context,
            loader=self._loader, templar=self._templar, shared_loader_obj=self._shared_loader_obj)
        if copy is None:
            raise AnsibleActionFail("win_kelvane_patch needs the ansible.windows collection (win_copy)")
        result = copy.run(task_vars=task_vars)
        if result.get("failed"):
            raise AnsibleActionFail("copying %s to the host failed: %s" % (source, result.get("msg", "")))

    def run(self, tmp=None, task_vars=None):
        result = super(ActionModule, self).run(tmp, task_vars)
        del tmp
        try:
            # Ansible's own checks and messages: unknown options, types, choices.
            _, args = self.validate_argument_spec(argument_spec=ARGUMENT_SPEC)
            params = dict((name, args.get(name)) for name in ARGUMENT_SPEC)
            params["diff"] = bool(getattr(self._play_context, "diff", False))
            for name in HOST_PATHS + (("spec", "package") if params["remote_src"] else ()):
                problem = host_path_problem(name, params[name])
                if problem:
                    raise AnsibleActionFail(problem)
            for key in params["trusted_keys"]:
                problem = host_path_problem("each of trusted_keys", key)
                if problem:
                    raise AnsibleActionFail(problem)
            if params["spec"] and not params["remote_src"]:
                self._send_patch(params, task_vars)
            outcome = kelvane.apply(params, lambda argv: self._command(argv, task_vars),
                                    lambda path: self._read_log(path, params["log_lines"], task_vars),
                                    self._task.check_mode, windows=True)
            result.update(outcome)
        except (AnsibleActionFail, kelvane.KelvaneError) as error:
            result.update(failed=True, msg=str(error))
        finally:
            self._remove_tmp_path(self._connection._shell.tmpdir)
        return result

    def _send_patch(self, params, task_vars):
        try:
            # On the controller, a path is found as win_copy finds its src.
            spec = self._find_needle("files", os.path.expanduser(params["spec"]))
            package = self._find_needle("files", os.path.expanduser(params["package"])) if params["package"] else None
        except AnsibleError as error:
            raise AnsibleActionFail(str(error))
        tmpdir = self._connection._shell.tmpdir or self._make_tmp_path()
        join = self._connection._shell.join_path
        remote_spec = join(tmpdir, os.path.basename(spec))
        self._copy(spec, remote_spec, task_vars)
        # The digest list and its signature lie beside the spec file, where the front end looks for them.
        for suffix in SIGNATURE_SUFFIXES:
            if os.path.isfile(spec + suffix):
                self._copy(spec + suffix, remote_spec + suffix, task_vars)
        params["spec"] = remote_spec
        if package:
            # A trailing separator copies the folder's contents into dest.
            remote_package = join(tmpdir, "package")
            self._copy(package.rstrip("/") + "/", remote_package + "\\", task_vars)
            params["package"] = remote_package

    def _read_log(self, path, lines, task_vars):
        rc, out, _ = self._command(kelvane.windows_log_tail_argv(path, lines), task_vars)
        return out if rc == 0 else ""
