# -*- coding: utf-8 -*-
from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
module: kelvane_patch
short_description: Installs a kelvane patch, or takes it off, once
description:
  - Copies the patch (its spec file and package directory) from the controller to the host,
    or takes paths already on the host (I(remote_src=true)).
  - Asks C(kelvane-frontend --plan --json) what an installation would do. When the patch is
    recorded in the installation and every component is at its revision, nothing happens and
    the task is not C(changed); otherwise the patch is installed with the front end, silently.
  - In check mode the plan is shown and nothing is changed.
  - With I(state=absent) the patch is taken off with C(kelvane-remove --yes), when
    C(kelvane-query --json) lists it in the installation.
  - With C(--diff) the component revisions before and after are shown (those the plan predicts in
    check mode).
  - Runs on POSIX hosts; M(kelvane.patching.win_kelvane_patch) does the same on Windows hosts.
version_added: "0.9.0"
extends_documentation_fragment:
  - action_common_attributes
  - action_common_attributes.flow
attributes:
  action:
    support: full
  async:
    support: none
  bypass_host_loop:
    support: none
  check_mode:
    support: full
    details: The plan is shown; nothing is installed or taken off.
  diff_mode:
    support: none
  platform:
    platforms: posix
options:
  spec:
    description:
      - The patch's spec file. A path on the controller (looked up like M(ansible.builtin.copy)'s
        C(src)), or on the host with I(remote_src=true).
      - Needed for I(state=present); with I(state=absent) it names the patch and the installation
        when I(patch) or I(install_dir) are not given.
    type: path
  package:
    description: The package directory whose files the spec file names; where I(spec) is.
    type: path
  remote_src:
    description: I(spec) and I(package) are already on the host.
    type: bool
    default: false
  install_dir:
    description:
      - The installation directory (the front end's C(INSTALLDIR)). Without it the run takes the
        one the registry names, as the plan shows.
    type: path
  patch:
    description: The patch's name, for I(state=absent); the spec file's by default.
    type: str
  state:
    description: C(present) installs the patch, C(absent) takes it off.
    type: str
    choices: [present, absent]
    default: present
  variables:
    description:
      - Front end variables, C(--set NAME=VALUE) each (C(BACKUP), C(LOCALONLY), C(FORCE), ...).
        C(SILENT=yes) is always set, C(INSTALLDIR) from I(install_dir).
    type: dict
    default: {}
  log_file:
    description:
      - The run's log (the front end's C(logfile)); the spec file's C(/Product/InstallLog) when
        not given. Its last I(log_lines) lines come back as C(log_tail).
    type: path
  log_lines:
    description: How many lines of the log come back.
    type: int
    default: 20
  bin_dir:
    description: Where kelvane-frontend, kelvane-remove and kelvane-query are; the C(PATH) when not given.
    type: path
  trusted_keys:
    description:
      - Minisign public keys on the host whose signatures of the patch are trusted, besides the
        machine's own (C(/etc/kelvane/trusted-keys/*.pub)); C(--trusted-key) each.
      - The patch's digest list and signature (C(SPEC.sha256), C(SPEC.sha256.minisig)) travel
        with the spec file.
    type: list
    elements: path
    default: []
  allow_unsigned:
    description: Install an unsigned patch although trusted keys are configured (C(--allow-unsigned)).
    type: bool
    default: false
  recover:
    description:
      - Finish what an unfinished run left in I(install_dir) first (C(kelvane-frontend --recover)).
        Without it, an unfinished run there fails the task, naming it. Check mode never recovers.
    type: bool
    default: false
notes:
  - The POSIX stand-ins (C(KELVANE_REGISTRY), C(KELVANE_SYSTEM_DIR), C(KELVANE_SYSTEMCTL)) come from
    the task's C(environment).
author:
  - kelvane developers (@kelvane)
"""

EXAMPLES = r"""
- name: Install SP1
  kelvane.patching.kelvane_patch:
    spec: files/patch.hive
    package: files/package/patch
    install_dir: /srv/sample
    variables:
      BACKUP: "yes"

- name: Take SP1 off
  kelvane.patching.kelvane_patch:
    patch: SP1
    install_dir: /srv/sample
    state: absent
