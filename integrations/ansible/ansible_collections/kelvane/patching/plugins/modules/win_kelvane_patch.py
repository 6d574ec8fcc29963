# -*- coding: utf-8 -*-
# The documentation of the action plugin plugins/action/win_kelvane_patch.py,
# which does the work on the controller; there is no code for the host.
from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
module: win_kelvane_patch
short_description: Installs a kelvane patch on a Windows host, or takes it off, once
description:
  - The Windows form of M(kelvane.patching.kelvane_patch), with the same options, decisions and
    results. It is an action plugin: the spec file and the package go to the host with
    M(ansible.windows.win_copy) (into the task's temporary folder, removed afterwards, also in
    check mode), and C(kelvane-frontend.exe), C(kelvane-remove.exe) and C(kelvane-query.exe) run
    through M(ansible.windows.win_command) over the host's connection (WinRM or SSH with
    PowerShell).
  - The plans and queries run in check mode too; they change nothing.
  - The last lines of the log are read with PowerShell's C(Get-Content -Tail).
version_added: "0.9.0"
requirements:
  - the ansible.windows collection on the controller
  - kelvane's Windows programs on the host, in I(bin_dir) or on the C(PATH)
options:
  spec:
    description: The patch's spec file, on the controller (or on the host with I(remote_src=true)).
    type: path
  package:
    description: The package directory, where I(spec) is.
    type: path
  remote_src:
    description: I(spec) and I(package) are already on the host.
    type: bool
    default: false
  install_dir:
    description: The installation directory (C(INSTALLDIR)); the registry's when not given.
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
    description: Front end variables, C(--set NAME=VALUE) each; C(SILENT=yes) is always set.
    type: dict
    default: {}
  log_file:
    description: The run's log; the spec file's C(/Product/InstallLog) when not given.
    type: path
  log_lines:
    description: How many lines of the log come back.
    type: int
    default: 20
  bin_dir:
    description: The folder of kelvane's programs on the host, for example C(C:\Program Files\kelvane\bin).
    type: path
author: kelvane
"""

EXAMPLES = r"""
- name: Install SP1
  kelvane.patching.win_kelvane_patch:
    spec: files/patch.hive
    package: files/package/patch
    install_dir: C:\Program Files\Kelvane Sample
    bin_dir: C:\Program Files\kelvane\bin
    variables:
      BACKUP: "yes"
"""

RETURN = r"""
plan:
  description: The plan of C(kelvane-frontend --plan --json).
  type: dict
  returned: when a plan was made
rc:
  description: The exit code of the installation or removal.
  type: int
  returned: when one ran
rollback:
  description: The front end's account of what it put back after a failure.
  type: str
  returned: after an installation
log_tail:
  description: The last lines of the run's log.
  type: list
  returned: after an installation
msg:
  description: One line on what was done or would be done.
  type: str
  returned: always
"""
