# -*- coding: utf-8 -*-
# No licence has been granted for kelvane yet: all rights are reserved (LICENSE).
#
# The documentation of the action plugin plugins/action/win_kelvane_facts.py,
# which does the work on the controller; there is no code for the host.
from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
module: win_kelvane_facts
short_description: What kelvane installed on a Windows host, as facts
description:
  - "The Windows form of M(kelvane.patching.kelvane_facts), with the same options and facts:
    C(kelvane-query.exe --json), then C(kelvane-query.exe --json verify) for each product found,
    run through M(ansible.windows.win_command), each argument as it is."
  - Changes nothing; runs in check mode too.
version_added: "0.9.0"
requirements:
  - the ansible.windows collection (1.11.0 or later) on the controller
  - C(kelvane-query.exe) on the host, in I(bin_dir) or on the system C(PATH) (where the MSI puts it)
extends_documentation_fragment:
  - action_common_attributes
  - action_common_attributes.flow
  - action_common_attributes.facts
attributes:
  action:
    support: full
  async:
    support: none
  bypass_host_loop:
    support: none
  check_mode:
    support: full
  diff_mode:
    support: none
  facts:
    support: full
  platform:
    platforms: windows
options:
  install_dir:
    description: Installation directories on the host to read, absolute Windows paths; the machine's catalog when none is given.
    type: list
    elements: str
    default: []
  bin_dir:
    description: The folder of kelvane's programs on the host, an absolute Windows path; the system C(PATH) when not given.
    type: str
seealso:
  - module: kelvane.patching.kelvane_facts
  - module: kelvane.patching.win_kelvane_patch
author:
  - kelvane developers (@kelvane)
"""

EXAMPLES = r"""
- kelvane.patching.win_kelvane_facts:
    install_dir: C:\Program Files\Kelvane Sample
- ansible.builtin.debug:
    msg: "{{ inventory_hostname }} has {{ kelvane_patches | join(', ') }}"
"""

RETURN = r"""
ansible_facts:
  description: The facts set, as M(kelvane.patching.kelvane_facts) sets them.
  returned: always
  type: dict
  contains:
    kelvane_products:
      description: >-
        Per product its name, version, base, install_dir, service, lock, warnings, components
        (name to installed revision) and patches (name, components: name to revision, removable);
        drift, the number of installed files that differ from what was installed or are missing
        (C(kelvane-query.exe verify); null when the installation has no record of its files), and
        drifted, each such file (name, codes, component, patch).
      type: list
      elements: dict
    kelvane_patches:
      description: The names of the patches installed, over all products.
      type: list
      elements: str
    kelvane_errors:
      description: The products of the catalog that could not be read (kelvane-query's errors).
      type: list
      elements: dict
    kelvane_unfinished:
      description: >-
        Each unfinished run on the host, once per directory (install_dir, problem): a journal that a
        killed or interrupted run left in a product's installation (the product's C(unfinished) says
        it too), or a run's record beside the catalog, also on an installation the catalog does not
        know yet. Empty on a healthy host; C(kelvane-frontend.exe --recover --all) finishes them all.
      type: list
      elements: dict
"""
