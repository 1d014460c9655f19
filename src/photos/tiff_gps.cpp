#include "photos/tiff_gps.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <fstream>
#include <map>
#include <optional>
#include <tuple>

#include <fmt/format.h>
#include <exiv2/exiv2.hpp>

#include "core/error.h"
#include "core/log.h"
#include "photos/file_io.h"

namespace corvane::photos {

namespace fs = std::filesystem;

namespace {

constexpr std::uint16_t kGpsPointer = 0x8825;
constexpr std::uint16_t kXmpPacket = 0x02bc;

// Fields that hold positions inside the file: the library lays them out anew on every rewrite, so
// their values may change while what they point at stays the same (compared separately).
bool is_layout_pointer(std::uint16_t tag) {
  switch (tag) {
    case 0x8769:  // Exif IFD
    case 0xa005:  // Interoperability IFD
    case kGpsPointer:
    case 0x0111:  // StripOffsets
    case 0x0144:  // TileOffsets
    case 0x0201:  // JPEG thumbnail offset
    case 0x014a:  // SubIFDs
      return true;
    default:
      return false;
  }
}

bool is_gps(const Exiv2::Exifdatum& d) {
  return d.groupName() == "GPSInfo" || d.tag() == kGpsPointer;
}

Exiv2::Image::AutoPtr open_read(const fs::path& p) {
  _exiv2_setup();
  auto image = Exiv2::ImageFactory::open(p.string());
  if (!image.get()) throw Error(fmt::format("cannot open {}", p.filename().string()));
  image->readMetadata();
  return image;
}

std::string value_bytes(const Exiv2::Exifdatum& d) {
  std::string out(d.size(), '\0');
  if (!out.empty()) d.copy(reinterpret_cast<Exiv2::byte*>(out.data()), Exiv2::littleEndian);
  return out;
}

using Tagged = std::tuple<std::string, int, long, std::string>;  // key, type, count, value bytes

std::vector<Tagged> comparable_entries(const Exiv2::ExifData& ed, bool ignore_xmp) {
  std::vector<Tagged> out;
  for (const auto& d : ed) {
    if (is_gps(d) || is_layout_pointer(d.tag())) continue;
    if (ignore_xmp && d.tag() == kXmpPacket && d.groupName() == "Image") continue;
    out.emplace_back(d.key(), static_cast<int>(d.typeId()), d.count(), value_bytes(d));
  }
  std::stable_sort(out.begin(), out.end(), [](const Tagged& a, const Tagged& b) {
    return std::get<0>(a) < std::get<0>(b);
  });
  return out;
}

std::vector<std::uint64_t> numbers(const Exiv2::Exifdatum& d) {
  std::vector<std::uint64_t> v;
  for (long i = 0; i < d.count(); ++i) v.push_back(static_cast<std::uint64_t>(d.toLong(i)));
  return v;
}

// Image data of every IFD (strips, tiles or a JPEG thumbnail), keyed by the IFD's group name.
std::map<std::string, std::string> image_data(const Exiv2::ExifData& ed, const fs::path& file) {
  struct Ranges {
    std::vector<std::uint64_t> offsets, counts;
  };
  std::map<std::string, Ranges> by_group;
  for (const auto& d : ed) {
    const auto tag = d.tag();
    if (tag == 0x0111 || tag == 0x0144 || tag == 0x0201)
      by_group[d.groupName()].offsets = numbers(d);
    else if (tag == 0x0117 || tag == 0x0145 || tag == 0x0202)
      by_group[d.groupName()].counts = numbers(d);
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) throw Error(fmt::format("cannot read {}", file.filename().string()));
  in.seekg(0, std::ios::end);
  const auto size = static_cast<std::uint64_t>(in.tellg());
  std::map<std::string, std::string> out;
  for (const auto& [group, r] : by_group) {
    std::string data;
    if (r.offsets.size() != r.counts.size()) {
      out[group] = "(offsets and byte counts disagree)";
      continue;
    }
    for (std::size_t k = 0; k < r.offsets.size(); ++k) {
      if (r.offsets[k] > size || r.counts[k] > size - r.offsets[k]) {
        data = "(image data beyond the end of the file)";
        break;
      }
      const std::size_t at = data.size();
      data.resize(at + r.counts[k]);
      in.seekg(static_cast<std::streamoff>(r.offsets[k]));
      in.read(data.data() + at, static_cast<std::streamsize>(r.counts[k]));
      if (!in) throw Error(fmt::format("cannot read {}", file.filename().string()));
    }
    out[group] = std::move(data);
  }
  return out;
}

// A fresh hidden name beside `copy` for the rewritten file.
fs::path temp_beside(const fs::path& copy) {
  static std::atomic<unsigned> counter{0};
  for (;;) {
    fs::path t =
        copy.parent_path() / fmt::format(".{}.gps{}.part", copy.filename().string(), counter++);
    std::error_code ec;
    if (!fs::exists(t, ec)) return t;
  }
}

// ---- classic TIFF structure, edited by appending
// -------------------------------------------------
//
// The library's own TIFF writer lays the whole file out anew, which moves maker notes whose inner
// offsets count from the file start (DJI's do) and so breaks them. The edits here never move a
// byte: new IFDs and values are appended, and only pointer fields are changed in place.

struct Entry {
  std::uint16_t tag = 0, type = 0;
  std::uint32_t count = 0;
  std::string value;   // the 4 raw bytes of the value field, in the file's byte order
  std::size_t at = 0;  // position of the entry in the file
};
struct Ifd {
  std::size_t offset = 0;
  std::vector<Entry> entries;
  std::uint32_t next = 0;
};

std::uint64_t type_size(std::uint16_t type) {
  switch (type) {
    case 3:
    case 8:
      return 2;
    case 4:
    case 9:
    case 11:
    case 13:
      return 4;
    case 5:
    case 10:
    case 12:
      return 8;
    default:
      return 1;
  }
}

class TiffBytes {
 public:
  explicit TiffBytes(std::string data) : d_(std::move(data)) {
    if (d_.size() < 8 || !((d_[0] == 'I' && d_[1] == 'I') || (d_[0] == 'M' && d_[1] == 'M')))
      throw Error("not a TIFF file");
    le_ = d_[0] == 'I';
    if (u16(2) != 42) throw Error("not a classic TIFF file (BigTIFF is not rewritten)");
  }
  bool little_endian() const { return le_; }
  const std::string& data() const { return d_; }
  std::string take() { return std::move(d_); }

