/*
 * Turns RINEX observation text into decoded epochs and lets callers walk them in either direction.
 * Construction parses the header, remembers where the data begins and sets the version, type lists
 * and time shift on which epoch decoding depends. next() then runs the version 2 or version 3
 * parser, which resynchronises by passing over lines it cannot use, and applies the end, start and
 * decimation tests to the result. ObsEpochIndex makes one such pass to record offsets and times,
 * keeping the epochs too while they fit a byte budget. ObsEpochWalk serves epochs from that store,
 * or re-reads them through read_at() on its own reader.
 */
#include "rinex/obs_reader.h"

#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "core/error.h"
#include "rinex/parse_util.h"

namespace corvane::rinex {

namespace {

constexpr double WINDOW_TOL = 1e-4;      // s
constexpr double DECIMATION_TOL = 1e-3;  // s

// Flags 0 and 1 introduce observations; for a flag above 1, nsat is the number of lines to pass
// over instead of a satellite count.
struct EpochHead {
  CalendarStamp time;
  int flag = 0;
  long nsat = 0;
};

// "> yyyy mm dd hh mm ss.sssssss f n..." with the line's leading blanks already removed.
bool match_v3_epoch(std::string_view line, EpochHead& e) {
  if (line.empty() || line[0] != '>') return false;
  FieldCursor c{line, 1};
  if (!read_calendar(c, 4, 4, e.time)) return false;
  if (!c.blanks(true) || !c.digits(1, 1, e.flag)) return false;
  return c.blanks(true) && c.count(e.nsat);
}

// Version 2 epoch line (first 32 characters): yy mm dd hh mm ss.sssssss f nn.
bool match_v2_epoch(std::string_view line, EpochHead& e) {
  // The cut at 32 characters keeps the satellite list, which starts in column 33, from being read
  // as part of the count.
  FieldCursor c{line.substr(0, std::min<std::size_t>(32, line.size())), 0};
  if (!read_calendar(c, 1, 2, e.time)) return false;
  if (!c.blanks(true) || !c.digits(1, 1, e.flag)) return false;
  // Blanks are optional here because a three-digit count touches the flag: "0112" is flag 0 with
  // 112 satellites.
  c.blanks(false);
  return c.count(e.nsat);
}

// Tabs become four blanks (only when the line has any).
std::string_view expand_tabs(std::string_view line, std::string& scratch) {
  // The result views either the input or scratch, so it must not be used after the line or scratch
  // changes.
  if (std::memchr(line.data(), '\t', line.size()) == nullptr) return line;
  scratch.clear();
  for (char ch : line) {
    if (ch == '\t')
      scratch.append(4, ' ');
    else
      scratch.push_back(ch);
  }
  return scratch;
}

// One 16-column observation field starting at `at`; false when the value is missing.
inline bool read_field(std::string_view line, std::size_t at, ObsValue& v) {
  if (at >= line.size()) return false;
  const std::size_t avail = line.size() - at;
  // Fourteen columns hold the value, the next one the LLI and the last one the signal strength. A
  // line may end early: a missing or non-digit indicator becomes 0, and only a missing value
  // rejects the field.
  std::string_view value = line.substr(at, avail < 14 ? avail : 14);
  std::size_t b = 0;
  while (b < value.size() && value[b] == ' ') ++b;
  std::size_t e = value.size();
  while (e > b && value[e - 1] == ' ') --e;
  if (e == b) return false;
  double x;
  // A written zero counts as missing, just like a blank field.
  if (!parse_decimal(value.substr(b, e - b), x) || x == 0.0) return false;
  v.value = x;
  v.lli = (avail > 14 && is_digit(line[at + 14])) ? line[at + 14] - '0' : 0;
  v.snr = (avail > 15 && is_digit(line[at + 15])) ? line[at + 15] - '0' : 0;
  return true;
}

// Fast path of normalize_sat for the common "G05" form.
inline std::optional<SatId> sat_from_columns(std::string_view three, char default_system) {
  // "G00" has the right shape but is no satellite number, so it takes the slower route through
  // normalize_sat.
  if (three.size() == 3 && is_system_letter(three[0]) && is_digit(three[1]) && is_digit(three[2]) &&
      !(three[1] == '0' && three[2] == '0'))
    return SatId(three);
  return normalize_sat(three, default_system);
}

std::string_view first_nonblank_rest(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && is_blank(line[i])) ++i;
  return line.substr(i);
}

}  // namespace

