/*
 * Opens the SDL2 shared library on first use and fills a table of its function pointers, keeping
 * either the table or the reason the load failed. A function-local static holds the result, so the
 * load runs once and a failure is never retried.
 */
#include "toolkit/window/sdl_library.h"

#include <dlfcn.h>

namespace zivo::window {

namespace {

constexpr const char* kSoname = "libSDL2-2.0.so.0";

struct Loaded {
  SdlLibrary library;
  bool ok = false;
  std::string why;
};

Loaded Load() {
  Loaded out;
  // Kept for the life of the process: SDL's own threads and atexit work may outlive the backend.
  void* handle = dlopen(kSoname, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* e = dlerror();
    out.why = e ? e : kSoname;
    return out;
  }
// Each listed name is looked up as SDL_<name> and cast to that SDL declaration's type; the first
// missing name stops the load with ok still false.
#define ZIVO_SDL_RESOLVE(name)                                                               \
  out.library.name = reinterpret_cast<decltype(&::SDL_##name)>(dlsym(handle, "SDL_" #name)); \
  if (!out.library.name) {                                                                   \
    out.why = std::string(kSoname) + " has no SDL_" #name;                                   \
    return out;                                                                              \
  }
  ZIVO_SDL_FUNCTIONS(ZIVO_SDL_RESOLVE)
#undef ZIVO_SDL_RESOLVE
  out.ok = true;
  return out;
}

Loaded& TheLibrary() {
  static Loaded loaded = Load();
  return loaded;
}

}  // namespace

const SdlLibrary* LoadSdl(std::string* why) {
  Loaded& l = TheLibrary();
  if (!l.ok) {
    if (why)
      *why = l.why;
    return nullptr;
  }
  return &l.library;
}

const SdlLibrary& Sdl() {
  return TheLibrary().library;
}

}  // namespace zivo::window
