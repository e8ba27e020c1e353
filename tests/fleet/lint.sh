#!/usr/bin/env bash
# The fleet's role and playbooks: Debian's ansible-lint reports nothing, each playbook passes
# ansible-playbook --syntax-check with the example inventory, and the README's vault line names each
# vaulted variable of that inventory.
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
# The README's vault line names every vaulted variable that the example inventory uses.
vault_line=$(grep 'ansible-vault create' README.md)
for name in $(grep -o 'vault_[a-z_]*' inventory/example.yml | sort -u); do
    [[ $vault_line == *"$name"* ]] || { echo "README.md's vault line does not name $name" >&2; exit 1; }
done
