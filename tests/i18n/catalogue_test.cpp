// The catalogue: the complete key list, both texts present, the same placeholders in both
// languages, and sample rows character for character (Turkish letters, line breaks, HTML).
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "i18n/catalogue.h"

namespace corvane::i18n {
namespace {

// Every key the interface, the report and the KML writer rely on, by group.
const std::vector<std::pair<std::string, std::vector<std::string>>>& expected_keys() {
  // Names are listed without their group; the full key is the group, a dot and the name, so
  // "ready" under "app" stands for "app.ready". The tests compare sets, so the order of groups and
  // names here does not matter. A row added to or removed from the catalogue has to be added or
  // removed here as well, or the group comparison fails. The table is static: it is built on the
  // first call and shared by later ones.
  static const std::vector<std::pair<std::string, std::vector<std::string>>> groups = {
      {"app",
       {"title", "ready", "language", "theme", "theme_dark", "theme_light", "file", "help", "about",
        "exit", "settings"}},
      {"settings",
       {"title", "save", "section_general", "section_ppk", "section_privacy", "telemetry",
        "ratio_dynamic", "environment_data", "auto_update", "crs_placeholder", "crs_unknown"}},
      {"theme", {"label", "dark", "light", "ocean"}},
      {"con",
       {"vertical_ortho",
        "vertical_ell",
        "coordinates",
        "counts",
        "done_one",
        "done_many",
        "culled",
        "flight_share",
        "photos",
        "survey_accuracy",
        "in_refused",
        "in_left_out",
        "not_tagged_refused",
        "not_tagged",
        "checks",
        "outcome_passed",
        "outcome_not_checked",
        "outcome_warning",
        "outcome_refused",
        "outcome_overridden",
        "output",
        "output_changed",
        "report",
        "kml",
        "warning",
        "missing",
        "below",
        "nothing_solved",
        "flight_refused",
        "flight_not_read",
        "flight_no_position",
        "progress_counts",
        "stage_antex",
        "stage_nav",
        "stage_rtcm",
        "stage_ppk",
        "stage_screen",
        "stage_tag",
        "stage_lidar",
        "stage_finish",
        "stage_report",
        "stage_telemetri",
        "stage_kml",
        "stage_done",
        "step_env",
        "step_preview",
        "step_html",
        "flight_base",
        "base_from_header",
        "base_from_user",
        "base_from_table",
        "base_position",
        "mark",
        "antenna_height_mark",
        "antenna_height_header",
        "arp_used",
        "calibrations",
        "llh",
        "cal_no_type",
        "cal_none",
        "cal_from",
        "cal_not_in",
        "antex_loaded",
        "antex_bundled",
        "antex_none"}},
      {"integrity",
       {"base_time_fit",
        "rover_time_fit",
        "base_time_off",
        "rover_time_off",
        "hint_utc",
        "hint_clock",
        "base_time_unchecked",
        "rover_time_unchecked",
        "base_position_unchecked",
        "base_position_fit",
        "base_position_warn",
        "base_position_far",
        "base_position_refused",
        "base_position_accepted",
        "source_header",
        "source_user",
        "source_table",
        "cause_swapped",
        "cause_height_sign",
        "cause_both",
        "cause_other",
        "cause_header",
        "aircraft_unchecked",
        "aircraft_fit",
        "aircraft_spread_refused",
        "aircraft_spread_warn",
        "aircraft_offset_refused",
        "aircraft_offset_accepted",
        "aircraft_offset_warn"}},
      {"panel",
       {"flight", "open_folder", "add_folder", "scanning", "photos", "photos_found", "events_found",
        "stations", "station_role", "role_base", "role_rover", "role_unused", "marker", "receiver",
        "antenna_h", "time_range", "coords", "coord_mode", "mode_dms", "mode_deg", "mode_xyz",
        "mode_itrf", "datum_note", "col_lat", "col_lon", "col_ellh", "col_north", "col_east",
        "col_tm3h", "height_ell", "height_ortho", "tg20_suggest", "tg20_apply", "tg20_keep",
        "tg20_missing", "process", "cancel", "output_folder", "quality_filter", "progress_idle",
        "disk_free", "disk_need", "disk_low", "disk_removable", "proc_report", "rinex_analysis",
        "rinex_pick", "rinex_running", "progress_ppk", "progress_screen", "progress_tag", "fixed",
        "lidar_badge", "float", "single", "validate", "no_issues", "results", "open_report", "done",
        "kml", "ortho_preview", "antex_file", "layers", "add_more", "flights_detected",
        "layer_remove", "flight_excluded", "no_folders", "dup_folder", "flight_base", "output_mode",
        "output_per_flight", "output_single", "disk_out", "disk_same", "reading",
        // the desktop's coordinate words, base set-up, flight states and stage lines
        "sum_north", "sum_east", "tm3_zone", "filter_all", "source_header", "source_user",
        "own_distance", "own_pending", "own_none", "col_state", "state_waiting", "state_done",
        "state_partial", "state_photos", "state_solved", "state_failed", "state_not_run",
        "state_cancelled", "progress_finish", "progress_lidar", "progress_env", "progress_preview",
        "progress_report", "progress_record", "progress_kml", "progress_finished",
        "progress_incomplete", "progress_cancelled", "done_incomplete", "done_cancelled",
        "untagged_reason", "missing_outputs", "splash_tagline", "state_running", "coarse_photos",
        // the heights' geoid
        "geoid", "geoid_none", "geoid_tg20", "geoid_egm96", "geoid_file", "geoid_file_named",
        "geoid_pick", "geoid_grids", "geoid_unusable"}},
      {"tip", {"mode_itrf",     "rinex_analysis",
               "open_folder",   "role",
               "coord_mode",    "base_coord",
               "antenna_h",     "antenna_h_arp",
               "tg20",          "quality_filter",
               "process",       "output",
               "ratio",         "elevation_mask",
               "systems",       "geoid",
               "crs",           "kml",
               "ortho_preview", "antex_file",
               "telemetry",     "ratio_dynamic",
               "layer_remove",  "flight_include",
               "output_mode",   "environment_data",
               "source_header", "source_user"}},
      {"val",
       {"no_photos",
        "no_base",
        "no_rover",
        "output_in_flight",
        "output_holds_input",
        "output_none",
        "antex_unreadable",
        "antex_empty",
        "geoid_unusable",
        "crs_unknown",
        "no_events",
        "no_nav",
        "nav_outdated",
        "few_nav_sats",
        "no_time_overlap",
        "short_overlap",
        "header_warnings",
        "unreadable_file",
        "photo_event_mismatch",
        "photos_outside_obs",
        "some_photos_outside_obs",
        "raw_rover_needs_conversion",
        "no_flight_selected",
        "base_too_far",
        "disk_full"}},
      {"lidar",
       {"err_lengths", "err_no_rpos", "err_mkdir", "err_source_folder", "err_no_records",
        "err_few_epochs", "err_read", "err_read_why", "err_short_rpos"}},
      {"photo",
       {"zero_byte", "unreadable", "corrupt", "no_exif_time", "blurred", "unmatched",
        "event_unsolved", "outside_track", "tag_failed", "sequence_mismatch", "far_from_trigger",
        "date_mismatch", "pairing_undecided", "bad"}},
      {"rep",
       {"title",
        "checks_title",
        "check_passed",
        "check_not_checked",
        "check_warning",
        "check_refused",
        "check_overridden",
        "verdict_refused",
        "verdict_read_checks",
        "accuracy_note",
        "antenna_cal",
        "antenna_cal_file",
        "antenna_cal_no",
        "antenna_cal_none",
        "antenna_cal_yes",
        "base_antenna_height",
        "base_arp_note",
        "base_mark_height",
        "base_source_header",
        "base_source_table",
        "base_source_user",
        "kpi_photos",
        "photos_coarse",
        "headline_photos",
        "verdict_incomplete",
        "verdict_missing",
        "fixed_photos",
        "verdict_accuracy_none",
        "antenna_cal_broken",
        "photos_untagged",
        "generated",
        "project",
        "base_info",
        "station",
        "receiver",
        "antenna",
        "antenna_height",
        "position_itrf",
        "lat",
        "lon",
        "h_ell",
        "h_ortho",
        "solution_quality",
        "epochs",
        "events",
        "fixed",
        "float",
        "single",
        "none",
        "quality_timeline",
        "route_map",
        "ortho_preview",
        "ortho_preview_note",
        "base_marker",
        "accuracy",
        "rmse_h",
        "rmse_v",
        "summary",
        "software",
        "systems",
        "elevation_mask",
        "ratio_threshold",
        "tg20_model",
        "tg20_used",
        "tg20_not_used",
        "tagged_photos",
        "culled_photos",
        "skipped_photos",
        "skip_reason",
        "photo",
        "baseline",
        "duration",
        "flights_title",
        "lidar_title",
        "lidar_body",
        "lidar_epochs",
        "lidar_shift",
        "lidar_resid",
        "lidar_lever",
        "lidar_failed",
        "flight",
        "airborne",
        "mean_agl",
        "mean_pdop",
        "pdop_excellent",
        "pdop_good",
        "pdop_weak",
        "photos_count",
        "minutes",
        "flight_compare",
        "accuracy_hist",
        "accuracy_hist_note",
        "subtitle",
        "kpi_meansnr",
        "kpi_sats",
        "gnss_quality",
        "gnss_intro",
        "sat_count",
        "snr_time",
        "dop_time",
        "snr_heatmap",
        "skyplot",
        "sat_table",
        "diag_title",
        "diag_note",
        "env_title",
        "env_none",
        "env_kp_mean",
        "env_wind_mean",
        "env_gust_max",
        "env_temp",
        "env_precip",
        "env_kp_storm_note",
        "env_kp_ok_note",
        "env_wind_high_note",
        "env_source",
        "algo_title",
        "algo_body",
        "ratio_time",
        "ratio_threshold_line",
        "ortho_preview_small",
        "snr_min_label",
        "coordinate_system",
        "coordinate_system_wgs84",
        "coordinate_system_line",
        "unit_metre",
        "unit_degree",
        "crs_accuracy",
        "crs_accuracy_none",
        "file_heights",
        "file_heights_ortho",
        "file_heights_ellipsoidal",
        "photo_table_title",
        "photo_table_summary",
        "col_photo",
        "col_time_utc",
        "col_status",
        "col_sigma_h",
        "col_sigma_v",
        "col_pass_gap",
        "pass_gap_section",
        "pass_gap_title",
        "pass_gap_note",
        "axis_east",
        "axis_north",
        "axis_up",
        "baseline_time",
        "baseline_note",
        "ratio_note_all_above",
        "ratio_note_below",
        "duration_title",
        "logging_time",
        "route_legend",
        "flights_using",
        "sat_epochs",
        "sat_slips",
        "sat_maxel",
        "sat_slant",
        "dq_line",
        "sat_snr",
        "system",
        "no_snr",
        "minutes_full",
        "algo_strength",
        "interpret_title",
        "ppk_quality",
        "algo_chart_note",
        "verdict_good",
        "verdict_copies",
        "verdict_check",
        "verdict_weak",
        "verdict_none",
        "verdict_accuracy",
        "verdict_base",
        "heights_ortho",
        "heights_ell",
        "hist_count",
        "sats_mean",
        "sats_good",
        "sats_enough",
        "sats_low"}},
      {"kml",
       {"doc_name",         "doc_desc",         "folder_coverage", "coverage_name", "coverage_desc",
        "coverage_name_fp", "coverage_desc_fp", "folder_subareas", "subarea_name",  "subarea_desc",
        "folder_routes",    "route_desc",       "folder_cameras",  "camera_status", "camera_lat",
        "camera_lon",       "camera_height",    "status_fixed",    "status_float",  "status_single",
        "status_none"}},
      {"sys", {"gps", "glonass", "galileo", "beidou", "qzss", "navic", "sbas"}},
      {"profile", {"check_update"}},
      {"update",
       {"available",
        "up_to_date",
        "platform_unavailable",
        "download",
        "error",
        "title",
        "banner",
        "install",
        "later",
        "downloading",
        "verifying",
        "launching",
        "bad_hash",
        "no_url",
        "checking",
        "silent_downloading",
        "silent_installing",
        "not_configured",
        "ready",
        "install_now",
        "install_on_quit",
        "job_running",
        "notice"}},
      {"first", {"lang_title", "lang_hint", "continue"}},
      {"about", {"title", "tagline", "version", "website", "tg20_note"}},
      {"help", {"what", "usage_title", "usage", "links"}},
      {"survey",
       {"title",      "q1",           "yes",       "no",           "no_msg",    "open_skyrell",
        "q2",         "q2_hint",      "q3a",       "q3b",          "q3c",       "thanks",
        "note_label", "share_q",      "send",      "skip",         "close",     "plan_q",
        "plan_hint",  "plan_pick",    "plan_send", "mail_subject", "mail_body", "mail_hint",
        "consent",    "share_consent"}},
      {"err", {"title", "processing"}},
      {"gen", {"ok", "close", "browse", "file", "value", "warning", "seconds"}},
      {"out", {"where_drive", "where_folder", "unavailable", "fresh_folder"}},
      {"rq",
       {"title",
        "file",
        "generated",
        "verdicts_title",
        "rtk_heading",
        "ppk_heading",
        "score",
        "no_reasons",
        "verdict_suitable",
        "verdict_risky",
        "verdict_unsuitable",
        "overview",
        "hours_minutes",
        "minutes",
        "minutes_unit",
        "seconds",
        "percent",
        "duration",
        "interval",
        "epochs",
        "completeness",
        "mean_sats",
        "distinct_sats",
        "p05_sats",
        "mean_snr",
        "mean_pdop",
        "obs_per_slip",
        "multipath",
        "sats_note",
        "station",
        "receiver",
        "antenna",
        "systems",
        "sat_count_title",
        "no_chart_data",
        "snr_time",
        "series_mean",
        "no_snr",
        "dop_time",
        "no_nav_dop",
        "snr_heatmap",
        "skyplot",
        "no_nav",
        "sat_table",
        "col_system",
        "col_epochs",
        "col_slips",
        "col_max_el",
        "comment_title",
        "c_excellent",
        "c_weak_system",
        "c_short",
        "c_no_nav",
        "c_kp",
        "c_record",
        "c_postpone",
        "summary",
        "software",
        "software_value",
        "obs_file",
        "nav_files",
        "first_last",
        "gaps",
        "slips_total",
        "per_minute",
        "notes",
        "w_nav_unreadable",
        "w_no_epochs",
        "r_no_obs",
        "w_no_interval",
        "w_no_snr",
        "w_no_dop",
        "w_zero_slips",
        "rtk_sats_good",
        "rtk_sats_risky",
        "rtk_sats_bad",
        "rtk_pdop_bad",
        "rtk_pdop_risky",
        "rtk_pdop_good",
        "rtk_no_pdop",
        "rtk_snr_bad",
        "rtk_snr_risky",
        "rtk_snr_good",
        "rtk_no_snr",
        "rtk_slips",
        "rtk_multipath",
        "ppk_sats_excellent",
        "ppk_sats_bad",
        "ppk_sats_risky",
        "ppk_sats_good",
        "ppk_single_system",
        "ppk_duration_good",
        "ppk_duration_risky",
        "ppk_duration_bad",
        "ppk_completeness",
        "ppk_slips",
        "ppk_snr",
        "ppk_multipath",
        "console_title",
        "console_verdict",
        "console_report"}},
  };
  // The reference stays valid after the return because the table is static. Callers can loop over
  // it directly without copying it.
  return groups;
}

// Names of the "{name}" and "{name:code}" fields of a text ("{{" is a literal brace).
std::set<std::string> placeholder_names(std::string_view text) {
  // A set drops both order and repetition. That is intended for translations: "%{percent}" in
  // Turkish and "{percent}%" in English both give just "percent", and a language may place its
  // fields in another order. It also means that a field used twice in one text and once in the
  // other still counts as equal.
  std::set<std::string> names;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '{') continue;
    // The doubled brace is skipped in two steps, once here and once by the loop, so its second
    // half is not taken for the start of a field. In "{{x}} {n}" the scan jumps from index 0 to 2,
    // passes the closing braces as plain text, and finds the real field at index 6, giving only
    // "n".
    if (i + 1 < text.size() && text[i + 1] == '{') {
      ++i;
      continue;
    }
    const auto close = text.find('}', i);
    // An opening brace with no closing one ends the scan, and the names found before it are still
    // returned. The function reports no error for it; a difference shows only if the other
    // language's text yields another set.
    if (close == std::string_view::npos) break;
    // This is the text strictly between the braces: for "{km:.1f}" it is "km:.1f". An empty pair
    // "{}" gives an empty piece, which is entered as an empty name.
    const auto inner = text.substr(i + 1, close - i - 1);
    // The name ends at the first colon. For "km:.1f" the colon is at index 2, so the first two
    // characters, "km", are kept. Without a colon the search gives npos and the whole piece is the
    // name. The format code is therefore not compared: the two languages could use different
    // precision for the same field and still pass.
    names.insert(std::string(inner.substr(0, inner.find(':'))));
    // Continuing from the closing brace means the characters inside the field are not scanned
    // again; the loop's own step then moves past the brace.
    i = close;
  }
  return names;
}

