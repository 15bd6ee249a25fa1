#!/usr/bin/env bash
# Builds the Debian packages ixsentry, ixsentry-receiver and ixsentry-tools
# (and their -dbgsym companions) from a built CMake tree:
#
#   scripts/package.sh [BUILD_DIR [OUTPUT_DIR]]
#
# BUILD_DIR defaults to build/release, configured (Release, without tests,
# benchmarks and fuzz programs) and built when it is not there yet;
# scripts/test.sh passes its own tree, so the packages hold the programs its
# tests ran against and nothing is compiled twice. The packages, the
# .buildinfo and the .changes go to OUTPUT_DIR (default BUILD_DIR/packages).
#
# Built with Debian's own tooling, dpkg-buildpackage and debhelper, from
# debian/: dh_shlibdeps writes the library dependencies (${shlibs:Depends})
# from what the programs link, dh_installdeb makes everything under /etc a
# conffile (an upgrade keeps the operator's settings and secrets), the
# receiver's maintainer scripts make and, on purge only, remove its system user
# and state, dh_installsystemd installs the units without enabling or starting
# them, and lintian judges the result as it judges Debian's own. (CPack's DEB
# generator would leave each of these to hand-written control files and
# scripts.)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

build=${1:-$root/build/release}
build=$(mkdir -p "$build" && cd "$build" && pwd)
out=${2:-$build/packages}

# debhelper and its tools build the packages; the rest builds the programs.
"$root/scripts/install-deps.sh" debhelper

if [[ ! -f $build/CMakeCache.txt ]]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release \
    -DIXSENTRY_BUILD_TESTS=OFF -DIXSENTRY_BUILD_BENCH=OFF -DIXSENTRY_BUILD_FUZZ=OFF >/dev/null
fi
# What the packages hold, brought up to date (nothing to do in a tree just
# built); the manual pages need scdoc at configure time.
if ! grep -q '^IXSENTRY_SCDOC:FILEPATH=/' "$build/CMakeCache.txt"; then
  cmake "$build" >/dev/null
fi
cmake --build "$build" -j"$(nproc)" --target ixsentry ixsentry-receiver ixsentry-inspect ixsentry-quarantine man

# One version, CMake's, for the programs and the packages.
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
package_version=$(dpkg-parsechangelog -l "$root/debian/changelog" -S Version)
if [[ $version != "$package_version" ]]; then
  echo "debian/changelog is at version $package_version, CMakeLists.txt at $version: add a changelog entry" >&2
  exit 1
fi

# dpkg-buildpackage builds in the folder that holds debian/ and writes its
# results next to it; a fresh copy of what the packages take from the source
# keeps both out of the work tree.
stage=$out/ixsentry-$version
rm -rf "$stage"
mkdir -p "$stage/packaging"
cp -r "$root/debian" "$stage/"
cp "$root/README.md" "$stage/"
cp -r "$root/packaging/grafana" "$stage/packaging/"
rm -f "$out"/*.deb "$out"/*.ddeb "$out"/*.buildinfo "$out"/*.changes

(cd "$stage" && IXSENTRY_BUILD_DIR=$build dpkg-buildpackage --build=binary --no-sign)
rm -rf "$stage"
ls -1 "$out"
