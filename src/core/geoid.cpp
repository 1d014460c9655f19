/*
 * Reads a grid of geoid undulations from a Surfer, triplet, .npz or .gtx file into one in-memory
 * model and interpolates in it. GeoidModel::load picks the reader, and each reader ends in the
 * GeoidModel constructor, which checks the axes; grid rows follow latitude and columns longitude.
 * undulation interpolates between four nodes, and orthometric subtracts the result from an
 * ellipsoidal height. save_cache writes the model through the .npy codec into a zip archive that
 * load_npz can read back. load_bundled_geoid keeps one shared model for the whole process.
 */
#include "core/geoid.h"

#include <zip.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>

#include "core/error.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/text.h"

namespace corvane::core {

namespace fs = std::filesystem;

namespace {

// Stands for a cell without data in the grid; undulation turns it into an absent result.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Surfer marks cells without data with this value (or anything above it).
constexpr double kSurferBlank = 1.70141e38;

std::string path_text(const fs::path& p) {
  return p.string();
}

// Accepts a word only when the whole of it is a number, whatever the locale: "12.5" passes,
// "12.5m" does not. from_chars knows no leading '+', so that is removed first. It does accept
// "nan" and "inf", which is why callers test coordinates with isfinite. On false, out must not be
// used.
bool parse_double(std::string_view s, double& out) {
  if (s.empty()) return false;
  if (s.front() == '+') s.remove_prefix(1);
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && ptr == s.data() + s.size();
}

// A run of blanks and commas counts as one separator, so "1, 2" and "1,,2" both give two words.
// The words are views into `line` and must not outlive its text. npy_decode uses this too, where
// the shape text "5," gives the single word "5".
std::vector<std::string_view> split_blanks(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (std::isspace(static_cast<unsigned char>(line[i])) || line[i] == ','))
      ++i;
    std::size_t j = i;
    while (j < line.size() && !std::isspace(static_cast<unsigned char>(line[j])) && line[j] != ',')
      ++j;
    if (j > i) words.push_back(line.substr(i, j - i));
    i = j;
  }
  return words;
}

// Opened as binary because the same function feeds gtx_decode, whose bytes must arrive without
// newline translation.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Error("cannot open geoid grid " + path_text(path));
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Splits on LF, CR LF and CR.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The lines are views into `text`. Blank lines are kept, so the header of a Surfer grid is found
  // by line number; a terminator at the very end adds no empty line.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' || text[i] == '\r') {
      lines.push_back(text.substr(start, i - start));
      // Steps over the LF of a CR LF pair, which would otherwise count as an extra blank line.
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      start = i + 1;
    }
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// ---- Surfer ASCII grid -------------------------------------------------------------------------

GeoidModel load_surfer(const fs::path& path, std::string_view text) {
  auto bad = [&](const std::string& why) {
    return Error(path_text(path) + " is not a usable Surfer grid: " + why);
  };
  // The layout is the DSAA mark, the column and row counts, the x range, the y range, the z range
  // and then the values. The z range in lines[4] is not read, but it must be there.
  auto lines = split_lines(text);
  if (lines.size() < 5) throw bad("header incomplete");
  auto header_pair = [&](std::size_t line_no, double& a, double& b) {
    auto w = split_blanks(lines[line_no]);
    if (w.size() < 2 || !parse_double(w[0], a) || !parse_double(w[1], b) || !std::isfinite(a) ||
        !std::isfinite(b))
      throw bad("header line " + std::to_string(line_no + 1) + " does not hold two numbers");
  };
  double nxd = 0, nyd = 0, x0 = 0, x1 = 0, y0 = 0, y1 = 0;
  header_pair(1, nxd, nyd);
  header_pair(2, x0, x1);
  header_pair(3, y0, y1);
  // The counts are read as reals, so whole numbers are enforced here. The limit of 1e7 on each
  // keeps nx * ny at 1e14 or less, far inside a 64-bit size.
  if (nxd != std::floor(nxd) || nyd != std::floor(nyd) || nxd < 0 || nyd < 0 || nxd > 1e7 ||
      nyd > 1e7)
    throw bad("invalid column or row count");
  const auto nx = static_cast<std::size_t>(nxd);
  const auto ny = static_cast<std::size_t>(nyd);

  std::vector<double> values;
  // Reserves at most 16,777,216 values, so that a header with false counts cannot ask for a huge
  // block; a larger genuine grid simply grows the vector.
  values.reserve(std::min<std::size_t>(nx * ny, 1u << 24));
  // Line ends have no meaning among the values: a grid row may be spread over several lines, and
  // only the total is compared with nx * ny.
  for (std::size_t li = 5; li < lines.size(); ++li) {
    for (auto w : split_blanks(lines[li])) {
      double v = 0;
      if (!parse_double(w, v)) throw bad("value '" + std::string(w) + "' is not a number");
      values.push_back(v >= kSurferBlank ? kNaN : v);
    }
  }
  if (values.size() != nx * ny)
    throw bad(std::to_string(values.size()) + " values for a grid of " + std::to_string(nx) +
              " x " + std::to_string(ny));
  if (nx < 2 || ny < 2) throw bad("a grid needs at least two rows and two columns");

  // Each node is computed from both ends instead of by adding steps, so rounding does not build
  // up, and the last node is exactly `to`. From 36 to 42 with n = 4 gives 36, 38, 40, 42. n must
  // be at least 2, which the check above ensures.
  auto axis = [](double from, double to, std::size_t n) {
    std::vector<double> a(n);
    for (std::size_t i = 0; i < n; ++i)
      a[i] = from + (to - from) * static_cast<double>(i) / static_cast<double>(n - 1);
    a[n - 1] = to;
    return a;
  };
  GeoidGrid grid(static_cast<Eigen::Index>(ny), static_cast<Eigen::Index>(nx));
  // Values run along x first, starting at y0, so the first nx of them are row 0. The flat copy
  // relies on GeoidGrid storing its cells row by row.
  std::copy(values.begin(), values.end(), grid.data());
  return GeoidModel(axis(y0, y1, ny), axis(x0, x1, nx), std::move(grid), path.stem().string());
}

