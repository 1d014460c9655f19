/*
 * Turns ANTEX text into a table of receiver antenna calibrations and computes from it the range
 * correction for one signal and direction. A file is read whole, inflated if it is gzip, cut into
 * lines and run through a small state machine that fills one antenna block at a time; finished
 * blocks are merged into the table by normalised key. Lookups normalise the antenna type with the
 * same function, and the two sides meet only because of that. The default table is loaded under a
 * mutex and shared as a const pointer, with load failures logged and turned into null.
 */
#include "rinex/antex.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>

#include <zlib.h>

#include "core/error.h"
#include "core/log.h"
#include "core/platform.h"
#include "rinex/parse_util.h"

namespace corvane::rinex {

namespace fs = std::filesystem;

namespace {

// Columns [first, first + count) of a line, 0-based, cut at its end.
std::string_view columns(std::string_view line, std::size_t first, std::size_t count) {
  // substr throws when it starts beyond the end of the text, so a short line is answered with an
  // empty field here.
  if (first >= line.size()) return {};
  return line.substr(first, count);
}

// Numbers as: optional sign, digits, optional point and digits, optional exponent with digits.
// Anything else between them is passed over.
template <class Out>
void scan_numbers(std::string_view s, Out&& out) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t start = i;
    std::size_t p = i;
    // A sign belongs to a number only when a digit follows it directly. Fields that run together
    // still separate: "0.00-1.25" gives 0.00 and then -1.25.
    if ((s[p] == '+' || s[p] == '-') && p + 1 < s.size() && is_digit(s[p + 1])) ++p;
    if (!is_digit(s[p])) {
      ++i;
      continue;
    }
    while (p < s.size() && is_digit(s[p])) ++p;
    if (p < s.size() && s[p] == '.') {
      ++p;
      while (p < s.size() && is_digit(s[p])) ++p;
    }
    // The exponent is taken only when it has digits; "1.5E" yields 1.5 and the letter is then
    // passed over.
    if (p < s.size() && (s[p] == 'E' || s[p] == 'e')) {
      std::size_t q = p + 1;
      if (q < s.size() && (s[q] == '+' || s[q] == '-')) ++q;
      if (q < s.size() && is_digit(s[q])) {
        while (q < s.size() && is_digit(s[q])) ++q;
        p = q;
      }
    }
    // from_chars does not take a leading '+'.
    const char* b = s.data() + start + (s[start] == '+' ? 1 : 0);
    double v = 0.0;
    auto [ptr, ec] = std::from_chars(b, s.data() + p, v);
    // A number outside the range of double is left out rather than reported, and the scan goes on
    // behind it.
    if (ec == std::errc()) out(v);
    i = p;
  }
}

std::vector<double> numbers_of(std::string_view s) {
  std::vector<double> v;
  scan_numbers(s, [&](double x) { v.push_back(x); });
  return v;
}

// Labels that the parser does nothing with are listed too: one missing here would come back empty
// from label_of, and an empty label is how the parser recognises a data row.
constexpr std::array<std::string_view, 19> kLabels = {"ANTEX VERSION / SYST",
                                                      "PCV TYPE / REFANT",
                                                      "COMMENT",
                                                      "END OF HEADER",
                                                      "START OF ANTENNA",
                                                      "TYPE / SERIAL NO",
                                                      "METH / BY / # / DATE",
                                                      "DAZI",
                                                      "ZEN1 / ZEN2 / DZEN",
                                                      "# OF FREQUENCIES",
                                                      "VALID FROM",
                                                      "VALID UNTIL",
                                                      "SINEX CODE",
                                                      "START OF FREQUENCY",
                                                      "NORTH / EAST / UP",
                                                      "END OF FREQUENCY",
                                                      "START OF FREQ RMS",
                                                      "END OF FREQ RMS",
                                                      "END OF ANTENNA"};

std::string_view label_of(std::string_view line) {
  // Labels start at column 60, counted from 0. A long row of values also reaches past that column,
  // but its text matches no label and so it still counts as data.
  if (line.size() <= 60) return {};
  const std::string_view t = trim(line.substr(60));
  for (std::string_view l : kLabels)
    if (t == l) return l;
  return {};
}

