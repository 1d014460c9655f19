/*
 * Holds the texts as one constant table and finds a row by exact key with a binary search over a
 * separate list of row pointers, so STRINGS keeps the order in which the rows are written.
 */
#include "i18n/catalogue.h"

#include <algorithm>
#include <vector>

namespace corvane::i18n {

namespace {

constexpr CatalogueRow kRows[] = {
#include "i18n/catalogue.inc"
};

// Row pointers sorted by key, built once on first lookup.
const std::vector<const CatalogueRow*>& sorted_index() {
  static const std::vector<const CatalogueRow*> index = [] {
    std::vector<const CatalogueRow*> v;
    v.reserve(std::size(kRows));
    for (const auto& row : kRows) v.push_back(&row);
    std::sort(v.begin(), v.end(), [](auto* a, auto* b) { return a->key < b->key; });
    return v;
  }();
  return index;
}

}  // namespace

const std::span<const CatalogueRow> STRINGS{kRows};

const CatalogueRow* find_row(std::string_view key) {
  const auto& index = sorted_index();
  auto it =
      std::lower_bound(index.begin(), index.end(), key,
                       [](const CatalogueRow* row, std::string_view k) { return row->key < k; });
  // A missing key lands on its next larger neighbour or on the end, hence both tests.
  if (it == index.end() || (*it)->key != key) return nullptr;
  return *it;
}

}  // namespace corvane::i18n
