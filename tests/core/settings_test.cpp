// The settings store: defaults on missing or broken files, per-value type fallback, unknown keys,
// the ratio migration, the written layout, Turkish text and the configuration folder rules.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/settings.h"
#include "support/test_support.h"

namespace corvane::core {
namespace {

namespace fs = std::filesystem;
using core::platform::SystemKind;

// Comparing the JSON forms covers every field that is written out, so a new serialised setting is
// checked here without a change.
void expect_defaults(const AppSettings& s) {
  const AppSettings d;
  EXPECT_EQ(s.to_json(), d.to_json());
}

TEST(Settings, DefaultsInFieldOrder) {
  const AppSettings s;
  // This is the order in which the keys are written. A new, renamed or moved setting has to be
  // changed here too, since the comparison below is by position as well as by name.
  const std::vector<std::string> order = {"language",
                                          "theme",
                                          "ortho_preview",
                                          "kml",
                                          "separate_by_flight",
                                          "apply_tg20",
                                          "last_flight_folder",
                                          "quality_filter",
                                          "blur_floor",
                                          "systems",
                                          "elevation_mask_deg",
                                          "ratio_threshold",
                                          "ratio_dynamic",
                                          "antex_path",
                                          "onboarding_done",
                                          "telemetry_server",
                                          "telemetry_enabled",
                                          "environment_data",
                                          "update_server",
                                          "auto_update",
                                          "skyrell_url",
                                          "coord_view",
                                          "output_crs",
                                          "geoid",
                                          "extra"};
  std::vector<std::string> keys;
  const auto j = s.to_json();
  // The walk follows the order kept by the JSON object, which is what makes the order check
  // meaningful.
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, order);
  EXPECT_EQ(s.language, "tr");
  EXPECT_EQ(s.theme, "dark");
  EXPECT_TRUE(s.ortho_preview);
  EXPECT_TRUE(s.separate_by_flight);
  EXPECT_TRUE(s.telemetry_enabled);
  EXPECT_TRUE(s.environment_data);
  EXPECT_FALSE(s.kml);
  EXPECT_EQ(s.blur_floor, 25.0);
  EXPECT_EQ(s.systems, "GREC");
  EXPECT_EQ(s.elevation_mask_deg, 10.0);
  EXPECT_EQ(s.ratio_threshold, 1.5);
  EXPECT_TRUE(s.extra.is_object() && s.extra.empty());
  EXPECT_TRUE(s.update_server.empty());  // no update service unless the user names one
  EXPECT_TRUE(s.auto_update);
}

TEST(Settings, MissingFileGivesTheDefaultsBrokenOneTurnsSharingOff) {
  test::TempDir dir;
  expect_defaults(AppSettings::load(dir / "absent.json"));
  // What the user chose cannot be read back: nothing may be sent on their behalf.
  auto expect_closed = [](AppSettings s) {
    EXPECT_FALSE(s.telemetry_enabled);
    // Sharing is the one value allowed to differ from the defaults. Putting it back to true lets
    // the full comparison prove that nothing else changed.
    s.telemetry_enabled = true;
    expect_defaults(s);
  };
  expect_closed(AppSettings::load(dir.path()));  // a folder, not a file
  // The inputs cover three kinds of failure: text that does not parse (empty, cut short, a
  // trailing comma), valid JSON whose top level is not an object (a list, a string, 42, null), and
  // a string that is not valid UTF-8.
  for (const std::string bytes : {"", "{", "{\"language\": \"en\",}", "not json", "[1, 2]",
                                  "\"en\"", "42", "null", "{\"language\": \"\xff\xfe\"}"}) {
    test::write_file(dir / "settings.json", bytes);
    expect_closed(AppSettings::load(dir / "settings.json"));
  }
}

TEST(Settings, WrongTypedValuesFallBackOneByOne) {
  test::TempDir dir;
  // Good and bad values are mixed in one file, so a single wrong type must cost only its own
  // field: "theme" and "elevation_mask_deg" are kept while "language" and "blur_floor" return to
  // their defaults. Numbers do not pass as booleans either: the 0 for "ortho_preview" leaves it
  // true.
  test::write_file(dir / "settings.json", R"({
    "language": 5, "theme": "light", "kml": "yes", "quality_filter": true,
    "blur_floor": "high", "elevation_mask_deg": 15, "systems": null, "extra": [1],
    "ortho_preview": 0, "telemetry_server": "https://example.org"})");
  const auto s = AppSettings::load(dir / "settings.json");
  EXPECT_EQ(s.language, "tr");
  EXPECT_EQ(s.theme, "light");
  EXPECT_FALSE(s.kml);
  EXPECT_TRUE(s.quality_filter);
  EXPECT_EQ(s.blur_floor, 25.0);
  EXPECT_EQ(s.elevation_mask_deg, 15.0);  // an integer is a valid real
  EXPECT_EQ(s.systems, "GREC");
  EXPECT_TRUE(s.extra.is_object() && s.extra.empty());
  EXPECT_TRUE(s.ortho_preview);
  EXPECT_EQ(s.telemetry_server, "https://example.org");
}

