/*
 * Groups the files of one folder into recordings by their names. find_sets lists and sorts the
 * regular files, split_name cuts each name into stem and extension, and files with equal stems
 * join one set. Extension keys are upper case with a dot from split_name on, and LidarSet::get
 * brings its argument to the same form before comparing.
 */
#include "lidar/lidar_set.h"

#include <algorithm>
#include <cctype>
#include <fstream>

#include "core/log.h"

namespace corvane::lidar {

namespace fs = std::filesystem;

namespace {

std::string upper(std::string_view s) {
  std::string out(s);
  // toupper is undefined for negative values, which a plain char may hold, hence the cast.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

bool all_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Splits "DJI_<14 digits>_<4 digits>_L.<letters>" into stem and upper-case extension.
std::optional<std::pair<std::string, std::string>> split_name(const std::string& name) {
  // "DJI_" + 14 + "_" + 4 + "_L" = 25 characters of stem.
  constexpr std::size_t stem_len = 25;
  // The shortest name that passes has 27 characters (stem, dot, one letter), which keeps the fixed
  // offsets below inside the string.
  if (name.size() < stem_len + 2 || name.compare(0, 4, "DJI_") != 0) return std::nullopt;
  const std::string_view v(name);
  if (!all_digits(v.substr(4, 14)) || v[18] != '_' || !all_digits(v.substr(19, 4)) ||
      v.substr(23, 2) != "_L" || v[stem_len] != '.')
    return std::nullopt;
  const std::string_view ext = v.substr(stem_len + 1);
  if (ext.empty() || !std::all_of(ext.begin(), ext.end(), [](char c) {
        return std::isalpha(static_cast<unsigned char>(c)) != 0;
      }))
    return std::nullopt;
  return std::make_pair(std::string(v.substr(0, stem_len)), "." + upper(ext));
}

}  // namespace

std::optional<fs::path> LidarSet::get(std::string_view ext) const {
  std::string key = upper(ext);
  if (key.empty() || key.front() != '.') key.insert(key.begin(), '.');
  for (const auto& [e, p] : files)
    if (e == key) return p;
  return std::nullopt;
}

std::uintmax_t LidarSet::size_bytes() const {
  std::uintmax_t total = 0;
  for (const auto& [e, p] : files) {
    std::error_code ec;
    const auto n = fs::file_size(p, ec);
    // On failure file_size returns the largest value of its type, so adding it unchecked would
    // wrap the sum.
    if (!ec) total += n;
  }
  return total;
}

std::string LidarSet::model() const {
  const auto ldr = get(".LDR");
  if (!ldr) return {};
  std::ifstream f(*ldr, std::ios::binary);
  char head[24];
  // A file shorter than 24 bytes fails this read and gives an empty code.
  if (!f.read(head, sizeof head)) return {};
  if (std::string_view(head, 3) != "LDR") return {};
  std::string out;
  for (int i = 22; i < 24; ++i) {
    const auto c = static_cast<unsigned char>(head[i]);
    if (c >= 0x20 && c < 0x7f)
      out += static_cast<char>(c);
    else
      out += "\xEF\xBF\xBD";
  }
  return out;
}

std::vector<LidarSet> find_sets(const fs::path& folder) {
  std::vector<fs::path> names;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code fec;
    if (it->is_regular_file(fec)) names.push_back(it->path());
  }
  // An error part way through the listing also ends here; the names found so far are dropped, so
  // no set is built from a partial list.
  if (ec) {
    core::logger("lidar.sets")->warn("cannot list {}: {}", folder.string(), ec.message());
    return {};
  }
  std::sort(names.begin(), names.end());

  std::vector<LidarSet> sets;
  for (const auto& p : names) {
    const auto parts = split_name(p.filename().string());
    if (!parts) continue;
    const auto& [stem, ext] = *parts;
    if (std::find(EXTS.begin(), EXTS.end(), ext) == EXTS.end()) continue;
    auto it =
        std::find_if(sets.begin(), sets.end(), [&](const LidarSet& s) { return s.stem == stem; });
    if (it == sets.end()) {
      sets.push_back(LidarSet{stem, folder, {}});
      it = sets.end() - 1;
    }
    // Names that differ just in the case of the extension give the same key; the first in sorted
    // order is kept.
    if (!it->get(ext)) it->files.emplace_back(ext, p);
  }
  // A set can be judged only after the whole listing, since its files arrive one at a time.
  std::erase_if(sets, [](const LidarSet& s) { return !s.get(".LDR") || !s.get(".RPOS"); });
  return sets;
}

}  // namespace corvane::lidar
