# -*- coding: utf-8 -*-
# kelvane_patch on the controller: the spec file and the package go to the
# host as one tar in the task's temporary folder (one transfer, the scripts'
# execute bits kept), the module runs there, and the folder goes again.
# Check mode copies too: the plan is made on the host, from the patch itself.
from __future__ import absolute_import, division, print_function

__metaclass__ = type

import os
import tarfile
import tempfile

from ansible.errors import AnsibleActionFail, AnsibleError
from ansible.module_utils.parsing.convert_bool import boolean
from ansible.plugins.action import ActionBase
from ansible import constants as C


def make_bundle(spec, package):
    handle, path = tempfile.mkstemp(prefix="kelvane-patch-", suffix=".tar.gz", dir=C.DEFAULT_LOCAL_TMP)
    os.close(handle)
    with tarfile.open(path, "w:gz") as archive:
        archive.add(spec, arcname="spec/" + os.path.basename(spec), recursive=False)
        # Its digest list and signature lie beside it, as the front end looks for them.
        for suffix in (".sha256", ".sha256.minisig"):
            if os.path.isfile(spec + suffix):
                archive.add(spec + suffix, arcname="spec/" + os.path.basename(spec) + suffix, recursive=False)
        if package:
            # Links are not followed into the bundle: the module refuses them.
            archive.add(package, arcname="package")
    return path


class ActionModule(ActionBase):
    TRANSFERS_FILES = True

    def run(self, tmp=None, task_vars=None):
        result = super(ActionModule, self).run(tmp, task_vars)
        del tmp
        args = dict(self._task.args)
        args.pop("bundle", None)
        if boolean(args.get("remote_src", False), strict=False) or not args.get("spec"):
            result.update(self._execute_module(module_name="kelvane.patching.kelvane_patch", module_args=args,
                                               task_vars=task_vars))
            return result

        bundle = None
        try:
            try:
                spec = self._find_needle("files", args["spec"])
                package = self._find_needle("files", args["package"]) if args.get("package") else None
            except AnsibleError as error:
                raise AnsibleActionFail(str(error))
            if not os.path.isfile(spec):
                raise AnsibleActionFail("the spec file %s is not a file" % spec)
            if package and not os.path.isdir(package):
                raise AnsibleActionFail("the package %s is not a directory" % package)
            bundle = make_bundle(spec, package)
            tmpdir = self._connection._shell.tmpdir or self._make_tmp_path()
            remote = self._connection._shell.join_path(tmpdir, "kelvane-patch.tar.gz")
            self._transfer_file(bundle, remote)
            self._fixup_perms2((tmpdir, remote))
            args.update(bundle=remote, spec=os.path.basename(spec), package=None)
            result.update(self._execute_module(module_name="kelvane.patching.kelvane_patch", module_args=args,
                                               task_vars=task_vars))
        except AnsibleActionFail as error:
            result.update(error.result)
        finally:
            if bundle:
                os.unlink(bundle)
            self._remove_tmp_path(self._connection._shell.tmpdir)
        return result
