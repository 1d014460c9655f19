/*
 * Gives the photo module its raw file access. Reading loads the whole contents and throws on
 * failure, while attribute copying and the same-file test swallow errors through error codes. The
 * library set-up is independent of these and changes process-wide state.
 */
#include "photos/file_io.h"

#include <fstream>
#include <mutex>

#include <fmt/format.h>
#include <exiv2/exiv2.hpp>

#include "core/error.h"
#include "core/platform.h"

namespace corvane::photos {

namespace fs = std::filesystem;

std::string _read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Error(fmt::format("cannot open {}", path.string()));
  in.seekg(0, std::ios::end);
  // tellg gives -1 when the seek failed; this must be caught before the cast, which would turn -1
  // into a huge size.
  const auto size = in.tellg();
  if (size < 0) throw Error(fmt::format("cannot read {}", path.string()));
  std::string data(static_cast<std::size_t>(size), '\0');
  in.seekg(0, std::ios::beg);
  if (!data.empty() && !in.read(data.data(), static_cast<std::streamsize>(data.size())))
    throw Error(fmt::format("cannot read {}", path.string()));
  return data;
}

void _copy_file_attributes(const fs::path& src, const fs::path& dst) {
  std::error_code ec;
  const auto st = fs::status(src, ec);
  if (!ec) fs::permissions(dst, st.permissions(), fs::perm_options::replace, ec);
  if (core::platform::copy_file_times(src, dst)) return;
  // Fallback when the platform call fails: only the modification time is carried over, and only if
  // it could be read.
  const auto mtime = fs::last_write_time(src, ec);
  if (!ec) fs::last_write_time(dst, mtime, ec);
}

bool _same_file(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  const bool same = fs::equivalent(a, b, ec);
  return !ec && same;
}

void _exiv2_setup() {
  static std::once_flag once;
  std::call_once(once, [] {
    Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
    // The XMP toolkit inside the library is not thread-safe on its own: give it a lock.
    static std::mutex xmp_mutex;
    // The parser keeps the mutex pointer for later calls, hence the static mutex.
    Exiv2::XmpParser::initialize(
        [](void* m, bool lock) {
          auto* mutex = static_cast<std::mutex*>(m);
          if (lock)
            mutex->lock();
          else
            mutex->unlock();
        },
        &xmp_mutex);
  });
}

}  // namespace corvane::photos