// Opened in binary mode because newline translation would damage gzip data. Reaching the end of
// the file is normal; only bad() marks a failed read.
std::string read_all_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Error("cannot open ANTEX file " + path.string());
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw Error("cannot read ANTEX file " + path.string());
  return bytes;
}

// Inflates every gzip member of the buffer (files made by concatenation have several).
std::string gunzip(const std::string& in, const fs::path& path) {
  std::string out;
  z_stream zs{};
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer instead of its own
  // format.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK)
    throw Error("cannot decompress ANTEX file " + path.string());
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::array<char, 1 << 16> buf{};
  int rc = Z_OK;
  for (;;) {
    zs.next_out = reinterpret_cast<Bytef*>(buf.data());
    zs.avail_out = static_cast<uInt>(buf.size());
    rc = inflate(&zs, Z_NO_FLUSH);
    // Appended before rc is looked at, since the call that reports the end of a member can also
    // deliver its last bytes.
    out.append(buf.data(), buf.size() - zs.avail_out);
    if (rc == Z_STREAM_END) {
      // Another member follows only when the next bytes carry the gzip magic again.
      if (zs.avail_in >= 2 && zs.next_in[0] == 0x1F && zs.next_in[1] == 0x8B) {
        // The reset leaves the input position alone, so inflation goes on at the next member and
        // its output is appended to the same text.
        if (inflateReset(&zs) != Z_OK) break;
        continue;
      }
      // Bytes after the last member that do not start with the magic, such as zero padding, are
      // ignored.
      break;
    }
    if (rc != Z_OK) break;
    // Input used up with room left in the buffer means that nothing more can come. A full buffer
    // may still have output waiting, so the loop runs again in that case.
    if (zs.avail_in == 0 && zs.avail_out != 0) {
      rc = Z_BUF_ERROR;  // input ended inside a member
      break;
    }
  }
  // Copied while the stream is still open. zlib sets no message for input that simply stops, hence
  // the substitute text.
  const std::string msg = zs.msg ? zs.msg : "truncated data";
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) throw Error("cannot decompress ANTEX file " + path.string() + ": " + msg);
  return out;
}

// One antenna while its lines are being read. It enters the table only through finish_block.
struct Block {
  AntennaCal cal;
  bool has_type = false;
  bool is_type_mean = false;
  bool is_satellite = false;
  std::string freq;  // empty: no current frequency
};

// Moves the calibration out of the block when it is stored, so the caller must replace or drop the
// block afterwards.
void finish_block(Block& b, AntexTable& table) {
  // Satellite antennas, and blocks in which no type line was seen, never reach the table.
  if (!b.has_type || b.is_satellite || b.cal.key.empty()) return;
  auto it = table.cals.find(b.cal.key);
  if (it == table.cals.end()) {
    table.type_mean[b.cal.key] = b.is_type_mean;
    // The key is copied first because the calibration that owns it is moved in the same call.
    std::string key = b.cal.key;
    table.cals.emplace(std::move(key), std::move(b.cal));
    return;
  }
  // A type mean is preferred over an individual calibration; otherwise the first one read stays.
  if (b.is_type_mean && !table.type_mean[b.cal.key]) {
    table.type_mean[b.cal.key] = true;
    it->second = std::move(b.cal);
  }
}

bool starts_with_noazi(std::string_view t) {
  if (t.size() < 5) return false;
  static constexpr std::string_view kNoazi = "NOAZI";
  for (std::size_t i = 0; i < 5; ++i)
    if (std::toupper(static_cast<unsigned char>(t[i])) != kNoazi[i]) return false;
  return true;
}