  std::uint32_t u16(std::size_t at) const {
    need(at, 2);
    const auto a = static_cast<unsigned char>(d_[at]), b = static_cast<unsigned char>(d_[at + 1]);
    return le_ ? (a | (b << 8)) : ((a << 8) | b);
  }
  std::uint32_t u32(std::size_t at) const {
    need(at, 4);
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      const auto byte = static_cast<unsigned char>(d_[at + (le_ ? 3 - k : k)]);
      v = (v << 8) | byte;
    }
    return v;
  }
  std::string bytes16(std::uint32_t v) const {
    std::string b(2, '\0');
    for (int k = 0; k < 2; ++k) b[le_ ? k : 1 - k] = static_cast<char>((v >> (8 * k)) & 0xFF);
    return b;
  }
  std::string bytes32(std::uint32_t v) const {
    std::string b(4, '\0');
    for (int k = 0; k < 4; ++k) b[le_ ? k : 3 - k] = static_cast<char>((v >> (8 * k)) & 0xFF);
    return b;
  }
  void put(std::size_t at, const std::string& b) {
    need(at, b.size());
    d_.replace(at, b.size(), b);
  }
  // Appends at an even offset (TIFF values start on word boundaries); answers that offset.
  std::uint32_t append(const std::string& blob) {
    if (d_.size() % 2) d_.push_back('\0');
    if (d_.size() + blob.size() > 0xFFFFFFFFull) throw Error("file would outgrow 4 GB");
    const auto at = static_cast<std::uint32_t>(d_.size());
    d_ += blob;
    return at;
  }
  std::uint32_t next_offset() const {
    return static_cast<std::uint32_t>(d_.size() + (d_.size() % 2));
  }