ObsReader::ObsReader(const std::filesystem::path& path)
    : path_(path), name_(path.filename().string()), in_(path) {
  init();
}

ObsReader::ObsReader(std::string bytes, const std::string& name)
    : path_(name), name_(name), in_(TextReader::from_string(std::move(bytes))) {
  init();
}

ObsReader::ObsReader(ObsReader&&) noexcept = default;
ObsReader& ObsReader::operator=(ObsReader&&) noexcept = default;
ObsReader::~ObsReader() = default;

void ObsReader::init() {
  header_ = parse_header(in_);
  data_start_ = in_.offset();
  bool any = false;
  for (const auto& [sys, list] : header_.obs_types) any = any || !list.empty();
  if (!any) throw Error(fmt::format("{}: no observation types found in header", name_));
  // A version of 0, meaning none was found, selects the version 3 parser.
  v2_ = header_.version > 0.0 && header_.version < 3.0;
  default_system_ = is_system_letter(header_.system) ? header_.system : 'G';
  for (const auto& [sys, list] : header_.obs_types) {
    const auto idx = static_cast<unsigned char>(sys);
    // The table has 128 entries; the unsigned index and this test keep a non-ASCII key from
    // writing outside it.
    if (idx < types_.size()) types_[idx] = list;
  }
  if (header_.time_system == "UTC" || header_.time_system == "GLO")
    time_shift_kind_ = 1;
  else if (header_.time_system == "BDT")
    time_shift_kind_ = 2;
  skipped_ = 0;
  done_ = false;
}

void ObsReader::epochs(std::optional<core::GPSTime> start, std::optional<core::GPSTime> end,
                       double decimation) {
  in_.seek(data_start_);
  skipped_ = 0;
  start_ = start;
  end_ = end;
  decimation_ = decimation;
  done_ = false;
}

void ObsReader::close() {
  in_.close();
  done_ = true;
}

core::GPSTime ObsReader::to_gps_scale(const core::GPSTime& t) {
  if (time_shift_kind_ == 2) return t.add_seconds(14.0);
  if (time_shift_kind_ == 1) {
    // Leap seconds change only at a day boundary, so one lookup serves all successive epochs of
    // the same day. The day comes from the unshifted time, and the initial cache day of -1e300
    // forces the first lookup.
    const double day = std::floor(t.total_seconds() / 86400.0);
    if (day != leap_cache_day_) {
      leap_cache_day_ = day;
      leap_cache_value_ = core::leap_seconds(t.to_datetime());
    }
    return t.add_seconds(leap_cache_value_);
  }
  return t;
}

bool ObsReader::passes_window(const core::GPSTime& t) {
  if (start_ && t - *start_ < -WINDOW_TOL) return false;
  if (decimation_ > 0.0) {
    // The distance to the nearest multiple is converted back to seconds before the test. With a 30
    // s step, 60.0005 gives x = 2.0000167, 0.5 ms off, and passes; 45 gives x = 1.5, 15 s off, and
    // is dropped.
    const double x = t.tow() / decimation_;
    if (std::fabs(x - std::nearbyint(x)) * decimation_ > DECIMATION_TOL) return false;
  }
  return true;
}

bool ObsReader::read_at(std::uint64_t offset, EpochObs& out) {
  in_.seek(offset);
  // Clearing done_ allows a re-read after the pass has ended. The window is not tested here, but
  // following next() calls still apply it.
  done_ = false;
  epoch_offset_ = offset;
  if (v2_ ? read_epoch_v2(out) : read_epoch_v3(out)) return true;
  done_ = true;
  return false;
}

bool ObsReader::next(EpochObs& out) {
  while (!done_) {
    // Taken before the search, so the offset may lie ahead of lines that the parser passes over;
    // read_at() passes over them again and reaches the same epoch.
    epoch_offset_ = in_.offset();
    const bool got = v2_ ? read_epoch_v2(out) : read_epoch_v3(out);
    if (!got) {
      done_ = true;
      return false;
    }
    // Ends the pass instead of dropping one epoch, so a later record with an earlier time is not
    // reached.
    if (end_ && out.time - *end_ > WINDOW_TOL) {
      done_ = true;
      return false;
    }
    if (passes_window(out.time)) return true;
  }
  return false;
}

