#!/usr/bin/env bash
# Runs the speech starts' look-ups against glibc's own getaddrinfo: in a network and mount
# namespace of their own (root only), with a hosts file, a resolv.conf, a name server
# (scripts/system-resolver/dns_server.py, python3-dnslib) and an IPv6 address whose SYNs
# ip6tables drops (iptables) of the check's, the test program
# kelo_voice_stt_tests of the given build folder runs its SystemResolver tests (skipped anywhere
# else). The namespaces go with the run; nothing of the machine's own network or files changes.
#   scripts/check-system-resolver.sh [build folder, default build/default]
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build/default}"
program="$(realpath "$build/tests/kelo_voice_stt_tests")"
if [ "$(id -u)" != 0 ]; then
  echo "check-system-resolver.sh: needs root (unshare -n -m)" >&2
  exit 2
fi
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
printf '127.0.0.1 localhost\n127.0.0.1 pinned.speech.test\n' >"$work/hosts"
printf 'nameserver 127.0.0.1\n' >"$work/resolv.conf"
export program work
unshare -n -m bash -euo pipefail -c '
  ip link set lo up
  # An IPv6 address whose SYNs go nowhere.
  ip -6 addr add 2001:db8::1/128 dev lo
  ip6tables -A INPUT -d 2001:db8::1 -p tcp -j DROP
  mount --bind "$work/hosts" /etc/hosts
  mount --bind "$work/resolv.conf" /etc/resolv.conf
  /usr/bin/python3 scripts/system-resolver/dns_server.py 127.0.0.1 \
    pinned.speech.test/AAAA/::1 pinned.speech.test/A/127.0.0.1 \
    localhost/AAAA/drop localhost/A/drop \
    dropped.speech.test/A/127.0.0.1 dropped.speech.test/AAAA/drop \
    broken6.speech.test/AAAA/2001:db8::1 broken6.speech.test/A/127.0.0.1 >"$work/dns.log" 2>&1 &
  server=$!
  sleep 0.5
  status=0
  KELO_SYSTEM_RESOLVER_CHECK=1 "$program" --gtest_filter="SystemResolver.*" || status=$?
  kill "$server"
  echo "--- what the name server was asked:"
  sort "$work/dns.log" | uniq -c
  exit $status
'