// ---- plain triplets ----------------------------------------------------------------------------

// Decides whether the first coordinate column is latitude. A column with values outside
// [-90, 90] can only be longitude; otherwise a single column lying wholly within Türkiye's
// latitudes is latitude; only then the comparison of the column means decides.
bool first_column_is_latitude(const std::vector<double>& c0, const std::vector<double>& c1) {
  auto leaves = [](const std::vector<double>& c) {
    return std::any_of(c.begin(), c.end(), [](double v) { return v < -90.0 || v > 90.0; });
  };
  if (leaves(c0)) return false;
  if (leaves(c1)) return true;
  auto within_tr = [](const std::vector<double>& c) {
    return std::all_of(c.begin(), c.end(), [](double v) { return v >= 35.5 && v <= 42.5; });
  };
  const bool w0 = within_tr(c0), w1 = within_tr(c1);
  // Decides when exactly one column fits: with 26..45 in the first and 36..42 in the second, w0 is
  // false and the second column is latitude. If both or neither fit, the means below decide.
  if (w0 != w1) return w0;
  auto mean = [](const std::vector<double>& c) {
    double s = 0;
    for (double v : c) s += v;
    return s / static_cast<double>(c.size());
  };
  const double m0 = mean(c0), m1 = mean(c1);
  // A larger first mean counts as latitude only between 34 and 44. Means of 40 and 28 make the
  // first column latitude; 45 and 35 make it longitude.
  if (m0 > m1) return m0 > 34.0 && m0 < 44.0;
  return true;
}

GeoidModel load_triplets(const fs::path& path, std::string_view text) {
  std::vector<double> c0, c1, n;
  for (auto line : split_lines(text)) {
    auto w = split_blanks(line);
    // Titles, comments and other lines that do not begin with three numbers are passed over
    // without an error; words after the third are ignored.
    if (w.size() < 3) continue;
    double a = 0, b = 0, v = 0;
    if (!parse_double(w[0], a) || !parse_double(w[1], b) || !parse_double(w[2], v)) continue;
    // A NaN coordinate would break the ordering that the sort and the binary searches below depend
    // on. The third value is not tested: a non-finite one acts as a cell without data.
    if (!std::isfinite(a) || !std::isfinite(b)) continue;
    c0.push_back(a);
    c1.push_back(b);
    n.push_back(v);
  }
  if (c0.empty()) throw Error("no numeric data in " + path_text(path));

  const bool lat_first = first_column_is_latitude(c0, c1);
  const auto& lat_col = lat_first ? c0 : c1;
  const auto& lon_col = lat_first ? c1 : c0;
  // Takes its argument by value because it sorts it, while the original columns must keep their
  // order to stay paired with n. Values are compared exactly: 36.1 and 36.10 are one node line,
  // 36.1 and 36.1000001 are two.
  auto distinct = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    return v;
  };
  auto lats = distinct(lat_col);
  auto lons = distinct(lon_col);
  const std::string incomplete = path_text(path) + " is not a complete regular grid";
  // More cells than nodes can never be complete; checking first avoids a huge allocation for
  // scattered points.
  if (lats.size() * lons.size() > n.size()) throw Error(incomplete);

  GeoidGrid grid(static_cast<Eigen::Index>(lats.size()), static_cast<Eigen::Index>(lons.size()));
  // Records which cells received a value. The count above is not enough when nodes repeat: four
  // lines for a 2 x 2 grid, two of them for the same node, pass it and still leave one cell empty.
  std::vector<char> filled(lats.size() * lons.size(), 0);
  for (std::size_t k = 0; k < n.size(); ++k) {
    // The axis was built from these same values, so lower_bound finds the exact node and not
    // merely a neighbour.
    auto i = std::lower_bound(lats.begin(), lats.end(), lat_col[k]) - lats.begin();
    auto j = std::lower_bound(lons.begin(), lons.end(), lon_col[k]) - lons.begin();
    grid(i, j) = n[k];  // a later duplicate overwrites an earlier one
    filled[static_cast<std::size_t>(i) * lons.size() + static_cast<std::size_t>(j)] = 1;
  }
  if (std::find(filled.begin(), filled.end(), 0) != filled.end()) throw Error(incomplete);
  return GeoidModel(std::move(lats), std::move(lons), std::move(grid), path.stem().string());
}

