#!/usr/bin/env bash
# The layer check passes a tree that keeps the level order and names the offending line otherwise.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
check="$here/../../scripts/check-layers"
fixtures="$here/../data/layer_check"
status=0

"$check" "$fixtures/good" >/dev/null 2>&1 || { echo "FAIL: good tree rejected"; status=1; }

out="$("$check" "$fixtures/upward" 2>&1)" && { echo "FAIL: upward include accepted"; status=1; }
grep -q "brightloom/base/json_file.cpp:3: 'base' (level 0) includes higher folder 'market' (level 1)" <<<"$out" \
  || { echo "FAIL: upward include not named: $out"; status=1; }

out="$("$check" "$fixtures/flat" 2>&1)" && { echo "FAIL: flat core file accepted"; status=1; }
grep -q "brightloom/loose.h: core source outside a subsystem folder" <<<"$out" \
  || { echo "FAIL: flat file not named: $out"; status=1; }

"$check" "$here/../../src" >/dev/null || { echo "FAIL: the source tree breaks the level order"; status=1; }
[ "$status" -eq 0 ] && echo "check-layers: all cases pass"
exit "$status"