"""

RETURN = r"""
plan:
  description: The plan of C(kelvane-frontend --plan --json) (state present).
  type: dict
  returned: when a plan was made
rc:
  description: The exit code of the installation or removal.
  type: int
  returned: when one ran
outcome:
  description: The exit code in words.
  type: str
  returned: when one ran
refusal:
  description: >-
    Why the front end refused the run (exit code 3): a package file whose staged copy does not
    match its digest, a signature by a key that is not trusted, an unsigned patch, ...
  type: list
  returned: when the installation was refused
recovery:
  description: With I(recover), the account of the unfinished run that was finished first.
  type: str
  returned: when an unfinished run was finished
rollback:
  description: The front end's account of what it put back after a failure.
  type: str
  returned: after an installation
log_tail:
  description: The last lines of the run's log.
  type: list
  returned: after an installation
removal:
  description: kelvane-query's plan of taking the patch off (state absent, patch installed).
  type: dict
  returned: when the patch is installed
cause:
  description: Why the installation or removal failed, in the programs' own words, one line each.
  type: list
  returned: after a failed installation or removal
diff:
  description: With C(--diff), each component's revision before and after (predicted in check mode).
  type: dict
  returned: with --diff, when a plan was made
msg:
  description: One line on what was done or would be done; after a failure it ends with the cause.
  type: str
  returned: always
"""

import os
import shutil
import tarfile
import tempfile

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.kelvane.patching.plugins.module_utils import kelvane


def unpack_bundle(module, bundle):
    """The action plugin's tar of spec/ and package/, unpacked beside it.

    Only plain files and folders below the target are taken: the bundle is
    made by the action plugin, but nothing in it may land elsewhere.
    """
    target = tempfile.mkdtemp(prefix="kelvane-patch-", dir=os.path.dirname(bundle))
    with tarfile.open(bundle, "r:*") as archive:
        members = archive.getmembers()
        for member in members:
            parts = member.name.split("/")
            if member.name.startswith("/") or ".." in parts or not (member.isfile() or member.isdir()):
                module.fail_json(msg="the patch bundle holds %r, which is not a plain file below it" % member.name)
        for member in members:
            archive.extract(member, target, set_attrs=False)
            path = os.path.join(target, member.name)
            if member.isfile():
                os.chmod(path, member.mode & 0o755)
    return target


def read_log(path):
    try:
        with open(path, "rb") as log:
            return log.read().decode("utf-8", "replace")
    except (IOError, OSError):
        return ""


def main():
    module = AnsibleModule(
        argument_spec=dict(
            spec=dict(type="path"),
            package=dict(type="path"),
            remote_src=dict(type="bool", default=False),
            bundle=dict(type="path"),
            install_dir=dict(type="path"),
            patch=dict(type="str"),
            state=dict(type="str", default="present", choices=["present", "absent"]),
            variables=dict(type="dict", default={}),
            log_file=dict(type="path"),
            log_lines=dict(type="int", default=20),
            bin_dir=dict(type="path"),
            # public keys, no secret
            trusted_keys=dict(type="list", elements="path", default=[], no_log=False),
            allow_unsigned=dict(type="bool", default=False),
            recover=dict(type="bool", default=False),
        ),
        required_if=[("state", "present", ("spec",))],
        supports_check_mode=True,
    )
    p = module.params
    spec, package, unpacked = p["spec"], p["package"], None
    if p["bundle"]:
        unpacked = unpack_bundle(module, p["bundle"])
        spec = os.path.join(unpacked, "spec", os.path.basename(spec)) if spec else None
        package = os.path.join(unpacked, "package") if os.path.isdir(os.path.join(unpacked, "package")) else None
    elif not p["remote_src"] and spec:
        module.fail_json(msg="the spec file comes through the action plugin; give remote_src=true for paths on the host")
    params = dict(p, spec=spec, package=package, diff=module._diff)
    try:
        result = kelvane.apply(params, lambda argv: module.run_command(argv), read_log, module.check_mode)
    finally:
        if unpacked:
            shutil.rmtree(unpacked, ignore_errors=True)
    if result.pop("failed"):
        module.fail_json(**result)
    module.exit_json(**result)


if __name__ == "__main__":
    main()