  Ifd read_ifd(std::size_t offset) const {
    Ifd ifd;
    ifd.offset = offset;
    const std::uint32_t n = u16(offset);
    need(offset + 2, 12ull * n + 4);
    for (std::uint32_t i = 0; i < n; ++i) {
      const std::size_t at = offset + 2 + 12 * i;
      ifd.entries.push_back({static_cast<std::uint16_t>(u16(at)),
                             static_cast<std::uint16_t>(u16(at + 2)), u32(at + 4),
                             d_.substr(at + 8, 4), at});
    }
    ifd.next = u32(offset + 2 + 12ull * n);
    return ifd;
  }
  std::uint32_t value_u32(const Entry& e) const { return u32(e.at + 8); }

  // The IFD with `entries` (sorted here) and `next`, its out-of-line values already in the file.
  std::string ifd_blob(std::vector<Entry> entries, std::uint32_t next) const {
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return a.tag < b.tag; });
    std::string b = bytes16(static_cast<std::uint32_t>(entries.size()));
    for (const auto& e : entries)
      b += bytes16(e.tag) + bytes16(e.type) + bytes32(e.count) + e.value;
    return b + bytes32(next);
  }

  // Overwrites an IFD that nothing references any more, and its out-of-line values, with zeros.
  void blank(const Ifd& ifd) {
    for (const auto& e : ifd.entries) {
      const std::uint64_t size = type_size(e.type) * e.count;
      const std::uint32_t off = value_u32(e);
      if (size > 4 && off + size <= d_.size()) d_.replace(off, size, size, '\0');
    }
    d_.replace(ifd.offset, 2 + 12 * ifd.entries.size() + 4, 2 + 12 * ifd.entries.size() + 4, '\0');
  }

 private:
  void need(std::size_t at, std::size_t n) const {
    if (at > d_.size() || n > d_.size() - at) throw Error("TIFF structure points past the file");
  }
  std::string d_;
  bool le_ = true;
};

const Entry* find_tag(const Ifd& ifd, std::uint16_t tag) {
  for (const auto& e : ifd.entries)
    if (e.tag == tag) return &e;
  return nullptr;
}

// Where the GPS IFD pointer sits: in IFD0 as the standard has it, or in the Exif IFD where some
// DJI multispectral cameras put it.
struct GpsPointer {
  Ifd parent;  // the IFD holding the pointer
  bool parent_is_ifd0 = true;
  Entry entry;
};

std::optional<GpsPointer> find_gps_pointer(const TiffBytes& t, const Ifd& ifd0) {
  if (const Entry* e = find_tag(ifd0, kGpsPointer)) return GpsPointer{ifd0, true, *e};
  if (const Entry* exif = find_tag(ifd0, 0x8769)) {
    const Ifd sub = t.read_ifd(t.value_u32(*exif));
    if (const Entry* e = find_tag(sub, kGpsPointer)) return GpsPointer{sub, false, *e};
  }
  return std::nullopt;
}

// Appends a copy of `parent` with `entries` and points whatever referenced it at the copy.
void relocate(TiffBytes& t, const Ifd& ifd0, const GpsPointer& where, std::vector<Entry> entries) {
  const std::uint32_t at = t.append(t.ifd_blob(std::move(entries), where.parent.next));
  if (where.parent_is_ifd0) {
    t.put(4, t.bytes32(at));
  } else {
    const Entry* exif = find_tag(ifd0, 0x8769);
    t.put(exif->at + 8, t.bytes32(at));
  }
}

