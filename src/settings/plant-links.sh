#!/bin/sh
# Plants linked folders for the Windows build's settings tests, which cannot make links
# themselves under Wine (its CreateSymbolicLinkW makes none); Wine shows a Linux link to a
# folder as a reparse point. Usage: plant-links.sh DIR (recreated from scratch).
set -eu
d=$1
rm -rf "$d"
mkdir -p "$d"
for c in folder upper backups; do
  mkdir -p "$d/$c-elsewhere"
  printf '{"root only":true}' >"$d/$c-elsewhere/secret"
  mkdir -p "$d/$c"
done
ln -s "$d/folder-elsewhere" "$d/folder/Cursor"
ln -s "$d/upper-elsewhere" "$d/upper/OpenAI"
mkdir -p "$d/backups/Cursor"
printf '{"version":1}' >"$d/backups/Cursor/hooks.json"
ln -s "$d/backups-elsewhere" "$d/backups/backups"
