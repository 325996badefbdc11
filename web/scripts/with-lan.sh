#!/usr/bin/env bash
# Runs a command where the machine has a private IPv4 address for the control service's LAN listener.
# As root it makes one: a private network namespace with loopback and a veth pair, one end at 10.77.0.2/24,
# so the browser tests sign in on the real listener whatever addresses the host has. Without root (or
# without the tools) the command runs as it is and the tests fall back to their loopback stand-in.
set -euo pipefail
if [[ $(id -u) -eq 0 && -z ${NIMBREL_LAN_NETNS:-} ]] && command -v unshare >/dev/null && command -v ip >/dev/null; then
  export NIMBREL_LAN_NETNS=1
  exec unshare --net -- bash -c '
    set -e
    ip link set lo up
    ip link add lan0 type veth peer name lan1
    ip link set lan1 up
    ip addr add 10.77.0.2/24 dev lan0
    ip link set lan0 up
    exec "$@"' with-lan "$@"
fi
exec "$@"
