/*
 * Writes files by filling a hidden temporary beside the destination and renaming it into place.
 * The public writers all end in write_with and differ in the callbacks they pass: one produces
 * buffered bytes through a FileBuf, another may append bytes copied straight from an open file.
 * The order there is fixed: drain the buffer, append, sync, close, rename, then sync the folder. A
 * failure after the temporary exists goes through one catch block that removes it and rethrows.
 * remove_stale_temporaries cleans up after killed jobs by recognising the names create_temp
 * builds, so both sides share the same three constants.
 */
#include "core/atomic_file.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <fstream>
#include <locale>
#include <random>
#include <streambuf>
#include <string>

#include <fmt/format.h>

#include "core/error.h"
#include "core/input_guard.h"
#include "core/log.h"
#include "core/platform.h"

namespace corvane::core {

namespace fs = std::filesystem;

namespace {

std::string show(const fs::path& p) {
  return p.string();
}

[[noreturn]] void fail(const fs::path& dest, const std::string& reason) {
  throw Error(fmt::format("cannot write {}: {}", show(dest), reason));
}
// The system's error travels with the text (a full disk must be told apart from other failures).
[[noreturn]] void fail(const fs::path& dest, const std::error_code& ec) {
  throw Error(fmt::format("cannot write {}: {}", show(dest), ec.message()), ec);
}
// A stream can fail without a system error, for instance when a fill callback sets the failure
// state itself. The Error then carries an empty code.
[[noreturn]] void fail_with(const fs::path& dest, const std::error_code& ec) {
  if (ec) fail(dest, ec);
  fail(dest, "write failed");
}

// Output buffer over a platform::NewFile; remembers the first write error.
class FileBuf : public std::streambuf {
 public:
  explicit FileBuf(platform::NewFile& file) : file_(file) {
    setp(buf_.data(), buf_.data() + buf_.size());
  }
  const std::error_code& error() const { return ec_; }
  // There is no draining destructor: bytes still in the buffer are lost unless this runs before
  // the file is closed, as write_with does.
  bool flush_all() { return drain(); }

 protected:
  // Called when the buffer is full. Draining resets the write pointers, so the pending character
  // fits. An eof argument means there is no character to store, and not_eof turns it into a value
  // that signals success.
  int_type overflow(int_type ch) override {
    if (!drain()) return traits_type::eof();
    if (!traits_type::eq_int_type(ch, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(ch);
      pbump(1);
    }
    return traits_type::not_eof(ch);
  }
  // Hands the bytes to the file only. Getting them onto the device is the separate file.sync step
  // in write_with.
  int sync() override { return drain() ? 0 : -1; }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    // A block of 65536 bytes or more skips the buffer, but earlier buffered bytes must be drained
    // first or they would land after it.
    if (n >= static_cast<std::streamsize>(buf_.size())) {
      // Large blocks go straight through.
      if (!drain() || !file_.write(s, static_cast<std::size_t>(n), ec_)) return 0;
      return n;
    }
    // Smaller blocks are buffered. Two blocks of 40000 bytes cause one write of 65536 and leave
    // 14464 waiting.
    return std::streambuf::xsputn(s, n);
  }

 private:
  bool drain() {
    // The first error is sticky. Without this a later write could succeed and leave a gap in the
    // middle of the file.
    if (ec_) return false;
    const auto n = static_cast<std::size_t>(pptr() - pbase());
    if (n > 0 && !file_.write(pbase(), n, ec_)) return false;
    setp(buf_.data(), buf_.data() + buf_.size());
    return true;
  }

