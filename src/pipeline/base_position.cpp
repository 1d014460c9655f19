/*
 * Turns a base position given as text, as a table row or in an observation header into an ECEF
 * antenna point, and measures how far it lies from the base file's own fixes. Text passes from
 * field splitting through finite-number parsing to a range check, and table rows go through the
 * same checks as single positions. find_base_entry then picks the row for a file, and
 * antenna_point raises its mark by the antenna height. The average from own_position_average is
 * meant as the second argument of check_base_position. No state is kept between calls.
 */
#include "pipeline/base_position.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>

#include <fmt/format.h>

#include "core/constants.h"
#include "core/text.h"
#include "ppk/spp.h"
#include "rinex/obs_reader.h"

namespace corvane::pipeline {

namespace fs = std::filesystem;

namespace {

// Comma-separated fields with their blanks trimmed.
std::vector<std::string_view> split_fields(std::string_view text) {
  // The fields are views into `text`, which must outlive them. Empty text still gives one empty
  // field, so callers may read f[0] unchecked.
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    std::string_view f = text.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    while (!f.empty() && (f.front() == ' ' || f.front() == '\t')) f.remove_prefix(1);
    while (!f.empty() && (f.back() == ' ' || f.back() == '\t' || f.back() == '\r'))
      f.remove_suffix(1);
    out.push_back(f);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// Infinities and NaN are dropped here because NaN compares false with every limit and would slip
// through the range checks below.
std::optional<double> finite_number(std::string_view text) {
  auto v = core::parse_double(text);
  if (!v || !std::isfinite(*v)) return std::nullopt;
  return v;
}

// Three finite numbers, or the error naming the field that is not one.
Parsed<core::Vec3> three_numbers(std::string_view text, const char* form) {
  const auto f = split_fields(text);
  if (f.size() != 3)
    return {std::nullopt,
            fmt::format("expected {} (three numbers separated by commas), got \"{}\"", form, text)};
  core::Vec3 v;
  for (int i = 0; i < 3; ++i) {
    auto n = finite_number(f[static_cast<std::size_t>(i)]);
    if (!n)
      return {std::nullopt, fmt::format("\"{}\" is not a number", f[static_cast<std::size_t>(i)])};
    v[i] = *n;
  }
  return {v, {}};
}

// A column heading's field: a word ("lat", "Latitude (deg)", "X [m]"), perhaps in quotes, never a
// number: a mistyped coordinate ("39.45x") starts with a digit and is not one.
bool heading_word(std::string_view f) {
  if (!f.empty() && (f.front() == '"' || f.front() == '\'')) f.remove_prefix(1);
  if (f.empty() || finite_number(f)) return false;
  // std::isalpha is undefined for negative values, which a plain char above 0x7F can have.
  const unsigned char c = static_cast<unsigned char>(f.front());
  return std::isalpha(c) || c >= 0x80;  // a letter, or the start of a non-ASCII one
}

constexpr double kMinHeight = -1000.0, kMaxHeight = 10000.0;

Parsed<core::Vec3> llh_to_ecef(const core::Vec3& llh) {
  const double lat = llh[0], lon = llh[1], h = llh[2];
  if (lat < -90.0 || lat > 90.0)
    return {std::nullopt, fmt::format("latitude {} is outside -90 .. 90 degrees", lat)};
  // Both longitude conventions pass: 350 and -10 give the same point. 360 itself is refused.
  if (lon < -180.0 || lon >= 360.0)
    return {std::nullopt, fmt::format("longitude {} is outside -180 .. 360 degrees", lon)};
  if (h < kMinHeight || h > kMaxHeight)
    return {std::nullopt, fmt::format("ellipsoidal height {} m is outside -1000 .. 10000 m", h)};
  return {core::geodetic_to_ecef(lat * core::DEG2RAD, lon * core::DEG2RAD, h), {}};
}

Parsed<core::Vec3> checked_xyz(const core::Vec3& xyz) {
  // Near the centre the geodetic height is meaningless; the norm check comes first.
  const double h = xyz.norm() > 6.0e6 ? core::ecef_to_geodetic(xyz).height : -1.0e9;
  // A point within 6000 km of the centre arrives with h = -1.0e9 and so fails here. No valid point
  // is lost, since even the poles are about 6357 km out.
  if (h < kMinHeight || h > kMaxHeight)
    return {std::nullopt, fmt::format("ECEF position {:.3f},{:.3f},{:.3f} is not within 10 km of "
                                      "the Earth's surface",
                                      xyz[0], xyz[1], xyz[2])};
  return {xyz, {}};
}

}  // namespace

std::string_view base_source_name(BaseSource source) {
  switch (source) {
    case BaseSource::User:
      return "user";
    case BaseSource::Table:
      return "table";
    case BaseSource::Header:
      break;
  }
  return "header";
}

// A zero height returns the mark bit for bit, without rounding from the geodetic conversion.
// Otherwise a pure "up" vector is rotated into ECEF at the mark: at latitude 0, longitude 0, a
// height of 2 m adds 2 m to X.
core::Vec3 antenna_point(const UserBasePosition& user) {
  if (user.antenna_height == 0.0) return user.mark_ecef;
  const auto g = core::ecef_to_geodetic(user.mark_ecef);
  return user.mark_ecef +
         core::enu_to_ecef(core::Vec3(0.0, 0.0, user.antenna_height), g.lat, g.lon);
}

BasePosition from_user(const UserBasePosition& user) {
  return {antenna_point(user), user.antenna_height, BaseSource::User};
}

// The header's antenna height is only carried along for reporting; it is not added to the
// position.
std::optional<BasePosition> from_header(const rinex::RinexHeader& header) {
  if (!header.approx_xyz) return std::nullopt;
  return BasePosition{*header.approx_xyz, header.antenna_delta_hen[0], BaseSource::Header};
}

Parsed<core::Vec3> parse_llh(std::string_view text) {
  auto t = three_numbers(text, "LAT,LON,H");
  if (!t.value) return t;
  return llh_to_ecef(*t.value);
}

Parsed<core::Vec3> parse_xyz(std::string_view text) {
  auto t = three_numbers(text, "X,Y,Z");
  if (!t.value) return t;
  return checked_xyz(*t.value);
}

Parsed<double> parse_antenna_height(std::string_view text) {
  auto v = finite_number(text);
  if (!v) return {std::nullopt, fmt::format("antenna height \"{}\" is not a number", text)};
  if (*v < 0.0 || *v > 100.0)
    return {std::nullopt, fmt::format("antenna height {} m is outside 0 .. 100 m", *v)};
  return {v, {}};
}

// Faults are collected over the whole text instead of stopping at the first. `entries` still holds
// the good rows then, so callers must look at `errors` first.
BaseTable parse_base_table(std::string_view text) {
  BaseTable table;
  const auto lines = core::split_lines(text);
  bool first_content = true;
  std::map<std::string, int> seen;  // folded name -> line
  for (std::size_t k = 0; k < lines.size(); ++k) {
    const int line_no = static_cast<int>(k) + 1;
    std::string_view line = lines[k];
    if (k == 0 && line.substr(0, 3) == "\xEF\xBB\xBF") line.remove_prefix(3);  // spreadsheet BOM
    const auto f = split_fields(line);
    if ((f.size() == 1 && f[0].empty()) || (!f[0].empty() && f[0].front() == '#')) continue;
    const bool heading =
        first_content && f.size() >= 4 &&
        std::all_of(f.begin() + 1, f.end(), [](auto w) { return heading_word(w); });
    // Cleared before the field count is checked, so even a faulty first line ends the chance of a
    // heading.
    first_content = false;
    if (heading) continue;
    auto fail = [&](const std::string& why) {
      table.errors.push_back(fmt::format("line {}: {}", line_no, why));
    };
    if (f.size() != 4 && f.size() != 5) {
      fail(
          "expected base file, three coordinates and an optional antenna height separated by "
          "commas");
      continue;
    }
    if (f[0].empty()) {
      fail("the base file name is empty");
      continue;
    }
    core::Vec3 triple;
    bool numbers = true;
    for (int i = 0; i < 3 && numbers; ++i) {
      auto n = finite_number(f[static_cast<std::size_t>(i) + 1]);
      if (!n) {
        fail(fmt::format("\"{}\" is not a number", f[static_cast<std::size_t>(i) + 1]));
        numbers = false;
      } else {
        triple[i] = *n;
      }
    }
    if (!numbers) continue;
    // The two forms cannot be confused: the largest valid degree triple has a norm near 10,007,
    // while a surface point in ECEF exceeds 6.3 million. For example, 39.5,-0.4,50 has a norm of
    // about 64 and is read as degrees.
    auto pos = triple.norm() > 1.0e6 ? checked_xyz(triple) : llh_to_ecef(triple);
    if (!pos.value) {
      fail(pos.error);
      continue;
    }
    BaseEntry e;
    e.base = std::string(f[0]);
    e.position.mark_ecef = *pos.value;
    e.line = line_no;
    if (f.size() == 5) {
      auto h = parse_antenna_height(f[4]);
      if (!h.value) {
        fail(h.error);
        continue;
      }
      e.position.antenna_height = *h.value;
    }
    const auto [it, fresh] = seen.emplace(core::ascii_lower(e.base), line_no);
    if (!fresh) {
      fail(fmt::format("{} is listed again (first on line {})", e.base, it->second));
      continue;
    }
    table.entries.push_back(std::move(e));
  }
  return table;
}

// The result points into `table.entries` and is valid only while the table lives unchanged. The
// first match in table order wins.
const BaseEntry* find_base_entry(const BaseTable& table, const fs::path& base_file) {
  const std::string name = core::ascii_lower(base_file.filename().string());
  for (const auto& e : table.entries) {
    const fs::path p(e.base);
    if (p.has_parent_path()) {
      std::error_code ec;
      // With `ec`, a path that does not exist counts as no match instead of throwing, and the
      // search goes on.
      if (fs::equivalent(p, base_file, ec)) return &e;
    } else if (core::ascii_lower(e.base) == name) {
      return &e;
    }
  }
  return nullptr;
}

std::optional<OwnPosition> own_position_average(const fs::path& base_obs, const rinex::NavData& nav,
                                                std::string_view systems, double spacing_s,
                                                int max_epochs) {
  rinex::ObsReader reader(base_obs);
  std::vector<core::Vec3> fixes;
  rinex::EpochObs epoch;
  std::optional<core::GPSTime> last;
  std::optional<core::Vec3> seed = reader.header().approx_xyz;
  while (static_cast<int>(fixes.size()) < max_epochs && reader.next(epoch)) {
    // The 1 ms tolerance keeps epochs with slightly early time tags: at 10 s spacing, 9.9995 s
    // after the last one is accepted.
    if (last && epoch.time - *last < spacing_s - 1e-3) continue;
    // Set before solving, so a failed epoch also waits a full spacing, though it does not count
    // towards `max_epochs`.
    last = epoch.time;
    const auto s = ppk::solve_spp(epoch, nav, seed, ppk::SPP_DEFAULT_MASK, systems);
    if (!s.valid) continue;
    fixes.push_back(s.position);
    seed = s.position;
  }
  if (fixes.empty()) return std::nullopt;
  // A robust centre first, so that a few wild fixes do not drag the mean.
  core::Vec3 median;
  for (int c = 0; c < 3; ++c) {
    std::vector<double> v;
    for (const auto& p : fixes) v.push_back(p[c]);
    // Only the middle element needs its sorted place. With an even count the upper middle is
    // taken: index 2 of 4.
    std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
    median[c] = v[v.size() / 2];
  }
  OwnPosition own;
  core::Vec3 sum = core::Vec3::Zero();
  for (const auto& p : fixes)
    if ((p - median).norm() <= 30.0) {
      sum += p;
      ++own.epochs;
    }
  // The component-wise median need not be near any fix: offsets (100,0,0), (0,100,0) and (0,0,100)
  // have median (0,0,0), 100 m from each. This return prevents a division by zero.
  if (own.epochs == 0) return std::nullopt;
  own.ecef = sum / static_cast<double>(own.epochs);
  return own;
}

// Both limits are exclusive: 4 m is shown without a warning, and exactly 5 m does not warn yet.
BaseCheck check_base_position(const core::Vec3& in_use, const core::Vec3& own) {
  BaseCheck c;
  c.difference_m = (in_use - own).norm();
  c.show = c.difference_m > BASE_SHOW_DIFFERENCE_M;
  c.warn = c.difference_m > BASE_WARN_DIFFERENCE_M;
  return c;
}

}  // namespace corvane::pipeline
