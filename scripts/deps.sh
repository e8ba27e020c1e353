#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need; does nothing when all are present.
set -euo pipefail

packages=(
    build-essential cmake ninja-build pkg-config python3
    libusb-1.0-0-dev libcurl4-openssl-dev libevent-dev zlib1g-dev libfmt-dev nlohmann-json3-dev
    prometheus-cpp-dev libsystemd-dev
)
# --package: what scripts/package.sh needs: the clean root's maker (scripts/testroot.sh) and its runner.
if [ "${1:-}" = "--package" ] || [ "${1:-}" = "--test" ]; then
    packages+=(dpkg-dev mmdebstrap systemd-container)
fi
if [ "${1:-}" = "--test" ]; then
    packages+=(
        lintian piuparts libgtest-dev libgmock-dev libbenchmark-dev libssl-dev libacl1-dev
        umockdev libumockdev-dev usbutils curl clang libclang-rt-14-dev lld wrk iproute2 systemd prometheus prometheus-alertmanager
        chromium chromium-driver python3-selenium
        ansible-core ansible ansible-lint openssh-client python3-apt
    )
    # The interop test's pool runs on node; a node of another origin with its own npm serves as well.
    command -v node >/dev/null && command -v npm >/dev/null || packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
