#!/usr/bin/env bash
# Installs the Debian packages the suite builds with, when any is missing.
set -euo pipefail
# Build: compiler, Qt. Network gateway: NATS server and C client, libsodium for password hashes,
# libsystemd for the service's readiness and watchdog notices.
# Fuzzing: clang with libFuzzer. Code style: clang-format. Packaging: dpkg-dev (dpkg-shlibdeps), desktop-file-utils.
# TLS tests: openssl makes their CA and server certificate. Report tests: xmllint (libxml2-utils)
# validates qdx's JUnit reports. The chaos run: jq reads the loads' summaries, curl asks the NATS servers
# whether JetStream is current.
# Fonts: the windows and their layout tests need DejaVu, the one sans font every machine is sure to have.
# Optional: chromium draws qdx's HTML report headless in the report test (skipped where it is missing);
# a machine that cannot install it still builds and tests everything else.
packages=(cmake libdtl-dev g++ ninja-build pkg-config qt6-base-dev qt6-base-dev-tools libgl-dev fontconfig fonts-dejavu-core
          nats-server libnats-dev libsodium-dev libsystemd-dev
          clang libfuzzer-14-dev libclang-rt-14-dev
          dpkg-dev desktop-file-utils openssl libxml2-utils jq curl clang-format)
optional=(chromium)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    sudo_cmd=()
    [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
    "${sudo_cmd[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}"
fi
optional_missing=()
for p in "${optional[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || optional_missing+=("$p")
done
if [ ${#optional_missing[@]} -gt 0 ]; then
    echo "Installing (optional): ${optional_missing[*]}"
    sudo_cmd=()
    [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
    [ ${#missing[@]} -gt 0 ] || "${sudo_cmd[@]}" apt-get update -qq || true
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${optional_missing[@]}" \
        || echo "Optional packages not installed (${optional_missing[*]}): the tests that need them skip"
fi