// ---- UTF-8 / UTF-32 for the archive's text member ----------------------------------------------

std::u32string utf8_to_utf32(std::string_view s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    // A byte that starts no recognised sequence, or one cut short by the end of the text, becomes
    // U+FFFD and is stepped over alone, so the loop always advances.
    char32_t cp = 0xFFFD;
    std::size_t len = 1;
    if (c < 0x80) {
      cp = c;
    } else if ((c >> 5) == 0x6 && i + 1 < s.size()) {
      // For the bytes C3 BC this gives (0x03 << 6) | 0x3C = 0xFC, the letter ü.
      cp = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu);
      len = 2;
    } else if ((c >> 4) == 0xE && i + 2 < s.size()) {
      cp = ((c & 0x0Fu) << 12) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 6) |
           (static_cast<unsigned char>(s[i + 2]) & 0x3Fu);
      len = 3;
    } else if ((c >> 3) == 0x1E && i + 3 < s.size()) {
      cp = ((c & 0x07u) << 18) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 12) |
           ((static_cast<unsigned char>(s[i + 2]) & 0x3Fu) << 6) |
           (static_cast<unsigned char>(s[i + 3]) & 0x3Fu);
      len = 4;
    }
    out.push_back(cp);
    i += len;
  }
  return out;
}

// ---- .npy header -------------------------------------------------------------------------------

std::string npy_wrap(const std::string& descr, const std::vector<std::int64_t>& shape,
                     const std::string& payload) {
  // Builds a version 1.0 .npy image. The header is a Python dict literal, so a one-dimensional
  // shape needs its trailing comma, "(5,)", while two dimensions read "(3, 4)" and an empty shape,
  // a scalar, reads "()".
  std::string dict = "{'descr': '" + descr + "', 'fortran_order': False, 'shape': (";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    dict += std::to_string(shape[i]);
    dict += (shape.size() == 1) ? "," : (i + 1 < shape.size() ? ", " : "");
  }
  dict += "), }";
  // Magic (6) + version (2) + length (2) + dict + padding + '\n' is a multiple of 64.
  std::size_t total = 10 + dict.size() + 1;
  // A dict of 60 characters makes total 71, so 57 blanks bring the whole to 128. The outer % 64
  // avoids a full extra block when total already fits.
  dict.append((64 - total % 64) % 64, ' ');
  dict.push_back('\n');
  // The explicit length is needed because the literal holds a zero byte, at which a plain C string
  // would end.
  std::string out("\x93NUMPY\x01\x00", 8);
  // Counts dict, blanks and newline but not the 10 bytes before them, 118 in the example of 128,
  // and is stored low byte first.
  const auto len = static_cast<std::uint16_t>(dict.size());
  out.push_back(static_cast<char>(len & 0xFF));
  out.push_back(static_cast<char>(len >> 8));
  out += dict;
  out += payload;
  return out;
}

// Value of key `key` in the header dict, as raw text up to the next top-level comma or brace.
std::string_view dict_value(std::string_view dict, std::string_view key) {
  // The key is passed with its quotes. A missing key gives an empty view, which npy_decode refuses
  // for 'descr' and 'shape' and reads as false for 'fortran_order'.
  auto k = dict.find(key);
  if (k == std::string_view::npos) return {};
  auto colon = dict.find(':', k + key.size());
  if (colon == std::string_view::npos) return {};
  std::size_t i = colon + 1;
  while (i < dict.size() && dict[i] == ' ') ++i;
  std::size_t j = i;
  // A tuple is taken whole, parentheses included, because its own commas would otherwise end the
  // value early.
  if (j < dict.size() && dict[j] == '(') {
    j = dict.find(')', j);
    if (j == std::string_view::npos) return {};
    return dict.substr(i, j - i + 1);
  }
  while (j < dict.size() && dict[j] != ',' && dict[j] != '}') ++j;
  return trim(dict.substr(i, j - i));
}

