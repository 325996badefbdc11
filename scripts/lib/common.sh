# Steps shared by make run, make demo and make cli-demo; sourced, never run.

say() { printf '\n==> %s\n' "$*"; }

# The first build takes minutes: its progress is shown as it goes, not held back to the last line.
build_targets() {
  local preset=$1
  shift
  say "Building $* ($preset preset); the first build takes a few minutes"
  cmake --preset "$preset" >/dev/null
  cmake --build "$here/build/$preset" -j "$(nproc)" --target "$@"
}

# A LAN device (namespace $1, hardware address $2) asks dnsmasq for a lease; says plainly whether it
# got one, and shows dnsmasq's log (file $3) when it did not.
device_lease() {
  local ns=$1 mac=$2 log=${3:-} out
  ip netns exec "$ns" ip link set eth0 address "$mac"
  ip netns exec "$ns" ip link set eth0 up
  out=$(ip netns exec "$ns" busybox udhcpc -i eth0 -n -q -t 5 -T 2 -s /bin/true 2>&1) || true
  if grep -qi "lease of" <<<"$out"; then
    grep -i "lease of\|obtained" <<<"$out"
    return 0
  fi
  echo "The device got no DHCP lease from dnsmasq:"
  sed 's/^/  /' <<<"$out"
  if [[ -n $log && -s $log ]]; then
    echo "Last lines of $log:"
    tail -n 10 "$log" | sed 's/^/  /'
  fi
  return 1
}

# What a Mac holds; the record of calls and the fault switches are the simulation's own.
mac_state() { jq -S 'del(.calls, .faults)' "$1"; }

# Compares the simulated Mac with the copy $1 taken before the gateway ran; the difference goes to $2.
mac_restored() {
  if diff <(mac_state "$1") <(mac_state "$SIMMAC_STATE") >"$2"; then
    echo "The simulated Mac is exactly as before the start (pf, forwarding, DNS, proxies, routes)."
  else
    echo "The simulated Mac differs from before the start:"
    cat "$2"
    return 1
  fi
}

# The Mac of the sample configuration, inside the rig: Wi-Fi en0 upstream (192.168.1.23, as the
# simulated Mac's network services say) and the USB LAN port en7 towards the devices, the rig's veth.
sample_mac_links() {
  ip link set en0 down
  ip link set en0 name en7
  ip link set en7 up
  ip link add en0 type veth peer name wan0
  ip link set wan0 up
  ip addr add 192.168.1.23/24 dev en0
  ip link set en0 up
}