  platform::NewFile& file_;
  std::array<char, 1 << 16> buf_{};
  std::error_code ec_;
};

// create_temp and is_temporary_name both depend on these values. Changing one makes left-overs of
// earlier runs unrecognisable to the sweep.
constexpr std::string_view TEMP_TAG = ".corvane-";
constexpr std::string_view TEMP_END = ".part";
constexpr std::size_t TEMP_HEX = 14;

// Always TEMP_HEX digits, so that a left-over temporary can be told from a user's file.
std::string temp_suffix() {
  // The counter is shared by threads and so atomic; the generator is per thread and needs no lock.
  static std::atomic<unsigned> counter{0};
  thread_local std::mt19937_64 rng{std::random_device{}()};
  // 40 random bits give 10 digits and 16 counter bits give 4, together TEMP_HEX. The masks matter
  // because the format widths are minimums: a counter of 65536 would otherwise print as 10000 and
  // make 15 digits.
  return fmt::format("{:010x}{:04x}", rng() & 0xffffffffffULL, counter++ & 0xffffU);
}

// Creates the temporary file beside `dest`; the leading dot keeps it out of sight, the tag and the
// ".part" ending mark it as this program's unfinished file should the process die before the
// rename (the next job on the folder removes it).
platform::NewFile create_temp(const fs::path& dest, fs::path& temp) {
  const fs::path folder = dest.parent_path();
  const std::string name = dest.filename().string();
  std::error_code ec;
  for (int attempt = 0; attempt < 50; ++attempt) {
    // "report.txt" becomes ".report.txt.corvane-", 14 hex digits and ".part". The same folder
    // keeps the later rename within one file system.
    temp = folder / fmt::format(".{}{}{}{}", name, TEMP_TAG, temp_suffix(), TEMP_END);
    ec.clear();
    platform::NewFile f = platform::NewFile::create(temp, ec);
    if (f.valid()) return f;
    // A name collision earns another suffix, up to 50 tries. Any other error would recur, so it
    // ends the loop and is reported below.
    if (ec != std::errc::file_exists) break;
  }
  fail(dest, ec);
}

// Runs while another exception is being handled, so a failed removal is logged; throwing here
// would hide the original cause.
void remove_quietly(const fs::path& temp) {
  std::error_code ec;
  fs::remove(temp, ec);
  if (ec) logger("core.files")->warn("cannot remove {}: {}", show(temp), ec.message());
}

void put_bytes(FileBuf& buf, const fs::path& dest, std::string_view bytes) {
  if (!bytes.empty() && buf.sputn(bytes.data(), static_cast<std::streamsize>(bytes.size())) !=
                            static_cast<std::streamsize>(bytes.size()))
    fail_with(dest, buf.error());
}

fs::path write_with(const fs::path& dest, Existing existing,
                    const std::function<void(FileBuf&)>& produce,
                    Durability durability = Durability::Synced,
                    const std::function<void(platform::NewFile&)>& append = {}) {
  // A path such as "out/" has a folder but no file name.
  if (dest.filename().empty()) fail(dest, "no file name");
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link also counts as existing. This early
  // check saves writing a file that would be refused at the rename.
  if (existing == Existing::Refuse && fs::exists(fs::symlink_status(dest, ec)))
    fail(dest, "the file already exists");
  if (existing == Existing::Replace) refuse_job_input(dest);

  fs::path temp;
  platform::NewFile file = create_temp(dest, temp);
  try {
    FileBuf buf(file);
    produce(buf);
    // append writes past the buffer directly to the file, so the buffered head has to be in the
    // file first.
    if (!buf.flush_all() || buf.error()) fail(dest, buf.error());
    if (append) append(file);
    ec.clear();
    // Data is synced before the rename; otherwise a power cut could leave the final name pointing
    // at incomplete content.
    if (durability == Durability::Synced && !file.sync(ec)) fail(dest, ec);
    if (!file.close(ec)) fail(dest, ec);
    if (existing == Existing::Replace) {
      fs::rename(temp, dest, ec);
    } else {
      ec = platform::rename_no_replace(temp, dest);
      // Catches a destination that appeared while the temporary was being written.
      if (ec == std::errc::file_exists) fail(dest, "the file already exists");
    }
    if (ec) fail(dest, ec);
  } catch (...) {
    std::error_code ignored;
    file.close(ignored);
    remove_quietly(temp);
    throw;
  }
  if (durability == Durability::Deferred) return dest;
  const fs::path folder = dest.parent_path();
  // The rename changes the folder, which needs its own flush to survive a power cut. The file is
  // already complete under its final name, so a failure here only warns. An empty parent path
  // means the current folder.
  if (!platform::sync_directory(folder.empty() ? fs::path(".") : folder))
    logger("core.files")->warn("cannot flush the folder of {}", show(dest));
  return dest;
}

}  // namespace

bool is_temporary_name(std::string_view n) {
  // 9 + 14 + 5 = 28 characters, so the shortest accepted name has 30.
  const std::size_t tail = TEMP_TAG.size() + TEMP_HEX + TEMP_END.size();
  // A dot, at least one character of the destination's name, then the tail.
  if (n.size() < 2 + tail || n.front() != '.') return false;
  const std::string_view t = n.substr(n.size() - tail);
  if (t.substr(0, TEMP_TAG.size()) != TEMP_TAG || t.substr(t.size() - TEMP_END.size()) != TEMP_END)
    return false;
  const std::string_view hex = t.substr(TEMP_TAG.size(), TEMP_HEX);
  return std::all_of(hex.begin(), hex.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::size_t remove_stale_temporaries(const fs::path& folder, fs::file_time_type before) {
  std::size_t removed = 0;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return 0;  // absent or unreadable: nothing of ours can be swept there
  // increment(ec) reports a listing error instead of throwing; the loop then stops and the count
  // so far is still returned.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::directory_entry& e = *it;
    if (!is_temporary_name(e.path().filename().string())) continue;
    std::error_code fec;
    // Only plain files: a link or folder under such a name is not something this program made.
    if (!e.is_regular_file(fec) || e.is_symlink(fec)) continue;
    const auto written = e.last_write_time(fec);
    if (fec || written >= before) continue;  // a running job's own file is newer than our start
    // A false result without an error means the file was already gone, so it is neither counted
    // nor logged.
    if (fs::remove(e.path(), fec)) {
      ++removed;
    } else if (fec) {
      logger("core.files")->warn("cannot remove {}: {}", show(e.path()), fec.message());
    }
  }
  if (ec) logger("core.files")->warn("cannot list {}: {}", show(folder), ec.message());
  return removed;
}

fs::path write_file_atomic(const fs::path& dest, std::string_view bytes, Existing existing,
                           Durability durability) {
  return write_with(
      dest, existing, [&](FileBuf& buf) { put_bytes(buf, dest, bytes); }, durability);
}

fs::path write_file_atomic(const fs::path& dest, const std::function<void(std::ostream&)>& fill,
                           Existing existing) {
  return write_with(dest, existing, [&](FileBuf& buf) {
    std::ostream out(&buf);
    // Numbers streamed into files must not follow the user's locale.
    out.imbue(std::locale::classic());
    fill(out);
    // Pushes the last bytes through FileBuf::sync, so that a write error shows in the stream state
    // tested next.
    out.flush();
    if (!out) fail_with(dest, buf.error());
  });
}

fs::path copy_file_atomic(const fs::path& src, const fs::path& dest, Existing existing,
                          Durability durability) {
  std::error_code ec;
  // The source is opened before a temporary is created, so an unreadable source leaves the
  // destination folder untouched.
  const platform::ReadOnlyFile in = platform::ReadOnlyFile::open(src, ec);
  if (!in.valid()) throw Error(fmt::format("cannot read {}", show(src)));
  return write_file_atomic(dest, std::string_view{}, in, 0, existing, durability);
}

fs::path write_file_atomic(const fs::path& dest, std::string_view head,
                           const platform::ReadOnlyFile& tail, std::uint64_t tail_offset,
                           Existing existing, Durability durability) {
  std::error_code ec;
  const auto size = tail.size(ec);
  if (!size) throw Error(fmt::format("cannot read the source of {}: {}", show(dest), ec.message()));
  // Guards the unsigned subtraction below, which would wrap for a shorter file. Equal values are
  // fine and leave just the head.
  if (*size < tail_offset)
    throw Error(
        fmt::format("cannot read the source of {}: it is shorter than expected", show(dest)));
  return write_with(
      dest, existing, [&](FileBuf& buf) { put_bytes(buf, dest, head); }, durability,
      [&](platform::NewFile& file) {
        std::error_code cec;
        if (!file.copy_from(tail, tail_offset, *size - tail_offset, cec)) fail(dest, cec);
      });
}

}  // namespace corvane::core