// ---- zip archive -------------------------------------------------------------------------------

struct ZipCloser {
  // Discards instead of closing, so an archive abandoned by an exception in save_cache is not
  // written. save_cache releases the pointer before it closes the archive itself.
  void operator()(zip_t* z) const {
    if (z) zip_discard(z);
  }
};
using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;

// Reads one member whole, ignoring case in its name. The result is absent when the member is
// missing, states no size, exceeds 4 GiB or yields fewer bytes than stated; the size is checked
// before the buffer is allocated.
std::optional<std::string> zip_member(zip_t* z, const std::string& name) {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat(z, name.c_str(), ZIP_FL_NOCASE, &st) != 0) return std::nullopt;
  if (!(st.valid & ZIP_STAT_SIZE) || st.size > (std::uint64_t{1} << 32)) return std::nullopt;
  zip_file_t* f = zip_fopen(z, name.c_str(), ZIP_FL_NOCASE);
  if (!f) return std::nullopt;
  std::string data(static_cast<std::size_t>(st.size), '\0');
  auto got = zip_fread(f, data.data(), st.size);
  zip_fclose(f);
  if (got < 0 || static_cast<std::uint64_t>(got) != st.size) return std::nullopt;
  return data;
}

GeoidModel load_npz(const fs::path& path) {
  int err = 0;
  ZipPtr z(zip_open(path.string().c_str(), ZIP_RDONLY, &err));
  if (!z) throw Error("cannot open geoid archive " + path_text(path));
  // Tries "lats.npy" before "lats". A member that cannot be read gives an absent value, but one
  // that is read and is not a valid array makes npy_decode throw.
  auto member = [&](const std::string& name) -> std::optional<NpyArray> {
    auto bytes = zip_member(z.get(), name + ".npy");
    if (!bytes) bytes = zip_member(z.get(), name);
    if (!bytes) return std::nullopt;
    return npy_decode(*bytes);
  };
  auto lats = member("lats");
  auto lons = member("lons");
  auto grid = member("grid");
  if (!lats || !lons || !grid)
    throw Error(path_text(path) + " lacks one of the arrays lats, lons, grid");
  // The numbers of dimensions must be settled before shape[0] and shape[1] are used below; whether
  // the lengths agree is left to the GeoidModel constructor.
  if (grid->shape.size() != 2 || lats->shape.size() != 1 || lons->shape.size() != 1)
    throw Error("grid shape does not match axis lengths");
  std::string name = "TG20";
  if (auto nm = member("name"); nm && nm->text) name = *nm->text;
  GeoidGrid g(grid->shape[0], grid->shape[1]);
  std::copy(grid->values.begin(), grid->values.end(), g.data());
  return GeoidModel(std::move(lats->values), std::move(lons->values), std::move(g), name);
}

// ---- .gtx binary grid
// ----------------------------------------------------------------------------

double be_double(std::string_view b, std::size_t at) {
  // Shifting the bytes in from the most significant one gives the same value on any host. Nothing
  // here checks the length: the caller must ensure that at + 8 bytes exist.
  std::uint64_t u = 0;
  for (std::size_t k = 0; k < 8; ++k) u = (u << 8) | static_cast<unsigned char>(b[at + k]);
  return std::bit_cast<double>(u);
}
std::int32_t be_int32(std::string_view b, std::size_t at) {
  // The bytes 00 00 01 2C give 300. The four bytes at `at` must exist.
  std::uint32_t u = 0;
  for (std::size_t k = 0; k < 4; ++k) u = (u << 8) | static_cast<unsigned char>(b[at + k]);
  return static_cast<std::int32_t>(u);
}
float be_float(std::string_view b, std::size_t at) {
  std::uint32_t u = 0;
  for (std::size_t k = 0; k < 4; ++k) u = (u << 8) | static_cast<unsigned char>(b[at + k]);
  return std::bit_cast<float>(u);
}

}  // namespace

