#!/usr/bin/env bash
# The depth demo's refusals, run on the real binary: a pair of two sizes, an output it cannot
# write, an image beyond the engine's size limits or scaled to nothing and a range beyond its
# bounds each give status 1 and their reason before any frame runs; the cases at the limits pass
# those checks.
#
#   flash_demo_refusals_test.sh DEMO WORK_DIR pair|out|limits
set -uo pipefail
demo=$1
work=$2
group=$3
rm -rf "$work" && mkdir -p "$work" && cd "$work" || exit 1

# A binary colour image of W x H random pixels.
ppm() { { printf 'P6\n%d %d\n255\n' "$1" "$2"; head -c $(($1 * $2 * 3)) /dev/urandom; } >"$3"; }
ppm 1282 16 wide.ppm # halved to 641 x 8 by the demo's default scale, as narrow.ppm is not
ppm 641 8 narrow.ppm
ppm 32 16 tall.ppm
ppm 32 8 short.ppm
ppm 4000 16 w4000.ppm
ppm 4001 16 w4001.ppm
ppm 16 4032 h4032.ppm
ppm 16 4033 h4033.ppm
mkdir dir.png
mkfifo fifo.png
printf 'keep' >kept.png

failures=0
# check NAME STATUS WHEN TEXT ARGS...: the demo run with ARGS exits with STATUS and prints TEXT on
# standard error; WHEN "before" means it stopped before reading the pair into the engine (no
# "pair" line), "after" that it got that far, and no frame ran in either case.
check() {
  local name=$1 status=$2 when=$3 text=$4
  shift 4
  local out err rc
  out=$(timeout 60 "$demo" "$@" 2>err.txt)
  rc=$?
  err=$(cat err.txt)
  local fault=""
  [ "$rc" -eq "$status" ] || fault+=" status $rc, not $status;"
  grep -qF -- "$text" <<<"$err" || fault+=" no \"$text\" on standard error;"
  if [ "$when" = before ]; then
    grep -q '^pair ' <<<"$out" && fault+=" it read the pair into the engine;"
  else
    grep -q '^pair ' <<<"$out" || fault+=" it stopped before the engine;"
  fi
  grep -q 'frame:' <<<"$out" && fault+=" a frame ran;"
  if [ -n "$fault" ]; then
    echo "FAIL $name:$fault"
    printf '  stdout: %s\n  stderr: %s\n' "$out" "$err"
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
}

sizes='the two images differ in size:'
if [ "$group" = pair ]; then
  check sizes_differ_before_scaling 1 before "$sizes wide.ppm is 1282 x 16, narrow.ppm is 641 x 8" \
    wide.ppm narrow.ppm --range -8 0 --out picture.png
  check sizes_differ_in_height 1 before "$sizes short.ppm is 32 x 8, tall.ppm is 32 x 16" \
    short.ppm tall.ppm --range -8 0 --out picture.png
fi

if [ "$group" = out ]; then
  check out_is_a_directory 1 before "cannot write $work: it is a directory" --out "$work"
  check out_directory_with_an_image_name 1 before "cannot write dir.png: it is a directory" \
    --out dir.png
  check out_without_extension 1 before "cannot write picture: its extension is no image format" \
    --out picture
  check out_unknown_extension 1 before "cannot write picture.unknownext: its extension" \
    --out picture.unknownext
  check out_in_a_missing_directory 1 before \
    "cannot write missing/picture.png: No such file or directory" --out missing/picture.png
  check out_in_an_unwritable_place 1 before "cannot write /sys/picture.png: " \
    --out /sys/picture.png
  check out_not_a_regular_file 1 before "cannot write fifo.png: it is not a regular file" \
    --out fifo.png
fi

if [ "$group" = limits ]; then
  limit='the engine takes at most 4000 x 4032'
  refused='the depth engine refused the context (status 8): '
  check width_beyond_the_limit 1 before "the pair is 4001 x 16 pixels at the demo's scale; $limit" \
    w4001.ppm w4001.ppm --scale 1 --range -8 0 --out picture.png
  check height_beyond_the_limit 1 before "the pair is 16 x 4033 pixels at the demo's scale; $limit" \
    h4033.ppm h4033.ppm --scale 1 --range -8 0 --out picture.png
  # A scale that leaves no row (8 x 0.05 rounds to 0) is refused, not thrown by the resize.
  check scale_leaves_no_pixel 1 before "--scale 0.05 leaves no pixel of the 32 x 8 pair" \
    short.ppm short.ppm --scale 0.05 --range -8 0 --out picture.png
  # At the size limits the pair reaches the engine, whose buffers over the widest range pass 4 GiB.
  check width_at_the_limit 1 after "${refused}the device, its driver or its runtime" \
    w4000.ppm w4000.ppm --scale 1 --range -16384 16384 --out picture.png
  check height_at_the_limit 1 after "16 x 4032 pixels over 32769 disparities" \
    h4032.ppm h4032.ppm --scale 1 --range -16384 16384 --out picture.png

  bounds='the engine takes disparities within -16384 .. 16384'
  check range_min_above_max 1 before "--range 5 1: MIN is above MAX" --range 5 1
  check range_below_the_bound 1 before "--range -16385 0: $bounds" --range -16385 0
  check range_above_the_bound 1 before "--range 0 16385: $bounds" --range 0 16385
  # Numbers beyond 32 bits are no disparity: the usage (status 2), not the range of their low
  # bits (4294967296 .. 4294967300 would be 0 .. 4), and so is a text that is no number.
  check range_beyond_32_bits 2 before "usage: " --range 4294967296 4294967300
  check range_below_32_bits 2 before "usage: " --range -4294967200 0
  check range_of_no_number 2 before "usage: " --range "" 0
  # The widest range passes the range check and the output check: the pair's sizes stop it.
  check range_at_the_bounds 1 before "$sizes" short.ppm tall.ppm --range -16384 16384 \
    --out kept.png
fi

# The output check leaves no file it created and does not change one that exists.
[ -e picture.png ] && { echo "FAIL the output check left picture.png behind"; failures=$((failures + 1)); }
[ "$(cat kept.png)" = keep ] || { echo "FAIL the output check changed kept.png"; failures=$((failures + 1)); }

[ "$failures" -eq 0 ] && echo "all refusals as expected"
exit $((failures > 0))
