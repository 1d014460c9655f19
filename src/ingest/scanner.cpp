#include "ingest/scanner.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <set>

#include "core/log.h"
#include "core/output_rules.h"
#include "core/platform.h"
#include "core/text.h"

namespace corvane::ingest {

namespace fs = std::filesystem;

namespace {

template <std::size_t N>
bool in_set(const std::array<std::string_view, N>& set, const std::string& ext) {
  return std::find(set.begin(), set.end(), ext) != set.end();
}

// ".24O": a dot, two digits, one of O N G L C P E H M in either case, nothing else.
std::optional<char> short_rinex_letter(const std::string& ext) {
  if (ext.size() != 4 || ext[0] != '.' || !std::isdigit(static_cast<unsigned char>(ext[1])) ||
      !std::isdigit(static_cast<unsigned char>(ext[2])))
    return std::nullopt;
  const char c = static_cast<char>(std::toupper(static_cast<unsigned char>(ext[3])));
  if (std::string_view("ONGLCPEHM").find(c) == std::string_view::npos) return std::nullopt;
  return c;
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_alnum(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0;
}
bool is_alpha(char c) {
  return std::isalpha(static_cast<unsigned char>(c)) != 0;
}

// Nine letters or digits, "_", one letter, "_", eleven digits, anything, and an extension of
// rnx, crx, obs or nav (case-blind).
bool long_rinex_name(const std::string& name) {
  if (name.size() < 9 + 1 + 1 + 1 + 11 + 4) return false;
  for (int i = 0; i < 9; ++i)
    if (!is_alnum(name[static_cast<std::size_t>(i)])) return false;
  if (name[9] != '_' || !is_alpha(name[10]) || name[11] != '_') return false;
  for (int i = 12; i < 23; ++i)
    if (!is_digit(name[static_cast<std::size_t>(i)])) return false;
  const std::string ext = core::ascii_lower(name.substr(name.size() - 4));
  return ext == ".rnx" || ext == ".crx" || ext == ".obs" || ext == ".nav";
}

// A small cursor over an epoch line for the whitespace-separated numeric fields.
struct Cursor {
  std::string_view s;
  std::size_t i = 0;
  bool space(bool required) {
    std::size_t start = i;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    return !required || i > start;
  }
  // 1..max_digits digits (exactly `min_digits` at least).
  std::optional<int> digits(std::size_t min_digits, std::size_t max_digits) {
    std::size_t start = i;
    int v = 0;
    while (i < s.size() && is_digit(s[i]) && i - start < max_digits) v = v * 10 + (s[i++] - '0');
    if (i - start < min_digits) return std::nullopt;
    // The field must not run on into more digits than allowed.
    if (i < s.size() && is_digit(s[i])) return std::nullopt;
    return v;
  }
  // Seconds: one or two digits with an optional fraction.
  std::optional<double> seconds() {
    std::size_t start = i;
    auto whole = digits(1, 2);
    if (!whole) return std::nullopt;
    double v = *whole;
    if (i < s.size() && s[i] == '.') {
      ++i;
      double scale = 0.1;
      while (i < s.size() && is_digit(s[i])) {
        v += (s[i++] - '0') * scale;
        scale *= 0.1;
      }
    }
    (void)start;
    return v;
  }
};

// Fields after the year: month day hour minute seconds flag count.
std::optional<core::GPSTime> epoch_fields(Cursor& c, int year, bool flag_count_space) {
  int f[4];
  for (int k = 0; k < 4; ++k) {
    if (!c.space(true)) return std::nullopt;
    auto v = c.digits(1, 2);
    if (!v) return std::nullopt;
    f[k] = *v;
  }
  if (!c.space(true)) return std::nullopt;
  auto sec = c.seconds();
  if (!sec || !c.space(true)) return std::nullopt;
  if (c.i >= c.s.size() || !is_digit(c.s[c.i])) return std::nullopt;
  ++c.i;  // epoch flag, exactly one digit
  if (!c.space(flag_count_space)) return std::nullopt;
  if (c.i >= c.s.size() || !is_digit(c.s[c.i])) return std::nullopt;
  return rinex::gps_time_from_calendar(year, f[0], f[1], f[2], f[3], *sec);
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool is_version_line(std::string_view line) {
  if (core::ascii_upper(std::string(line)).find("RINEX VERSION") != std::string::npos) return true;
  std::string_view t = line;
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
  return t.size() >= 5 && (t[0] == '2' || t[0] == '3' || t[0] == '4') && t[1] == '.' &&
         std::isdigit(static_cast<unsigned char>(t[2])) &&
         std::isdigit(static_cast<unsigned char>(t[3])) && t[4] == ' ';
}

bool ancestor_named_output(const fs::path& rel) {
  for (const auto& part : rel) {
    const std::string s = part.string();
    if (s == "Corvane" || s == "_rtcm_cache") return true;
    const std::string suffix = "Corvane_Output";
    if (s.size() >= suffix.size() &&
        s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0)
      return true;
  }
  return false;
}

}  // namespace

std::map<std::string, std::size_t> FlightFolder::summary() const {
  return {{"photos", photos.size()},       {"mrk", mrk_files.size()},
          {"obs", obs_files.size()},       {"nav", nav_files.size()},
          {"raw", raw_rover_files.size()}, {"lidar", lidar_files.size()}};
}

namespace {

// The first `count` lines of a file, each cut at 256 bytes: a header line is 80 columns, and a
// large binary file without line ends must not be read whole just to be classified.
std::vector<std::string> head_lines(const fs::path& path, int count) {
  std::vector<std::string> lines;
  std::ifstream f(path, std::ios::binary);
  if (!f) return lines;
  constexpr std::size_t kMax = 256;
  char buf[kMax * 3];
  f.read(buf, static_cast<std::streamsize>(std::min<std::size_t>(sizeof buf, kMax * count)));
  const std::string_view head(buf, static_cast<std::size_t>(f.gcount()));
  std::size_t pos = 0;
  while (static_cast<int>(lines.size()) < count && pos < head.size()) {
    const std::size_t nl = head.find('\n', pos);
    const std::size_t end = nl == std::string_view::npos ? head.size() : nl;
    lines.emplace_back(head.substr(pos, std::min(end - pos, kMax)));
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return lines;
}

}  // namespace

bool is_compact_rinex(const fs::path& path) {
  const std::string ext = core::ascii_lower(path.extension().string());
  if (ext == ".crx") return true;
  if (ext.size() == 4 && ext[0] == '.' && std::isdigit(static_cast<unsigned char>(ext[1])) &&
      std::isdigit(static_cast<unsigned char>(ext[2])) && ext[3] == 'd')
    return true;
  const auto lines = head_lines(path, 1);
  return !lines.empty() &&
         core::ascii_upper(lines.front()).find("COMPACT RINEX FORMAT") != std::string::npos;
}

std::optional<char> _sniff_rinex(const fs::path& path) {
  for (std::string raw : head_lines(path, 3)) {
    // A lone CR also ends a line.
    if (auto cr = raw.find('\r'); cr != std::string::npos) raw.resize(cr);
    if (!is_version_line(raw)) continue;
    std::string_view rest = raw.size() > 20 ? trim(std::string_view(raw).substr(20)) : "";
    if (rest.empty()) rest = trim(raw);
    for (char c : rest) {
      const char u = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      if (std::string_view("ONGMLECJPH").find(u) != std::string_view::npos) return u;
    }
    return 'O';
  }
  return std::nullopt;
}

std::optional<std::string> _rinex_text_problem(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string head(4096, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<std::size_t>(in.gcount()));
  if (head.empty()) return std::string("empty file");
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(head[i]); };
  const bool bom16 = head.size() >= 2 &&
                     ((byte(0) == 0xFF && byte(1) == 0xFE) || (byte(0) == 0xFE && byte(1) == 0xFF));
  std::size_t nul_even = 0, nul_odd = 0;
  for (std::size_t i = 0; i < head.size(); ++i)
    if (head[i] == '\0') ++(i % 2 ? nul_odd : nul_even);
  const std::size_t half = head.size() / 2;
  // Text saved as UTF-16 has a zero byte beside almost every character.
  if (bom16 || (half > 0 && (nul_odd * 10 >= half * 9 || nul_even * 10 >= half * 9)))
    return std::string("UTF-16 text; RINEX must be saved as plain ASCII text");
  if (nul_even + nul_odd > 0) return std::string("binary data, not RINEX text");
  if (_sniff_rinex(path)) return std::nullopt;
  return std::string("no RINEX header (its first lines have no \"RINEX VERSION / TYPE\")");
}

std::string classify_file(const fs::path& path) {
  const std::string ext = core::ascii_lower(path.extension().string());
  if (in_set(PHOTO_EXTS, ext)) return "photo";
  if (in_set(MRK_EXTS, ext)) return "mrk";
  if (in_set(RAW_ROVER_EXTS, ext)) return "raw_rover";
  if (in_set(LIDAR_EXTS, ext)) return "lidar";
  if (auto letter = short_rinex_letter(ext)) return *letter == 'O' ? "rinex_obs" : "rinex_nav";
  if (in_set(GENERIC_RINEX_EXTS, ext) || long_rinex_name(path.filename().string())) {
    auto t = _sniff_rinex(path);
    if (!t) return "unknown";
    return *t == 'O' ? "rinex_obs" : "rinex_nav";
  }
  return "unknown";
}

std::optional<core::GPSTime> epoch_line_time(std::string_view line, double version) {
  if (version >= 3.0) {
    // The ">" record may stand anywhere in the line: try every ">".
    for (std::size_t gt = line.find('>'); gt != std::string_view::npos;
         gt = line.find('>', gt + 1)) {
      Cursor c{line, gt + 1};
      c.space(false);
      auto year = c.digits(4, 4);
      if (!year) continue;
      if (auto t = epoch_fields(c, *year, true)) return t;
    }
    return std::nullopt;
  }
  Cursor c{line.substr(0, std::min<std::size_t>(32, line.size())), 0};
  c.space(false);
  auto yy = c.digits(1, 2);
  if (!yy) return std::nullopt;
  const int year = *yy + (*yy < 80 ? 2000 : 1900);
  return epoch_fields(c, year, false);
}

std::optional<core::GPSTime> _head_first_epoch(rinex::TextReader& in, double version) {
  std::string_view line;
  // Bounded in lines and in bytes: a file without line ends (zero bytes) is not read to its end.
  const std::uint64_t start = in.offset();
  for (int i = 0; i < 2000 && in.offset() - start < (1u << 20) && in.next_line(line); ++i) {
    if (auto t = epoch_line_time(line, version)) return t;
  }
  return std::nullopt;
}

std::optional<core::GPSTime> _tail_last_epoch(const fs::path& path, double version) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  f.seekg(0, std::ios::end);
  const auto size = static_cast<std::uint64_t>(f.tellg());
  const std::uint64_t take = std::min<std::uint64_t>(size, 65536);
  f.seekg(static_cast<std::streamoff>(size - take));
  std::string tail(take, '\0');
  f.read(tail.data(), static_cast<std::streamsize>(take));
  tail.resize(static_cast<std::size_t>(f.gcount()));
  auto reader = rinex::TextReader::from_string(std::move(tail));
  std::optional<core::GPSTime> last;
  std::string_view line;
  while (reader.next_line(line)) {
    if (auto t = epoch_line_time(line, version)) last = t;
  }
  return last;
}

namespace {

// An observation file's scan record from its header (times already filled in as far as known).
ScannedFile scanned_obs(const fs::path& path, rinex::RinexHeader header) {
  ScannedFile sf;
  sf.path = path;
  sf.kind = "rinex_obs";
  std::string joined;
  for (const auto& c : header.comments) {
    if (!joined.empty()) joined += ' ';
    joined += core::ascii_upper(c);
  }
  joined += ' ' + core::ascii_upper(header.marker_name);
  if (joined.find("BASE") != std::string::npos || joined.find("REF") != std::string::npos ||
      joined.find("TUSAGA") != std::string::npos)
    sf.note = "base";
  sf.time_first = header.time_first;
  sf.time_last = header.time_last;
  sf.header = std::move(header);
  return sf;
}

}  // namespace

ScannedFile _inspect_rinex(const fs::path& path, const std::string& kind) {
  ScannedFile sf;
  sf.path = path;
  sf.kind = kind;
  try {
    rinex::TextReader in(path);
    rinex::RinexHeader header = rinex::parse_header(in);
    if (kind == "rinex_obs") {
      const double version = header.version > 0 ? header.version : 3.0;
      // The first epoch record is looked for even when the header names the first time: a file
      // cut right after its header has that time but nothing to process.
      const auto head_first = _head_first_epoch(in, version);
      if (!header.time_first) header.time_first = head_first;
      if (!header.time_last && header.time_first)
        header.time_last = _tail_last_epoch(path, version);
      ScannedFile obs = scanned_obs(path, std::move(header));
      obs.has_epoch = head_first.has_value();
      return obs;
    }
    sf.header = std::move(header);
  } catch (const std::exception& e) {
    sf.note = std::string("error: ") + e.what();
  }
  return sf;
}

ScannedFile _converted_rinex(const fs::path& path, rinex::RinexHeader header) {
  ScannedFile sf = scanned_obs(path, std::move(header));
  sf.has_epoch = true;  // a conversion without epochs fails before writing
  return sf;
}

FlightFolder scan_folder(const fs::path& root, bool recursive, std::size_t max_files) {
  FlightFolder out;
  out.root = root;
  std::error_code ec;
  if (!fs::is_directory(root, ec)) {
    out.warnings.push_back("not a directory: " + root.string());
    return out;
  }

  // Links to folders are not followed (a link loop or a link to a whole disk must not be walked),
  // and the walk stops as soon as the cap is passed.
  std::vector<fs::path> files;
  bool truncated = false;
  std::vector<fs::path> dangling;
  auto consider = [&](const fs::directory_entry& e) {
    std::error_code fec;
    if (!e.is_regular_file(fec)) {
      // A link to nothing is an input the user meant to give but cannot be read.
      std::error_code lec;
      if (e.is_symlink(lec) && !fs::exists(e.path(), lec) && !lec) dangling.push_back(e.path());
      return true;
    }
    const fs::path rel = e.path().lexically_relative(root);
    if (ancestor_named_output(rel.parent_path()) || ancestor_named_output(rel.filename()))
      return true;
    files.push_back(e.path());
    // Keep one more than the cap so that a sorted cut stays deterministic for small overflows.
    return files.size() <= max_files;
  };
  if (recursive) {
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied), end;
    for (; it != end; ++it) {
      const auto& e = *it;
      std::error_code dec;
      if (e.is_directory(dec)) {
        const std::string name = e.path().filename().string();
        // A folder a job claimed for its deliverables (its fresh "Corvane_2" among them) holds
        // outputs, never inputs: a preview JPEG there must not be read back as a photo.
        std::error_code mec;
        if (e.is_symlink(dec) || name == "Corvane" || name == "_rtcm_cache" ||
            (name.size() >= 14 && name.compare(name.size() - 14, 14, "Corvane_Output") == 0) ||
            fs::exists(e.path() / core::JOB_MARKER, mec))
          it.disable_recursion_pending();
        continue;
      }
      if (!consider(e)) {
        truncated = true;
        break;
      }
    }
  } else {
    for (const auto& e :
         fs::directory_iterator(root, fs::directory_options::skip_permission_denied)) {
      if (!consider(e)) {
        truncated = true;
        break;
      }
    }
  }
  std::sort(files.begin(), files.end());
  if (truncated || files.size() > max_files) {
    out.warnings.push_back("file limit reached; scan truncated");
    files.resize(std::min(files.size(), max_files));
  }

