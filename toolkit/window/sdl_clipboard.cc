#include "toolkit/window/sdl_clipboard.h"

#include <SDL.h>

#include <string>

#include "base/format/format.h"

namespace zivo::window {

bool SdlClipboard::SetText(std::string_view text) {
  return SDL_SetClipboardText(base::ToValidUtf8(text).c_str()) == 0;
}

std::string SdlClipboard::GetText() const {
  char* text = SDL_GetClipboardText();
  if (!text)
    return {};
  std::string out = base::ToValidUtf8(text);
  SDL_free(text);
  return out;
}

}  // namespace zivo::window
