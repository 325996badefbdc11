#!/usr/bin/env bash
# Runs a command on a simulated Mac prepared for the sources browser test: the sample Mac's
# interfaces (LAN on en7, upstream Wi-Fi on en0), the Mac's "admin" group, and a subscription host
# "sub.test" on a public address of this namespace, served with a certificate of a test authority
# that stands in for the system's trust store. Everything lives in the rig's private namespaces
# and a tmpfs of its own, so the host sees none of it.
#   testing/rig/rig --net -- web/tests/e2e/sources-rig.sh COMMAND [ARGS...]
# The command sees NIMBREL_SOURCES_ROOT (a root-owned folder of this set-up's files),
# NIMBREL_SUB_ADDRESS, NIMBREL_SUB_CERT and NIMBREL_SUB_KEY; it installs the product itself, as make
# run does (web/tests/e2e/rig.mjs).
set -euo pipefail
if [[ ${NIMBREL_RIG:-} != 1 || -z ${NIMBREL_RIG_DEVICE_NETNS:-} ]]; then
  echo "sources-rig.sh: run inside testing/rig --net" >&2
  exit 1
fi

# The root helper acts only on files below folders that are root's and closed to others.
mount -t tmpfs -o mode=0755 tmpfs /mnt
root=/mnt/gui-sources
mkdir -m 0755 "$root"

cp /etc/group "$root/group"
echo 'admin:x:4242:nobody' >>"$root/group"
mount --bind "$root/group" /etc/group

ip link set en0 down
ip link set en0 name en7
ip link set en7 address 02:00:00:00:00:07
ip link set en7 up
ip link add en0 type veth peer name wan0
ip link set wan0 up
ip link set en0 address 02:00:00:00:00:01
ip addr add 192.168.1.23/24 dev en0
ip link set en0 up

address=93.184.216.34
ip link set lo up
ip addr add "$address/32" dev lo
pki=$root/pki
mkdir -m 0700 "$pki"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj "/CN=Nimbrel GUI Test CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
  -keyout "$pki/ca.key" -out "$pki/ca.pem" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=sub.test" \
  -keyout "$pki/sub.key" -out "$pki/sub.csr" 2>/dev/null
printf 'subjectAltName=DNS:sub.test\nbasicConstraints=critical,CA:FALSE\nextendedKeyUsage=serverAuth\n' >"$pki/sub.ext"
openssl x509 -req -in "$pki/sub.csr" -CA "$pki/ca.pem" -CAkey "$pki/ca.key" -CAcreateserial -days 1 \
  -extfile "$pki/sub.ext" -out "$pki/sub.pem" 2>/dev/null
chmod 0644 "$pki/ca.pem"
mount --bind "$pki/ca.pem" /etc/ssl/certs/ca-certificates.crt
printf '127.0.0.1 localhost\n%s sub.test\n' "$address" >"$root/hosts"
mount --bind "$root/hosts" /etc/hosts

export NIMBREL_SOURCES_ROOT=$root NIMBREL_SUB_ADDRESS=$address NIMBREL_SUB_CERT=$pki/sub.pem NIMBREL_SUB_KEY=$pki/sub.key
exec "$@"
