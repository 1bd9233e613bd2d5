# Sourced by scripts/run and scripts/bench: start_xvfb [WIDTHxHEIGHT] starts
# a private Xvfb (1024x768 unless told) on a free display, waits until it
# takes connections, and sets DISPLAY and xvfb_pid. The caller kills it (its
# EXIT trap). -noreset: a server that resets when its last client leaves
# refuses connections while it does, and the next program started then
# fails to open the display.
start_xvfb() {
  local number size=${1:-1024x768}
  exec 3< <(Xvfb -displayfd 1 -noreset -screen 0 "${size}x24" -nolisten tcp 2>/dev/null)
  xvfb_pid=$!
  read -r -t 10 number <&3
  export DISPLAY=":$number"
}