// The GPS IFD of `ed` (GPS tags only) laid out for offset `at`: entries, then their values.
std::string gps_ifd_blob(const TiffBytes& t, const Exiv2::ExifData& ed, std::uint32_t at) {
  std::vector<const Exiv2::Exifdatum*> tags;
  for (const auto& d : ed)
    if (d.groupName() == "GPSInfo") tags.push_back(&d);
  std::stable_sort(tags.begin(), tags.end(), [](auto* a, auto* b) { return a->tag() < b->tag(); });
  const auto order = t.little_endian() ? Exiv2::littleEndian : Exiv2::bigEndian;
  std::string entries = t.bytes16(static_cast<std::uint32_t>(tags.size())), values;
  const std::uint32_t values_at = at + 2 + 12 * static_cast<std::uint32_t>(tags.size()) + 4;
  for (const auto* d : tags) {
    std::string v(d->size(), '\0');
    if (!v.empty()) d->copy(reinterpret_cast<Exiv2::byte*>(v.data()), order);
    entries += t.bytes16(d->tag()) + t.bytes16(static_cast<std::uint32_t>(d->typeId())) +
               t.bytes32(static_cast<std::uint32_t>(d->count()));
    if (v.size() <= 4) {
      v.resize(4, '\0');
      entries += v;
    } else {
      if (values.size() % 2) values.push_back('\0');
      entries += t.bytes32(values_at + static_cast<std::uint32_t>(values.size()));
      values += v;
    }
  }
  return entries + t.bytes32(0) + values;
}

// Writes the edited bytes to a temporary file beside `copy`, checks them against `src` and renames
// them over `copy`. Throws corvane::Error with the reason; the copy is unchanged then.
void replace_checked(const fs::path& src, const fs::path& copy, const std::string& bytes,
                     bool xmp_rewritten,
                     const std::function<void(const Exiv2::ExifData&)>& check_gps) {
  const fs::path tmp = temp_beside(copy);
  std::error_code ec;
  try {
    {
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      out.close();
      if (!out) throw Error(fmt::format("cannot write beside {}", copy.filename().string()));
    }
    const auto diffs = _tiff_differences(src, tmp, xmp_rewritten);
    if (!diffs.empty()) throw Error(diffs.front());
    check_gps(open_read(tmp)->exifData());
    fs::rename(tmp, copy, ec);
    if (ec)
      throw Error(fmt::format("cannot replace {}: {}", copy.filename().string(), ec.message()));
  } catch (const Error&) {
    fs::remove(tmp, ec);
    throw;
  } catch (const std::exception& e) {
    fs::remove(tmp, ec);
    throw Error(e.what());
  }
}

}  // namespace

bool _is_tiff_family(const fs::path& p) {
  std::string ext = p.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext == ".tif" || ext == ".tiff" || ext == ".dng";
}

std::vector<std::string> _tiff_differences(const fs::path& a, const fs::path& b, bool ignore_xmp) {
  const auto ia = open_read(a);
  const auto ib = open_read(b);
  std::vector<std::string> diffs;
  const auto ea = comparable_entries(ia->exifData(), ignore_xmp);
  const auto eb = comparable_entries(ib->exifData(), ignore_xmp);
  std::size_t i = 0, j = 0;
  while (i < ea.size() || j < eb.size()) {
    if (j == eb.size() || (i < ea.size() && std::get<0>(ea[i]) < std::get<0>(eb[j]))) {
      diffs.push_back(fmt::format("{} lost", std::get<0>(ea[i++])));
    } else if (i == ea.size() || std::get<0>(eb[j]) < std::get<0>(ea[i])) {
      diffs.push_back(fmt::format("{} added", std::get<0>(eb[j++])));
    } else {
      if (ea[i] != eb[j]) diffs.push_back(fmt::format("{} changed", std::get<0>(ea[i])));
      ++i;
      ++j;
    }
  }
  if (!ignore_xmp && ia->xmpPacket() != ib->xmpPacket()) diffs.push_back("XMP packet changed");
  const auto da = image_data(ia->exifData(), a);
  const auto db = image_data(ib->exifData(), b);
  for (const auto& [group, data] : da) {
    const auto it = db.find(group);
    if (it == db.end())
      diffs.push_back(fmt::format("image data of {} lost", group));
    else if (it->second != data)
      diffs.push_back(fmt::format("image data of {} changed", group));
  }
  for (const auto& [group, data] : db)
    if (!da.count(group)) diffs.push_back(fmt::format("image data of {} added", group));
  return diffs;
}

