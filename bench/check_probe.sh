#!/usr/bin/env bash
# Checks the frame probe against counts it takes no part in, on each SDL 1.2
# installed (as scripts/bench finds them), for the viewer and the floor:
#  - one run under apitrace with the probe preloaded first: the program's
#    frames and spin calls must equal the recording's glXSwapBuffers and
#    glRotatef about +y (on sdl12-compat the program's swaps are the ones
#    after the library's blit; the one it presents while setting the mode is
#    not the program's), and the spin the probe unwrapped must equal the
#    recorded angles' sum;
#  - one run under time(1): processor time and peak memory must match what
#    the kernel reported for the process when it ended.
# Usage: bench/check_probe.sh [SECONDS]   (after scripts/bench has built build-release/)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-3}
build=${BENCH_BUILD_DIR:-$root/build-release}
probe=$build/bench/libframe_probe.so
[[ -e $probe ]] || { echo "check_probe: no $probe; run scripts/bench first" >&2; exit 2; }

work=$(mktemp -d)
xvfb_pid=
trap '[[ -n $xvfb_pid ]] && kill "$xvfb_pid" 2>/dev/null; rm -rf "$work"' EXIT
source "$root/scripts/xvfb.sh"
start_xvfb
cp "$root/Texture.png" "$work/"
export XDG_RUNTIME_DIR=$work/runtime
mkdir -m 700 "$XDG_RUNTIME_DIR"

sdl_kind() { if grep -qa SDL12COMPAT_ "$1"; then echo sdl12-compat; else echo classic; fi; }
linked=$(ldd "$build/app/twistview" | awk '$1 == "libSDL-1.2.so.0" { print $3 }' | xargs readlink -f)
paths=("")
compat_dir=/usr/lib/$(gcc -print-multiarch 2>/dev/null || echo x86_64-linux-gnu)/sdl12-compat
[[ $(sdl_kind "$linked") == classic && -e $compat_dir/libSDL-1.2.so.0 ]] && paths+=("$compat_dir")

# stop PID: Escape, as a user ends a run, then wait for the end.
stop() {
  sleep "$seconds"
  xdotool key Escape >/dev/null 2>&1 || true
  for _ in $(seq 100); do kill -0 "$1" 2>/dev/null || break; sleep 0.1; done
  wait "$1" || true
}

failed=0
for libpath in "${paths[@]}"; do
  lib=$(LD_LIBRARY_PATH=$libpath ldd "$build/app/twistview" | awk '$1 == "libSDL-1.2.so.0" { print $3 }' | xargs readlink -f)
  sdl=$(sdl_kind "$lib")
  for prog in app/twistview bench/floor; do
    name="$sdl $(basename "$prog")"
    rm -f "$work/a" "$work/b" "$work/time" "$work/run.trace"
    ( cd "$work" && export LD_LIBRARY_PATH=$libpath PROBE_OUT=$work/a PROBE_T0=$EPOCHREALTIME P=$probe BIN=$build/$prog &&
      exec apitrace trace --api gl -o "$work/run.trace" sh -c 'LD_PRELOAD=$P:$LD_PRELOAD exec "$BIN"' ) \
      >/dev/null 2>&1 &
    stop $!
    ( cd "$work" && export LD_LIBRARY_PATH=$libpath &&
      exec /usr/bin/time -f "%U %S %M" -o "$work/time" env PROBE_OUT="$work/b" PROBE_T0=$EPOCHREALTIME \
        LD_PRELOAD="$probe" "$build/$prog" ) >/dev/null 2>&1 &
    stop $!
    apitrace dump --color=never "$work/run.trace" |
      awk -v name="$name" -v sdl="$sdl" -v probe="$(cat "$work/a")" -v res="$(cat "$work/b")" -v t="$(cat "$work/time")" '
        /glBlitFramebuffer\(/ { blit = 1 }
        /glXSwapBuffers\(/ { swaps++; if (sdl == "classic" || blit) own++; blit = 0 }
        /glRotatef\(angle = .*x = 0, y = 1, z = 0\)/ {
          match($0, /angle = [-0-9.e+]*/); a = -substr($0, RSTART + 8, RLENGTH - 8)
          if (rotations++) { d = a - last; while (d < 0) d += 360; sum += d }
          last = a }
        END {
          split(probe, p, " "); split(res, r, " "); split(t, k, " ")
          cpu = k[1] + k[2]
          ok = p[1] == own && p[10] == rotations && (p[4] - sum) ^ 2 < 1e-4 &&
               (r[7] - cpu) ^ 2 < 0.03 ^ 2 && r[9] == k[3]
          printf "%-22s recorded %d swaps, %d the program'"'"'s, %d spin calls, %.3f deg; probe %d frames, %d spin calls, %.3f deg\n",
                 name, swaps, own, rotations, sum, p[1], p[10], p[4]
          printf "%-22s time(1) %.2f s CPU, %d KB peak; probe %.2f s CPU, %d KB peak: %s\n",
                 "", cpu, k[3], r[7], r[9], ok ? "agree" : "DISAGREE"
          exit !ok }' || failed=1
  done
done
exit "$failed"
