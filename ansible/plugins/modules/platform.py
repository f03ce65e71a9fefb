# -*- coding: utf-8 -*-
from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
module: platform
short_description: Install or remove the container platform with Korvanta
description:
  - With I(state=present), runs C(korvanta install --json) (with
    C(--offline) when I(offline)) in the working folder. The task is
    C(changed) exactly when the tool's document says the host changed, and
    fails with the tool's error line when the install or a check failed.
  - With I(state=absent), runs C(korvanta uninstall --yes). The task is
    C(changed) when the host's state reported before differs from the one
    reported after. A folder without the executable has nothing to remove.
  - In check mode nothing is run that changes the host; the report tells
    whether an install or removal would have work to do.
options:
  workdir:
    description: The folder that holds the executable, its configs/ and, offline, its bundle.
    type: path
    default: /opt/korvanta
  config:
    description: Configuration file given to the tool as C(--config).
    type: path
  state:
    description: Whether the platform should be installed or removed.
    type: str
    choices: [present, absent]
    default: present
  offline:
    description: Install from the bundle in the working folder instead of the mirror.
    type: bool
    default: true
  allow_downgrade:
    description:
      - Let the install put an older engine, docker-compose, registry or jq in
        place of the installed one (C(--allow-downgrade)); without it such a
        host fails, unchanged.
    type: bool
    default: false
author:
  - Korvanta developers
"""

EXAMPLES = r"""
- name: Install the platform from the bundle beside the tool
  korvanta.fleet.platform:
    workdir: /opt/korvanta
    offline: true

- name: Remove it again
  korvanta.fleet.platform:
    workdir: /opt/korvanta
    state: absent
"""

RETURN = r"""
install:
  description: >-
    The document of C(korvanta install --json) (steps, checks, components,
    images, each platform program's version change under changes, changed).
  returned: when an install ran
  type: dict
"""

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.korvanta.fleet.plugins.module_utils.korvanta import Tool, error_line, failed_checks

# What an uninstall removes; git is the host's own package, and an uninstall
# that asks the package manager to remove it does not make the host unclean.
PLATFORM = ("docker", "docker-compose", "registry", "jq")


def platform_state(doc):
    """The parts of a report an install or uninstall changes."""
    components = sorted(
        (c.get("name"), c.get("installed"), c.get("version"), c.get("state"))
        for c in doc.get("components", []) if c.get("name") in PLATFORM)
    images = sorted((i.get("name"), i.get("version")) for i in doc.get("images", []))
    return components, images


def anything_installed(doc):
    return any(c.get("installed") for c in doc.get("components", []) if c.get("name") in PLATFORM)


def check_install(module, tool):
    """Whether an install would have work to do, from the report alone."""
    if not tool.present() or not tool.config_present():
        module.exit_json(changed=True, msg="korvanta or its configuration is not in place yet")
    doc = tool.report()
    module.exit_json(changed=not doc.get("ok", False), report=doc)


def install(module, tool):
    if module.check_mode:
        check_install(module, tool)
    if not tool.present():
        module.fail_json(msg="korvanta is not installed in %s" % tool.workdir)
    args = ["install"] + (["--offline"] if module.params["offline"] else [])
    if module.params["allow_downgrade"]:
        args.append("--allow-downgrade")
    rc, doc, err = tool.run_json(*args)
    if doc is None:
        tool.fail("korvanta install gave no JSON document", rc, err)
    changed = bool(doc.get("changed", False))
    if rc != 0 or doc.get("error"):
        failed = [s.get("name") for s in doc.get("steps", []) if s.get("status") == "failed"]
        msg = error_line(err) or doc.get("error") or "checks failed: " + "; ".join(failed_checks(doc))
        module.fail_json(msg=msg, rc=rc, changed=changed, failed_steps=failed, install=doc)
    module.exit_json(changed=changed, install=doc)


def uninstall(module, tool):
    if not tool.present():
        module.exit_json(changed=False, msg="korvanta is not in %s: nothing to remove" % tool.workdir)
    before = tool.report()
    if module.check_mode:
        module.exit_json(changed=anything_installed(before))
    rc, out, err = tool.run("uninstall", "--yes")
    if rc != 0:
        tool.fail("korvanta uninstall failed", rc, err)
    after = tool.report()
    module.exit_json(changed=platform_state(before) != platform_state(after), report=after)


def main():
    module = AnsibleModule(
        argument_spec=dict(
            workdir=dict(type="path", default="/opt/korvanta"),
            config=dict(type="path"),
            state=dict(type="str", choices=["present", "absent"], default="present"),
            offline=dict(type="bool", default=True),
            allow_downgrade=dict(type="bool", default=False),
        ),
        supports_check_mode=True,
    )
    tool = Tool(module, module.params["workdir"], module.params["config"])
    if module.params["state"] == "present":
        install(module, tool)
    else:
        uninstall(module, tool)


if __name__ == "__main__":
    main()
