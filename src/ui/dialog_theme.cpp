/*
 * Routes colour lookups and theme changes through two optional hooks in one shared table, falling
 * back to built-in dark colours while no colour hook is set.
 */
#include "ui/dialog_theme.h"

#include <map>

namespace corvane::ui {

// The reference is mutable and the table is a function-local static, so hooks assigned through it
// are seen by later calls.
DialogTheme& dialog_theme() {
  static DialogTheme theme{{{"dark", QStringLiteral("theme.dark")},
                            {"light", QStringLiteral("theme.light")},
                            {"ocean", QStringLiteral("theme.ocean")}},
                           nullptr,
                           nullptr};
  return theme;
}

QString theme_colour(const QString& role) {
  const auto& t = dialog_theme();
  if (t.colour) return t.colour(role);
  static const std::map<QString, QString> dark{
      {"bg", "#0b1220"},    {"panel", "#111a2c"}, {"panel2", "#16213a"}, {"line", "#1e293b"},
      {"text", "#e2e8f0"},  {"muted", "#94a3b8"}, {"accent", "#14b8a6"}, {"accent2", "#0d9488"},
      {"input", "#0e1626"}, {"hover", "#1b2740"}, {"danger", "#ef4444"}, {"sel_text", "#04121f"}};
  const auto it = dark.find(role);
  // An unknown role gives mid grey.
  return it == dark.end() ? QStringLiteral("#888888") : it->second;
}

void apply_theme(const QString& code) {
  const auto& t = dialog_theme();
  if (t.apply) t.apply(code.isEmpty() ? QStringLiteral("dark") : code);
}

}  // namespace corvane::ui
