#include "photos/file_io.h"

#include <atomic>
#include <fstream>
#include <mutex>
#include <random>

#include <exiv2/exiv2.hpp>
#include <fmt/format.h>

#include "core/error.h"

namespace corvane::photos {

namespace fs = std::filesystem;

std::string _read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Error(fmt::format("cannot open {}", path.string()));
  in.seekg(0, std::ios::end);
  const auto size = in.tellg();
  if (size < 0) throw Error(fmt::format("cannot read {}", path.string()));
  std::string data(static_cast<std::size_t>(size), '\0');
  in.seekg(0, std::ios::beg);
  if (!data.empty() && !in.read(data.data(), static_cast<std::streamsize>(data.size())))
    throw Error(fmt::format("cannot read {}", path.string()));
  return data;
}

namespace {

fs::path temp_name_for(const fs::path& dst) {
  static std::atomic<unsigned> counter{0};
  thread_local std::mt19937_64 rng{std::random_device{}()};
  const auto tag = fmt::format("{:x}{:x}", rng() & 0xffffffffu, counter.fetch_add(1));
  return dst.parent_path() / fmt::format(".{}.{}.part", dst.filename().string(), tag);
}

// Renames the finished temporary file into place, removing it when that fails.
void commit(const fs::path& tmp, const fs::path& dst) {
  std::error_code ec;
  fs::rename(tmp, dst, ec);
  if (ec) {
    std::error_code ignore;
    fs::remove(tmp, ignore);
    throw Error(fmt::format("cannot write {}: {}", dst.string(), ec.message()));
  }
}

}  // namespace

void _write_atomic(const fs::path& dst, std::string_view bytes) {
  const fs::path tmp = temp_name_for(dst);
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) throw Error(fmt::format("cannot write {}", dst.string()));
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.flush();
    if (!out) {
      out.close();
      std::error_code ignore;
      fs::remove(tmp, ignore);
      throw Error(fmt::format("cannot write {}", dst.string()));
    }
  }
  commit(tmp, dst);
}

void _copy_file_attributes(const fs::path& src, const fs::path& dst) {
  std::error_code ec;
  const auto st = fs::status(src, ec);
  if (!ec) fs::permissions(dst, st.permissions(), fs::perm_options::replace, ec);
  const auto mtime = fs::last_write_time(src, ec);
  if (!ec) fs::last_write_time(dst, mtime, ec);
}

void _copy_atomic(const fs::path& src, const fs::path& dst) {
  const fs::path tmp = temp_name_for(dst);
  std::error_code ec;
  fs::copy_file(src, tmp, fs::copy_options::none, ec);
  if (ec) {
    std::error_code ignore;
    fs::remove(tmp, ignore);
    throw Error(fmt::format("cannot copy {} to {}: {}", src.string(), dst.string(), ec.message()));
  }
  _copy_file_attributes(src, tmp);
  commit(tmp, dst);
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
    Exiv2::XmpParser::initialize(
        [](void* m, bool lock) {
          auto* mutex = static_cast<std::mutex*>(m);
          if (lock) mutex->lock();
          else mutex->unlock();
        },
        &xmp_mutex);
  });
}

}  // namespace corvane::photos
