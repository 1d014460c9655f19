/*
 * Finds test data and built programs, makes throwaway folders, reads and writes whole files as
 * strings, and searches output for Turkish. Fixture and program paths come from compile-time
 * macros, and an environment variable can replace the recordings folder. Of the two Turkish
 * searches, one compares a text with the catalogue and returns the keys it recognises, while the
 * other looks only for letters. The calls share no state except the counter behind the folder
 * names.
 */
#include "support/test_support.h"

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include <unistd.h>

#include "i18n/catalogue.h"

namespace corvane::test {

namespace fs = std::filesystem;

std::optional<fs::path> shared_data_dir() {
  if (const char* env = std::getenv("CORVANE_SHARED_DATA"); env && *env) {
    // A non-empty variable is final: if it names no folder, the result is empty and the path
    // beside the repository is not tried.
    if (fs::is_directory(env)) return fs::path(env);
    return std::nullopt;
  }
  fs::path p = fs::path(CORVANE_TEST_SOURCE_DIR).parent_path() / "shared" / "data";
  if (fs::is_directory(p)) return p;
  return std::nullopt;
}

fs::path fixtures_dir() {
  return fs::path(CORVANE_TEST_FIXTURES);
}

fs::path corvane_exe() {
  return fs::path(CORVANE_EXE);
}

fs::path test_worker_exe() {
  return fs::path(CORVANE_TEST_WORKER);
}

TempDir::TempDir() {
  static std::atomic<unsigned> counter{0};
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto name = "corvane-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) +
                "-" + std::to_string(rd() % 100000);
    fs::path p = fs::temp_directory_path() / name;
    std::error_code ec;
    // create_directory returns false for a folder that already exists, so a name already taken is
    // not adopted and the loop tries another.
    if (fs::create_directory(p, ec)) {
      path_ = p;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary test folder");
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  fs::remove_all(path_, ec);
}

void write_file(const fs::path& p, const std::string& bytes) {
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!f) throw std::runtime_error("cannot write " + p.string());
}

std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::vector<std::string> turkish_catalogue_keys_in(std::string_view text) {
  constexpr std::size_t min_len = 16;
  std::vector<std::string> keys;
  for (const auto& row : i18n::STRINGS) {
    if (row.tr == row.en) continue;
    // The literal stretches between "{name}" fields ("{{" and "}}" are literal braces).
    std::vector<std::string> parts(1);
    for (std::size_t i = 0; i < row.tr.size(); ++i) {
      const char c = row.tr[i];
      // A doubled brace stays in the current stretch as one brace, so "a{{b {n} c" splits into
      // "a{b " and " c".
      if ((c == '{' || c == '}') && i + 1 < row.tr.size() && row.tr[i + 1] == c) {
        parts.back() += c;
        ++i;
      } else if (c == '{') {
        const auto close = row.tr.find('}', i);
        if (close == std::string_view::npos) break;
        i = close;
        parts.emplace_back();
      } else {
        parts.back() += c;
      }
    }
    // One matching stretch is enough, and the break keeps a key from being listed twice for the
    // same row.
    for (const auto& part : parts)
      if (part.size() >= min_len && row.en.find(part) == std::string_view::npos &&
          text.find(part) != std::string_view::npos) {
        keys.emplace_back(row.key);
        break;
      }
  }
  return keys;
}

bool has_turkish_letters(std::string_view text) {
  for (std::string_view letter : {"ç", "Ç", "ğ", "Ğ", "ı", "İ", "ö", "Ö", "ş", "Ş", "ü", "Ü"})
    if (text.find(letter) != std::string_view::npos) return true;
  return false;
}

}  // namespace corvane::test
