#!/usr/bin/python
# The documentation of the action of the same name in action_plugins/, which does the work on the
# controller; nothing of this file runs on a host.
from __future__ import absolute_import, division, print_function
__metaclass__ = type

DOCUMENTATION = r"""
module: veltra_unknown_variables
short_description: Warns of veltra_ variables that no role or play of the fleet knows
description:
  - Reads the options of every roles/*/meta/argument_specs.yml and the vars of every play beside the
    playbook, and warns of each variable of the host that starts with veltra_ and is none of them.
  - One warning a variable a run, whatever the number of hosts; the task changes nothing.
options: {}
author: veltra-cli
"""

RETURN = r"""
unknown:
  description: The names warned of.
  type: list
  elements: str
  returned: always
"""
