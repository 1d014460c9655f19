#include "rinex/text_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "core/error.h"

namespace corvane::rinex {

namespace fs = std::filesystem;

namespace {

std::FILE* open_read(const fs::path& path) {
  std::error_code ec;
  if (fs::is_directory(path, ec))
    throw Error(fmt::format("{}: is a folder, not a file", path.filename().string()));
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f)
    throw Error(
        fmt::format("{}: cannot open ({})", path.filename().string(), std::strerror(errno)));
  return f;
}

}  // namespace

TextReader::TextReader(const fs::path& path, std::size_t block) : block_(block ? block : 1) {
  file_ = open_read(path);
  name_ = path.filename().string();
  buf_.resize(block_);
}

TextReader TextReader::from_string(std::string bytes, std::size_t block) {
  TextReader r;
  // No need for a block larger than the text itself.
  r.block_ = std::min(block ? block : 1, std::max<std::size_t>(bytes.size() + 16, 256));
  r.memory_ = std::move(bytes);
  r.from_memory_ = true;
  r.buf_.resize(r.block_);
  return r;
}

TextReader::TextReader(TextReader&& o) noexcept {
  *this = std::move(o);
}

TextReader& TextReader::operator=(TextReader&& o) noexcept {
  if (this != &o) {
    close();
    file_ = o.file_;
    o.file_ = nullptr;
    memory_ = std::move(o.memory_);
    name_ = std::move(o.name_);
    from_memory_ = o.from_memory_;
    buf_ = std::move(o.buf_);
    block_ = o.block_;
    pos_ = o.pos_;
    end_ = o.end_;
    nl_cache_ = o.nl_cache_;
    eof_ = o.eof_;
    buf_start_ = o.buf_start_;
    last_start_ = o.last_start_;
    last_pos_ = o.last_pos_;
    can_unread_ = o.can_unread_;
    line_no_ = o.line_no_;
    o.eof_ = true;
    o.pos_ = o.end_ = 0;
  }
  return *this;
}

TextReader::~TextReader() {
  close();
}

void TextReader::close() {
  if (file_) std::fclose(file_);
  file_ = nullptr;
  memory_.clear();
  from_memory_ = false;
  eof_ = true;
  pos_ = end_ = nl_cache_ = 0;
  can_unread_ = false;
}

// Moves the unread tail to the front of the buffer and appends fresh bytes; false when nothing new
// could be read.
bool TextReader::fill() {
  if (eof_) return false;
  if (pos_ > 0) {
    std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
    buf_start_ += pos_;
    end_ -= pos_;
    pos_ = 0;
  }
  if (end_ == buf_.size()) buf_.resize(buf_.size() + block_);
  std::size_t want = buf_.size() - end_;
  std::size_t got = 0;
  if (from_memory_) {
    const std::uint64_t src = buf_start_ + end_;
    if (src < memory_.size()) {
      got = std::min<std::uint64_t>(want, memory_.size() - src);
      std::memcpy(buf_.data() + end_, memory_.data() + src, got);
    }
  } else if (file_) {
    got = std::fread(buf_.data() + end_, 1, want, file_);
    // A failing device must not pass for the end of the file: the rest of it would go unread.
    if (got < want && std::ferror(file_))
      throw Error(fmt::format("{}: read error at byte {}", name_, buf_start_ + end_ + got));
  }
  if (got == 0) {
    eof_ = true;
    return false;
  }
  end_ += got;
  nl_cache_ = pos_;  // recomputed lazily
  return true;
}

bool TextReader::next_line(std::string_view& line) {
  for (;;) {
    if (pos_ < end_) {
      const char* base = buf_.data();
      // Search the next LF once and reuse it while lines end before it (CR-only files would
      // otherwise rescan the whole block for every line).
      if (nl_cache_ < pos_ || nl_cache_ > end_) nl_cache_ = pos_;
      if (nl_cache_ == pos_ || (nl_cache_ < end_ && base[nl_cache_] != '\n')) {
        const void* p = std::memchr(base + pos_, '\n', end_ - pos_);
        nl_cache_ = p ? static_cast<const char*>(p) - base : end_;
      }
      std::size_t stop = nl_cache_;
      const void* cr = std::memchr(base + pos_, '\r', stop - pos_);
      if (cr) stop = static_cast<const char*>(cr) - base;
      // A CR as the last byte of the block may be the first half of CR LF: read on first.
      const bool cr_at_edge = stop + 1 == end_ && base[stop] == '\r' && !eof_;
      const bool found = stop < end_ && !cr_at_edge;
      // A line may only end at the buffer's end when the source is exhausted or the buffer cannot
      // hold more of it (an over-long line is handed out in pieces).
      if (found || (eof_ && !cr_at_edge) || (pos_ == 0 && end_ - pos_ >= block_ * 4)) {
        last_pos_ = pos_;
        last_start_ = buf_start_ + pos_;
        line = std::string_view(base + pos_, stop - pos_);
        if (stop < end_) {
          pos_ = stop + 1;
          if (base[stop] == '\r' && pos_ < end_ && base[pos_] == '\n') ++pos_;
        } else {
          pos_ = stop;
        }
        can_unread_ = true;
        ++line_no_;
        if (!found && line.empty()) return false;
        return true;
      }
    }
    if (!fill()) {
      if (pos_ >= end_) break;
    }
  }
  can_unread_ = false;
  return false;
}

void TextReader::unread() {
  if (!can_unread_) return;
  pos_ = last_pos_;
  can_unread_ = false;
  if (line_no_ > 0) --line_no_;
}

std::uint64_t TextReader::offset() const {
  return buf_start_ + pos_;
}

void TextReader::seek(std::uint64_t offset) {
  if (offset >= buf_start_ && offset <= buf_start_ + end_) {
    pos_ = offset - buf_start_;
  } else {
    if (file_) {
      std::fseek(file_, static_cast<long>(offset), SEEK_SET);
    } else if (!from_memory_) {
      return;
    }
    buf_start_ = offset;
    pos_ = end_ = 0;
    eof_ = false;
  }
  nl_cache_ = pos_;
  can_unread_ = false;
  if (offset == 0) line_no_ = 0;
}

std::string to_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    std::size_t len = 0;
    unsigned cp = 0;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    }
    bool ok = len > 0 && i + len <= n;
    for (std::size_t k = 1; ok && k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80)
        ok = false;
      else
        cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    if (ok && ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
               (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))))
      ok = false;
    if (ok) {
      out.append(s.data() + i, len);
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return out;
}

std::string read_all(const fs::path& path) {
  std::FILE* f = open_read(path);
  std::string out;
  char chunk[1 << 16];
  for (;;) {
    std::size_t got = std::fread(chunk, 1, sizeof chunk, f);
    if (got == 0) break;
    out.append(chunk, got);
  }
  const bool bad = std::ferror(f) != 0;
  std::fclose(f);
  if (bad) throw Error(fmt::format("{}: read error", path.filename().string()));
  return out;
}

}  // namespace corvane::rinex
