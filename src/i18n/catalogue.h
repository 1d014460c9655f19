// The message catalogue: every user-visible text that exists in Turkish and English, one row per
// dotted key ("panel.disk_free"), compiled into the program.
//
// Texts are UTF-8 and may hold line breaks, HTML fragments and named placeholders ("{count}",
// "{km:.1f}"); the placeholder names of a row are the same in both languages. Lookup is by exact
// key; an unknown key gives no row. Constant for the life of the process: safe from any thread.
#pragma once

#include <span>
#include <string_view>

namespace corvane::i18n {

struct CatalogueRow {
  std::string_view key;
  std::string_view tr;  // Turkish
  std::string_view en;  // English
};

// All rows, grouped as the interface uses them (app, settings, …, out).
extern const std::span<const CatalogueRow> STRINGS;

// The row of `key`, or nullptr when the catalogue has none.
const CatalogueRow* find_row(std::string_view key);

}  // namespace corvane::i18n