// A key is a group of lower-case letters, one dot, and a name of lower-case letters, digits and
// underscores. "survey.q3a" passes, while "app.Ready" fails on its capital letter. Only the plain
// letters a to z are accepted, so a Turkish letter in a key is refused too.
bool well_formed_key(const std::string& key) {
  const auto dot = key.find('.');
  // These three cases are a key without a dot, one with an empty group (".ready") and one with an
  // empty name ("app."). In the last, the dot is at index 3 and the size is 4, so the dot is the
  // final character.
  if (dot == std::string::npos || dot == 0 || dot + 1 == key.size()) return false;
  for (std::size_t i = 0; i < key.size(); ++i) {
    const char c = key[i];
    // Characters before the first dot belong to the group and may only be letters; those after it
    // may also be digits or underscores. The dot is in neither set, so a second one, as in
    // "app.ready.x", is refused.
    const bool ok = i < dot ? (c >= 'a' && c <= 'z')
                            : ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_');
    // The first dot is the only character excused from the check, as it belongs to neither part.
    if (i != dot && !ok) return false;
  }
  return true;
}

// The comparison runs in both directions. Catalogue rows are first sorted into groups, then each
// expected group is compared as a whole, and last the groups that nobody expected are reported. A
// key missing from the catalogue and a key missing from the list above therefore both fail, with
// the name of the group in the message.
TEST(Catalogue, HoldsExactlyTheExpectedKeysGroupByGroup) {
  // Maps each group to its full keys, prefix included, so they can be compared directly with the
  // keys built from the expected list.
  std::map<std::string, std::set<std::string>> in_catalogue;
  for (const auto& row : STRINGS) {
    const std::string key(row.key);
    // This check is fatal because the next step cuts the group at the dot. The test stops at the
    // first malformed key instead of filing it under a wrong group.
    ASSERT_TRUE(well_formed_key(key)) << key;
    const auto group = key.substr(0, key.find('.'));
    // Indexing creates the group on its first key. The second part of the insert result is false
    // when the key is already there, and this is the only place where a repeated row shows, since
    // the set keeps a single copy.
    EXPECT_TRUE(in_catalogue[group].insert(key).second) << "duplicate key " << key;
  }
  std::set<std::string> groups_expected;
  for (const auto& [group, names] : expected_keys()) {
    groups_expected.insert(group);
    std::set<std::string> want;
    // The group and the dot are put back in front, so "title" under "kml" and "title" under "app"
    // would be different keys.
    for (const auto& n : names) want.insert(group + "." + n);
    // If the catalogue lacks the whole group, indexing adds an empty set, and the comparison fails
    // against the expected names. That added entry does not disturb the last loop, because its
    // group is already among the expected ones.
    EXPECT_EQ(in_catalogue[group], want) << "group " << group;
    // The set comparison shows that the row is in the table; this shows that the lookup function
    // can reach it. The two could differ if the lookup relied on something the table did not
    // satisfy.
    for (const auto& k : want) EXPECT_NE(find_row(k), nullptr) << k;
  }
  // The loop above visits expected groups only, so a group that exists just in the catalogue would
  // pass unnoticed without this one.
  for (const auto& [group, keys] : in_catalogue)
    EXPECT_TRUE(groups_expected.count(group)) << "unexpected group " << group;
}

