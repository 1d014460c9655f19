/*
 * Picks a free temporary name beside the target, lets the caller fill that file, and renames it
 * over the target after a checked flush.
 */
#include "lidar/atomic_file.h"

#include <fstream>
#include <string>

#include "core/error.h"

namespace corvane::lidar {

namespace fs = std::filesystem;

void write_atomically(const fs::path& target, const std::function<void(std::ostream&)>& fill) {
  fs::path tmp = target;
  tmp += ".tmp";
  // symlink_status does not follow links, so a link to nothing also counts as taken; when
  // "a.pos.tmp" is taken, "a.pos.2.tmp" is tried.
  for (int n = 2; fs::exists(fs::symlink_status(tmp)); ++n) {
    tmp = target;
    tmp += "." + std::to_string(n) + ".tmp";
  }
  std::error_code ec;
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) throw Error("cannot write " + target.string());
    fill(out);
    out.flush();
    if (!out) {
      out.close();
      fs::remove(tmp, ec);
      throw Error("cannot write " + target.string());
    }
  }
  fs::rename(tmp, target, ec);
  if (ec) {
    std::error_code ec2;
    fs::remove(tmp, ec2);
    throw Error("cannot write " + target.string() + ": " + ec.message());
  }
}

}  // namespace corvane::lidar