GeoidModel gtx_decode(std::string_view bytes, const std::string& name, const std::string& origin) {
  auto bad = [&](const std::string& why) {
    return Error(origin + " is not a usable .gtx grid: " + why);
  };
  constexpr std::size_t kHeader = 40;
  if (bytes.size() < kHeader) throw bad("header incomplete");
  // The 40-byte header holds four big-endian doubles, the origin latitude and longitude and then
  // the two spacings, followed by the row and column counts as 32-bit integers.
  const double lat0 = be_double(bytes, 0), lon0 = be_double(bytes, 8);
  const double dlat = be_double(bytes, 16), dlon = be_double(bytes, 24);
  const std::int32_t rows = be_int32(bytes, 32), cols = be_int32(bytes, 36);
  // Written as !(dlat > 0) so that a NaN spacing is refused along with zero and negative ones.
  if (!std::isfinite(lat0) || !std::isfinite(lon0) || !(dlat > 0) || !(dlon > 0) ||
      !std::isfinite(dlat) || !std::isfinite(dlon))
    throw bad("origin or spacing is not a finite positive grid");
  if (rows < 2 || cols < 2) throw bad("a grid needs at least two rows and two columns");
  // Both counts are at least 2 here, so the conversion cannot wrap and dividing by c is defined.
  // Dividing the file's size, instead of multiplying the counts, cannot overflow: 48 value bytes
  // hold 12 floats, which at 4 columns is enough for 3 rows but not for 4.
  const auto r = static_cast<std::size_t>(rows), c = static_cast<std::size_t>(cols);
  // The counts come from the file: compare them with its size before allocating anything.
  if ((bytes.size() - kHeader) / 4 / c < r)
    throw bad(std::to_string(r) + " x " + std::to_string(c) + " values announced, " +
              std::to_string((bytes.size() - kHeader) / 4) + " present");
  const double lat_end = lat0 + dlat * static_cast<double>(r - 1);
  if (!std::isfinite(lat_end) || !std::isfinite(lon0 + dlon * static_cast<double>(c)))
    throw bad("grid extent is not finite");

  // A grid whose columns go once around the globe wraps: its first column closes the circle.
  const double span = dlon * static_cast<double>(c);
  // With 1440 columns of 0.25 degrees the span is 360 and a 1441st column is added at lon0 + 360.
  // The tolerance, a millionth of a cell, absorbs the rounding of spacings that binary cannot hold
  // exactly.
  const bool wraps = std::fabs(span - 360.0) < dlon * 1e-6;
  const std::size_t out_cols = c + (wraps ? 1 : 0);

  std::vector<double> lats(r), lons(out_cols);
  for (std::size_t i = 0; i < r; ++i) lats[i] = lat0 + dlat * static_cast<double>(i);
  for (std::size_t j = 0; j < out_cols; ++j) lons[j] = lon0 + dlon * static_cast<double>(j);
  GeoidGrid grid(static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(out_cols));
  for (std::size_t i = 0; i < r; ++i) {
    for (std::size_t j = 0; j < c; ++j) {
      // The index uses c and not out_cols, since the closing column is not in the file. Widened to
      // double, the no-data float differs slightly from -88.8888, so it is recognised within 1e-3
      // and not by equality.
      const double v = be_float(bytes, kHeader + 4 * (i * c + j));
      // The format's no-data mark is -88.8888 stored as a float.
      grid(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) =
          (std::isfinite(v) && std::fabs(v + 88.8888) > 1e-3) ? v : kNaN;
    }
    // Gives longitudes between the last file column and the full circle a right-hand neighbour:
    // with columns from 0 at 0.25 degrees, 359.9 lies between 359.75 and the copy at 360.
    if (wraps)
      grid(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(c)) =
          grid(static_cast<Eigen::Index>(i), 0);
  }
  return GeoidModel(std::move(lats), std::move(lons), std::move(grid), name);
}

// ---- GeoidModel --------------------------------------------------------------------------------

GeoidModel::GeoidModel(std::vector<double> lats, std::vector<double> lons, GeoidGrid grid,
                       std::string name)
    : lats_(std::move(lats)),
      lons_(std::move(lons)),
      grid_(std::move(grid)),
      name_(std::move(name)) {
  if (static_cast<std::size_t>(grid_.rows()) != lats_.size() ||
      static_cast<std::size_t>(grid_.cols()) != lons_.size())
    throw Error("grid shape does not match axis lengths");
  if (lats_.size() < 2 || lons_.size() < 2)
    throw Error("geoid grid needs at least two latitudes and two longitudes");
  // Finiteness is tested first because a comparison with NaN is false and would pass the order
  // test. Equal neighbours are accepted, and undulation allows for a cell of zero width.
  for (const auto* axis : {&lats_, &lons_}) {
    for (std::size_t i = 0; i < axis->size(); ++i) {
      if (!std::isfinite((*axis)[i]))
        throw Error("geoid grid axis holds a value that is not finite");
      if (i > 0 && (*axis)[i] < (*axis)[i - 1]) throw Error("geoid grid axis is not ascending");
    }
  }
}

