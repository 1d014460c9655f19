// Line-by-line reading of 8-bit text files (RINEX, MRK) with any line end: CR LF, LF or CR.
//
// Lines are handed out as views without their line end; a view stays valid until the next call
// of next_line, unread excepted. Bytes are passed through untouched (every byte value is a
// character; text shown to users goes through to_utf8). The file is read in large blocks, so
// memory stays flat however large the file; a line longer than the block size is handed out in
// block-sized pieces. Offsets are byte offsets from the start of the file, usable with seek.
// A reader is used by one thread at a time.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::rinex {

class TextReader {
 public:
  static constexpr std::size_t DEFAULT_BLOCK = 1 << 20;

  // Opens the file read-only; throws corvane::Error naming the file when it cannot be opened or
  // is a directory.
  explicit TextReader(const std::filesystem::path& path, std::size_t block = DEFAULT_BLOCK);
  // Reads from a copy of the given bytes (tests, fuzzers).
  static TextReader from_string(std::string bytes, std::size_t block = DEFAULT_BLOCK);

  TextReader(TextReader&&) noexcept;
  TextReader& operator=(TextReader&&) noexcept;
  TextReader(const TextReader&) = delete;
  TextReader& operator=(const TextReader&) = delete;
  ~TextReader();

  // Next line without its line end; false at end of input. Throws corvane::Error naming the file
  // when the device reports a read error (never taken for the end of the file).
  bool next_line(std::string_view& line);
  // Makes the line last returned by next_line come again on the next call (one line only).
  void unread();
  // Offset of the line that the next call of next_line returns.
  std::uint64_t offset() const;
  // Continues reading at a byte offset previously given by offset().
  void seek(std::uint64_t offset);
  // 1-based number of the line last returned, counted since construction or the last seek to 0.
  std::uint64_t line_number() const { return line_no_; }
  // Releases the file; next_line returns false afterwards.
  void close();

 private:
  TextReader() = default;
  bool fill();

  std::FILE* file_ = nullptr;
  std::string name_;    // the file's name, for a read error
  std::string memory_;  // source when reading from a string
  bool from_memory_ = false;
  std::vector<char> buf_;
  std::size_t block_ = DEFAULT_BLOCK;
  std::size_t pos_ = 0;           // next unread byte in buf_
  std::size_t end_ = 0;           // bytes valid in buf_
  std::size_t nl_cache_ = 0;      // position of the next '\n' at or after pos_, or end_ if none
  bool eof_ = false;              // source exhausted (buf_ may still hold data)
  std::uint64_t buf_start_ = 0;   // file offset of buf_[0]
  std::uint64_t last_start_ = 0;  // file offset of the last returned line
  std::size_t last_pos_ = 0;      // its position in buf_
  bool can_unread_ = false;
  std::uint64_t line_no_ = 0;
};

// Text of 8-bit input made safe to show: valid UTF-8 sequences stay, every other byte becomes
// U+FFFD.
std::string to_utf8(std::string_view bytes);

// Whole file as bytes; throws corvane::Error naming the file when it cannot be read.
std::string read_all(const std::filesystem::path& path);

}  // namespace corvane::rinex