// Callers fill the same fields whichever language is shown, so both texts must ask for the same
// names. A field present in one language only would leave a value unused or a field without one.
// Both texts must also be non-empty, so a row whose translation has not been written fails here by
// its key.
TEST(Catalogue, EveryRowHasBothTextsWithTheSamePlaceholders) {
  for (const auto& row : STRINGS) {
    EXPECT_FALSE(row.tr.empty()) << row.key;
    EXPECT_FALSE(row.en.empty()) << row.key;
    // For "rep.dq_line" both sides give gaps, interval and pct, although the percent sign stands
    // before the field in Turkish and after it in English. A misspelt name in either text makes
    // the sets differ.
    EXPECT_EQ(placeholder_names(row.tr), placeholder_names(row.en)) << row.key;
  }
}

TEST(Catalogue, LookupIsByExactKey) {
  // Fatal on purpose, since the next line reads through the pointer.
  ASSERT_NE(find_row("app.ready"), nullptr);
  EXPECT_EQ(find_row("app.ready")->en, "Ready");
  // Each entry is close to a valid key in a different way: a capital letter, a trailing space, a
  // group without a name, an empty key, an extra part after a valid key, and an unknown group. A
  // lookup that ignored case, trimmed its input or matched by prefix would find a row for one of
  // the first five. A miss has to be a null pointer, not a default row.
  for (const char* k : {"app.Ready", "app.ready ", "app", "", "app.ready.x", "zzz.none"})
    EXPECT_EQ(find_row(k), nullptr) << k;
}