  auto log = core::logger("ingest.scanner");
  auto unreadable = [&](const fs::path& p, const std::string& reason) {
    out.unreadable.emplace_back(p, reason);
    out.warnings.push_back("cannot read " + p.string() + ": " + reason);
    // Callers show the warnings list; the log keeps a note without saying it twice on screen.
    log->info("cannot read {}: {}", p.string(), reason);
  };
  std::sort(dangling.begin(), dangling.end());
  for (const auto& p : dangling)
    unreadable(p, std::make_error_code(std::errc::no_such_file_or_directory).message());
  for (const auto& p : files) {
    // Opened once here so that a file without read permission is named with its reason instead
    // of silently missing from the flight later.
    std::error_code rec;
    if (!core::platform::ReadOnlyFile::open(p, rec).valid()) {
      unreadable(p, rec.message());
      continue;
    }
    if (is_compact_rinex(p)) {
      out.other_files.push_back(p);
      out.warnings.push_back(p.filename().string() +
                             ": compact (Hatanaka) RINEX must be decompressed first");
      log->warn("{}: compact (Hatanaka) RINEX must be decompressed first", p.string());
      continue;
    }
    const std::string kind = classify_file(p);
    if (kind == "photo")
      out.photos.push_back(p);
    else if (kind == "mrk")
      out.mrk_files.push_back(p);
    else if (kind == "raw_rover")
      out.raw_rover_files.push_back(p);
    else if (kind == "lidar")
      out.lidar_files.push_back(p);
    else if (kind == "rinex_obs")
      out.obs_files.push_back(_inspect_rinex(p, kind));
    else if (kind == "rinex_nav")
      out.nav_files.push_back(_inspect_rinex(p, kind));
    else {
      out.other_files.push_back(p);
      const std::string ext = core::ascii_lower(p.extension().string());
      if (ext == ".obs" || ext == ".rnx" || long_rinex_name(p.filename().string()))
        if (auto why = _rinex_text_problem(p)) out.not_rinex.emplace_back(p, *why);
    }
  }

  // Rover marking by MRK stems ("100_0001_Timestamp.MRK" marks "100_0001_Rinex.obs").
  std::set<std::string> stems;
  for (const auto& m : out.mrk_files) {
    std::string s = core::ascii_lower(m.stem().string());
    for (std::size_t pos; (pos = s.find("_timestamp")) != std::string::npos;) s.erase(pos, 10);
    if (!s.empty()) stems.insert(s);
  }
  bool any_rover = false;
  for (auto& f : out.obs_files) {
    if (f.note == "base") continue;
    const std::string stem = core::ascii_lower(f.path.stem().string());
    for (const auto& s : stems) {
      if (stem.find(s) != std::string::npos) {
        f.note = "rover";
        any_rover = true;
        break;
      }
    }
  }
  if (!out.raw_rover_files.empty() && !any_rover)
    out.warnings.push_back("raw_rover_needs_conversion");
  return out;
}

}  // namespace corvane::ingest
