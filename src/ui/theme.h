// Colour themes of the desktop application: one style-sheet template filled with a palette of
// twelve named colours, so every theme styles the same widgets the same way.
//
// stylesheet() also makes its palette the active one, which pal() answers from (widgets that
// paint colours themselves read it). UI thread only.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "core/platform.h"

namespace corvane::ui {

// Colour roles, in the order of the palettes below.
inline constexpr std::array<std::string_view, 12> PALETTE_ROLES = {
    "bg",     "panel",   "panel2", "line",  "text",   "muted",
    "accent", "accent2", "input",  "hover", "danger", "sel_text"};

struct Theme {
  std::string_view code;
  std::string_view name_key;                // catalogue key of the name in the theme choice
  std::array<std::string_view, 12> colors;  // by PALETTE_ROLES
};

// The themes in the order of the settings dialog's choice.
extern const std::array<Theme, 3> TEMALAR;

// The style sheet of `code` ("dark" for an unknown code); its palette becomes the active one.
std::string stylesheet(std::string_view code = "dark");
// The same for a given system family and check mark path (the font rule differs on macOS).
std::string stylesheet_for(std::string_view code, core::platform::SystemKind system,
                           const std::string& check_mark_path);

// The active palette's colour for `role`; `fallback` for an unknown role or before any style sheet
// was built.
std::string pal(std::string_view role, std::string_view fallback = "#888888");

// Forgets the active palette (tests).
void _reset_active_palette();

}  // namespace corvane::ui
