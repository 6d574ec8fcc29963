# -*- coding: utf-8 -*-
# No licence has been granted for kelvane yet: all rights are reserved (LICENSE).
#
# The documentation of the action plugin plugins/action/win_kelvane_patch.py,
# which does the work on the controller; there is no code for the host.
from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
module: win_kelvane_patch
short_description: Installs a kelvane patch on a Windows host, or takes it off, once
description:
  - The Windows form of M(kelvane.patching.kelvane_patch), with the same options, decisions and
    results.
  - "It is an action plugin: the spec file and the package go to the host with
    M(ansible.windows.win_copy) (into the task's temporary folder, removed afterwards, also in
    check mode), and C(kelvane-frontend.exe), C(kelvane-remove.exe) and C(kelvane-query.exe) run
    through M(ansible.windows.win_command), each argument as it is (its I(argv) option),
    over the host's connection (WinRM, or SSH with PowerShell)."
  - The plans and queries run in check mode too; they change nothing.
  - The last lines of the log are read with PowerShell's C(Get-Content -Tail).
version_added: "0.9.0"
requirements:
  - the ansible.windows collection (1.11.0 or later) on the controller
  - kelvane's Windows programs on the host, in I(bin_dir) or on the system C(PATH) (where the MSI puts them)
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
    details: The plan runs on the host and is reported; nothing is installed or taken off.
  diff_mode:
    support: none
  platform:
    platforms: windows
options:
  spec:
    description:
      - The patch's spec file, on the controller, found as M(ansible.windows.win_copy) finds its C(src).
      - With I(remote_src=true), on the host, an absolute Windows path taken as it is.
    type: str
  package:
    description: The package directory, where I(spec) is; on the host with I(remote_src=true).
    type: str
  remote_src:
    description: I(spec) and I(package) are already on the host.
    type: bool
    default: false
  install_dir:
    description:
      - The installation directory on the host (C(INSTALLDIR)), an absolute Windows path; the
        registry's when not given.
      - Needed with I(state=absent).
    type: str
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
    description: The run's log on the host, an absolute Windows path; the spec file's C(/Product/InstallLog) when not given.
    type: str
  log_lines:
    description: How many lines of the log come back.
    type: int
    default: 20
  bin_dir:
    description: >-
      The folder of kelvane's programs on the host, an absolute Windows path, for example
      C(C:\Program Files\kelvane\bin); the system C(PATH) when not given.
    type: str
  trusted_keys:
    description:
      - Minisign public keys on the host, absolute Windows paths, whose signatures of the patch are
        trusted besides the machine's own (C(%ProgramData%\kelvane\trusted-keys\*.pub));
        C(--trusted-key) each.
      - The patch's digest list and signature (C(SPEC.sha256), C(SPEC.sha256.minisig)) go to the
        host with the spec file when they lie beside it.
    type: list
    elements: str
    default: []
  allow_unsigned:
    description: Install an unsigned patch although trusted keys are configured (C(--allow-unsigned)).
    type: bool
    default: false
  recover:
    description: As M(kelvane.patching.kelvane_patch)'s I(recover).
    type: bool
    default: false
notes:
  - The paths on the host are Windows paths and are taken as they are; those on the controller
    (I(spec) and I(package) without I(remote_src)) are found as M(ansible.windows.win_copy) finds its sources.
seealso:
  - module: kelvane.patching.kelvane_patch
  - module: kelvane.patching.win_kelvane_facts
  - module: ansible.windows.win_command
author:
  - kelvane developers (@kelvane)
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

- name: Install SP1, signed by a key that only this play trusts
  kelvane.patching.win_kelvane_patch:
    spec: files/patch.hive
    package: files/package/patch
    trusted_keys:
      - C:\ProgramData\Vendor\vendor.pub

- name: Take SP1 off again
  kelvane.patching.win_kelvane_patch:
    install_dir: C:\Program Files\Kelvane Sample
    patch: SP1
    state: absent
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
outcome:
  description: The exit code in words.
  type: str
  returned: when one ran
refusal:
  description: >-
    Why the front end refused the run (exit code 3): a package file whose staged copy does not
    match its digest, a signature by a key that is not trusted, an unsigned patch, ...
  type: list
  elements: str
  returned: when the installation was refused
cause:
  description: Why the installation or removal failed, in the programs' own words, one line each.
  type: list
  elements: str
  returned: after a failed installation or removal
rollback:
  description: The front end's account of what it put back after a failure.
  type: str
  returned: after an installation
log_file:
  description: The run's log on the host, as the front end announced it.
  type: str
  returned: after an installation
log_tail:
  description: The last lines of the run's log.
  type: list
  elements: str
  returned: after an installation
msg:
  description: One line on what was done or would be done.
  type: str
  returned: always
"""
