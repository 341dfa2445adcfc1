#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests and the demo need, when missing.
set -euo pipefail

packages=(cmake make g++ pkg-config googletest
          g++-mingw-w64-x86-64 mingw-w64-tools wine64
          libhivex-dev libhivex-bin reglookup python3 python3-pefile
          help2man dpkg-dev man-db unzip xz-utils strip-nondeterminism strace clang clang-format libclang-rt-14-dev llvm libbenchmark-dev
          ntfs-3g fuse3 lintian nlohmann-json3-dev
          qemu-utils libnbd-dev ntfs-3g-dev libseccomp-dev fdisk util-linux)

missing=()
for package in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
        missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "== installing ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
$sudo apt-get update
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
