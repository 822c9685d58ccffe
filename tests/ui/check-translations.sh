#!/usr/bin/env bash
# Fails while a text of the window (a tr() or QCoreApplication::translate() of src/ui/) has no
# finished English form in translations/voxane_en.ts: lupdate reads the sources into a copy of the
# file, and every message it leaves unfinished is listed. The core's texts are checked by
# tests/common/TextsTest.cpp.
#
#   tests/ui/check-translations.sh LUPDATE SOURCE_DIR
set -euo pipefail
lupdate=$1 source=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$source/translations/voxane_en.ts" "$work/voxane_en.ts"
"$lupdate" -silent -locations none -no-obsolete -I "$source/src" "$source/src/ui" -ts "$work/voxane_en.ts"
missing=$(grep -B1 'type="unfinished"' "$work/voxane_en.ts" | grep -o '<source>.*' || true)
if [ -n "$missing" ]; then
  echo "texts of the window without an English form in translations/voxane_en.ts:"
  echo "$missing"
  echo "(cmake --build build --target update_translations, then fill in their <translation>)"
  exit 1
fi
echo "every text of the window has its English form ($(grep -c '<message>' "$work/voxane_en.ts") texts)"
