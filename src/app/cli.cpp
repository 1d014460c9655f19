/*
 * Turns the command line into a mode and a set of checked options, and writes the usage and help
 * texts from the same registered options. The parser comes from build_app, which ties option names
 * to fields of a CliOptions; CLI11 stores the values as text, check_values then parses and
 * completes them, and the mode is chosen last. Help and usage errors come back as text in the
 * result instead of being printed here. Two lookups read the saved language from the settings
 * file, with opposite defaults for the help and for the output.
 */
#include "app/cli.h"

#include <fstream>
#include <set>

#include <fmt/format.h>
#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "core/platform.h"
#include "core/settings.h"
#include "core/text.h"
#include "rinex/text_reader.h"

namespace corvane::app {

namespace {

// ---- help texts ---------------------------------------------------------------------------------

// Each option's help in English and Turkish; an option without a row shows its own description.
struct OptionHelp {
  // Compared with "--" plus the option's first long name, so renaming an option means renaming its
  // row too; otherwise help_text falls back to the description given in build_app.
  const char* name;
  const char* en;
  const char* tr;
};

// A row replaces the description from build_app in both languages, so editing the English text
// there alone changes nothing in the help. Row order is free, because the help lists options in
// the order they are registered.
constexpr OptionHelp kOptionHelp[] = {
    {"--help", "show this help message and exit", "bu yardımı göster ve çık"},
    {"--selftest", "generate a synthetic flight, process it and print pass or fail",
     "sentetik bir uçuş üret, işle ve geçti/kaldı yazdır"},
    {"--process", "process every flight found in FOLDER, without a window",
     "FOLDER içinde bulunan her uçuşu pencere açmadan işle"},
    {"--out", "output folder (default: the subfolder Corvane of FOLDER)",
     "çıktı klasörü (varsayılan: FOLDER içindeki Corvane alt klasörü)"},
    {"--tg20", "apply TG20 orthometric reduction", "TG20 ortometrik yükseklik indirgemesi uygula"},
    {"--systems",
     "satellite systems to use: letters from G (GPS), R (GLONASS), E (Galileo), C (BeiDou), "
     "J (QZSS), each once (default: the settings' choice, GREC)",
     "kullanılacak uydu sistemleri: G (GPS), R (GLONASS), E (Galileo), C (BeiDou), J (QZSS) "
     "harflerinden, her biri bir kez (varsayılan: ayarlardaki seçim, GREC)"},
    {"--antex", "ANTEX (.atx) file for antenna PCO/PCV correction (optional, any brand)",
     "anten PCO/PCV düzeltmesi için ANTEX (.atx) dosyası (isteğe bağlı, her marka)"},
    {"--kml", "produce a KML coverage map (slow; off by default)",
     "KML kapsama alanı üret (yavaş; varsayılan kapalı)"},
    {"--no-preview",
     "do not build the orthomosaic preview (Corvane_Orto_Onizleme.jpg) nor show it in the "
     "report; without it the settings' choice holds (on by default)",
     "ortomozaik önizlemesini (Corvane_Orto_Onizleme.jpg) oluşturma ve rapora koyma; verilmezse "
     "ayarlardaki seçim geçerli (varsayılan açık)"},
    {"--analyze",
     "RINEX quality analysis: print the RTK/PPK suitability verdict for FILE and write the report "
     "<name>_RINEX_Analizi.html into the --out folder (else beside the file)",
     "RINEX kalite analizi: FILE için RTK/PPK uygunluk kararını yazdır ve "
     "<ad>_RINEX_Analizi.html raporunu --out klasörüne (yoksa dosyanın yanına) yaz"},
    {"--geoid",
     "orthometric heights on this geoid: egm96 (worldwide, from the system's PROJ data) or a "
     "grid FILE (.gtx, .npz, Surfer .grd, lat/lon/N text)",
     "bu geoit üzerinde ortometrik yükseklik: egm96 (dünya geneli, sistemin PROJ verisinden) "
     "veya bir ızgara dosyası (.gtx, .npz, Surfer .grd, enlem/boylam/N metni)"},
    {"--crs",
     "coordinate system of the position files, geo.txt, the triggers files and the report's "
     "coordinates, as an EPSG code PROJ knows (EPSG:32636 UTM 36N, EPSG:5255 TUREF TM33, ...); "
     "heights stay ellipsoidal unless a geoid is chosen (default: WGS 84 latitude/longitude)",
     "konum dosyalarının, geo.txt'nin, tetik dosyalarının ve rapordaki koordinatların koordinat "
     "sistemi, PROJ'un bildiği bir EPSG kodu olarak (EPSG:32636 UTM 36K, EPSG:5255 TUREF TM33, "
     "...); geoit seçilmedikçe yükseklikler elipsoidaldir (varsayılan: WGS 84 enlem/boylam)"},
    {"--base-llh",
     "surveyed base mark: latitude and longitude (degrees), ellipsoidal height (m); for a job "
     "with one base, in place of the base file's header position",
     "ölçülmüş baz noktası: enlem ve boylam (derece), elipsoit yüksekliği (m); tek bazlı bir "
     "işte baz dosyasının başlığındaki konumun yerine"},
    {"--base-xyz", "surveyed base mark as ECEF X, Y, Z (m, WGS-84); for a job with one base",
     "ölçülmüş baz noktası, ECEF X, Y, Z (m, WGS-84); tek bazlı bir işte"},
    {"--antenna-height",
     "antenna height (m) above the mark of --base-llh or --base-xyz (default 0)",
     "--base-llh veya --base-xyz noktasının üzerindeki anten yüksekliği (m) (varsayılan 0)"},
    {"--lang",
     "language of the report, the KML texts, the RINEX analysis and the console: tr or en "
     "(default: the settings' language, else tr; the console stays English without --lang); "
     "file names stay the same",
     "raporun, KML metinlerinin, RINEX analizinin ve konsolun dili: tr veya en (varsayılan: "
     "ayarlardaki dil, yoksa tr; --lang verilmezse konsol İngilizce kalır); dosya adları "
     "değişmez"},
    {"--bases",
     "CSV of surveyed bases, one a line: base file name or path, latitude, longitude, "
     "ellipsoidal height (or X, Y, Z), antenna height",
     "ölçülmüş bazların CSV dosyası, satır başına bir baz: baz dosyasının adı veya yolu, enlem, "
     "boylam, elipsoit yüksekliği (veya X, Y, Z), anten yüksekliği"},
    {"--accept-base-position",
     "solve against the base position given even when it lies more than 50 m from the base "
     "file's own single-point average (the report then says so); without it such a flight is "
     "refused",
     "verilen baz konumu baz dosyasının kendi tek nokta ortalamasından 50 m'den uzak olsa da "
     "onunla çöz (rapor bunu belirtir); verilmezse böyle bir uçuş reddedilir"},
};

// The help's fixed texts around the option list, one instance per language. Both instances are
// filled by position, so a new field has to go into the same place in each.
struct Words {
  const char* about;
  const char* options;
  const char* example;
  const char* statuses;
  // Entry i explains codes[i] in help_text: 0, 1, 2, then 130 and 143 together. Position is the
  // sole link between a status and its text.
  const char* status_lines[4];
  // A format string whose {} receives the data folder. It is picked at run time, so a malformed
  // placeholder would throw when the help is built instead of failing the compilation.
  const char* data_files;
  // Paired by index with the three file names in help_text.
  const char* data_lines[3];
};

constexpr Words kEnglish = {
    "GNSS post-processing for survey drones",
    "options:",
    "example:",
    "exit statuses:",
    {"finished: every photo delivered at survey accuracy (fixed or float with a 3-D sigma of "
     "at most 1 m)",
     "the job failed, no flight could be solved, a check refused a flight, a deliverable (photo "
     "copies, import files, LiDAR corrections, the report) could not be made, or a photo was "
     "delivered without survey accuracy (the reason and the photos on standard error)",
     "usage error, or no flight found in the folder",
     "stopped by Ctrl+C (130) or a termination signal (143)"},
    "optional data files, in the program's data folder {}:",
    {"default antenna calibrations, used without --antex",
     "extra antennas added to the default calibrations",
     "TG20 geoid grid for --tg20 and orthometric base heights"},
};

constexpr Words kTurkish = {
    "insansız hava aracı ölçmeleri için GNSS sonradan işleme",
    "seçenekler:",
    "örnek:",
    "çıkış durumları:",
    {"tamamlandı: her fotoğraf ölçme doğruluğunda teslim edildi (3 boyutlu sigması en çok 1 m "
     "olan sabit ya da kayan çözüm)",
     "iş başarısız oldu, hiçbir uçuş çözülemedi, bir denetim bir uçuşu reddetti, bir çıktı "
     "(fotoğraf kopyaları, içe aktarma dosyaları, LiDAR düzeltmeleri, rapor) üretilemedi ya da "
     "bir fotoğraf ölçme doğruluğu olmadan teslim edildi (nedeni ve fotoğraflar standart hatada)",
     "kullanım hatası ya da klasörde uçuş bulunamadı",
     "Ctrl+C (130) ya da sonlandırma sinyaliyle (143) durduruldu"},
    "isteğe bağlı veri dosyaları, programın veri klasöründe {}:",
    {"--antex verilmediğinde kullanılan varsayılan anten kalibrasyonları",
     "varsayılan kalibrasyonlara eklenen ek antenler",
     "--tg20 ve baz ortometrik yükseklikleri için TG20 geoit ızgarası"},
};

// The help puts two spaces before the first line, so the ten spaces on the second line up its
// options with those after "  corvane ". The backslash lets the example be pasted into a shell as
// one command.
constexpr const char* kExample =
    "corvane --process /data/survey --out /data/survey-ppk --systems GREC \\\n"
    "          --base-llh 39.92077,32.85411,938.250 --antenna-height 1.800";

// Width of text in code points (the Turkish texts hold two-byte letters).
std::size_t columns(std::string_view s) {
  std::size_t n = 0;
  // In UTF-8 the continuation bytes have the form 10xxxxxx, so skipping them counts one per
  // character: "çık" takes five bytes but gives 3. Using size() for the Turkish texts would break
  // their lines too early.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

// Words of `text` wrapped to `width` columns, continuation lines indented by `indent`.
std::string wrap(std::string_view text, std::size_t first_col, std::size_t indent,
                 std::size_t width = 100) {
  std::string out;
  // The caller has already written the line up to first_col, so counting starts there and not at
  // zero.
  std::size_t col = first_col;
  std::size_t pos = 0;
  bool first_word = true;
  while (pos < text.size()) {
    std::size_t end = text.find(' ', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view word = text.substr(pos, end - pos);
    // The 1 is the space before the word. At column 95 a four-letter word ends exactly at 100 and
    // stays, while a five-letter one moves down. The first word is never moved, and a word longer
    // than the line is left to overrun it, since words are not split.
    if (!first_word && col + 1 + columns(word) > width) {
      out += "\n" + std::string(indent, ' ');
      col = indent;
    } else if (!first_word) {
      out += ' ';
      ++col;
    }
    out += word;
    col += columns(word);
    first_word = false;
    // Steps over the space. After the last word pos passes the end of the text, which ends the
    // loop.
    pos = end + 1;
  }
  return out;
}

// Gives "-h, --help" or "--process FOLDER". The option must have a long name, since front() is
// taken unchecked; help_text skips options without one.
std::string option_label(const CLI::Option* o) {
  std::string label;
  for (const auto& s : o->get_snames()) label += "-" + s + ", ";
  label += "--" + o->get_lnames().front();
  // A flag expects no values, so its maximum is 0 and no value name is shown after it.
  if (o->get_expected_max() > 0 && !o->get_option_text().empty())
    label += " " + o->get_option_text();
  return label;
}

// Builds the bracketed option list as one string, then breaks it into lines of up to 100 columns.
// Unlike the help list, it shows the short name alone where there is one, so help appears as [-h].
std::string usage_of(const CLI::App& app) {
  std::string items;
  for (const CLI::Option* o : app.get_options()) {
    // Positional and short-only options have no long name, and front() on the empty list below
    // would be undefined.
    if (o->get_lnames().empty()) continue;
    std::string label =
        o->get_snames().empty() ? "--" + o->get_lnames().front() : "-" + o->get_snames().front();
    if (o->get_expected_max() > 0 && !o->get_option_text().empty())
      label += " " + o->get_option_text();
    items += (items.empty() ? "[" : " [") + label + "]";
  }
  const std::string head = "usage: corvane ";
  // Keep each bracketed option whole when wrapping.
  std::string out = head;
  std::size_t col = head.size();
  std::size_t pos = 0;
  bool first = true;
  while (pos < items.size()) {
    // Splitting at "] [" and not at spaces keeps an option and its value name together. In "[-h]
    // [--selftest]" the match is at 3, so end becomes 4, the item is "[-h]", and pos moves to 5,
    // the next bracket. A value name must therefore not contain "] [".
    std::size_t end = items.find("] [", pos);
    end = end == std::string::npos ? items.size() : end + 1;
    const std::string item = items.substr(pos, end - pos);
    if (!first && col + 1 + item.size() > 100) {
      // Continuation lines start under the first option, 15 columns in, the length of "usage:
      // corvane ".
      out += "\n" + std::string(head.size(), ' ');
      col = head.size();
    } else if (!first) {
      out += ' ';
      ++col;
    }
    out += item;
    col += item.size();
    first = false;
    pos = end + 1;
  }
  return out;
}

std::string help_text(const CLI::App& app, const std::string& language) {
  // Any language other than "tr" gives English.
  const bool tr = language == "tr";
  const Words& w = tr ? kTurkish : kEnglish;
  std::string h = usage_of(app) + "\n\n";
  h += fmt::format("Corvane {}: {}\n\n{}\n", APP_VERSION, w.about, w.options);
  constexpr std::size_t kTextCol = 26;
  for (const CLI::Option* o : app.get_options()) {
    if (o->get_lnames().empty()) continue;
    const std::string name = "--" + o->get_lnames().front();
    // The registered description is the fallback, overwritten below when the table has a row for
    // this name.
    std::string text = o->get_description();
    for (const auto& row : kOptionHelp)
      if (name == row.name) text = tr ? row.tr : row.en;
    std::string line = "  " + option_label(o);
    // Keeps at least two spaces between label and text. "  --accept-base-position" is 24 columns,
    // so 24 + 2 just fits and it gets two spaces of padding; a label one column longer would stand
    // on its own line with the text starting below it.
    if (line.size() + 2 > kTextCol)
      line += "\n" + std::string(kTextCol, ' ');
    else
      line += std::string(kTextCol - line.size(), ' ');
    h += line + wrap(text, kTextCol, kTextCol) + "\n";
  }
  h += fmt::format("\n{}\n  {}\n", w.example, kExample);
  h += fmt::format("\n{}\n", w.statuses);
  // Same order as status_lines. The two leading spaces and the ten-wide field make 12 columns,
  // which is why wrap gets 12 both as start and as indent.
  const char* codes[] = {"0", "1", "2", "130, 143"};
  for (int i = 0; i < 4; ++i)
    h += fmt::format("  {:<10}{}\n", codes[i], wrap(w.status_lines[i], 12, 12));
  // The format string depends on the language, so fmt cannot check it at compile time and needs
  // the runtime wrapper.
  h += "\n" + fmt::format(fmt::runtime(w.data_files), core::platform::data_dir().string()) + "\n";
  // Same order as data_lines; two spaces plus a 24-wide field give the 26 passed to wrap.
  const char* files[] = {"igs20.atx.gz", "antex_supplement.atx", "tg20_geoid.npz"};
  for (int i = 0; i < 3; ++i)
    h += fmt::format("  {:<24}{}\n", files[i], wrap(w.data_lines[i], 26, 26));
  return h;
}

// Registers the options and binds them to fields of o by reference. The fields are written during
// parsing, so o has to outlive the app's parse. The order of registration is also the order of the
// usage line and the help list.
void build_app(CLI::App& app, CliOptions& o) {
  app.name("corvane");
  app.set_help_flag("-h,--help", "show this help message and exit");
  app.add_flag("--selftest", o.selftest);
  // Values stay text at this stage. Parsing them in check_values lets a bad coordinate or system
  // list be reported with its own wording.
  app.add_option("--process", o.process)->option_text("FOLDER");
  app.add_option("--out", o.out)->option_text("DIR");
  app.add_flag("--tg20", o.tg20, "apply TG20 orthometric reduction");
  app.add_option("--systems", o.systems)->option_text("LETTERS");
  app.add_option("--antex", o.antex,
                 "ANTEX (.atx) file for antenna PCO/PCV correction (optional, any brand)")
      ->option_text("FILE");
  app.add_flag("--kml", o.kml, "produce a KML coverage map (slow; off by default)");
  app.add_flag("--no-preview", o.no_preview, "do not build the orthomosaic preview");
  app.add_option("--analyze", o.analyze)->option_text("FILE");
  app.add_option("--geoid", o.geoid)->option_text("GEOID");
  app.add_option("--crs", o.crs)->option_text("EPSG:CODE");
  // CLI11 refuses other values during parsing, so output_language can return this one without
  // checking it.
  app.add_option("--lang", o.lang)->option_text("tr|en")->check(CLI::IsMember({"tr", "en"}));
  // ---- base position given by the user ----
  auto* llh = app.add_option("--base-llh", o.base_llh)->option_text("LAT,LON,H");
  auto* xyz = app.add_option("--base-xyz", o.base_xyz)->option_text("X,Y,Z");
  app.add_option("--antenna-height", o.antenna_height)->option_text("H");
  auto* table = app.add_option("--bases", o.bases)->option_text("FILE");
  app.add_flag("--accept-base-position", o.accept_base_position);
  // A job takes its surveyed base from one source. CLI11 makes an exclusion mutual, so each pair
  // is declared once; giving two of them is a parse error and becomes a usage error.
  llh->excludes(xyz);
  table->excludes(llh)->excludes(xyz);
  // Options are given once; a repeated value flag keeps the last one as most tools do.
  app.allow_extras(false);
}

// Values CLI11 cannot judge. Returns the error text, empty when all are valid.
std::string check_values(CliOptions& o) {
  // Checks run in a fixed order and stop at the first option that fails. Besides judging values,
  // this function fills the parsed fields crs_transform, user_base and base_table, so the options
  // are complete only after it returns an empty string.
  if (o.systems) {
    auto norm = normalize_systems(*o.systems);
    if (!norm)
      return fmt::format(
          "--systems: \"{}\" is not a set of constellation letters (G, R, E, C, J, each at most "
          "once)",
          *o.systems);
    // Stores the upper-case form, so "grec" is passed on as "GREC".
    o.systems = *norm;
  }
  if (o.crs) {
    std::string why;
    auto crs = core::open_crs(*o.crs, &why);
    if (!crs) return "--crs: " + why;
    // The opened transform is kept beside the code text that named it.
    o.crs_transform = *crs;
  }
  // A height has meaning only above a mark given on the command line. With --bases it is refused
  // too, as that option excludes both mark options, and the message then points to the table.
  if (o.antenna_height && !o.base_llh && !o.base_xyz)
    return o.bases ? "--antenna-height: the --bases table gives each base's antenna height"
                   : "--antenna-height needs --base-llh or --base-xyz";
  if (o.base_llh || o.base_xyz) {
    // The parser has already refused both forms together, so testing one is enough to choose
    // between them.
    auto pos = o.base_llh ? pipeline::parse_llh(*o.base_llh) : pipeline::parse_xyz(*o.base_xyz);
    if (!pos.value)
      return fmt::format("{}: {}", o.base_llh ? "--base-llh" : "--base-xyz", pos.error);
    pipeline::UserBasePosition user;
    user.mark_ecef = *pos.value;
    // Without the option the antenna height keeps the initial value of UserBasePosition.
    if (o.antenna_height) {
      auto h = pipeline::parse_antenna_height(*o.antenna_height);
      if (!h.value) return "--antenna-height: " + h.error;
      user.antenna_height = *h.value;
    }
    o.user_base = user;
  }
  if (o.bases) {
    // The error_code form does not throw. A folder or a missing path ends here, while a file that
    // exists but fails to read is caught below with the reader's own message.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(*o.bases, ec))
      return fmt::format("--bases: cannot read {}: no such file", *o.bases);
    std::string text;
    try {
      text = rinex::read_all(*o.bases);
    } catch (const std::exception& e) {
      return fmt::format("--bases: cannot read {}: {}", *o.bases, e.what());
    }
    auto t = pipeline::parse_base_table(text);
    // All table errors are reported at once, one per line, so the user can correct the CSV in one
    // go. The first has no leading line break because usage_error puts "corvane: error: " in front
    // of it.
    if (!t.errors.empty()) {
      std::string msg = fmt::format("--bases {}: {}", *o.bases, t.errors.front());
      for (std::size_t i = 1; i < t.errors.size(); ++i)
        msg += fmt::format("\n--bases {}: {}", *o.bases, t.errors[i]);
      return msg;
    }
    // A table can parse without errors and still hold no entry; it is refused here instead of
    // being taken as if no table had been given.
    if (t.entries.empty()) return fmt::format("--bases {}: the table lists no base", *o.bases);
    o.base_table = std::move(t);
  }
  return {};
}

}  // namespace

// Returns the letters in upper case and in the order given, or nothing when the text is not valid:
// "erg" gives "ERG", "GRG" fails on its second G, and "GX" fails on X.
std::optional<std::string> normalize_systems(std::string_view text) {
  // An empty text would pass the loop below untouched and come back as a valid set with no system
  // in it.
  if (text.empty()) return std::nullopt;
  std::string out = core::ascii_upper(text);
  std::set<char> seen;
  for (char c : out)
    if (std::string_view("GRECJ").find(c) == std::string_view::npos || !seen.insert(c).second)
      return std::nullopt;
  return out;
}

// Builds a parser just to describe it. Nothing is parsed, so the options object serves merely as a
// target for the bindings.
std::string usage_line() {
  CLI::App app;
  CliOptions o;
  build_app(app, o);
  return usage_of(app);
}

// Turkish is chosen only when the settings file is a JSON object whose language is "tr"; a missing
// or damaged file or another value gives English. This differs from output_language, so a machine
// without settings shows English help but writes Turkish reports.
std::string help_language_from_settings() {
  const auto file = core::config_dir() / core::SETTINGS_FILE_NAME;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) return "en";
  try {
    std::ifstream in(file);
    // With exceptions turned off, malformed JSON gives a discarded value, which fails is_object
    // below. The contains test has to come before the lookup, since reading a missing key of a
    // const object is undefined.
    const auto j = nlohmann::json::parse(in, nullptr, false);
    if (j.is_object() && j.contains("language") && j["language"] == "tr") return "tr";
  } catch (const std::exception&) {
    // An unreadable settings file leaves the help in English.
  }
  return "en";
}

// --lang wins over the settings. Without it the result is Turkish unless the settings say "en", so
// an unknown language there also gives Turkish.
std::string output_language(const CliOptions& options) {
  if (options.lang) return *options.lang;
  const auto file = core::config_dir() / core::SETTINGS_FILE_NAME;
  std::error_code ec;
  if (std::filesystem::is_regular_file(file, ec)) {
    try {
      std::ifstream in(file);
      const auto j = nlohmann::json::parse(in, nullptr, false);
      if (j.is_object() && j.contains("language") && j["language"] == "en") return "en";
    } catch (const std::exception&) {
      // An unreadable settings file leaves the default.
    }
  }
  return "tr";
}

// Expects the arguments without the program name. Failures and help requests are returned as a
// mode with its text, so the caller decides where to print them.
ParsedCommandLine parse_command_line(const std::vector<std::string>& args,
                                     const std::string& language) {
  ParsedCommandLine result;
  CLI::App app;
  build_app(app, result.options);
  // This CLI11 overload consumes its vector from the back, so {"--out", "d"} must be passed as
  // {"d", "--out"}.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  auto usage_error = [&](const std::string& what) {
    result.mode = Mode::UsageError;
    result.text = usage_of(app) + "\ncorvane: error: " + what + "\n";
    return result;
  };
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    // CallForHelp derives from ParseError, so its handler has to come first or a help request
    // would be reported as a usage error. Returning here also skips check_values.
    result.mode = Mode::Help;
    result.text = help_text(app, language);
    return result;
  } catch (const CLI::ParseError& e) {
    return usage_error(e.what());
  }
  // Runs after a successful parse because it relies on the exclusions and the --lang check already
  // made there.
  if (auto err = check_values(result.options); !err.empty()) return usage_error(err);
  // When several modes are asked for, the first in this order wins: --selftest, then --analyze,
  // then --process. With none of them, even if other options such as --kml are given, the desktop
  // mode is chosen.
  if (result.options.selftest)
    result.mode = Mode::SelfTest;
  else if (result.options.analyze)
    result.mode = Mode::Analyze;
  else if (result.options.process)
    result.mode = Mode::Process;
  else
    result.mode = Mode::Desktop;
  return result;
}

}  // namespace corvane::app