// Texts are compared exactly as stored, with their fields unfilled, so "{km:.1f}" and "{path}"
// appear here as written. A deliberate change of wording in one of these rows has to be made in
// the catalogue and here together.
TEST(Catalogue, SampleRowsCharacterForCharacter) {
  // The members are the key, then the Turkish text, then the English one. Swapping the two texts
  // of a row still compiles, and shows only when the comparison fails.
  struct Row {
    const char* key;
    const char* tr;
    const char* en;
  };
  // The sample favours rows that are easy to damage: Turkish letters, typographic dashes and
  // ellipses, escaped quotes, HTML tags, line breaks and format codes. Long texts are split into
  // neighbouring literals that the compiler joins with nothing in between, so the space at the end
  // of a piece is part of the text. Dropping it would run two words together and fail the
  // comparison.
  const Row rows[] = {
      {"app.title", "Corvane — PPK İşleme ve Coğrafi Etiketleme",
       "Corvane — PPK Processing & Geotagging"},
      {"settings.telemetry", "Anonim gelişim verisi paylaş", "Share anonymous improvement data"},
      {"theme.label", "Tema", "Theme"},
      {"panel.mode_dms", "Coğrafi (D°D'D\")", "Geographic (DMS)"},
      {"panel.add_more", "＋ Klasör Ekle", "＋ Add Folder"},
      {"panel.disk_removable",
       "Harici/ağ sürücüsü — okuma/yazma yavaş olabilir, SSD konumu önerilir",
       "Removable/network drive — I/O may be slow, an SSD location is recommended"},
      {"panel.no_folders",
       "Henüz klasör eklenmedi. Uçuş klasörünüzü seçin; baz istasyonu klasörünüz uçuşlardan ayrı "
       "bir yoldaysa onu da aynı düğmeyle ekleyebilirsiniz. Birden çok klasör ekleyebilirsiniz.",
       "No folders added yet. Pick your flight folder; if your base station folder lives "
       "elsewhere, add it with the same button too. You can add several folders."},
      {"tip.mode_itrf",
       "Not: \"ITRF\" bir datum'dur (X/Y/Z de, Enlem/Boylam da ITRF içinde ifade edilebilir) — "
       "kontrol ünitelerinde gördüğünüz X≈7 hane / Y≈6 hane / kot 1-4 hane deseni aslında "
       "ITRF/TUREF (GRS80) üzerine oturan Türkiye ulusal TM3 (3° dilim Transverse Mercator) "
       "İZDÜŞÜM koordinatıdır — ham ECEF değil. Bu seçenek o izdüşümü hesaplar; merkezi meridyen "
       "(27°..45°, 3'er derece) konumdan otomatik seçilir.",
       "Note: \"ITRF\" is a datum (both X/Y/Z and Lat/Lon can be expressed in it) — the X≈7-digit "
       "/ Y≈6-digit / height 1-4-digit pattern you see on data collectors is actually Turkey's "
       "national TM3 (3°-zone Transverse Mercator) PROJECTED coordinate on the ITRF/TUREF (GRS80) "
       "datum, not raw ECEF. This option computes that projection; the central meridian (27°..45°, "
       "every 3°) is auto-picked from location."},
      {"tip.output_mode",
       "Uçuş başına ayrı klasör: her uçuşun fotoğrafları kendi alt klasöründe (isim çakışması "
       "olmaz).\nTek klasörde topla: tüm fotoğraflar çıktı klasörüne birlikte yazılır; aynı isimli "
       "fotoğraf başka bir uçuştan geldiyse yalnız o dosya uçuş adıyla öne eklenir (üzerine "
       "yazılmaz).",
       "Per-flight folders: each flight's photos go into their own subfolder (no name "
       "collisions).\nSingle folder: all photos are written together into the output folder; if a "
       "name collides with another flight's photo, only that file gets its flight name prefixed "
       "(never overwritten)."},
      {"val.base_too_far",
       "Seçili baz istasyonu uçuş rotasından ~{km:.1f} km uzakta (>20 km) — koordinat hatalı "
       "girilmiş olabilir veya PPK çözümü zayıf çıkabilir.",
       "The selected base station is ~{km:.1f} km from the flight route (>20 km) — the coordinate "
       "may be entered incorrectly, or the PPK solution may be weak."},
      {"val.no_time_overlap",
       "Baz ({base}) ile gezici ({rover}) zaman aralıkları örtüşmüyor — tarih/saat uyumsuzluğu.",
       "Base ({base}) and rover ({rover}) time ranges do not overlap — date/time mismatch."},
      {"photo.event_unsolved", "çözümsüz tetikleme", "unsolved trigger"},
      {"photo.zero_byte", "sıfır bayt", "zero-byte"},
      {"rep.lidar_body",
       "LiDAR verileriniz taranarak gerekli düzeltme dosyası klasöre <b>.TALVIKPPK.pos</b> olarak "
       "yazılmıştır. <a href=\"https://www.talvik.com.tr/veskar3d\"><b>Veskar3D</b></a> bu dosyayı "
       "doğrudan tanır ve LiDAR nokta bulutu üretiminde hassas veri düzeltmesini uygular.",
       "Your LiDAR data was scanned and the required correction file was written to the folder as "
       "<b>.TALVIKPPK.pos</b>. <a href=\"https://www.talvik.com.tr/veskar3d\"><b>Veskar3D</b></a> "
       "recognises this file directly and applies the precise correction when building the LiDAR "
       "point cloud."},
      {"rep.accuracy_hist_note",
       "Çözülen her fotoğraf tetiklemesinin tahmini yatay hassasiyeti (σh, cm) — yeşil <5cm, "
       "turuncu 5–20cm, kırmızı >20cm.",
       "Estimated horizontal accuracy (σh, cm) of every solved photo trigger — green <5cm, amber "
       "5–20cm, red >20cm."},
      {"rep.diag_title", "Tanı: Sorun İHA'da mı GNSS'de mi?",
       "Diagnosis: Is the issue the UAV or the GNSS?"},
      {"rep.algo_body",
       "Her fotoğraf ve LiDAR yörünge noktası için baz istasyonuna göre santimetre düzeyinde konum "
       "üretilir. Uçuş ileri ve geri yönde iki kez çözülür, her an için güvenilir olan seçilir. "
       "Sonuç <b>Sabit</b> (santimetre), <b>Kayan</b> (desimetre) veya <b>Tekil</b> (metre) olarak "
       "etiketlenir ve fotoğraflara yazılır. Kayan bölgelerde yer kontrol noktasıyla destek "
       "önerilir.",
       "A centimetre-level position relative to the base station is produced for every photo and "
       "LiDAR trajectory point. The flight is solved forward and backward and the more reliable "
       "result is kept for each moment. Each result is labelled <b>Fixed</b> (centimetre), "
       "<b>Float</b> (decimetre) or <b>Single</b> (metre) and written to the photos. Ground "
       "control points are recommended where results are Float."},
      {"rep.dq_line", "Veri tamlığı: %{pct} (nominal aralık {interval} sn, {gaps} aralık boşluğu).",
       "Data completeness: {pct}% (nominal interval {interval} s, {gaps} gaps)."},
      {"kml.coverage_desc",
       "Corvane tarafından oluşturulmuştur.\nBu, işlenmiş (PPK çözümü bulunan) fotoğrafların "
       "konumlarından türetilmiş YAKLAŞIK bir kapsama sınırıdır — gerçek görüntü izdüşümünü/GSD'yi "
       "temsil etmez, yalnızca çekim yapılan bölgenin kaba dış hattıdır.\nToplam kapsanan alan: "
       "{ha} hektar ({n} ayrı bölge).",
       "Generated by Corvane.\nThis is an APPROXIMATE coverage boundary derived from the positions "
       "of the processed (PPK-solved) photos — it does not represent the true image footprint/GSD, "
       "only the rough outline of the surveyed area.\nTotal covered area: {ha} hectares ({n} "
       "separate region(s))."},
      {"kml.subarea_desc",
       "Corvane — genel kapsama alanının bir alt-bölgesi (ayrı bir uçuş ya da kapsamadaki bir "
       "boşluk nedeniyle ana alandan ayrılmıştır).\nAlan: {ha} hektar (YAKLAŞIK).",
       "Corvane — a sub-region of the overall coverage area (separated from the main area by a "
       "separate flight or a gap in coverage).\nArea: {ha} hectares (APPROXIMATE)."},
      {"kml.status_none", "Yok", "None"},
      {"sys.navic", "NavIC (IRNSS)", "NavIC (IRNSS)"},
      {"profile.check_update", "Güncelleme denetle", "Check for updates"},
      {"update.downloading", "İndiriliyor… %{percent}", "Downloading… {percent}%"},
      {"about.tagline", "PPK Son-İşleme ve Coğrafi Etiketleme — Talvik ekosistemi",
       "PPK Post-Processing & Geotagging — Talvik ecosystem"},
      {"help.usage",
       "«Klasör Ekle» düğmesine basarak dosya yolunuzu gösterin ve «PPK Başlat» düğmesine "
       "tıklayın.",
       "Press «Add Folder…» to point to your data folder, then click «PPK Start»."},
      {"survey.q2_hint", "1 = çok tutarsız · 10 = tamamen tutarlı",
       "1 = very inconsistent · 10 = fully consistent"},
      {"survey.open_skyrell", "Skyrell'ı aç", "Open Skyrell"},
      {"err.processing", "İşlem hatası: {error}", "Processing error: {error}"},
      {"gen.browse", "Gözat…", "Browse…"},
      {"out.unavailable",
       "{where} kullanılamıyor (bağlı değil ya da yazılamıyor).\nÇıktı konumu girdi klasörüne göre "
       "güncellendi:\n{path}",
       "{where} is not available (not connected or not writable).\nThe output folder was updated "
       "to follow the input folder:\n{path}"},
      {"out.where_folder", "'{path}' klasörü", "Folder '{path}'"},
  };
  for (const auto& r : rows) {
    // The result is a pointer to the catalogue's row, or null when the key is unknown.
    const CatalogueRow* row = find_row(r.key);
    // A missing row ends the whole test here, because the comparisons below read through the
    // pointer. The rows after it are then not checked in that run.
    ASSERT_NE(row, nullptr) << r.key;
    // The comparison is by content, byte for byte. Letters that look alike but are encoded
    // differently count as different, as do a straight and a curly quote or three dots and a
    // single ellipsis character.
    EXPECT_EQ(row->tr, r.tr) << r.key;
    // Both languages are checked without stopping, so one run reports a row in which both texts
    // have changed, and then goes on to the next row.
    EXPECT_EQ(row->en, r.en) << r.key;
  }
}

}  // namespace
}  // namespace corvane::i18n