GeoidModel GeoidModel::load(const fs::path& path) {
  // The extension decides for the two binary formats; any other file is judged by its first line.
  // Case does not matter in either test, so "dsaa" also selects the Surfer reader, and everything
  // else is tried as triplets.
  const std::string ext = ascii_lower(path.extension().string());
  if (ext == ".npz") return load_npz(path);
  if (ext == ".gtx") return gtx_decode(read_all(path), path.stem().string(), path_text(path));
  const std::string text = read_all(path);
  auto first_end = text.find_first_of("\r\n");
  std::string first(trim(std::string_view(text).substr(0, first_end)));
  for (auto& c : first) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (first.rfind("DSAA", 0) == 0) return load_surfer(path, text);
  return load_triplets(path, text);
}

void GeoidModel::save_cache(const fs::path& path) const {
  // The buffers must stay alive until zip_close has written them.
  const std::string lats = npy_encode_f8(lats_.data(), {static_cast<std::int64_t>(lats_.size())});
  const std::string lons = npy_encode_f8(lons_.data(), {static_cast<std::int64_t>(lons_.size())});
  const std::string grid = npy_encode_f8(grid_.data(), {grid_.rows(), grid_.cols()});
  const std::string name = npy_encode_text(name_);

  int err = 0;
  // libzip writes to a temporary file beside the target and renames it on close, so a failed
  // write never leaves a half archive under the final name.
  ZipPtr z(zip_open(path.string().c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err));
  if (!z) throw Error("cannot write geoid archive " + path_text(path));
  for (const auto& [member, bytes] : {std::pair<const char*, const std::string*>{"lats.npy", &lats},
                                      {"lons.npy", &lons},
                                      {"grid.npy", &grid},
                                      {"name.npy", &name}}) {
    // The final 0 tells libzip not to free the bytes, which stay owned by the strings above. Those
    // are declared before z and so also outlive it when an exception unwinds.
    zip_source_t* src = zip_source_buffer(z.get(), bytes->data(), bytes->size(), 0);
    if (!src) throw Error("cannot write geoid archive " + path_text(path));
    auto idx = zip_file_add(z.get(), member, src, ZIP_FL_OVERWRITE);
    // Only a successful zip_file_add hands the source to the archive; after a failure it still
    // belongs to this method.
    if (idx < 0) {
      zip_source_free(src);
      throw Error("cannot write geoid archive " + path_text(path));
    }
    zip_set_file_compression(z.get(), static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 0);
  }
  // A successful zip_close frees the archive, so ZipCloser must no longer hold it. After a failed
  // one the archive still exists: its error text is copied first, then it is discarded by hand.
  zip_t* raw = z.release();
  if (zip_close(raw) != 0) {
    std::string why = zip_strerror(raw);
    zip_discard(raw);
    throw Error("cannot write geoid archive " + path_text(path) + ": " + why);
  }
}

std::optional<double> GeoidModel::undulation(double lat, double lon) const {
  // A longitude may be written east or west of the grid's own convention (-180..180 against
  // 0..360): one turn of the globe either way names the same meridian.
  if (lon < lons_.front() && lon + 360.0 <= lons_.back()) lon += 360.0;
  if (lon > lons_.back() && lon - 360.0 >= lons_.front()) lon -= 360.0;
  // Stated as a negated "inside" test so that a NaN latitude or longitude also gives an absent
  // result.
  if (!(lat >= lats_.front() && lat <= lats_.back() && lon >= lons_.front() && lon <= lons_.back()))
    return std::nullopt;
  // Gives the lower index of the cell around v, clamped so that index + 1 is always a node. On the
  // axis 36, 37, 38 the value 37.5 gives 1; 36 gives -1, raised to 0; 37 gives 0 and is reached as
  // the upper edge of its cell.
  auto cell = [](const std::vector<double>& axis, double v) {
    auto pos = std::lower_bound(axis.begin(), axis.end(), v) - axis.begin() - 1;
    return std::clamp<std::ptrdiff_t>(pos, 0, static_cast<std::ptrdiff_t>(axis.size()) - 2);
  };
  const auto i = cell(lats_, lat);
  const auto j = cell(lons_, lon);
  const double dy = lats_[i + 1] - lats_[i];
  const double dx = lons_[j + 1] - lons_[j];
  // Two equal neighbouring nodes would divide by zero; the weight 0 then takes the lower node.
  const double ty = dy != 0.0 ? (lat - lats_[i]) / dy : 0.0;
  const double tx = dx != 0.0 ? (lon - lons_[j]) / dx : 0.0;
  // Bilinear weights. With 30 and 32 on the lower row, 34 and 36 on the upper, tx = 0.5 and ty =
  // 0.25, the rows give 31 and 35 and the result is 32. A NaN corner makes the sum NaN even at
  // weight 0, so a cell touching missing data gives no value.
  const double n = grid_(i, j) * (1 - tx) * (1 - ty) + grid_(i, j + 1) * tx * (1 - ty) +
                   grid_(i + 1, j) * (1 - tx) * ty + grid_(i + 1, j + 1) * tx * ty;
  if (!std::isfinite(n)) return std::nullopt;
  return n;
}

