#!/bin/sh
# Starts or stops a background devstack for a ctest fixture.
#   fixture.sh start PROGRAM DIR [TOKEN] [PUBLIC:SECRET]
#   fixture.sh stop DIR
# start wipes DIR/data, runs devstack on a free port and returns once DIR/port
# holds the port; devstack's output goes to DIR/devstack.log, its pid to DIR/pid.
set -eu

# A stopped devstack may linger as a zombie until its adopter reaps it.
alive() { [ -r "/proc/$1/status" ] && ! grep -q '^State:.*Z' "/proc/$1/status" 2>/dev/null; }

cmd=${1:-}
case "$cmd" in
start)
  prog=$2 dir=$3 token=${4:-devstack-token} keys=${5:-pk-lf-devstack:sk-lf-devstack}
  mkdir -p "$dir"
  if [ -f "$dir/pid" ]; then "$0" stop "$dir" || true; fi
  rm -rf "$dir/data" "$dir/port"
  # Own session and no inherited pipes, so ctest does not wait for it.
  setsid "$prog" --port 0 --data "$dir/data" --token "$token" --langfuse-keys "$keys" \
    --port-file "$dir/port" </dev/null >"$dir/devstack.log" 2>&1 &
  echo $! >"$dir/pid"
  i=0
  while [ ! -s "$dir/port" ]; do
    i=$((i + 1))
    if [ $i -gt 100 ] || ! alive "$(cat "$dir/pid")"; then
      echo "devstack did not start:" >&2
      cat "$dir/devstack.log" >&2
      exit 1
    fi
    sleep 0.1
  done
  echo "devstack on 127.0.0.1:$(cat "$dir/port") (pid $(cat "$dir/pid"))"
  ;;
stop)
  dir=$2
  [ -f "$dir/pid" ] || exit 0
  pid=$(cat "$dir/pid")
  rm -f "$dir/pid"
  kill "$pid" 2>/dev/null || exit 0
  i=0
  while alive "$pid"; do
    i=$((i + 1))
    if [ $i -gt 100 ]; then
      kill -9 "$pid" 2>/dev/null || true
      break
    fi
    sleep 0.1
  done
  ;;
*)
  echo "usage: fixture.sh start PROGRAM DIR [TOKEN] [PUBLIC:SECRET] | stop DIR" >&2
  exit 2
  ;;
esac
