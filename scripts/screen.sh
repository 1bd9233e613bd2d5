# Sourced by debian/tests/smoke and scripts/check-local-install: what a
# screenshot (a PNG of the whole screen) shows, through ImageMagick.
# Shares of the screen: lit pixels, and pixels bluer than green (the
# picture's blue tiles; the plain material colour has green equal to blue).
lit_share() { convert "$1" -colorspace gray -threshold 8% -format "%[fx:mean]" info:; }
# (Channel arithmetic, not -fx: ImageMagick 7's -fx writes a stray "list".)
blue_share() {
  convert "$1" -separate \( -clone 1 -clone 2 -compose minus_dst -composite \) -delete 0-2 -threshold 4% \
    -format "%[fx:mean]" info:
}
# The middle of the lit part, in thousandths of the screen's width and height.
lit_centre() {
  convert "$1" +repage -fuzz 8% -trim \
    -format "%[fx:int(1000*(page.x+w/2)/page.width)] %[fx:int(1000*(page.y+h/2)/page.height)]" info:
}
above() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a > b) }'; }
# The tube, textured: a lit twentieth of the screen at least, a fifth of
# it blue tiles.
textured_tube() {
  local lit blue
  lit=$(lit_share "$1") blue=$(blue_share "$1")
  above "$lit" 0.05 && above "$blue" "$(awk -v l="$lit" 'BEGIN { print l / 5 }')"
}
# Until "$@" succeeds, every 0.1 s for at most $1 s.
wait_for() {
  local tries=$(($1 * 10))
  shift
  while ! "$@"; do
    ((--tries > 0)) || return 1
    sleep 0.1
  done
}
