#!/usr/bin/env bash
# Builds the Debian package from the build tree given, unpacks it into a temporary folder with
# dpkg-deb -x, and runs the unpacked program without a display: --version and --help must work.
set -euo pipefail
build=$(cd "$1" && pwd)
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

deb=$("$source_dir/scripts/package" --build-dir "$build" | tail -n 1)
echo "package: $deb"
case $(basename "$deb") in
  voxane-downloader_*_*.deb) ;;
  *) echo "FAIL: unexpected package name $(basename "$deb")"; exit 1 ;;
esac

dpkg-deb -x "$deb" "$work/root"
for f in usr/bin/VoxaneDownloader usr/share/applications/voxane-downloader.desktop \
         usr/share/icons/hicolor/256x256/apps/voxane-downloader.png \
         usr/share/metainfo/com.voxane.VoxaneDownloader.metainfo.xml \
         usr/share/man/man1/VoxaneDownloader.1.gz usr/share/doc/voxane-downloader/copyright; do
  [ -e "$work/root/$f" ] || { echo "FAIL: the package lacks $f"; exit 1; }
done
if dpkg-deb -c "$deb" | grep -q voxane-publisher; then
  echo "FAIL: voxane-publisher belongs to the publisher, not to the player's package"; exit 1
fi
dpkg-deb -f "$deb" Depends | grep -q 'libqt6widgets6' || { echo "FAIL: Depends lacks the Qt libraries"; exit 1; }
dpkg-deb -f "$deb" Depends | grep -q 'qt6-translations-l10n' || { echo "FAIL: Depends lacks Qt's translations"; exit 1; }

program="$work/root/usr/bin/VoxaneDownloader"
cd "$work"
version=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$program" --version)
echo "--version: $version"
grep -q "1\.12\.20" <<<"$version" || { echo "FAIL: --version does not name the version"; exit 1; }
help=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$program" --help)
grep -q -- "--console" <<<"$help" || { echo "FAIL: --help does not show the terminal options"; exit 1; }
echo "package test passed"
