# -*- coding: utf-8 -*-
from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
module: bundle_files
short_description: The SHA-256 of every file of an offline bundle's architecture folder
description:
  - Lists the regular files below I(path)/I(arch) with their SHA-256, by
    their path relative to I(path) (as C(x86_64/jq)), in one pass, so that
    a bundle on the controller and its copy on a host can be compared.
  - With I(manifest), the sums come from the architecture folder's
    SHA256SUMS when it exists (as C(sha256sum) and C(korvanta bundle create)
    write it, names relative to that folder) instead of being computed; every
    other file of the folder must be listed there and every listed file must
    exist. The SHA256SUMS itself, and the bundle's manifest
    C(korvanta-bundle.json) and its signature when present, are in the list
    with their computed sums, as they go to the host with the bundle.
  - Only reads; runs in check mode.
options:
  path:
    description: The bundle's folder, holding the architecture folders.
    type: path
    required: true
  arch:
    description: The architecture folder below I(path).
    type: str
    required: true
  manifest:
    description: Take the sums from I(path)/I(arch)/SHA256SUMS when it exists.
    type: bool
    default: false
author:
  - Korvanta developers
"""

EXAMPLES = r"""
- name: What the host holds
  korvanta.fleet.bundle_files:
    path: /opt/korvanta
    arch: x86_64
  register: held
"""

RETURN = r"""
files:
  description: Relative path to SHA-256 (hex) of every file.
  returned: always
  type: dict
source:
  description: The manifest's path below I(path) when the sums came from it, else C(computed).
  returned: always
  type: str
"""

import hashlib
import os

from ansible.module_utils.basic import AnsibleModule

MANIFEST = "SHA256SUMS"
# Beside the sums and not listed in them: korvanta's manifest and its signature.
BOOKKEEPING = ("korvanta-bundle.json", "korvanta-bundle.json.sig")


def sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def listed(root, arch):
    """Relative paths of the regular files below root/arch."""
    found = []
    for folder, dirs, files in os.walk(os.path.join(root, arch)):
        dirs.sort()
        for name in sorted(files):
            full = os.path.join(folder, name)
            if os.path.isfile(full) and not os.path.islink(full):
                found.append(os.path.relpath(full, root))
    return found


def read_manifest(module, path, arch):
    sums = {}
    with open(path) as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if not line.strip():
                continue
            digest, sep, name = line.partition(" ")
            # sha256sum marks binary mode with "*" and text mode with " ".
            if not sep or len(digest) != 64 or name[:1] not in (" ", "*"):
                module.fail_json(msg="%s line %d is not a sha256sum line" % (path, number))
            sums[os.path.join(arch, os.path.normpath(name[1:]))] = digest.lower()
    return sums


def main():
    module = AnsibleModule(
        argument_spec=dict(
            path=dict(type="path", required=True),
            arch=dict(type="str", required=True),
            manifest=dict(type="bool", default=False),
        ),
        supports_check_mode=True,
    )
    root, arch = module.params["path"], module.params["arch"]
    files = listed(root, arch)
    listed_as = os.path.join(arch, MANIFEST)
    manifest = os.path.join(root, listed_as)
    if module.params["manifest"] and os.path.isfile(manifest):
        sums = read_manifest(module, manifest, arch)
        own = set([listed_as] + [os.path.join(arch, name) for name in BOOKKEEPING])
        unlisted = sorted(set(files) - set(sums) - own)
        missing = sorted(set(sums) - set(files))
        if unlisted or missing:
            problems = ["%s is not listed in %s" % (f, MANIFEST) for f in unlisted]
            problems += ["%s is listed in %s but missing" % (f, MANIFEST) for f in missing]
            module.fail_json(msg="%s: %s" % (root, "; ".join(problems)))
        for name in sorted(own & set(files)):
            sums[name] = sha256(os.path.join(root, name))
        module.exit_json(changed=False, files=sums, source=listed_as)
    module.exit_json(changed=False, files=dict((f, sha256(os.path.join(root, f))) for f in files),
                     source="computed")


if __name__ == "__main__":
    main()
