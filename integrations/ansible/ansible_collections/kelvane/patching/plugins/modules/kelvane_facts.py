# -*- coding: utf-8 -*-
from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
module: kelvane_facts
short_description: What kelvane installed on a host, as facts
description:
  - Runs C(kelvane-query --json) for each installation directory given, or once for every
    product of the machine's catalog, and sets the patches and component revisions found.
  - Changes nothing; runs in check mode too.
version_added: "0.9.0"
extends_documentation_fragment:
  - action_common_attributes
  - action_common_attributes.facts
attributes:
  check_mode:
    support: full
  diff_mode:
    support: none
  facts:
    support: full
  platform:
    platforms: posix
options:
  install_dir:
    description: Installation directories to read; the machine's catalog when none is given.
    type: list
    elements: path
    default: []
  bin_dir:
    description: Where kelvane-query is; the C(PATH) when not given.
    type: path
author:
  - kelvane developers (@kelvane)
"""

EXAMPLES = r"""
- kelvane.patching.kelvane_facts:
    install_dir: /srv/sample
- ansible.builtin.debug:
    msg: "{{ inventory_hostname }} has {{ kelvane_patches | join(', ') }}"
"""

RETURN = r"""
ansible_facts:
  description: The facts set.
  returned: always
  type: dict
  contains:
    kelvane_products:
      description: >-
        Per product its name, version, base, install_dir, service, lock, warnings, components
        (name to installed revision) and patches (name, components: name to revision, removable);
        drift, the number of installed files that differ from what was installed or are missing
        (C(kelvane-query verify); null when the installation has no record of its files), and
        drifted, each such file (name, codes, component, patch).
      type: list
    kelvane_patches:
      description: The names of the patches installed, over all products.
      type: list
    kelvane_errors:
      description: The products of the catalog that could not be read (kelvane-query's errors).
      type: list
    kelvane_unfinished:
      description: >-
        Each unfinished run on the host, once per directory (install_dir, problem): a journal that a
        killed or interrupted run left in a product's installation (the product's C(unfinished) says
        it too), or a run's record beside the catalog, also on an installation the catalog does not
        know yet. Empty on a healthy host; C(kelvane-frontend --recover --all) finishes them all.
      type: list
"""

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.kelvane.patching.plugins.module_utils import kelvane


def main():
    module = AnsibleModule(
        argument_spec=dict(
            install_dir=dict(type="list", elements="path", default=[]),
            bin_dir=dict(type="path"),
        ),
        supports_check_mode=True,
    )
    query = kelvane.program(module.params["bin_dir"], "kelvane-query")
    last = {}

    def run(argv):
        rc, out, err = module.run_command(argv)
        last.update(rc=rc, stdout=out, stderr=err, cmd=argv)
        return rc, out, err

    try:
        facts = kelvane.gather_facts(run, query, module.params["install_dir"])
    except kelvane.KelvaneError as error:
        module.fail_json(msg=str(error), **last)
    module.exit_json(changed=False, ansible_facts=facts)


if __name__ == "__main__":
    main()
