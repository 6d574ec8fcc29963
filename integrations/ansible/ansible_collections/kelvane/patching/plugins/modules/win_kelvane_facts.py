# -*- coding: utf-8 -*-
# The documentation of the action plugin plugins/action/win_kelvane_facts.py.
from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
module: win_kelvane_facts
short_description: What kelvane installed on a Windows host, as facts
description:
  - The Windows form of M(kelvane.patching.kelvane_facts), with the same options and facts:
    C(kelvane-query.exe --json) runs through M(ansible.windows.win_command).
version_added: "0.9.0"
requirements:
  - the ansible.windows collection on the controller
options:
  install_dir:
    description: Installation directories to read; the machine's catalog when none is given.
    type: list
    elements: path
    default: []
  bin_dir:
    description: The folder of kelvane's programs on the host.
    type: path
author: kelvane
"""

EXAMPLES = r"""
- kelvane.patching.win_kelvane_facts:
    install_dir: C:\Program Files\Kelvane Sample
"""

RETURN = r"""
ansible_facts:
  description: kelvane_products, kelvane_patches and kelvane_errors, as M(kelvane.patching.kelvane_facts) sets them.
  returned: always
  type: dict
"""
