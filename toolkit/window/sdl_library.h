// SDL2 as the window backend uses it, loaded when a window is wanted rather than with the
// program: a headless run, and the program's start before its window, never map SDL's library or
// the many it brings (sound servers, Wayland, GBM) although only its X11 video is ever used.
//
// Internal to the SDL backend and its clipboard; UI thread only.
#pragma once

#include <SDL.h>
#include <SDL_syswm.h>

#include <string>

namespace zivo::window {

#define ZIVO_SDL_FUNCTIONS(X)       \
  X(ConvertPixels)                  \
  X(CreateRGBSurfaceWithFormatFrom) \
  X(CreateSystemCursor)             \
  X(CreateWindow)                   \
  X(DestroyWindow)                  \
  X(FreeCursor)                     \
  X(FreeSurface)                    \
  X(GetClipboardText)               \
  X(GetDisplayBounds)               \
  X(GetDisplayUsableBounds)         \
  X(GetError)                       \
  X(GetMouseState)                  \
  X(GetNumVideoDisplays)            \
  X(GetWindowBordersSize)           \
  X(GetWindowDisplayIndex)          \
  X(GetWindowFlags)                 \
  X(GetWindowID)                    \
  X(GetWindowPosition)              \
  X(GetWindowSize)                  \
  X(GetWindowSurface)               \
  X(GetWindowWMInfo)                \
  X(HideWindow)                     \
  X(Init)                           \
  X(InitSubSystem)                  \
  X(IsTextInputActive)              \
  X(LockSurface)                    \
  X(PollEvent)                      \
  X(PumpEvents)                     \
  X(Quit)                           \
  X(RaiseWindow)                    \
  X(RestoreWindow)                  \
  X(SetClipboardText)               \
  X(SetCursor)                      \
  X(SetHint)                        \
  X(SetTextInputRect)               \
  X(SetWindowIcon)                  \
  X(SetWindowInputFocus)            \
  X(SetWindowMinimumSize)           \
  X(SetWindowPosition)              \
  X(SetWindowSize)                  \
  X(ShowWindow)                     \
  X(StartTextInput)                 \
  X(StopTextInput)                  \
  X(UnlockSurface)                  \
  X(UpdateWindowSurface)            \
  X(UpdateWindowSurfaceRects)       \
  X(free)

// SDL's entry points, each SDL_<name> as <name>.
struct SdlLibrary {
#define ZIVO_SDL_MEMBER(name) decltype(&::SDL_##name) name = nullptr;
  ZIVO_SDL_FUNCTIONS(ZIVO_SDL_MEMBER)
#undef ZIVO_SDL_MEMBER
};

// Loads libSDL2-2.0.so.0 once and resolves the entry points; null, with why in `*why`, when the
// library or one of them is missing.
const SdlLibrary* LoadSdl(std::string* why);
// The library LoadSdl loaded; only after it succeeded.
const SdlLibrary& Sdl();

}  // namespace zivo::window
