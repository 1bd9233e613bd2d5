#pragma once

#include <dlfcn.h>

// For a library preloaded into a program (LD_PRELOAD) that defines one of
// the program's functions to watch it: the definition its own hides, the
// next one in the lookup order, as a pointer of type F.
//
// In an unnamed namespace on purpose: RTLD_NEXT looks from the object that
// calls dlsym. Were Next an ordinary template, two preloads built with it
// (the observer and the resize storm) would share one exported copy, the
// first loaded one's, and the second preload's lookups would start from the
// first preload and find the second's own definition again: endless
// recursion.
namespace {

template <typename F>
F Next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace
