# The product installed on the simulated Mac as the installation package would install it: users,
# groups, modes and folders. Sourced, never run; make run (scripts/run) and the browser tests
# (web/tests/e2e/rig.mjs) both install through install_product, so the tests meet the arrangement a
# user meets. Only inside testing/rig, as root: it bind-mounts over /etc/group of the rig's mount
# namespace.

# The Mac's "admin" group, with nobody in it (the control service's user): the helper's socket admits
# that group, and the installed files are readable through it. $1 is a folder for the copy of
# /etc/group.
mac_admin_group() {
  id -nG nobody 2>/dev/null | grep -qw admin && return 0
  cp /etc/group "$1/group"
  echo "admin:x:4242:nobody" >>"$1/group"
  mount --bind "$1/group" /etc/group
}

# install_product BIN SEED_CONFIG: installs the programs of the build folder BIN and a configuration
# made from SEED_CONFIG (its device policy file copied in) below a new folder of /run, whose folders
# up to "/" are root's alone, as the root helper demands. Sets, and prints as one JSON object:
#   install_base  the new folder; removing it removes the installation
#   root config   the install root and the configuration file in it
#   socket store  the root helper's socket and the control service's store folder
#   control_user control_group  the user the control service runs as, and its group
#   new_link      a command (root's) that prints a fresh one-time sign-in link of the running service
install_product() {
  local bin=$1 seed=$2
  install_base=$(mktemp -d /run/nimbrel-run.XXXXXX)
  chmod 0755 "$install_base"
  root=$install_base/Nimbrel
  config=$("$bin/cmd/nimbrel-install-config/nimbrel-install-config" --source "$seed" --root "$root")
  # What the installation package adds: the programs in "bin", and the group-readable modes that let
  # the user-level control service read the configuration and the gateway's runtime files.
  install -m 0755 "$bin/testing/stubcore/mihomo" "$root/bin/mihomo"
  install -m 0755 /usr/sbin/dnsmasq "$root/bin/dnsmasq"
  install -m 0755 "$bin/cmd/nimbrel-network/nimbrel-network" "$root/bin/nimbrel-network"
  chgrp -R admin "$root"
  chmod 0640 "$config" "$root"/data/*
  chmod 0755 "$root/bin"
  # A Mac gives a new file the group of its folder, wherever the product writes: the configuration
  # beside the install root, the imported profiles in "data", the gateway's files in "runtime". On
  # Linux the set-group-ID bit of a folder does the same, and folders made in it inherit the bit.
  chmod 2750 "$root" "$root/data" "$root/runtime"

  mkdir -m 0755 "$install_base/sock"
  socket=$install_base/sock/helper.sock
  control_user=nobody
  control_group=nogroup
  # The store is the user's own folder, as "Library/Application Support/Nimbrel" of a Mac's user is.
  store=$install_base/store
  mkdir -m 0700 "$store"
  chown "$control_user:$control_group" "$store"
  chmod 2700 "$store"

  # Mints a link the way the desktop app does: with the control token, through the control API.
  new_link=$install_base/new-link
  cat >"$new_link" <<EOF
#!/usr/bin/env bash
# A fresh one-time sign-in link of the control service installed in $install_base.
set -euo pipefail
url=\$(jq -r .url "$store/control-endpoint.json")
curl -sS --fail-with-body --max-time 10 --noproxy '*' -X POST -H "Authorization: Bearer \$(cat "$store/control-token")" \\
  -H 'Content-Type: application/json' -d '{"path":"dashboard"}' "\$url/api/v1/session/bootstrap" | jq -r .url
EOF
  chmod 0700 "$new_link"

  jq -n --arg install_base "$install_base" --arg root "$root" --arg config "$config" --arg socket "$socket" \
    --arg store "$store" --arg control_user "$control_user" --arg control_group "$control_group" \
    --arg new_link "$new_link" '$ARGS.named'
}