TEST(Settings, RatioMigrationHappensOnce) {
  test::TempDir dir;
  const auto file = dir / "settings.json";
  // There is no migration mark in "extra", so the stored 3.0 is taken as the old default and
  // becomes 1.5. The mark is then added beside the user's own "note" instead of replacing the
  // object.
  test::write_file(file, R"({"ratio_threshold": 3.0, "extra": {"note": "kept"}})");
  auto s = AppSettings::load(file);
  EXPECT_EQ(s.ratio_threshold, 1.5);
  EXPECT_EQ(s.extra.value("ratio_migrated_v13", false), true);
  EXPECT_EQ(s.extra.value("note", ""), "kept");

  // Saving writes the mark to disk along with the settings. The next load finds it and leaves a
  // ratio of 3.0 alone.
  s.save(file);
  s.ratio_threshold = 3.0;  // chosen again after the migration: stays
  s.save(file);
  EXPECT_EQ(AppSettings::load(file).ratio_threshold, 3.0);

  // Within 1e-9 of 3.0 migrates; a mark that is not literally true does not stop it.
  test::write_file(file,
                   R"({"ratio_threshold": 3.0000000001, "extra": {"ratio_migrated_v13": 1}})");
  // The stored value is 1e-10 away from 3.0, inside the tolerance, and the mark is the number 1
  // instead of true, so the migration runs.
  EXPECT_EQ(AppSettings::load(file).ratio_threshold, 1.5);
  test::write_file(file, R"({"ratio_threshold": 3.01})");
  // 3.01 is 0.01 away from 3.0, far outside the tolerance, so it is kept although the file has no
  // mark.
  EXPECT_EQ(AppSettings::load(file).ratio_threshold, 3.01);
}