std::string _embed_tiff_gps(const fs::path& src, const fs::path& copy, double lat, double lon,
                            double altitude, double sigma_h, std::string_view status,
                            double sigma_v, const XmpPatcher& patch_xmp) {
  try {
    TiffBytes t(_read_all(copy));
    bool xmp_rewritten = false;
    // The camera's XMP packet first: its entry is changed in place (new length and offset).
    {
      const Ifd ifd0 = t.read_ifd(t.u32(4));
      if (const Entry* x = find_tag(ifd0, kXmpPacket); x && (x->type == 1 || x->type == 7)) {
        const std::string original = x->count > 4 ? t.data().substr(t.value_u32(*x), x->count)
                                                  : x->value.substr(0, x->count);
        const std::string packet = patch_xmp(original);
        const std::uint32_t at = t.append(packet);
        t.put(x->at + 4, t.bytes32(static_cast<std::uint32_t>(packet.size())));
        t.put(x->at + 8, t.bytes32(at));
        xmp_rewritten = true;
      }
    }
    Exiv2::ExifData gps;
    _put_gps_tags(gps, lat, lon, altitude, sigma_h, status, sigma_v);
    const std::uint32_t gps_at = t.next_offset();
    const std::string blob = gps_ifd_blob(t, gps, gps_at);
    const Ifd ifd0 = t.read_ifd(t.u32(4));
    const auto where = find_gps_pointer(t, ifd0);
    std::optional<Ifd> old_gps;
    if (where) old_gps = t.read_ifd(t.value_u32(where->entry));
    if (t.append(blob) != gps_at) throw Error("GPS IFD placed at an unexpected offset");
    if (where) {
      // Repointed in place: a LONG holding the new GPS IFD's offset.
      t.put(where->entry.at + 2, t.bytes16(4) + t.bytes32(1) + t.bytes32(gps_at));
    } else {
      std::vector<Entry> entries = ifd0.entries;
      entries.push_back({kGpsPointer, 4, 1, t.bytes32(gps_at), 0});
      relocate(t, ifd0, GpsPointer{ifd0, true, {}}, std::move(entries));
    }
    // The camera's old position, now referenced by nothing, does not stay in the copy.
    if (old_gps) t.blank(*old_gps);
    replace_checked(src, copy, t.data(), xmp_rewritten, [&](const Exiv2::ExifData& ed) {
      // The rewritten file must read back the position just written.
      for (const auto& want : gps) {
        const auto got = ed.findKey(Exiv2::ExifKey(want.key()));
        if (got == ed.end() || value_bytes(*got) != value_bytes(want))
          throw Error(fmt::format("{} does not read back", want.key()));
      }
    });
    return {};
  } catch (const std::exception& e) {
    return e.what();
  }
}

void _strip_tiff_gps(const fs::path& src, const fs::path& copy) {
  std::optional<TiffBytes> parsed;
  std::optional<Ifd> first;
  try {
    parsed.emplace(_read_all(copy));
    first = parsed->read_ifd(parsed->u32(4));
  } catch (const Error& e) {
    // A structure nothing can follow holds no position any reader could take: nothing to
    // remove, as long as the library agrees that no GPS tag is readable.
    bool readable_gps = false;
    try {
      for (const auto& d : open_read(copy)->exifData()) readable_gps = readable_gps || is_gps(d);
    } catch (const std::exception&) {
    }
    if (readable_gps) throw;
    return;
  }
  TiffBytes& t = *parsed;
  const Ifd& ifd0 = *first;
  const auto where = find_gps_pointer(t, ifd0);
  if (!where) return;
  const Ifd old_gps = t.read_ifd(t.value_u32(where->entry));
  std::vector<Entry> entries;
  for (const auto& e : where->parent.entries)
    if (e.tag != kGpsPointer) entries.push_back(e);
  relocate(t, ifd0, *where, std::move(entries));
  t.blank(old_gps);
  replace_checked(src, copy, t.data(), false, [](const Exiv2::ExifData& ed) {
    for (const auto& d : ed)
      if (is_gps(d)) throw Error("GPS tags remain after removal");
  });
}

}  // namespace corvane::photos
