# -*- coding: utf-8 -*-
"""Runs the korvanta executable in its working folder and reads its answers.

The tool is run from the folder that holds it: its offline files, configs/
and logs/ are relative to that folder. Its JSON goes to standard output and
nothing else does; a failure also leaves one "Error: ..." line on standard
error, which is what an operator should see for a failed host.
"""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import json
import os

EXECUTABLE = "korvanta"


def error_line(stderr):
    """The tool's "Error: ..." line, or "" when it wrote none."""
    for line in reversed((stderr or "").splitlines()):
        if line.startswith("Error: "):
            return line.strip()
    return ""


def last_line(text):
    lines = [line.strip() for line in (text or "").splitlines() if line.strip()]
    return lines[-1] if lines else ""


def failed_checks(doc):
    """'Name: message' for every check the document says failed."""
    return ["%s: %s" % (c.get("name", "?"), c.get("message", ""))
            for c in doc.get("checks", []) if not c.get("ok", False)]


class Tool(object):
    """The executable in workdir, run with an argument vector, never a shell."""

    def __init__(self, module, workdir, config=None):
        self.module = module
        self.workdir = workdir
        self.config = config
        self.path = os.path.join(workdir, EXECUTABLE)

    def present(self):
        return os.path.isfile(self.path) and os.access(self.path, os.X_OK)

    def config_present(self):
        path = self.config or os.path.join(self.workdir, "configs", "config.yaml")
        if not os.path.isabs(path):
            path = os.path.join(self.workdir, path)
        return os.path.isfile(path)

    def run(self, *args):
        argv = [self.path]
        if self.config:
            argv += ["--config", self.config]
        argv += list(args)
        # The plain output mode is chosen by the absence of a terminal; the
        # C locale keeps the tool's messages as its documentation quotes them.
        return self.module.run_command(argv, cwd=self.workdir,
                                       environ_update={"LC_ALL": "C", "LANG": "C"})

    def run_json(self, *args):
        """(rc, document or None, stderr) of a command given --json."""
        rc, out, err = self.run(*(list(args) + ["--json"]))
        try:
            doc = json.loads(out)
        except ValueError:
            doc = None
        if doc is not None and not isinstance(doc, dict):
            doc = None
        return rc, doc, err

    def report(self):
        """The host's state as `report --json` tells it; fails the module
        when the tool gives no document."""
        rc, doc, err = self.run_json("report")
        if doc is None:
            self.fail("korvanta report gave no JSON document", rc, err)
        return doc

    def fail(self, what, rc, stderr, **extra):
        """Fails the module with the tool's error line; without one, with
        what was being done, the exit status and the last line written."""
        msg = error_line(stderr)
        if not msg:
            msg = "%s (exit status %s)" % (what, rc)
            last = last_line(stderr)
            if last:
                msg += ": " + last
        self.module.fail_json(msg=msg, rc=rc, **extra)