bool ObsReader::read_epoch_v3(EpochObs& out) {
  std::string_view line;
  std::string scratch;
  EpochHead e;
  while (in_.next_line(line)) {
    const std::string_view head = first_nonblank_rest(line);
    // Left-over lines of a rejected record have no '>' and fall through here without being counted
    // again.
    if (head.empty() || head[0] != '>') continue;
    if (!match_v3_epoch(head, e)) {
      ++skipped_;
      continue;
    }
    const auto t = gps_time_from_calendar(e.time.year, e.time.month, e.time.day, e.time.hour,
                                          e.time.minute, e.time.sec);
    if (!t) {
      ++skipped_;
      continue;
    }
    if (e.flag > 1) {
      for (long k = 0; k < e.nsat && in_.next_line(line); ++k) {
      }
      continue;
    }
    out.clear();
    out.time = to_gps_scale(*t);
    out.flag = e.flag;
    bool cut = false;
    for (long k = 0; k < e.nsat; ++k) {
      if (!in_.next_line(line)) {
        cut = true;
        break;
      }
      const std::string_view rest = first_nonblank_rest(line);
      // Fewer satellite lines came than announced. Handing the line back lets the next round read
      // it as an epoch line; the satellites gathered so far are still returned.
      if (!rest.empty() && rest[0] == '>') {
        in_.unread();
        cut = true;
        break;
      }
      const std::string_view l = expand_tabs(line, scratch);
      const auto sat = sat_from_columns(l.substr(0, std::min<std::size_t>(3, l.size())), 'G');
      if (!sat) continue;
      const auto& types = types_[static_cast<unsigned char>(sat->system())];
      if (types.empty()) continue;
      out.begin_sat(*sat);
      ObsValue v;
      std::size_t at = 3;
      for (const ObsCode& code : types) {
        if (at >= l.size()) break;
        if (read_field(l, at, v)) out.add(code, v);
        // Advances for a missing value too, so that later fields keep their codes: the third type
        // starts at offset 3 + 32 = 35.
        at += 16;
      }
      out.drop_empty_last();
    }
    if (!out.sats.empty()) return true;
    if (!cut) ++skipped_;
  }
  return false;
}

bool ObsReader::read_epoch_v2(EpochObs& out) {
  std::string_view line;
  std::string scratch;
  EpochHead e;
  const auto& types = types_[static_cast<unsigned char>('*')];
  while (in_.next_line(line)) {
    if (!match_v2_epoch(line, e)) continue;
    // Tested before the date, so that the event's lines are consumed even if its date is
    // impossible; version 2 lines have no marker to tell them from epoch lines.
    if (e.flag > 1) {
      for (long k = 0; k < e.nsat && in_.next_line(line); ++k) {
      }
      continue;
    }
    const auto t = gps_time_from_calendar(two_digit_year(e.time.year), e.time.month, e.time.day,
                                          e.time.hour, e.time.minute, e.time.sec);
    if (!t) {
      ++skipped_;
      continue;
    }
    // Satellite list: columns 33-68 of the epoch line and of continuation lines.
    v2_sats_.clear();
    auto collect = [&](std::string_view l) {
      // Offsets 32 to 65 in steps of 3 give twelve satellites per line, so 14 satellites need one
      // continuation line.
      for (std::size_t c = 32; c < 68 && c < l.size(); c += 3) {
        if (auto s = normalize_sat(l.substr(c, 3), default_system_)) v2_sats_.push_back(*s);
      }
    };
    collect(expand_tabs(line, scratch));
    while (static_cast<long>(v2_sats_.size()) < e.nsat && in_.next_line(line))
      collect(expand_tabs(line, scratch));
    out.clear();
    out.time = to_gps_scale(*t);
    out.flag = e.flag;
    const std::size_t nsat =
        std::min<std::size_t>(v2_sats_.size(), static_cast<std::size_t>(e.nsat));
    const std::size_t ntypes = types.size();
    bool eof = false;
    for (std::size_t s = 0; s < nsat && !eof; ++s) {
      out.begin_sat(v2_sats_[s]);
      std::size_t taken = 0;
      ObsValue v;
      while (taken < ntypes) {
        if (!in_.next_line(line)) {
          eof = true;
          break;
        }
        const std::string_view l = expand_tabs(line, scratch);
        // Five fields of 16 columns fill an 80-column line, so seven types take two lines, with
        // five and two fields. The count taken grows even when fields are blank, which keeps
        // values and codes aligned.
        const std::size_t n = std::min<std::size_t>(5, ntypes - taken);
        for (std::size_t f = 0; f < n; ++f) {
          if (read_field(l, 16 * f, v)) out.add(types[taken + f], v);
        }
        taken += n;
      }
      out.drop_empty_last();
    }
    if (!out.sats.empty()) return true;
    ++skipped_;
  }
  return false;
}

