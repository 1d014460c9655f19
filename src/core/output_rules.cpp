/*
 * Decides where outputs go and how their names avoid what already exists. Paths are mostly split
 * by parse into PathParts, working on text, so that Windows-shaped paths are understood on any
 * platform. The lexical checks build on that, and output_overlapping_input resolves links before
 * using them. Questions to the disk in check_output_dir and unique_path go through
 * FileSystemQueries, while claim_output_dir works on the disk directly and takes ownership of a
 * folder by creating a marker file.
 */
#include "core/output_rules.h"

#include <algorithm>
#include <atomic>
#include <random>

#include <fmt/format.h>

#include "core/error.h"
#include "core/platform.h"

namespace corvane::core {

namespace fs = std::filesystem;

namespace {

// Together with path_of this carries paths through UTF-8, so splitting and joining do not depend
// on the platform's narrow encoding.
std::string text_of(const fs::path& p) {
  const std::u8string u = p.u8string();
  return std::string(reinterpret_cast<const char*>(u.data()), u.size());
}

fs::path path_of(std::string_view text) {
  return fs::path(std::u8string(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

bool is_letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

char lowered_ascii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Folding covers ASCII letters only; other letters must match byte for byte even on Windows-shaped
// paths.
bool same_text(std::string_view a, std::string_view b, bool fold_case) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (fold_case ? lowered_ascii(a[i]) != lowered_ascii(b[i]) : a[i] != b[i]) return false;
  }
  return true;
}

// A path text taken apart: drive ("D:", "\\server\share" or empty), root separator (empty for a
// relative path) and the components, "." dropped.
struct PathParts {
  bool windows = false;
  char sep = '/';
  std::string drive;
  std::string root;
  std::vector<std::string> parts;

  std::string anchor() const { return drive + root; }

  // The anchor followed by the first `count` components.
  std::string text(std::size_t count) const {
    std::string s = anchor();
    for (std::size_t i = 0; i < count && i < parts.size(); ++i) {
      if (i > 0) s.push_back(sep);
      s += parts[i];
    }
    return s;
  }
};

// "D:\a\.\b" gives drive "D:", root "\" and parts a, b; "\\srv\share\x" gives drive "\\srv\share",
// root "\" and part x. Without a drive or a double backslash in front, a backslash is an ordinary
// name character, so "a\b" is one part.
PathParts parse(std::string_view s) {
  PathParts p;
  const bool has_drive = s.size() >= 2 && is_letter(s[0]) && s[1] == ':';
  const bool unc = s.size() >= 2 && s[0] == '\\' && s[1] == '\\';
  p.windows = has_drive || unc;
  const auto is_sep = [&](char c) { return c == '/' || (p.windows && c == '\\'); };
  // The first separator found is kept, so that text built from the parts follows the caller's
  // style.
  for (char c : s) {
    if (is_sep(c)) {
      p.sep = c;
      break;
    }
  }
  std::size_t pos = 0;
  if (has_drive) {
    p.drive = std::string(s.substr(0, 2));
    pos = 2;
  } else if (unc) {
    // \\server\share is the drive of a network path.
    std::size_t server_end = 2;
    while (server_end < s.size() && !is_sep(s[server_end])) ++server_end;
    std::size_t share_end = server_end + 1;
    while (share_end < s.size() && !is_sep(s[share_end])) ++share_end;
    // A text such as "\\srv" has no share, which leaves share_end one past the end; the whole text
    // is then the drive.
    share_end = std::min(share_end, s.size());
    p.drive = std::string(s.substr(0, share_end));
    pos = share_end;
  }
  if (pos < s.size() && is_sep(s[pos])) {
    p.root = std::string(1, unc ? '\\' : s[pos]);
    while (pos < s.size() && is_sep(s[pos])) ++pos;
  }
  std::size_t start = pos;
  // Runs one step past the last character so that the final component is stored too.
  for (std::size_t i = pos; i <= s.size(); ++i) {
    if (i == s.size() || is_sep(s[i])) {
      std::string_view part = s.substr(start, i - start);
      if (!part.empty() && part != ".") p.parts.emplace_back(part);
      start = i + 1;
    }
  }
  return p;
}

bool same_anchor(const PathParts& a, const PathParts& b) {
  // "/" and "\\" are the same root on Windows-shaped paths.
  return a.windows == b.windows && a.root.empty() == b.root.empty() &&
         same_text(a.drive, b.drive, a.windows);
}

// ".." taken lexically; a ".." above the root of an absolute path stays at the root.
PathParts normalised(PathParts p) {
  std::vector<std::string> out;
  for (auto& part : p.parts) {
    if (part == "..") {
      // A relative path keeps the ".." it cannot cancel: "a/../../b" becomes "../b", while "/../a"
      // becomes "/a".
      if (!out.empty() && out.back() != "..")
        out.pop_back();
      else if (p.root.empty())
        out.push_back(part);
    } else {
      out.push_back(std::move(part));
    }
  }
  p.parts = std::move(out);
  return p;
}

// Adds no separator after a root or a bare drive: "D:" and "x" give "D:x", which stays relative to
// the drive's current folder.
std::string join(const std::string& folder, std::string_view name, char sep) {
  if (folder.empty()) return std::string(name);
  const char last = folder.back();
  if (last == '/' || last == '\\' || (folder.size() == 2 && folder[1] == ':'))
    return folder + std::string(name);
  return folder + sep + std::string(name);
}

class RealFileSystem final : public FileSystemQueries {
 public:
  bool exists(const fs::path& p) const override {
    std::error_code ec;
    // Looks at the link itself, so a dangling link still counts as an existing name.
    return fs::exists(fs::symlink_status(p, ec));
  }
  bool is_directory(const fs::path& p) const override {
    std::error_code ec;
    return fs::is_directory(p, ec);
  }
  bool can_write_into(const fs::path& dir) const override {
    // Creating an entry is the only answer that holds for permissions, access lists and
    // read-only media alike.
    static std::atomic<unsigned> counter{0};
    // One generator per thread, since mt19937 must not be used from several threads at once
    // without a lock.
    thread_local std::mt19937 rng{std::random_device{}()};
    for (int attempt = 0; attempt < 10; ++attempt) {
      const fs::path probe =
          dir / fmt::format(".corvane-write-test-{:08x}{:04x}", rng(), counter++ & 0xffffU);
      std::error_code ec;
      if (fs::create_directory(probe, ec)) {
        fs::remove(probe, ec);
        return true;
      }
      if (ec != std::errc::file_exists) return false;
    }
    return false;
  }
};

}  // namespace

const FileSystemQueries& real_file_system() {
  static const RealFileSystem instance;
  return instance;
}

// Compares whole components, not characters: "/data/ab/x" and "/data/abc" give "/data". A single
// root is returned as it stands, and roots with different anchors fall back to the first one.
std::optional<fs::path> input_root(const std::vector<fs::path>& scan_roots) {
  if (scan_roots.empty()) return std::nullopt;
  if (scan_roots.size() == 1) return scan_roots.front();
  const PathParts first = parse(text_of(scan_roots.front()));
  std::size_t common = first.parts.size();
  for (std::size_t i = 1; i < scan_roots.size(); ++i) {
    const PathParts other = parse(text_of(scan_roots[i]));
    if (!same_anchor(first, other)) return scan_roots.front();
    std::size_t k = 0;
    while (k < common && k < other.parts.size() &&
           same_text(first.parts[k], other.parts[k], first.windows))
      ++k;
    common = k;
  }
  // Relative paths without a shared leading folder share nothing.
  if (first.anchor().empty() && common == 0) return scan_roots.front();
  return path_of(first.text(common));
}

std::optional<fs::path> default_output_dir(const std::vector<fs::path>& scan_roots) {
  const auto root = input_root(scan_roots);
  if (!root) return std::nullopt;
  const std::string text = text_of(*root);
  return path_of(join(text, OUTPUT_DIRNAME, parse(text).sep));
}

// Walks from the full path up to the nearest existing ancestor and tests that one, so the folder
// itself need not exist and is not created. For "/a/b/c" with only "/a" present, the write test
// runs in "/a". A failing verdict carries the kind of problem and the text that names it.
OutputDirVerdict check_output_dir(const fs::path& path, const FileSystemQueries& fsq) {
  const std::string text = text_of(path);
  // An empty location would silently mean the current folder of the process.
  if (text.empty()) return {false, "folder", ""};
  const PathParts p = parse(text);
  const std::string anchor = p.anchor();
  // A missing anchor is reported apart, as a drive, before the walk upwards begins.
  if (!anchor.empty() && !fsq.exists(path_of(anchor)))
    return {false, "drive", p.drive.empty() ? anchor : p.drive};

  std::optional<fs::path> nearest;
  for (std::size_t k = p.parts.size() + 1; k-- > 0;) {
    std::string candidate = p.text(k);
    // A relative path with no components left has an empty text, which here means the current
    // folder.
    if (candidate.empty()) candidate = p.drive.empty() ? "." : p.drive;
    if (fsq.exists(path_of(candidate))) {
      nearest = path_of(candidate);
      break;
    }
  }
  if (!nearest) return {false, "folder", text};
  if (!fsq.is_directory(*nearest) || !fsq.can_write_into(*nearest)) return {false, "folder", text};
  return {true, "", ""};
}

// When "photo.jpg" is taken, tries "photo_2.jpg", "photo_3.jpg" and so on. `reserved` may be null;
// otherwise it holds names already handed out, whose files may not exist yet, and the answer is
// added to it.
fs::path unique_path(const fs::path& path, std::set<fs::path>* reserved,
                     const FileSystemQueries& fsq) {
  const auto taken = [&](const fs::path& p) {
    return fsq.exists(p) || (reserved && reserved->count(p) > 0);
  };
  fs::path answer = path;
  if (taken(answer)) {
    const std::string text = text_of(path);
    const PathParts parts = parse(text);
    // The name is cut from the original text instead of being rebuilt from the parts, so the
    // folder keeps its exact spelling. The colon case handles "D:photo.jpg".
    std::size_t name_start = text.size();
    while (name_start > 0) {
      const char c = text[name_start - 1];
      if (c == '/' || (parts.windows && (c == '\\' || (name_start == 2 && c == ':')))) break;
      --name_start;
    }
    const std::string folder = text.substr(0, name_start);
    const std::string name = text.substr(name_start);
    // The extension is the last dot's part; a leading dot alone (".hidden") is no extension.
    const std::size_t dot = name.rfind('.');
    // Only the last dot counts: "a.tar.gz" becomes "a.tar_2.gz", and ".hidden" becomes
    // ".hidden_2".
    const bool has_ext = dot != std::string::npos && dot > 0 && name != "..";
    const std::string stem = has_ext ? name.substr(0, dot) : name;
    const std::string ext = has_ext ? name.substr(dot) : "";
    for (unsigned long long n = 2;; ++n) {
      answer = path_of(folder + stem + "_" + std::to_string(n) + ext);
      if (!taken(answer)) break;
    }
  }
  if (reserved) reserved->insert(answer);
  return answer;
}

fs::path PathReservations::claim(const fs::path& path) {
  // The lookup and the reservation share one lock, so two threads cannot be given the same name.
  std::lock_guard lock(mutex_);
  return unique_path(path, &reserved_, fsq_);
}

// Equal paths count as within. Components are compared whole, so "/a/bc" is not within "/a/b".
// This is purely lexical: links have to be resolved by the caller.
bool path_within(const fs::path& inner, const fs::path& outer) {
  const PathParts in = normalised(parse(text_of(inner)));
  const PathParts out = normalised(parse(text_of(outer)));
  if (!same_anchor(in, out)) return false;
  if (out.parts.size() > in.parts.size()) return false;
  for (std::size_t i = 0; i < out.parts.size(); ++i) {
    if (!same_text(in.parts[i], out.parts[i], in.windows)) return false;
  }
  return true;
}

fs::path resolved_path(const fs::path& p) noexcept {
  try {
    std::error_code ec;
    const fs::path abs = fs::absolute(p, ec);
    if (ec) return p.lexically_normal();
    // weakly_canonical resolves the part that exists and normalises the rest, so it also serves
    // outputs that are not there yet.
    fs::path canon = fs::weakly_canonical(abs, ec);
    return ec ? abs.lexically_normal() : canon;
  } catch (...) {
    return p;  // out of memory while building a path
  }
}

std::optional<fs::path> output_overlapping_input(const fs::path& output,
                                                 const std::vector<fs::path>& inputs) {
  const fs::path out = resolved_path(output);
  for (const fs::path& in : inputs) {
    // Tests whether the input lies in the output folder or equals it; an output placed inside an
    // input folder is not reported. The hit is returned in the caller's spelling.
    if (path_within(resolved_path(in), out)) return in;
  }
  return std::nullopt;
}

std::filesystem::path culled_folder(const std::filesystem::path& output_dir) {
  // An output folder at a drive or file-system root has no sibling: the culled photos go into a
  // folder of that root instead ("E:/Corvane_ayiklanan").
  const PathParts parts = normalised(parse(output_dir.string()));
  if (parts.parts.empty() && !parts.anchor().empty()) {
    std::string text = parts.anchor();
    // A bare drive "E:" needs a separator, or the name would be relative to the drive's current
    // folder.
    if (parts.root.empty()) text.push_back(parts.sep);
    return text + std::string(OUTPUT_DIRNAME) + "_ayiklanan";
  }
  std::filesystem::path out = output_dir.lexically_normal();
  // A trailing separator leaves an empty file name; dropping it makes "/x/out/" give
  // "/x/out_ayiklanan", a sibling and not a child.
  if (out.filename().empty()) out = out.parent_path();
  return out.parent_path() / (out.filename().string() + "_ayiklanan");
}

std::string project_name_of(const std::filesystem::path& folder) {
  std::error_code ec;
  // Made absolute first so that "." yields the name of the current folder.
  std::filesystem::path p = std::filesystem::absolute(folder, ec);
  if (ec) p = folder;
  p = p.lexically_normal();
  if (p.filename().empty()) p = p.parent_path();
  std::string name = p.filename().string();
  // A root has no name of its own, so a fixed one is used.
  if (name.empty() || name == "." || name == ".." || p == p.root_path()) return "Survey";
  return name;
}

// An unreadable folder counts as holding no results, because an error ends the loop.
bool holds_job_results(const fs::path& folder) {
  std::error_code ec;
  if (fs::exists(folder / JOB_MARKER, ec)) return true;
  fs::directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().starts_with("Corvane_")) return true;
  return false;
}

// Tries the chosen folder, then the same name with _2, _3 and so on, until one holds no results
// and its marker can be created. The folder is left in place with the marker in it, which makes
// later calls pass it over.
fs::path claim_output_dir(const fs::path& chosen) {
  fs::path base = chosen.lexically_normal();
  if (!base.has_filename()) base = base.parent_path();
  std::string last_error;
  for (int n = 1; n < 10000; ++n) {
    const fs::path candidate =
        n == 1 ? base : base.parent_path() / fmt::format("{}_{}", base.filename().string(), n);
    std::error_code ec;
    fs::create_directories(candidate, ec);
    if (ec) {
      last_error = ec.message();
      // An error is overlooked when the folder is there all the same; the marker below then shows
      // whether it can be used.
      if (!fs::is_directory(candidate)) {
        // A file of that name, or a parent that cannot be made: the next name may do.
        if (n == 1 && !fs::exists(candidate)) break;
        continue;
      }
    }
    if (holds_job_results(candidate)) continue;
    // Two jobs may have found the same empty folder: the marker decides which one owns it.
    auto marker = platform::NewFile::create(candidate / JOB_MARKER, ec);
    if (!marker.valid()) {
      // Another job got its marker in first, so the next number is tried; any other error ends the
      // search.
      if (ec == std::errc::file_exists) continue;
      last_error = ec.message();
      break;
    }
    // The chosen folder keeps the caller's spelling, so callers can tell it was kept.
    return n == 1 ? chosen : candidate;
  }
  throw Error(fmt::format("cannot create an output folder at {}: {}", base.string(),
                          last_error.empty() ? "no free name" : last_error));
}

}  // namespace corvane::core