// Two pieces of state steer the reading: whether an antenna block is open, and the frequency code
// current within it. A line that fits neither is skipped without an error.
AntexTable parse_antex_text(std::string_view text) {
  AntexTable table;
  std::optional<Block> block;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(pos, end - pos);
    // CR LF, LF and CR all end a line.
    pos = end;
    if (pos < text.size()) {
      const bool cr = text[pos] == '\r';
      ++pos;
      if (cr && pos < text.size() && text[pos] == '\n') ++pos;
    }

    const std::string_view label = label_of(line);
    if (label == "START OF ANTENNA") {
      if (block) finish_block(*block, table);  // a block left open still counts
      block.emplace();
      continue;
    }
    // Skips the file header and anything else between two antenna blocks.
    if (!block) continue;
    if (label == "TYPE / SERIAL NO") {
      // A labelled line is longer than 60 characters, so this field is always 20 wide and
      // normalize_antenna_key splits it by columns, not by words.
      block->cal.key = normalize_antenna_key(columns(line, 0, 20));
      block->has_type = true;
      // A blank serial number marks a calibration for the antenna type as a whole. Text in columns
      // 40 to 59 marks a satellite antenna.
      block->is_type_mean = trim(columns(line, 20, 20)).empty();
      block->is_satellite = !trim(columns(line, 40, 20)).empty();
    } else if (label == "ZEN1 / ZEN2 / DZEN") {
      const auto v = numbers_of(columns(line, 0, 60));
      // With fewer than three numbers the grid keeps its defaults of 0 to 90 degrees in steps of
      // 5.
      if (v.size() >= 3) {
        block->cal.zen1 = v[0];
        block->cal.zen2 = v[1];
        block->cal.dzen = v[2];
      }
    } else if (label == "START OF FREQUENCY") {
      block->freq = std::string(trim(columns(line, 3, 3)));
    } else if (label == "NORTH / EAST / UP") {
      const auto v = numbers_of(columns(line, 0, 60));
      if (v.size() >= 3 && !block->freq.empty())
        block->cal.pco[block->freq] = core::Vec3(v[0] / 1000.0, v[1] / 1000.0, v[2] / 1000.0);
    } else if (label == "END OF FREQUENCY") {
      // Clearing the code also keeps a following START OF FREQ RMS section out of the calibration:
      // that label sets no code, so the offsets and NOAZI rows in it are passed over.
      block->freq.clear();
    } else if (label == "END OF ANTENNA") {
      finish_block(*block, table);
      // finish_block may have moved the contents away, so the block must not be used again.
      block.reset();
    } else if (label.empty() && !block->freq.empty()) {
      const std::string_view t = trim(line);
      if (starts_with_noazi(t)) {
        std::vector<double> v;
        // Skips the five letters of the word and turns millimetres into metres: 1.25 is stored as
        // 0.00125. Rows that begin with an azimuth do not get here.
        scan_numbers(t.substr(5), [&](double x) { v.push_back(x / 1000.0); });
        block->cal.pcv_noazi[block->freq] = std::move(v);
      }
    }
  }
  // Keeps the last antenna of a text that ends before its END OF ANTENNA line.
  if (block) finish_block(*block, table);
  return table;
}

std::shared_ptr<spdlog::logger> log() {
  return core::logger("rinex.antex");
}

}  // namespace