std::vector<EpochObs> read_all_epochs(const std::filesystem::path& path, double decimation) {
  ObsReader reader(path);
  if (decimation > 0.0) reader.epochs(std::nullopt, std::nullopt, decimation);
  std::vector<EpochObs> out;
  EpochObs ep;
  while (reader.next(ep)) out.push_back(ep);
  // Each push_back stored a copy, since the reader refills the same ep on every call.
  return out;
}

ObsEpochIndex::ObsEpochIndex(const std::filesystem::path& path, std::size_t hold_bytes)
    : path_(path) {
  ObsReader reader(path);
  header_ = reader.header();
  EpochObs ep;
  std::size_t bytes = 0;
  while (reader.next(ep)) {
    offsets_.push_back(reader.epoch_offset());
    times_.push_back(ep.time);
    if (!holds_) continue;
    // Counts the contents in use, not the spare capacity of the vectors.
    bytes +=
        sizeof(EpochObs) + ep.sats.size() * sizeof(SatObs) + ep.values.size() * sizeof(CodedObs);
    if (bytes > hold_bytes) {
      holds_ = false;
      // Swapping with an empty vector gives the memory back, which clear() would not. Holding
      // stays off from here on, while offsets and times are still collected.
      std::vector<EpochObs>().swap(held_);
    } else {
      held_.push_back(ep);
    }
  }
  offsets_.shrink_to_fit();
  times_.shrink_to_fit();
}

// Keeps a pointer to the index, which must outlive the walk.
ObsEpochWalk::ObsEpochWalk(const ObsEpochIndex& index, bool backward)
    : index_(&index), backward_(backward), left_(index.size()) {
  if (!index.holds_epochs()) reader_.emplace(index.path());
}

const EpochObs* ObsEpochWalk::next() {
  if (left_ == 0) return nullptr;
  if (index_->holds_epochs()) {
    --left_;
    // left_ is already reduced: with 3 epochs the first call has left_ = 2, giving epoch 2
    // backward and 3 - 1 - 2 = 0 forward.
    return &index_->held(backward_ ? left_ : index_->size() - 1 - left_);
  }
  if (!backward_) {
    const EpochObs* e = at(index_->size() - left_);
    --left_;
    return e;
  }
  if (in_block_ == 0) {
    // The block that ends where the last one began, read forward.
    const std::size_t n = std::min(kBlock, left_);
    // With 300 epochs left, the first block covers 172 to 299 and is handed out from 299 down; the
    // next covers 44 to 171, and the last holds only 44 epochs. block_ keeps its size then, and
    // in_block_ bounds the valid part.
    const std::size_t first = left_ - n;
    if (block_.size() < n) block_.resize(n);
    if (!reader_->read_at(index_->offset(first), block_[0])) return nullptr;
    for (std::size_t i = 1; i < n; ++i)
      if (!reader_->next(block_[i])) return nullptr;
    in_block_ = n;
    // Filling the block moved the reader, so at() must seek before it reads again.
    current_k_ = static_cast<std::size_t>(-1);
  }
  --left_;
  return &block_[--in_block_];
}

const EpochObs* ObsEpochWalk::at(std::size_t k) {
  if (k >= index_->size()) return nullptr;
  if (index_->holds_epochs()) return &index_->held(k);
  if (k == current_k_) return &current_;
  // Reading on is cheaper than a seek for a short way; a seek refills the reader's block.
  constexpr std::size_t kReadOn = 64;
  const bool on =
      current_k_ != static_cast<std::size_t>(-1) && k > current_k_ && k - current_k_ <= kReadOn;
  if (on) {
    // Decodes and discards the epochs in between. The reader has no window, so each next()
    // advances exactly one index position.
    while (current_k_ < k) {
      if (!reader_->next(current_)) {
        // The reader's position no longer matches a known epoch; forgetting it makes the next at()
        // seek.
        current_k_ = static_cast<std::size_t>(-1);
        return nullptr;
      }
      ++current_k_;
    }
  } else {
    if (!reader_->read_at(index_->offset(k), current_)) {
      current_k_ = static_cast<std::size_t>(-1);
      return nullptr;
    }
    current_k_ = k;
  }
  return &current_;
}

}  // namespace corvane::rinex
