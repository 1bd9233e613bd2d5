# Sourced by scripts/run and scripts/bench: start_xvfb starts a private
# Xvfb on a free display, waits until it takes connections, and sets
# DISPLAY and xvfb_pid. The caller kills it (its EXIT trap).
start_xvfb() {
  local number
  exec 3< <(Xvfb -displayfd 1 -screen 0 1024x768x24 -nolisten tcp 2>/dev/null)
  xvfb_pid=$!
  read -r -t 10 number <&3
  export DISPLAY=":$number"
}
