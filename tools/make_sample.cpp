// Writes a sample survey folder (three flights with rover files, trigger files and photos, one
// base folder with base and navigation file) for trying `corvane --process` without real data.
#include <filesystem>
#include <iostream>
#include <string>

#include "selftest/sample_survey.h"

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  // An option such as --help is not taken for a folder to write into.
  const std::string arg = argc == 2 ? argv[1] : "";
  if (argc != 2 || arg.empty() || arg.front() == '-') {
    const bool help = arg == "-h" || arg == "--help";
    (help ? std::cout : std::cerr) << "usage: corvane_make_sample FOLDER\n";
    return help ? 0 : 2;
  }
  try {
    const auto survey = corvane::selftest::generate_sample_survey(fs::path(argv[1]));
    std::cout << "sample survey written to " << survey.root.string() << "\n";
    for (const auto& f : survey.flights)
      std::cout << "  " << f.name << ": " << f.epochs << " epochs, " << f.photos.size()
                << " photos\n";
    std::cout << "  base: " << survey.base_obs.filename().string()
              << ", navigation: " << survey.nav.filename().string() << "\n";
    return 0;
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
}
