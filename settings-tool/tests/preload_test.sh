#!/usr/bin/env bash
# The fake camera preloaded into a program that knows nothing of it.
#   preload_test.sh PROBE PRELOAD_LIBRARY
set -euo pipefail
probe=$1
library=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
passes=0

check() {  # check NAME EXPECTED ACTUAL
  if [ "$2" == "$3" ]; then
    echo "ok: $1"
    passes=$((passes + 1))
  else
    echo "FAILED: $1"; echo "  expected: $2"; echo "  actual:   $3"
    failures=$((failures + 1))
  fi
}

# No scenario: no node exists.
out=$(env LD_PRELOAD="$library" "$probe")
check "no scenario, no camera" "no camera" "$out"

# A camera on video7 beside a webcam on video2; the log records every call.
cat > "$work/scenario" <<'END'
[video2]
card = Webcam
[video7]
serial = 4242
firmware = 301
END
out=$(env LD_PRELOAD="$library" ORVIK_FAKECAM_SCENARIO="$work/scenario" \
  ORVIK_FAKECAM_LOG="$work/log" "$probe")
check "camera found and read" "index=7 serial=4242 firmware=301" "$out"
opens=$(grep -c '^open .* result=[0-9]' "$work/log" || true)
closes=$(grep -c '^close .* result=0' "$work/log" || true)
check "every open descriptor closed" "$opens" "$closes"
check "three descriptors opened" "3" "$opens"
check "serial request logged" "1" \
  "$(grep -c 'query=SET_CUR size=64 data=098300800140' "$work/log" || true)"

# The scenario file changes while the program runs: the camera is unplugged, then replaced.
cat > "$work/next" <<'END'
[video3]
serial = 777
firmware = 5
fail = get_cur 5
END
out=$(env LD_PRELOAD="$library" ORVIK_FAKECAM_SCENARIO="$work/scenario" "$probe" "$work/next" 2>&1)
check "scenario read again after a change" \
  "index=7 serial=4242 firmware=301
failed Input/output error. (System code: 5) 
failed Input/output error. (System code: 5) 
index=3 serial=-1 firmware=-1" "$(printf '%s\n' "$out" | tr -d '\r')"

# A malformed scenario is reported and plugs nothing.
printf '[video1]\ncolour = red\n' > "$work/bad"
out=$(env LD_PRELOAD="$library" ORVIK_FAKECAM_SCENARIO="$work/bad" "$probe" 2>&1)
check "malformed scenario reported" "fakecam: $work/bad: line 2: unknown key 'colour'
no camera" "$out"

echo "$passes passed, $failures failed"
[ "$failures" -eq 0 ]
