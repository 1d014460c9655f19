/*
 * Builds Qt style sheets by replacing named placeholders in one text template with a theme's
 * colours. stylesheet_for picks the theme, writes its colours into a shared map and fills the
 * template from an extended copy of it; stylesheet calls it with the running system's values. pal
 * reads the same map, so it answers with the colours of the last sheet built, whether or not that
 * sheet was applied to a widget. The map has no lock, so building and reading belong on one
 * thread.
 */
#include "ui/theme.h"

#include <map>

namespace corvane::ui {

// Colours are matched to PALETTE_ROLES by position alone: index 6 is "accent", so "dark" gets
// #14b8a6 there. Swapping two entries swaps their roles, and a list shorter than twelve still
// compiles but leaves empty colours at its end. The first theme is also the fallback for unknown
// codes, so its place matters beyond the order of the choice.
const std::array<Theme, 3> TEMALAR = {{
    {"dark",
     "theme.dark",
     {"#0b1220", "#111a2c", "#16213a", "#1e293b", "#e2e8f0", "#94a3b8", "#14b8a6", "#0d9488",
      "#0e1626", "#1b2740", "#ef4444", "#04121f"}},
    {"light",
     "theme.light",
     {"#eef1f6", "#ffffff", "#f4f6fa", "#d9e0ea", "#0f172a", "#5b687e", "#0b7a99", "#096480",
      "#ffffff", "#e3eaf3", "#c2352f", "#ffffff"}},
    {"ocean",
     "theme.ocean",
     {"#070d1c", "#0c1630", "#122042", "#1f3463", "#dbe6fb", "#8a9fc9", "#5b9dff", "#2f6fe0",
      "#0a1328", "#17294f", "#ef5b6b", "#04101f"}},
}};

namespace {

// The palette of the last style sheet built; empty before the first.
std::map<std::string, std::string, std::less<>>& active_palette() {
  // The transparent std::less<> lets find take a string_view without building a std::string for
  // each lookup.
  static std::map<std::string, std::string, std::less<>> palette;
  return palette;
}

// The comparison is exact and case-sensitive, so "Ocean" is unknown and yields the first theme.
// The reference stays valid because it points into the constant table.
const Theme& theme_for(std::string_view code) {
  for (const auto& t : TEMALAR)
    if (t.code == code) return t;
  return TEMALAR[0];
}

// The template with {role} placeholders; {font} and {tick} are the font rule and the check mark.
constexpr std::string_view TEMPLATE = R"CSS(
QWidget { background: {bg}; color: {text}; {font} font-size: 13px; }
QMainWindow, QDialog { background: {bg}; }
QFrame#card { background: {panel}; border: 1px solid {line}; border-radius: 12px; }
QLabel { background: transparent; }
QLabel#title { font-size: 17px; font-weight: 700; }
QLabel#accent { color: {accent}; font-weight: 600; }
QLabel#muted { color: {muted}; }
QLabel#warning { color: {danger}; font-weight: 600; }
QLabel#logo { background: qlineargradient(x1:0, y1:0, x2:1, y2:1, stop:0 {accent}, stop:1 #0ea5e9); color: {sel_text}; font-weight: 800; font-size: 15px; border-radius: 10px; padding: 6px 10px; }
QPushButton { background: {panel2}; border: 1px solid {line}; border-radius: 8px; padding: 7px 16px; }
QPushButton:hover { background: {hover}; border-color: {accent}; }
QPushButton:disabled { color: {muted}; }
QPushButton#primary { background: {accent}; color: {sel_text}; font-weight: 700; border: none; padding: 10px 22px; font-size: 14px; }
QPushButton#primary:hover { background: {accent2}; }
QPushButton#primary:disabled { background: {line}; color: {muted}; }
QPushButton#iconBtn { font-size: 17px; padding: 2px; min-width: 32px; max-width: 32px; min-height: 32px; max-height: 32px; }
QComboBox, QLineEdit, QDoubleSpinBox, QSpinBox { background: {input}; border: 1px solid {line}; border-radius: 8px; padding: 5px 9px; selection-background-color: {accent}; selection-color: {sel_text}; }
QComboBox:hover, QLineEdit:focus { border-color: {accent}; }
QComboBox QAbstractItemView { background: {panel}; border: 1px solid {line}; selection-background-color: {accent}; selection-color: {sel_text}; }
QTreeWidget, QTableWidget, QListWidget, QTextEdit { background: {panel}; border: 1px solid {line}; border-radius: 10px; alternate-background-color: {panel2}; }
QHeaderView::section { background: {panel2}; color: {muted}; border: none; border-bottom: 1px solid {line}; padding: 6px; font-weight: 600; }
QTableWidget::item:selected, QTreeWidget::item:selected { background: {accent}; color: {sel_text}; }
QProgressBar { background: {input}; border: 1px solid {line}; border-radius: 8px; text-align: center; min-height: 18px; color: {text}; }
QProgressBar::chunk { background: qlineargradient(x1:0, y1:0, x2:1, y2:0, stop:0 {accent2}, stop:1 {accent}); border-radius: 7px; }
QProgressBar#bar_fixed::chunk { background: #10b981; border-radius: 7px; }
QProgressBar#bar_float::chunk { background: #f59e0b; border-radius: 7px; }
QProgressBar#bar_single::chunk { background: #ef4444; border-radius: 7px; }
QCheckBox { spacing: 8px; }
QCheckBox::indicator { width: 18px; height: 18px; border-radius: 5px; border: 1.5px solid {muted}; background: {input}; }
QCheckBox::indicator:hover { border-color: {accent}; }
QCheckBox::indicator:checked { background: {accent}; border-color: {accent}; image: url({tick}); }
QTableWidget::indicator, QTreeWidget::indicator, QListWidget::indicator { width: 17px; height: 17px; border-radius: 5px; border: 1.5px solid {muted}; background: {input}; }
QTableWidget::indicator:hover, QTreeWidget::indicator:hover, QListWidget::indicator:hover { border-color: #10b981; }
QTableWidget::indicator:checked, QTreeWidget::indicator:checked, QListWidget::indicator:checked { background: #10b981; border-color: #10b981; image: url({tick}); }
QMenuBar { background: {bg}; }
QMenuBar::item { padding: 6px 10px; }
QMenuBar::item:selected { background: {hover}; border-radius: 6px; }
QMenu { background: {panel}; border: 1px solid {line}; }
QMenu::item:selected { background: {accent}; color: {sel_text}; }
QToolTip { background: {panel2}; color: {text}; border: 1px solid {accent}; border-radius: 6px; padding: 6px 8px; }
QStatusBar { background: {panel}; color: {muted}; border-top: 1px solid {line}; }
QScrollBar:vertical { background: transparent; width: 10px; }
QScrollBar::handle:vertical { background: {line}; border-radius: 5px; min-height: 30px; }
QScrollBar::handle:vertical:hover { background: {accent}; }
QScrollBar::add-line, QScrollBar::sub-line { height: 0px; }
QSplitter::handle { background: {line}; width: 2px; }
)CSS";

// Replaces every "{name}" of `values`; style-sheet braces ("{ ", " }") are left alone because no
// role is named by a space.
std::string fill(std::string_view tmpl,
                 const std::map<std::string, std::string, std::less<>>& values) {
  std::string out;
  // Only a guess that saves reallocations; the result may be shorter or longer.
  out.reserve(tmpl.size() * 2);
  // The loop header has no step because a replaced placeholder skips to after its closing brace,
  // while anything else advances by one character.
  for (std::size_t i = 0; i < tmpl.size();) {
    if (tmpl[i] == '{') {
      // In "QLabel { color: {muted}; }" the first brace pairs with the nearest closing one, giving
      // the name " color: {muted", which no role has. Only that one brace is copied, the scan goes
      // on, and "{muted}" is then found by itself.
      const auto close = tmpl.find('}', i + 1);
      if (close != std::string_view::npos) {
        const auto it = values.find(tmpl.substr(i + 1, close - i - 1));
        if (it != values.end()) {
          // The inserted value is not scanned again, so braces inside a check mark path stay as
          // they are.
          out += it->second;
          i = close + 1;
          continue;
        }
      }
    }
    // Also reached for an unknown name, which therefore stays in the sheet as written, braces
    // included.
    out += tmpl[i++];
  }
  return out;
}

}  // namespace

// Has a lasting side effect besides its result: the shared palette is replaced, so calling this
// just to inspect a sheet also changes what pal returns.
std::string stylesheet_for(std::string_view code, core::platform::SystemKind system,
                           const std::string& check_mark_path) {
  const Theme& theme = theme_for(code);
  auto& palette = active_palette();
  palette.clear();
  for (std::size_t i = 0; i < PALETTE_ROLES.size(); ++i)
    palette[std::string(PALETTE_ROLES[i])] = std::string(theme.colors[i]);
  // A copy, so that "font" and "tick" do not enter the active palette; pal("font") still gives its
  // fallback.
  auto values = palette;
  // The rule brings its own semicolon because the template puts another declaration right after
  // it. On macOS it is empty, which leaves the font family unset.
  values["font"] =
      system == core::platform::SystemKind::MacOS ? "" : "font-family: 'Segoe UI', sans-serif;";
  values["tick"] = check_mark_path;
  return fill(TEMPLATE, values);
}

std::string stylesheet(std::string_view code) {
  // Qt style sheets want forward slashes in url() on every system.
  return stylesheet_for(code, core::platform::system_kind(),
                        (core::platform::assets_dir() / "tik.svg").generic_string());
}

// Returns a copy, so the caller's text survives a later theme change. A widget that keeps it has
// to ask again after such a change.
std::string pal(std::string_view role, std::string_view fallback) {
  const auto& palette = active_palette();
  const auto it = palette.find(role);
  return it == palette.end() ? std::string(fallback) : it->second;
}

// Brings back the state before the first style sheet: pal gives its fallback until another one is
// built.
void _reset_active_palette() {
  active_palette().clear();
}

}  // namespace corvane::ui
