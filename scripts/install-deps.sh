#!/usr/bin/env bash
# Installs the Debian packages the build needs. Idempotent: when everything is present it only
# asks dpkg, and `apt-get update` runs only when something is missing.
#   scripts/install-deps.sh         what the build, tests and benchmarks need (nginx: the HTTP
#                                   client's tests behind a real TLS and HTTP/2 proxy; acl:
#                                   setfacl for the tests of files whose ACL mask lets the group
#                                   write)
#   scripts/install-deps.sh fuzz    and clang with libFuzzer, for the fuzz preset
#   scripts/install-deps.sh windows and mingw-w64, Wine and Xvfb, for the windows preset and
#                                   scripts/test-windows.sh (Xephyr: two monitors, by hand)
#   scripts/install-deps.sh resolver and python3-dnslib, iptables and iproute2, for
#                                   scripts/check-system-resolver.sh
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build pkg-config git lld ccache
  libboost1.81-dev libboost-url1.81-dev libboost-system1.81-dev
  libssl-dev libcurl4-openssl-dev
  nlohmann-json3-dev libfmt-dev libicu-dev libxxhash-dev libpng-dev zlib1g-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  jq python3 acl
  nginx
)

for extra in "$@"; do
  case "$extra" in
    fuzz) packages+=(clang libclang-rt-14-dev) ;;
    windows) packages+=(g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev wine wine64 fonts-wine xvfb xauth xserver-xephyr) ;;
    resolver) packages+=(python3-dnslib iptables iproute2) ;;
    *) echo "install-deps.sh: unknown package set: $extra (known: fuzz, windows, resolver)" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
