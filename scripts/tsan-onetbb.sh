#!/usr/bin/env bash
# Builds the data-parallel pool's library (oneTBB) with ThreadSanitizer for `make tsan`, from
# Debian's source package of the installed libtbb-dev, and installs it into the given folder.
#
# Debian's libtbb is not built with the thread checker, so the checker sees neither how the pool
# hands work to its threads nor how it hands it back: every read by a pool thread of what the
# caller wrote before starting the work would be reported, and suppressing those reports hides
# every race that the engines' own code runs on the pool. Built with the checker, the pool's
# synchronisation is seen like any other. Only the library is built (about half a minute).
#
#   scripts/tsan-onetbb.sh DIR    DIR/install then holds lib/cmake/TBB for find_package
set -euo pipefail

if [ $# != 1 ]; then
  echo "usage: scripts/tsan-onetbb.sh DIR" >&2
  exit 2
fi
dir=$(mkdir -p "$1" && cd "$1" && pwd)
cxx=${CXX:-clang++-19}

source_package=$(dpkg-query -W -f='${source:Package}' libtbb-dev)
version=$(dpkg-query -W -f='${Version}' libtbb-dev)
stamp="$dir/install/.built-from"
want="$source_package $version $cxx -fsanitize=thread"
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then
  exit 0
fi
echo "tsan-onetbb: building $source_package $version with ThreadSanitizer"
rm -rf "$dir/src" "$dir/build" "$dir/install"

# The machine's apt configuration lists no source packages: a private index of Debian's source
# suites, checked against Debian's archive key, fetches the one package without touching it.
. /etc/os-release
apt_dir="$dir/apt"
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/parts" "$dir/src"
key=/usr/share/keyrings/debian-archive-keyring.gpg
{
  echo "deb-src [signed-by=$key] http://deb.debian.org/debian $VERSION_CODENAME main"
  echo "deb-src [signed-by=$key] http://deb.debian.org/debian $VERSION_CODENAME-updates main"
  echo "deb-src [signed-by=$key] http://deb.debian.org/debian-security $VERSION_CODENAME-security main"
} > "$apt_dir/sources.list"
apt_options=(
  -o "Dir::Etc::SourceList=$apt_dir/sources.list" -o "Dir::Etc::SourceParts=$apt_dir/parts"
  -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache"
)
# As root, apt would hand the download to its own unprivileged user, who cannot write here.
[ "$(id -u)" = 0 ] && apt_options+=(-o APT::Sandbox::User=root)
apt-get "${apt_options[@]}" -qq update
if ! (cd "$dir/src" && apt-get "${apt_options[@]}" -qq source --download-only \
  "$source_package=$version" >/dev/null); then
  echo "tsan-onetbb: could not fetch the source of $source_package $version: offline, or Debian" \
    "no longer offers that version (then upgrade libtbb-dev and run again)" >&2
  exit 1
fi
# apt has checked the files against the signed index; the uploader's own signature on the .dsc
# needs a keyring this machine does not have.
dpkg-source --no-check -x "$dir/src/${source_package}_${version#*:}.dsc" "$dir/src/tree" >/dev/null

log="$dir/build.log"
if ! {
  cmake -S "$dir/src/tree" -B "$dir/build" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTBB_SANITIZE=thread -DTBB_TEST=OFF -DTBB_EXAMPLES=OFF \
    -DTBB_STRICT=OFF -DTBBMALLOC_BUILD=OFF -DTBB_DISABLE_HWLOC_AUTOMATIC_SEARCH=ON \
    -DCMAKE_INSTALL_PREFIX="$dir/install" &&
    cmake --build "$dir/build" -j "${JOBS:-$(nproc)}" &&
    cmake --install "$dir/build"
} >"$log" 2>&1; then
  echo "tsan-onetbb: the build failed; see $log" >&2
  exit 1
fi
printf '%s' "$want" > "$stamp"
