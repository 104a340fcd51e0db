#!/usr/bin/env bash
# Runs a command inside a private mount and PID namespace so that it can
# install and control services without touching the host.
#
# Usage (as root):
#   tests/sandbox/run-in-sandbox.sh [--systemd|--openrc|--upstart] [--state DIR] [--] COMMAND [ARGS...]
#
# Inside the sandbox:
#   - /etc, /opt, /var and /run are overlays of the host's directories with a
#     throw-away tmpfs upper layer: everything the host has is readable
#     (users, libraries, /etc/init.d, rcN.d), every change vanishes on exit.
#   - /proc is the sandbox's own; PID 1 is a small waiter that reaps orphans
#     (daemons started by init scripts), so COMMAND is not PID 1 itself.
#   - Every process started inside dies when COMMAND ends.
#   - --systemd adds /run/systemd/system and puts a stand-in "systemctl"
#     first on PATH. It records each call's arguments, one line per call, in
#     STATE/log and answers from STATE (--version, is-active,
#     list-unit-files, enable, disable, start, stop, restart, daemon-reload);
#     STATE/version overrides the reported version.
#   - --openrc puts stand-ins for "openrc-init" (so OpenRC is detected),
#     "rc-service" and "rc-update" first on PATH. They record each call,
#     one line per call starting with the tool's name, in STATE/log and
#     answer from STATE; "rc-service NAME status" exits with 0 (started),
#     3 (stopped) or 2 (no /etc/init.d/NAME).
#   - --upstart overlays /sbin and adds a stand-in "/sbin/initctl" (also
#     first on PATH) and "/sbin/upstart-udev-bridge" (so Upstart is
#     detected). initctl records each call's arguments in STATE/log and
#     answers from STATE (--version, status, start, stop, restart); jobs are
#     known by their /etc/init/JOB.conf; STATE/version overrides the
#     reported version.
#   - --state DIR keeps the stand-in's state in DIR (a host path, readable
#     after the sandbox ends); by default it lives in the sandbox's tmpfs.
#   - SANDBOX=1 is set in the environment of COMMAND.
# The exit status is COMMAND's (or 125 when the sandbox cannot be made).
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

if [ "${1:-}" = "--inner" ]; then
  scratch="$2"
  shift 2
  standin=""
  state=""
  while [ "$#" -gt 0 ]; do
    case "$1" in
      --systemd|--openrc|--upstart) standin="${1#--}"; shift ;;
      --state) state="$2"; shift 2 ;;
      --) shift; break ;;
      *) break ;;
    esac
  done
  mount -t tmpfs -o mode=0755 sandbox "$scratch"
  for d in etc opt var run; do
    mkdir -p "$scratch/$d/upper" "$scratch/$d/work"
    mount -t overlay overlay -o "lowerdir=/$d,upperdir=$scratch/$d/upper,workdir=$scratch/$d/work" "/$d"
  done
  # Nothing from the host's /run state means a running systemd here.
  rm -rf /run/systemd/system
  mkdir -p "$scratch/bin"
  export PATH="$scratch/bin:$PATH"
  case "$standin" in
    systemd)
      mkdir -p /run/systemd/system
      install -m 0755 "$here/systemctl" "$scratch/bin/systemctl"
      export SYSTEMCTL_STATE="${state:-$scratch/systemctl-state}"
      mkdir -p "$SYSTEMCTL_STATE"
      ;;
    openrc)
      printf '#!/bin/sh\nexit 0\n' > "$scratch/bin/openrc-init"
      chmod 0755 "$scratch/bin/openrc-init"
      install -m 0755 "$here/rc-service" "$scratch/bin/rc-service"
      install -m 0755 "$here/rc-update" "$scratch/bin/rc-update"
      export OPENRC_STATE="${state:-$scratch/openrc-state}"
      mkdir -p "$OPENRC_STATE"
      ;;
    upstart)
      # /sbin may be a link (to usr/sbin): the overlay goes where it leads.
      sbin="$(readlink -f /sbin)"
      mkdir -p "$scratch/sbin/upper" "$scratch/sbin/work"
      mount -t overlay overlay -o "lowerdir=$sbin,upperdir=$scratch/sbin/upper,workdir=$scratch/sbin/work" "$sbin"
      install -m 0755 "$here/initctl" /sbin/initctl
      printf '#!/bin/sh\nexit 0\n' > /sbin/upstart-udev-bridge
      chmod 0755 /sbin/upstart-udev-bridge
      ln -s /sbin/initctl "$scratch/bin/initctl"
      # Where Upstart reads its jobs.
      mkdir -p /etc/init
      export UPSTART_STATE="${state:-$scratch/upstart-state}"
      mkdir -p "$UPSTART_STATE"
      ;;
  esac
  export SANDBOX=1
  # This shell is PID 1: run the command as a child and reap every orphan
  # until it ends.
  "$@" &
  child=$!
  trap 'kill -TERM "$child" 2>/dev/null' TERM INT
  status=0
  while :; do
    if wait "$child"; then status=0; else status=$?; fi
    if ! kill -0 "$child" 2>/dev/null; then break; fi
  done
  exit "$status"
fi

if [ "$(id -u)" != 0 ]; then
  echo "run-in-sandbox: must run as root" >&2
  exit 125
fi
if ! command -v unshare >/dev/null; then
  echo "run-in-sandbox: unshare is not installed" >&2
  exit 125
fi
# The scratch directory is only a mount point on the host; the tmpfs
# mounted on it exists inside the sandbox alone.
scratch="$(mktemp -d /tmp/sandbox-XXXXXX)"
status=0
unshare --mount --pid --fork --mount-proc --propagation private --kill-child \
  /usr/bin/env bash "$here/run-in-sandbox.sh" --inner "$scratch" "$@" || status=$?
rmdir "$scratch" 2>/dev/null || true
exit "$status"
