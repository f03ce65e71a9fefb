# -*- coding: utf-8 -*-
from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
module: report
short_description: The host's Korvanta state as facts
description:
  - Runs C(korvanta report --json) in the working folder and returns the
    document as the fact C(korvanta_report), with the components, the images
    in the local registry, the registry, the database, every installation
    check and C(ok).
  - The report only reads the host, so it also runs in check mode, except
    where the executable or its configuration is not there yet (the tool
    would write a configuration with defaults); then no facts are returned.
options:
  workdir:
    description: The folder that holds the executable and its configs/.
    type: path
    default: /opt/korvanta
  config:
    description: Configuration file given to the tool as C(--config).
    type: path
  require_ok:
    description: Fail when a check of the report failed, naming each one.
    type: bool
    default: false
author:
  - Korvanta developers
"""

EXAMPLES = r"""
- name: Read the host's state
  korvanta.fleet.report:
    workdir: /opt/korvanta

- name: Show the images in each host's local registry
  ansible.builtin.debug:
    msg: "{{ korvanta_report.images | map(attribute='name') | list }}"
"""

RETURN = r"""
ansible_facts:
  description: C(korvanta_report), the document of C(korvanta report --json).
  returned: when the report ran
  type: dict
"""

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.korvanta.fleet.plugins.module_utils.korvanta import Tool, failed_checks


def main():
    module = AnsibleModule(
        argument_spec=dict(
            workdir=dict(type="path", default="/opt/korvanta"),
            config=dict(type="path"),
            require_ok=dict(type="bool", default=False),
        ),
        supports_check_mode=True,
    )
    tool = Tool(module, module.params["workdir"], module.params["config"])
    if not tool.present():
        # In a dry run of a first roll-out the executable is not there yet.
        if module.check_mode:
            module.exit_json(changed=False, msg="korvanta is not in %s yet: nothing to report" % tool.workdir)
        module.fail_json(msg="korvanta is not installed in %s" % tool.workdir)
    if module.check_mode and not tool.config_present():
        module.exit_json(changed=False, msg="no configuration yet: the report would write one")

    doc = tool.report()
    if module.params["require_ok"] and not doc.get("ok", False):
        module.fail_json(msg="checks failed: " + "; ".join(failed_checks(doc)),
                         ansible_facts=dict(korvanta_report=doc))
    module.exit_json(changed=False, ansible_facts=dict(korvanta_report=doc))


if __name__ == "__main__":
    main()
