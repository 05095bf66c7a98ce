#!/usr/bin/env bash
# Installs the Debian 12 packages the project builds, tests and runs with.
# Idempotent: when every package is already present it only checks and returns.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libboost1.74-dev libboost-program-options1.74-dev libboost-filesystem1.74-dev
  libboost-system1.74-dev libboost-date-time1.74-dev libboost-container1.74-dev libboost-thread1.74-dev
  libboost-regex1.74-dev
  libtbb-dev
  zlib1g-dev libdeflate-dev liblz4-dev libsodium-dev libfmt-dev rapidjson-dev
  # The demangler of the crash dump's back-trace.
  libiberty-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  clang libclang-rt-14-dev lld
  # The console page's script runs under node in the bridge's tests.
  nodejs
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "installing: ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
