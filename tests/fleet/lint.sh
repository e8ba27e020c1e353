#!/usr/bin/env bash
# The fleet's role and playbooks: Debian's ansible-lint reports nothing, and each playbook passes
# ansible-playbook --syntax-check with the example inventory.
set -euo pipefail
fleet="$(cd "$(dirname "$0")/../../fleet" && pwd)"
cd "$fleet"
# Ansible's own state (temporary files, lint's cache) stays out of the user's home.
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME="$home" ANSIBLE_NOCOLOR=1 NO_COLOR=1
ansible-lint --offline --nocolor
for playbook in rigs.yml prometheus.yml site.yml; do
    ansible-playbook --syntax-check -i inventory/example.yml "$playbook"
done