TEST(Settings, UnknownKeysAreDroppedAndTurkishSurvivesARoundTrip) {
  test::TempDir dir;
  const auto file = dir / "settings.json";
  test::write_file(file, R"({"language": "en", "future_option": {"a": 1}, "kml": true})");
  auto s = AppSettings::load(file);
  EXPECT_EQ(s.language, "en");
  EXPECT_TRUE(s.kml);
  s.last_flight_folder = "D:/Uçuşlar/İzmir_Çeşme_ğüö";
  s.save(file);

  const std::string text = test::read_file(file);
  // Loading keeps only known settings, so saving the loaded object removes the unknown key from
  // the file.
  EXPECT_EQ(text.find("future_option"), std::string::npos);
  EXPECT_NE(text.find("\"last_flight_folder\": \"D:/Uçuşlar/İzmir_Çeşme_ğüö\""), std::string::npos)
      << text;
  // Searching backwards from position 0 can match only at the start, so this checks that the file
  // begins with these lines, with a two-space indent and the fields in order.
  EXPECT_EQ(text.rfind("{\n  \"language\": \"en\",\n  \"theme\": \"dark\",\n", 0), 0u) << text;
  // The real number keeps its decimal point when written: 25.0 and not 25.
  EXPECT_NE(text.find("\n  \"blur_floor\": 25.0,\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n  \"extra\": {}\n}"), std::string::npos) << text;

  const auto back = AppSettings::load(file);
  EXPECT_EQ(back.to_json(), s.to_json());
  // Only the settings file is left in the folder: the temporary one was renamed into place.
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST(Settings, SaveErrorsReachTheCallerAndLeaveNoTemporaryFile) {
  test::TempDir dir;
  // Saving to an explicit path does not create the missing parent folder; the failure reaches the
  // caller as an Error.
  EXPECT_THROW(AppSettings{}.save(dir / "no_such_folder" / "settings.json"), Error);
  // The target is a folder: the rename fails, nothing is left behind.
  fs::create_directory(dir / "settings.json");
  test::write_file(dir / "settings.json" / "inside", "x");
  EXPECT_THROW(AppSettings{}.save(dir / "settings.json"), Error);
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
  // The one entry left is the folder named settings.json itself. A second one would be a temporary
  // file that the failed save did not remove.
  EXPECT_EQ(entries, 1);
}

TEST(Settings, ConfigurationFolderRules) {
  // The environment is passed in as a value, in the order application data folder, XDG folder,
  // home folder, so the rules of each system can be checked on any machine. Windows ignores the
  // XDG folder, macOS uses only the home folder, and other systems ignore the application data
  // folder.
  struct Case {
    SystemKind system;
    ConfigEnvironment env;
    fs::path want;
  };
  const fs::path home = "/home/ayşe";
  const std::vector<Case> cases = {
      {SystemKind::Windows,
       {fs::path("C:/Users/a/AppData/Roaming"), std::nullopt, "C:/Users/a"},
       fs::path("C:/Users/a/AppData/Roaming") / "Talvik" / "Corvane"},
      {SystemKind::Windows,
       {std::nullopt, fs::path("/xdg"), "C:/Users/a"},
       fs::path("C:/Users/a") / "AppData" / "Roaming" / "Talvik" / "Corvane"},
      {SystemKind::MacOS,
       {fs::path("/appdata"), fs::path("/xdg"), home},
       home / "Library" / "Application Support" / "Talvik" / "Corvane"},
      {SystemKind::Other,
       {fs::path("/appdata"), fs::path("/xdg"), home},
       fs::path("/xdg") / "Talvik" / "Corvane"},
      {SystemKind::Other,
       {std::nullopt, std::nullopt, home},
       home / ".config" / "Talvik" / "Corvane"},
  };
  for (const auto& c : cases) EXPECT_EQ(config_dir_for(c.system, c.env), c.want) << c.want;
}

TEST(Settings, ConfigDirIsCreatedAndLoadSaveUseIt) {
  test::TempDir dir;
  const auto xdg = dir / "cfg";
  const char* old = std::getenv("XDG_CONFIG_HOME");
  // The value is copied before setenv can invalidate the pointer. Afterwards the pointer serves
  // only to tell whether the variable was set at all.
  const std::string saved = old ? old : "";
  ::setenv("XDG_CONFIG_HOME", xdg.c_str(), 1);
  // The call both works out the folder and creates it, including the missing "cfg" parent. The
  // save and load without a path below then use settings.json inside it.
  const fs::path cd = config_dir();
  EXPECT_EQ(cd, xdg / "Talvik" / "Corvane");
  EXPECT_TRUE(fs::is_directory(cd));
  AppSettings s;
  s.theme = "light";
  s.save();
  EXPECT_TRUE(fs::exists(cd / "settings.json"));
  EXPECT_EQ(AppSettings::load().theme, "light");
  if (old)
    ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  else
    ::unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace corvane::core