// Height above the geoid is the ellipsoidal height minus the undulation: h = 938.0 with 36.5 gives
// 901.5. Both are in metres; outside the grid the result is absent, not h unchanged.
std::optional<double> GeoidModel::orthometric(double lat, double lon, double h) const {
  auto n = undulation(lat, lon);
  if (!n) return std::nullopt;
  return h - *n;
}

// ---- default grid ------------------------------------------------------------------------------

fs::path bundled_geoid_path() {
  return platform::data_dir() / "tg20_geoid.npz";
}

std::shared_ptr<const GeoidModel> load_bundled_geoid() {
  static std::mutex mutex;
  static std::shared_ptr<const GeoidModel> cached;
  // Held during the load as well, so that simultaneous first callers wait for one load instead of
  // each reading the file.
  std::lock_guard lock(mutex);
  if (cached) return cached;
  const fs::path path = bundled_geoid_path();
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) {
    logger("core.geoid")->warn("bundled TG20 grid missing at {}", path_text(path));
    // Callers must expect null. A failure is not remembered, so the next call looks for the file
    // again and warns again.
    return nullptr;
  }
  try {
    cached = std::make_shared<const GeoidModel>(GeoidModel::load(path));
  } catch (const std::exception& e) {
    logger("core.geoid")->warn("bundled TG20 grid unusable: {}", e.what());
    return nullptr;
  }
  return cached;
}

// ---- .npy codec --------------------------------------------------------------------------------

