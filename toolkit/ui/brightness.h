// Light or dark: of a theme, and of the desktop the tree is shown on.
#pragma once

namespace zivo::ui {

enum class Brightness { light, dark };

}  // namespace zivo::ui
