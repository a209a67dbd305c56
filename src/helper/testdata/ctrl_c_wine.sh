#!/usr/bin/env bash
# `quorvane.exe helper` under Wine, ended by Ctrl+C: Linux SIGINT on the Wine process is
# delivered to the program as CTRL_C_EVENT. It must finish its round, log "helper stopped",
# release its lock and exit with 0.
# Usage: ctrl_c_wine.sh WINE_RUN QUORVANE_EXE (run in the build folder)
set -u
wine_run=$1 exe=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
dir=$tmp/Quorvane
mkdir -p "$dir/bin" "$tmp/home"
cp "$exe" "$dir/bin/quorvane.exe"
cat >"$dir/config.json" <<JSON
{"backend_url": "http://127.0.0.1:9", "helper_token": "t", "langfuse_url": "http://127.0.0.1:9",
 "laptop_id": "lap-wine", "name": "Dev Example", "home": "Z:$tmp/home"}
JSON
echo '{"created_at": "2026-01-01T00:00:00Z", "chats": {}, "files": {}}' >"$dir/preinstall.json"
"$wine_run" "$dir/bin/quorvane.exe" helper >"$tmp/out" 2>&1 &
pid=$!
for _ in $(seq 600); do
  [ -f "$dir/state.json" ] && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
[ -f "$dir/state.json" ] || { echo "no round finished"; cat "$tmp/out"; kill "$pid"; exit 1; }
kill -INT "$pid"
rc=0
for _ in $(seq 300); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$pid" 2>/dev/null; then echo "still running after the interrupt"; kill -9 "$pid"; exit 1; fi
wait "$pid" || rc=$?
log=$dir/helper/helper.log
fail=0
[ "$rc" = 0 ] || { echo "exit code $rc, want 0"; fail=1; }
grep -q 'helper 1.2.2 started for Dev Example (lap-wine)' "$log" || { echo "no start line"; fail=1; }
tail -n 1 "$log" | grep -q ' helper stopped$' || { echo "last line is not 'helper stopped'"; fail=1; }
[ ! -e "$dir/helper/helper.lock" ] || { echo "lock left behind"; fail=1; }
[ "$fail" = 0 ] || { echo "--- log"; cat "$log"; echo "--- output"; cat "$tmp/out"; }
exit "$fail"
