#!/usr/bin/env bash
# Tries the README the way a new user would: a minimal Debian 12 (debootstrap's minbase plus
# git, make and ca-certificates), a clone of one commit of this repository, then `make test`
# (what .ci/run does) and `make demo`. Prints how long each step took.
#
#   sudo scripts/fresh-debian-check.sh [commit]      commit defaults to HEAD
#
# Needs root (debootstrap, chroot and mounts) and installs debootstrap on this machine when it
# is missing. The new root lives in a temporary folder; its mounts live in a private mount
# namespace, so they vanish with the script even when it is killed, and the folder is removed
# on exit. JOBS is passed on to make; DEBIAN_MIRROR picks the package mirror.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
commit=$(git -C "$repo" rev-parse --verify "${1:-HEAD}^{commit}")
mirror=${DEBIAN_MIRROR:-http://deb.debian.org/debian}
jobs=${JOBS:-$(nproc)}

if [ "$(id -u)" != 0 ]; then
  echo "fresh-debian-check: needs root for debootstrap, chroot and mounts" >&2
  exit 1
fi
# Everything below runs in its own mount namespace: nothing mounted for the new root can leak
# into this machine's mount table, and a killed run leaves no mount behind.
if [ "${FRESH_DEBIAN_CHECK_NS:-}" != 1 ]; then
  FRESH_DEBIAN_CHECK_NS=1 exec unshare --mount --propagation private -- "$0" "$commit"
fi

if ! command -v debootstrap >/dev/null; then
  echo "fresh-debian-check: installing debootstrap"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap \
    >/dev/null
fi

target=$(mktemp -d /tmp/fresh-debian.XXXXXX)
chmod 0755 "$target"  # a root folder that apt's unprivileged downloader can enter
cleanup() {
  local status=$?
  umount -R "$target/dev" "$target/proc" "$target/sys" 2>/dev/null || true
  if findmnt -rn -o TARGET | grep -q "^$target/"; then
    echo "fresh-debian-check: $target still has mounts; left in place" >&2
  else
    rm -rf --one-file-system "$target"
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

step_started=$SECONDS
step() {
  printf 'fresh-debian-check: %s\n' "$*"
  step_started=$SECONDS
}
took() {
  printf 'fresh-debian-check:   took %ds\n' $((SECONDS - step_started))
}

step "debootstrap --variant=minbase bookworm into $target"
debootstrap --variant=minbase bookworm "$target" "$mirror" >"$target.log" 2>&1 || {
  tail -n 30 "$target.log" >&2
  rm -f "$target.log"
  exit 1
}
rm -f "$target.log"
took

# A private /dev with only the usual nodes, so the new root never sees this machine's devices.
mount -t tmpfs -o mode=0755,nosuid tmpfs "$target/dev"
for node in null:1:3 zero:1:5 full:1:7 random:1:8 urandom:1:9 tty:5:0; do
  IFS=: read -r name major minor <<<"$node"
  mknod -m 0666 "$target/dev/$name" c "$major" "$minor"
done
ln -s /proc/self/fd "$target/dev/fd"
ln -s /proc/self/fd/0 "$target/dev/stdin"
ln -s /proc/self/fd/1 "$target/dev/stdout"
ln -s /proc/self/fd/2 "$target/dev/stderr"
mkdir "$target/dev/pts" "$target/dev/shm"
mount -t devpts -o newinstance,ptmxmode=0666 devpts "$target/dev/pts"
ln -s pts/ptmx "$target/dev/ptmx"
mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs "$target/dev/shm"
mount -t proc proc "$target/proc"
mount -t sysfs -o ro sysfs "$target/sys"
cp /etc/resolv.conf "$target/etc/resolv.conf"
# On a network that inspects TLS, any machine needs the network's certificate authorities:
# the ones this machine added locally go into the new root's trust store as well.
if compgen -G '/usr/local/share/ca-certificates/*.crt' >/dev/null; then
  mkdir -p "$target/usr/local/share/ca-certificates"
  cp /usr/local/share/ca-certificates/*.crt "$target/usr/local/share/ca-certificates/"
fi

# Only what a new user's shell would have: none of this machine's settings leak in.
in_root() {
  env -i HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    LANG=C.UTF-8 TERM=dumb JOBS="$jobs" chroot "$target" /bin/bash -euo pipefail -c "$1"
}

step "apt-get install git make ca-certificates"
in_root 'export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends git make ca-certificates >/dev/null'
took

# The clone's origin: a bare repository holding only the commit under test and its history.
git init -q --bare --initial-branch=main "$target/srv/quorvel.git"
git -C "$repo" push -q "$target/srv/quorvel.git" "$commit:refs/heads/main"

step "git clone and make test (commit $commit, JOBS=$jobs)"
in_root 'git clone -q /srv/quorvel.git /root/quorvel && cd /root/quorvel && make test'
took
first_run=$((SECONDS - step_started))

step "make demo"
in_root 'cd /root/quorvel && make demo'
took

echo "fresh-debian-check: passed; the clone's first make test took ${first_run}s, the whole check ${SECONDS}s"
