#!/usr/bin/env bash
# Idle cost of the desktop program: installs the built program into a temporary prefix (or uses
# the executable given as first argument), starts it offscreen with a fresh data folder (so the
# first-run guide is open and trading is off), lets it settle, then reads the process's own CPU
# time (utime + stime of /proc/<pid>/stat) over a window and prints it as percent of one core.
# Also lists the files of the data folder written during the window: an idle program writes none.
# Stops the program with SIGTERM. Goal: <= 0.5 % of one core.
#
#   bench/idle_cpu.sh [executable]    IDLE_SETTLE=15 IDLE_SECONDS=60 BUILD_DIR=build
set -euo pipefail
cd "$(dirname "$0")/.."

settle=${IDLE_SETTLE:-15}
window=${IDLE_SECONDS:-60}
build_dir=${BUILD_DIR:-build}

work=$(mktemp -d "${TMPDIR:-/tmp}/qm-idle.XXXXXX")
pid=
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null || true
    sleep 2
    kill -KILL "$pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

if [ $# -ge 1 ]; then
  exe=$(realpath "$1")
  # A program run from its build tree takes the source checkout as its data folder: never fresh.
  dir=$(dirname "$exe")
  while [ "$dir" != / ]; do
    if [ -f "$dir/CMakeCache.txt" ]; then
      echo "$exe lies in the build tree $dir: give an installed copy, or no argument to install one" >&2
      exit 2
    fi
    dir=$(dirname "$dir")
  done
else
  cmake --install "$build_dir" --prefix "$work/app" >/dev/null
  exe="$work/app/quillmarsh"
fi

# Every folder the program looks at points into the temporary folder, so the run sees a fresh
# user: its own data folder, key file, lock files, Wine prefix and temporary files.
mkdir -p "$work/local" "$work/config" "$work/run" "$work/wine" "$work/tmp" "$work/home"
chmod 700 "$work/run"
export HOME="$work/home" LOCALAPPDATA="$work/local" XDG_DATA_HOME="$work/local" XDG_CONFIG_HOME="$work/config" \
  XDG_RUNTIME_DIR="$work/run" WINEPREFIX="$work/wine" TEMP="$work/tmp" TMPDIR="$work/tmp" \
  QT_QPA_PLATFORM=offscreen
unset APPDATA ProgramFiles 'ProgramFiles(x86)' QUILLMARSH_DATA_ROOT 2>/dev/null || true

"$exe" >"$work/stdout.log" 2>"$work/stderr.log" &
pid=$!

cpu_ticks() {
  # Fields after the parenthesised command name: state is field 3, utime 14, stime 15.
  local stat rest
  stat=$(cat "/proc/$pid/stat") || return 1
  rest=${stat##*) }
  # shellcheck disable=SC2086
  set -- $rest
  echo $((${12} + ${13}))
}

sleep "$settle"
if ! kill -0 "$pid" 2>/dev/null; then
  echo "the program ended during the settle time; its error output:" >&2
  cat "$work/stderr.log" >&2
  exit 1
fi

hz=$(getconf CLK_TCK)
touch "$work/window-start"
start_ticks=$(cpu_ticks)
start_ns=$(date +%s%N)
sleep "$window"
if ! end_ticks=$(cpu_ticks 2>/dev/null); then
  echo "the program ended during the measured window; its error output:" >&2
  cat "$work/stderr.log" >&2
  exit 1
fi
end_ns=$(date +%s%N)

elapsed_ms=$(((end_ns - start_ns) / 1000000))
cpu_ms=$(((end_ticks - start_ticks) * 1000 / hz))
written=$(find "$work/local" -type f -newer "$work/window-start" 2>/dev/null | sed "s|^$work/local/||" | sort)

kill -TERM "$pid"
status=0
for _ in $(seq 50); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.2
done
if kill -0 "$pid" 2>/dev/null; then
  echo "the program did not stop within 10 s of SIGTERM" >&2
  status=1
  kill -KILL "$pid" 2>/dev/null || true
fi
wait "$pid" 2>/dev/null || true
pid=

awk -v c="$cpu_ms" -v e="$elapsed_ms" 'BEGIN {
  printf "idle CPU: %d ms of CPU in %.1f s = %.2f %% of one core (goal <= 0.5 %%)\n", c, e / 1000, 100 * c / e }'
if [ -n "$written" ]; then
  echo "files written while idle:"
  echo "$written" | sed 's/^/  /'
else
  echo "files written while idle: none"
fi
exit $status
