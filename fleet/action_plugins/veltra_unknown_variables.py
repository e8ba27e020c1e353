# Warns of each variable named veltra_* that neither a role of the fleet (the options of its
# meta/argument_specs.yml, the names its vars/main.yml derives) nor a play of it (its vars) knows: a
# misspelt name would pass silently.
# Documented in library/veltra_unknown_variables.py.
from __future__ import absolute_import, division, print_function
__metaclass__ = type

import glob
import os

import yaml

from ansible.plugins.action import ActionBase


def known_names(fleet):
    """The variables the fleet's roles and plays declare."""
    names = set()
    for path in glob.glob(os.path.join(fleet, "roles", "*", "meta", "argument_specs.yml")):
        with open(path) as f:
            for entry in (yaml.safe_load(f) or {}).get("argument_specs", {}).values():
                names.update(entry.get("options") or {})
    # A role's own vars are the play's too (Ansible shares them), though no admin sets them.
    for path in glob.glob(os.path.join(fleet, "roles", "*", "vars", "main.yml")):
        with open(path) as f:
            names.update(yaml.safe_load(f) or {})
    # Beside the playbooks may lie files of the admin's own (vaulted ones, say) that are no plays.
    for path in glob.glob(os.path.join(fleet, "*.yml")):
        try:
            with open(path) as f:
                plays = yaml.safe_load(f)
        except (OSError, yaml.YAMLError):
            continue
        for play in plays if isinstance(plays, list) else []:
            if isinstance(play, dict) and isinstance(play.get("vars"), dict):
                names.update(play["vars"])
    return names


class ActionModule(ActionBase):
    TRANSFERS_FILES = False
    _VALID_ARGS = frozenset()

    def run(self, tmp=None, task_vars=None):
        result = super(ActionModule, self).run(tmp, task_vars)
        task_vars = task_vars or {}
        known = known_names(task_vars.get("playbook_dir", "."))
        unknown = sorted(name for name in task_vars if name.startswith("veltra_") and name not in known)
        # The callback shows each distinct warning once a run: the text names the variable, not the host.
        result["warnings"] = ["%s is set, but no role or play of the fleet knows it (misspelt?): it has no "
                              "effect" % name for name in unknown]
        result["unknown"] = unknown
        result["changed"] = False
        return result
