/* Preloaded into sanitizer and valgrind runs only: libraries stay mapped at
 * exit, so a leak report can name the library that made the block (Mesa's
 * driver is unloaded before the leak check runs, and its blocks would show
 * as "unknown module"). */
int dlclose(void* handle) {
  (void)handle;
  return 0;
}
