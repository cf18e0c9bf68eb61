#!/usr/bin/env bash
# The README's promise for a new user: after `scripts/tour`, every klia command runs from the
# tour's build without another command. Runs the tour, then the README's site examples with the
# tour's klia alone: probe, compare, swap with its status and undo, spy install with a session
# through the folder, its status, trace show and remove, a recorded probe replayed, and
# `cmake --install` of the tour's build, whose klia then runs a probe too. Each step must succeed;
# the site folder must be byte for byte as it was after undo and remove.
set -euo pipefail
cd "$(dirname "$0")/../.."
scripts/tour

build="$PWD/build/tour"
klia="$build/tools/klia/klia"
work="$(mktemp -d "${TMPDIR:-/tmp}/mviahlp-tour-build.XXXXXX")"
trap 'rm -rf -- "$work"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
cd "$work"
# Only what this script sets: a person's shell may hold any of these.
unset HWLINK_VBOARD_GEOMETRY HWLINK_VBOARD_TRACE HWLINK_SPY_TARGET HWLINK_SPY_TRACE HWLINK_SPY_GUARD \
      HWLINK_SPY_REPLAY HWLINK_SPY_SECRETS LD_LIBRARY_PATH LD_PRELOAD
export HWLINK_VBOARD_IMAGE="$work/board.img"

run() {
  echo "== klia $*"
  "$klia" "$@"
}

run board create --users 8
run format --yes --check-word 0x1234
run probe --pages 2
run compare --old "$build/lib/libmviahlp.so.1" --new "$build/lib/libmviahlp.so.1" --folder compare

# A program's folder: its own library (another build: one byte more) beside the virtual board.
mkdir site
cp "$build/lib/libmviahlp.so.1" site/libmviahlp.so.1
printf '\0' >>site/libmviahlp.so.1
cp "$build/lib/libhwlink32.so" site/libhwlink32.so
cp -p site/libmviahlp.so.1 site-library.before
cp -p site/libhwlink32.so site-transport.before

run swap site --library "$build/lib/libmviahlp.so.1"
run swap --status site
run swap --undo site
cmp site/libmviahlp.so.1 site-library.before

run spy install site --trace "$work/site.jsonl" --guard read-only
run --library site/libmviahlp.so.1 info
run spy status site
run trace show site.jsonl
run spy remove site
cmp site/libhwlink32.so site-transport.before
if [ "$(ls site)" != "$(printf 'libhwlink32.so\nlibmviahlp.so.1')" ]; then
  echo "the site folder holds more than before: $(ls site | tr '\n' ' ')" >&2
  exit 1
fi

echo "== HWLINK_VBOARD_TRACE=probe.jsonl klia probe; klia trace replay probe.jsonl -- klia probe"
HWLINK_VBOARD_TRACE="$work/probe.jsonl" "$klia" probe --pages 2 >/dev/null
run trace replay probe.jsonl -- "$klia" probe --pages 2

echo "== cmake --install build/tour"
cmake --install "$build" --prefix "$work/prefix"
"$work/prefix/bin/klia" probe --pages 2 >/dev/null
echo "the README's site examples ran from the tour's build, and its install works"
