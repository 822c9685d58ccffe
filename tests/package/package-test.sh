#!/usr/bin/env bash
# Builds the Debian package from the build tree given, unpacks it into a temporary folder with
# dpkg-deb -x, and runs the unpacked program without a display: --version and --help must work.
# Then builds the publisher's package (--deployment) with the deployment file of a demo publisher
# on 127.0.0.1 and, as root in a private mount namespace where the package's /etc lies over the
# system's, installs the demo game with the unpacked program as the desktop entry starts it, the
# deployment file found through the search order (skipped with a message otherwise).
set -euo pipefail
build=$(cd "$1" && pwd)
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
publisher=
cleanup() {
  if [ -n "$publisher" ] && kill -0 "$publisher" 2>/dev/null; then
    kill -TERM "$publisher" 2>/dev/null || true
    wait "$publisher" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
skip=77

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
if dpkg-deb -c "$deb" | grep -q '\./etc/'; then
  echo "FAIL: without --deployment the package has no /etc files"; exit 1
fi
dpkg-deb -f "$deb" Depends | grep -q 'libqt6widgets6' || { echo "FAIL: Depends lacks the Qt libraries"; exit 1; }
dpkg-deb -f "$deb" Depends | grep -q 'qt6-translations-l10n' || { echo "FAIL: Depends lacks Qt's translations"; exit 1; }
grep -qx 'Exec=VoxaneDownloader --from-desktop' "$work/root/usr/share/applications/voxane-downloader.desktop" ||
  { echo "FAIL: the desktop entry does not say that it starts the program"; exit 1; }

program="$work/root/usr/bin/VoxaneDownloader"
cd "$work"
version=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$program" --version)
echo "--version: $version"
grep -q "1\.12\.20" <<<"$version" || { echo "FAIL: --version does not name the version"; exit 1; }
help=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$program" --help)
grep -q -- "--console" <<<"$help" || { echo "FAIL: --help does not show the terminal options"; exit 1; }
# No deployment file anywhere, and none built in: the places searched are named, status 2.
if [ -e /etc/voxane-downloader/deployment.json ]; then
  echo "(this machine has /etc/voxane-downloader/deployment.json: the case of no file at all is not run)"
else
  status=0
  out=$(env -u VOXANE_DEPLOYMENT XDG_CONFIG_HOME="$work/none" "$program" --console --install-dir "$work/game" 2>&1) ||
    status=$?
  [ "$status" = 2 ] && grep -q 'no deployment file was found' <<<"$out" &&
    grep -qF "$work/none/voxane-downloader/deployment.json" <<<"$out" &&
    grep -qF "/etc/voxane-downloader/deployment.json" <<<"$out" ||
    { echo "FAIL: without a deployment file (status $status): $out"; exit 1; }
fi
echo "package test passed"

# The publisher's package: a demo publisher's deployment file, whose caBundle is relative.
"$build/bin/voxane-publisher" generate-demo --out "$work/content" --size 2M --archives 2 >/dev/null
"$build/bin/voxane-publisher" serve --state "$work/state" --content "$work/content" --mode cdn \
  --port-file "$work/ports.env" >"$work/publisher.log" 2>&1 &
publisher=$!
for _ in $(seq 300); do  # at most 30 s
  [ -s "$work/ports.env" ] && break
  kill -0 "$publisher" 2>/dev/null || { cat "$work/publisher.log"; echo "FAIL: the demo publisher did not start"; exit 1; }
  sleep 0.1
done
[ -s "$work/ports.env" ] || { echo "FAIL: the demo publisher did not get ready within 30 s"; exit 1; }
grep -q '"caBundle":"ca.pem"' "$work/state/deployment.json" || { echo "FAIL: the demo's caBundle is not relative"; exit 1; }

deb=$("$source_dir/scripts/package" --build-dir "$build" --deployment "$work/state/deployment.json" | tail -n 1)
conffiles=$(dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles)
[ "$conffiles" = $'/etc/voxane-downloader/deployment.json\n/etc/voxane-downloader/ca.pem' ] ||
  { echo "FAIL: the conffiles are: $conffiles"; exit 1; }
rm -rf "$work/root"
dpkg-deb -x "$deb" "$work/root"
cmp "$work/state/deployment.json" "$work/root/etc/voxane-downloader/deployment.json" ||
  { echo "FAIL: the package's deployment file is not the one given"; exit 1; }
cmp "$work/state/ca.pem" "$work/root/etc/voxane-downloader/ca.pem" || { echo "FAIL: caBundle not beside it"; exit 1; }
[ "$(stat -c %a "$work/root/etc/voxane-downloader/deployment.json")" = 644 ] ||
  { echo "FAIL: the deployment file is not readable by every player"; exit 1; }
echo "publisher's package: $deb"

if [ "$(id -u)" != 0 ] || ! unshare -m --propagation private true 2>/dev/null; then
  echo "SKIP: running the unpacked package against /etc needs root and a private mount namespace"
  exit "$skip"
fi
home="$work/home"
mkdir -p "$home" "$work/config"
touch "$home/notes.txt"
status=0
(cd "$home" && unshare -m --propagation private sh -c '
  mount -t overlay overlay -o "lowerdir=$1/root/etc:/etc" /etc || exit 77
  exec env -u VOXANE_DEPLOYMENT -u XDG_STATE_HOME -u DISPLAY -u WAYLAND_DISPLAY HOME="$2" \
    XDG_CONFIG_HOME="$1/config" "$1/root/usr/bin/VoxaneDownloader" --from-desktop --console \
    --install-dir "$2/Games/VOXANE"' sh "$work" "$home") >"$work/run.log" 2>&1 || status=$?
cat "$work/run.log"
if [ "$status" = 77 ]; then
  echo "SKIP: no overlay mount for the package's /etc"
  exit "$skip"
fi
[ "$status" = 0 ] || { echo "FAIL: the unpacked program ended with status $status"; exit 1; }
[ -n "$(find "$home/Games/VOXANE" -type f | head -n 1)" ] || { echo "FAIL: nothing was installed"; exit 1; }
[ -s "$home/.local/state/voxane-downloader/VOXANE.ini" ] || { echo "FAIL: VOXANE.ini is not in the state folder"; exit 1; }
top=$(cd "$home" && ls -A | tr '\n' ' ')
[ "$top" = ".local Games notes.txt " ] || { echo "FAIL: the home folder's top level holds: $top"; exit 1; }
echo "the unpacked publisher's package installed the demo game"