NpyArray npy_decode(std::string_view bytes) {
  auto bad = [](const std::string& why) { return Error("bad .npy array: " + why); };
  // The minimum of 10 bytes covers the magic, the version and the two length bytes read below.
  if (bytes.size() < 10 || bytes.substr(0, 6) != std::string_view("\x93NUMPY", 6))
    throw bad("missing magic");
  const auto major = static_cast<unsigned char>(bytes[6]);
  std::size_t header_len = 0, offset = 0;
  if (major == 1) {
    header_len = static_cast<unsigned char>(bytes[8]) |
                 (static_cast<std::size_t>(static_cast<unsigned char>(bytes[9])) << 8);
    offset = 10;
  } else if (major == 2 || major == 3) {
    if (bytes.size() < 12) throw bad("truncated header");
    // Versions 2 and 3 store the length in four bytes, low byte first, so the loop starts at the
    // highest.
    for (int k = 3; k >= 0; --k)
      header_len = (header_len << 8) | static_cast<unsigned char>(bytes[8 + k]);
    offset = 12;
  } else {
    throw bad("unsupported version");
  }
  if (bytes.size() < offset + header_len) throw bad("truncated header");
  const std::string_view dict = bytes.substr(offset, header_len);
  std::string_view payload = bytes.substr(offset + header_len);

  std::string_view descr = dict_value(dict, "'descr'");
  // The type must be a quoted string such as '<f8'; the quotes are cut off on the next line.
  if (descr.size() < 3 || (descr.front() != '\'' && descr.front() != '"')) throw bad("no dtype");
  descr = descr.substr(1, descr.size() - 2);
  const bool fortran = dict_value(dict, "'fortran_order'") == "True";

  NpyArray out;
  std::string_view shape_text = dict_value(dict, "'shape'");
  if (shape_text.size() < 2 || shape_text.front() != '(') throw bad("no shape");
  // Starts at 1 so that the empty shape "()" counts as one element, the form in which
  // npy_encode_text stores a name.
  std::int64_t count = 1;
  for (auto w : split_blanks(shape_text.substr(1, shape_text.size() - 2))) {
    std::int64_t v = 0;
    auto [p, ec] = std::from_chars(w.data(), w.data() + w.size(), v);
    if (ec != std::errc() || v < 0 || v > (std::int64_t{1} << 32)) throw bad("bad shape");
    out.shape.push_back(v);
    count *= v;
    if (count > (std::int64_t{1} << 32)) throw bad("array too large");
  }

  if (descr.size() < 2) throw bad("unsupported dtype");
  const char order = descr[0];
  const char kind = descr[1];
  std::int64_t width = 0;
  {
    auto w = descr.substr(2);
    auto [p, ec] = std::from_chars(w.data(), w.data() + w.size(), width);
    if (ec != std::errc() || p != w.data() + w.size() || width <= 0 || width > 4096)
      throw bad("unsupported dtype");
  }
  // Only '>' leads to byte swapping; any other order mark is read as little-endian.
  const bool big = order == '>';
  // The width of a 'U' type counts characters of four bytes each, so "<U4" takes 16 bytes per
  // element; for the other kinds it is already in bytes.
  const std::int64_t item = kind == 'U' ? width * 4 : width;
  if (static_cast<std::int64_t>(payload.size()) < count * item) throw bad("truncated data");

  if (kind == 'f' && (width == 8 || width == 4)) {
    out.values.resize(static_cast<std::size_t>(count));
    for (std::int64_t k = 0; k < count; ++k) {
      unsigned char b[8];
      // Copied through a small buffer because the payload need not be aligned for a double, and
      // because its bytes may have to be reversed.
      std::memcpy(b, payload.data() + k * width, static_cast<std::size_t>(width));
      if (big) std::reverse(b, b + width);
      if (width == 8) {
        double d;
        std::memcpy(&d, b, 8);
        out.values[static_cast<std::size_t>(k)] = d;
      } else {
        float f;
        std::memcpy(&f, b, 4);
        out.values[static_cast<std::size_t>(k)] = f;
      }
    }
    // Fortran order stores column after column, so cell (i, j) sits at j * r + i. With 2 rows and
    // 3 columns, cell (0, 1) moves from position 2 to position 1. A single dimension reads the
    // same in both orders.
    if (fortran && out.shape.size() == 2) {
      const auto r = out.shape[0], c = out.shape[1];
      std::vector<double> c_order(out.values.size());
      for (std::int64_t i = 0; i < r; ++i)
        for (std::int64_t j = 0; j < c; ++j)
          c_order[static_cast<std::size_t>(i * c + j)] =
              out.values[static_cast<std::size_t>(j * r + i)];
      out.values.swap(c_order);
    }
    return out;
  }
  // Only the first element is decoded, and count >= 1 guarantees that there is one. Shorter texts
  // are padded with zeros, so the first zero ends the text.
  if ((kind == 'U' || kind == 'S') && count >= 1) {
    std::string text;
    if (kind == 'U') {
      for (std::int64_t k = 0; k < width; ++k) {
        unsigned char b[4];
        std::memcpy(b, payload.data() + k * 4, 4);
        if (big) std::reverse(b, b + 4);
        char32_t cp = static_cast<char32_t>(b[0]) | (static_cast<char32_t>(b[1]) << 8) |
                      (static_cast<char32_t>(b[2]) << 16) | (static_cast<char32_t>(b[3]) << 24);
        if (cp == 0) break;
        core::append_utf8(text, cp);
      }
    } else {
      std::string_view s = payload.substr(0, static_cast<std::size_t>(width));
      text.assign(s.substr(0, s.find('\0')));
    }
    out.text = std::move(text);
    return out;
  }
  throw bad("unsupported dtype " + std::string(descr));
}

// `data` must hold as many doubles as the product of `shape`, row after row, because the header
// written by npy_wrap declares C order.
std::string npy_encode_f8(const double* data, const std::vector<std::int64_t>& shape) {
  std::int64_t count = 1;
  for (auto s : shape) count *= s;
  std::string payload(static_cast<std::size_t>(count) * 8, '\0');
  if (count > 0) std::memcpy(payload.data(), data, payload.size());
  return npy_wrap("<f8", shape, payload);
}

std::string npy_encode_text(std::string_view utf8) {
  const std::u32string u = utf8_to_utf32(utf8);
  // An empty text still gets one zero character, since npy_decode refuses a width of 0; it reads
  // back as empty.
  const std::size_t width = std::max<std::size_t>(u.size(), 1);
  std::string payload(width * 4, '\0');
  for (std::size_t k = 0; k < u.size(); ++k) {
    const auto cp = static_cast<std::uint32_t>(u[k]);
    // Low byte first, as "<U" declares: U+011F becomes 1F 01 00 00.
    for (int b = 0; b < 4; ++b) payload[k * 4 + b] = static_cast<char>((cp >> (8 * b)) & 0xFF);
  }
  return npy_wrap("<U" + std::to_string(width), {}, payload);
}

static_assert(std::endian::native == std::endian::little,
              "the .npy codec copies little-endian reals directly");

}  // namespace corvane::core