std::string normalize_antenna_key(std::string_view raw) {
  std::string s(raw);
  s.erase(std::remove_if(s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n'; }),
          s.end());
  std::string model;
  std::string radome;
  // From 17 characters on, the text is taken as fixed columns, 16 of model and then the radome;
  // anything shorter is split into words. "ABC123 DOME" and "ABC123" padded to 16 columns before
  // "DOME" therefore give the same key.
  if (s.size() >= 17) {
    model = std::string(trim(std::string_view(s).substr(0, 16)));
    radome = std::string(trim(std::string_view(s).substr(16, 4)));
  } else {
    std::vector<std::string_view> words;
    std::string_view rest = s;
    for (;;) {
      rest = trim(rest);
      if (rest.empty()) break;
      std::size_t e = rest.find_first_of(" \t");
      if (e == std::string_view::npos) e = rest.size();
      words.push_back(rest.substr(0, e));
      rest.remove_prefix(e);
    }
    // The last word counts as a radome only if it is one to four letters with a model before it.
    // In "ABC123 L1" the digit rules that out, so the whole text is the model and the radome
    // becomes NONE.
    const bool radome_like = words.size() >= 2 && words.back().size() <= 4 &&
                             std::all_of(words.back().begin(), words.back().end(), [](char c) {
                               return std::isalpha(static_cast<unsigned char>(c)) != 0;
                             });
    if (radome_like) {
      for (std::size_t i = 0; i + 1 < words.size(); ++i) {
        if (i) model += ' ';
        model += words[i];
      }
      radome = std::string(words.back());
    } else {
      model = std::string(trim(s));
    }
  }
  if (radome.empty()) radome = "NONE";
  // resize both pads and cuts, so the key is always 20 characters long. Blank input gives 16
  // blanks and NONE, not an empty key.
  model.resize(16, ' ');
  radome.resize(4, ' ');
  std::string key = model + radome;
  // The cast matters because toupper is undefined for negative char values.
  for (char& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return key;
}

std::string antex_frequency_code(char sys, int band) {
  static constexpr std::pair<char, std::string_view> kBands[] = {
      {'G', "125"},  {'R', "12"}, {'E', "15786"}, {'C', "1267"},
      {'J', "1256"}, {'I', "59"}, {'S', "15"}};
  for (auto [s, bands] : kBands) {
    if (s != sys) continue;
    // The range check comes first so that adding the band to '0' yields a single digit. ('E', 5)
    // gives "E05", while ('G', 3) is not in the list and gives an empty code.
    if (band < 0 || band > 9 || bands.find(static_cast<char>('0' + band)) == std::string_view::npos)
      return {};
    return std::string{sys, '0', static_cast<char>('0' + band)};
  }
  return {};
}

double AntennaCal::pcv(const std::string& freq_code, double elevation_deg) const {
  auto it = pcv_noazi.find(freq_code);
  // The negated test on the step catches NaN as well as zero and negative values before the
  // division below.
  if (it == pcv_noazi.end() || it->second.empty() || !(dzen > 0.0)) return 0.0;
  const std::vector<double>& v = it->second;
  // std::clamp needs ordered bounds, which the max guarantees when zen2 lies below zen1.
  // Directions outside the grid take the value at its edge.
  const double zen = std::clamp(90.0 - elevation_deg, zen1, std::max(zen1, zen2));
  const double x = (zen - zen1) / dzen;
  const auto last = static_cast<long>(v.size()) - 1;
  // With zen1 = 0 and dzen = 5, an elevation of 52 gives zenith 38 and x = 7.6, so the result is
  // 0.4 of v[7] plus 0.6 of v[8]. If the list is shorter than the grid, lo and hi both become the
  // last index and the last value is returned whatever frac is.
  const long lo = std::clamp(static_cast<long>(std::floor(x)), 0L, last);
  const long hi = std::min(lo + 1, last);
  const double frac = x - static_cast<double>(lo);
  return v[static_cast<std::size_t>(lo)] * (1.0 - frac) + v[static_cast<std::size_t>(hi)] * frac;
}

double AntennaCal::range_correction(char sys, int band, double elevation, double azimuth) const {
  const std::string code = antex_frequency_code(sys, band);
  if (code.empty()) return 0.0;
  auto it = pco.find(code);
  // Without an offset the result is zero even if a NOAZI list exists for the code.
  if (it == pco.end()) return 0.0;
  const double ce = std::cos(elevation);
  // Components of the unit vector towards the satellite, with azimuth counted from north towards
  // east.
  const double e = ce * std::sin(azimuth);
  const double n = ce * std::cos(azimuth);
  const double u = std::sin(elevation);
  const core::Vec3& o = it->second;  // north, east, up
  // Straight overhead, an up offset of 0.1 m with no variation gives -0.1 m. The angles are in
  // radians here, but pcv expects degrees.
  return pcv(code, elevation * core::RAD2DEG) - (o.x() * n + o.y() * e + o.z() * u);
}

const AntennaCal* AntexTable::lookup(std::string_view antenna_type) const {
  // Needed because a blank type does not normalise to an empty key, so the search would go ahead
  // with a model of blanks.
  if (trim(antenna_type).empty()) return nullptr;
  auto it = cals.find(normalize_antenna_key(antenna_type));
  return it == cals.end() ? nullptr : &it->second;
}

double AntexTable::range_correction(std::string_view antenna_type, char sys, int band,
                                    double elevation, double azimuth) const {
  const AntennaCal* cal = lookup(antenna_type);
  return cal ? cal->range_correction(sys, band, elevation, azimuth) : 0.0;
}

AntexTable parse_antex(const fs::path& path) {
  const std::string bytes = read_all_bytes(path);
  // The casts are needed where char is signed, since 0x8B would otherwise compare as a negative
  // number.
  const bool gz = bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0x1F &&
                  static_cast<unsigned char>(bytes[1]) == 0x8B;
  // Bytes are kept as they are: every column and label of the format is plain ASCII, so a
  // Latin-1 reading of the other bytes changes nothing that is looked at.
  if (gz) return parse_antex_text(gunzip(bytes, path));
  return parse_antex_text(bytes);
}

fs::path bundled_antex_path() {
  return core::platform::data_dir() / "igs20.atx.gz";
}
fs::path supplemental_antex_path() {
  return core::platform::data_dir() / "antex_supplement.atx";
}

// The two files are treated differently: a missing or unreadable main file gives null, whereas
// trouble with the supplement is only logged and the main table is still returned.
std::shared_ptr<const AntexTable> _load_antex_files(const fs::path& main,
                                                    const fs::path& supplement) {
  // With an error code, exists does not throw; a path that cannot be checked counts as missing.
  std::error_code ec;
  if (!fs::exists(main, ec)) {
    log()->warn("bundled igs20.atx missing at {}", main.string());
    return nullptr;
  }
  auto table = std::make_shared<AntexTable>();
  try {
    *table = parse_antex(main);
  } catch (const std::exception& e) {
    log()->warn("bundled igs20.atx unusable: {}", e.what());
    return nullptr;
  }
  if (fs::exists(supplement, ec)) {
    try {
      // Parsed into a table of its own, so a supplement that fails to parse leaves the main one
      // unchanged.
      AntexTable extra = parse_antex(supplement);
      for (auto& [key, cal] : extra.cals) {
        // Supplement entries replace those in the main table even where a type mean stands, unlike
        // the rule in finish_block. Both maps are set together so that the flag describes the
        // stored calibration.
        table->type_mean[key] = extra.type_mean[key];
        table->cals.insert_or_assign(key, std::move(cal));
      }
    } catch (const std::exception& e) {
      log()->warn("antex_supplement.atx unusable: {}", e.what());
    }
  }
  return table;
}

namespace {
// Filled by the first successful load and then only read; a miss is not cached so that a file
// put in place later is still found.
std::mutex bundled_mutex;
std::shared_ptr<const AntexTable> bundled_cache;
}  // namespace

std::shared_ptr<const AntexTable> load_bundled_antex() {
  // Held during the whole load, so threads that arrive at the same time wait for one parse instead
  // of each starting their own.
  std::lock_guard<std::mutex> lock(bundled_mutex);
  if (!bundled_cache)
    bundled_cache = _load_antex_files(bundled_antex_path(), supplemental_antex_path());
  return bundled_cache;
}

std::optional<std::string> _antex_file_problem(const fs::path& main) {
  std::error_code ec;
  // A missing file gives the same answer as a good one; a caller that cares about the difference
  // has to check for the file itself.
  if (!fs::exists(main, ec)) return std::nullopt;
  try {
    if (parse_antex(main).size() == 0)
      return "no antenna calibration in the file (empty, cut short or not an ANTEX file)";
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

std::optional<std::string> bundled_antex_problem() {
  std::error_code ec;
  if (!fs::exists(bundled_antex_path(), ec)) return std::nullopt;  // not installed: no problem
  {
    // Loaded and usable already: nothing to read again (and nothing logged twice).
    std::lock_guard<std::mutex> lock(bundled_mutex);
    // An empty cached table does not count as usable, so the file is read again to find the
    // reason.
    if (bundled_cache && bundled_cache->size() > 0) return std::nullopt;
  }
  // The lock is already released here, so this slow read does not hold up load_bundled_antex.
  return _antex_file_problem(bundled_antex_path());
}

}  // namespace corvane::rinex
