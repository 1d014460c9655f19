// Writes a small synthetic survey folder (one flight folder with rover and trigger file, one base
// folder with base and navigation file) for trying `corvane --process` without real data.
#include <filesystem>
#include <iostream>

#include "selftest/synthetic.h"

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  if (argc != 2) {
    std::cerr << "usage: corvane_make_sample FOLDER\n";
    return 2;
  }
  try {
    const fs::path root = argv[1];
    const fs::path flight = root / "Flight_01";
    const fs::path base = root / "Base";
    auto sc = corvane::selftest::generate(flight);
    fs::create_directories(base);
    fs::rename(flight / "BASE.obs", base / "BASE.obs");
    fs::rename(flight / "BRDC.nav", base / "BRDC.nav");
    std::cout << "sample survey written to " << root.string() << " (" << sc.truth.size()
              << " epochs, " << sc.events.size() << " triggers)\n";
    return 0;
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
}
