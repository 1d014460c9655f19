// What these dialogs need from the desktop's colour themes, supplied once by the start sequence:
// the theme choices in table order, how to apply one to the whole application, and the active
// palette's colours. Until then: the three theme codes, no style sheet, the dark palette's colours.
// UI thread only.
#pragma once

#include <functional>
#include <vector>

#include <QString>

namespace corvane::ui {

struct ThemeChoice {
  QString code;
  QString name_key;  // catalogue key of the name shown in the current language
};

struct DialogTheme {
  std::vector<ThemeChoice> themes;
  std::function<void(const QString& code)> apply;      // style sheet of that theme, app-wide
  std::function<QString(const QString& role)> colour;  // "accent", "input", "text", "line", ...
};

DialogTheme& dialog_theme();
// The colour of a palette role through the hook, or the dark theme's value.
QString theme_colour(const QString& role);
// Applies a theme through the hook ("dark" for an empty code); nothing without a hook.
void apply_theme(const QString& code);

}  // namespace corvane::ui
