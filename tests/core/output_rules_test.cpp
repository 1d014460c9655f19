/*
 * Exercises the rules that place results on disk. input_root finds the folder the inputs share,
 * default_output_dir puts the output folder inside it, check_output_dir judges whether a folder
 * can be used, and unique_path or PathReservations pick a free file name. Other tests keep the
 * output away from the inputs and derive project and side folder names. Windows paths are handled
 * as text alongside POSIX ones, so FakeFileSystem can stand in for drives the test machine lacks.
 */
#include "core/output_rules.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include <unistd.h>

#include "support/test_support.h"

namespace corvane::core {
namespace {

namespace fs = std::filesystem;

// A file system made of path texts: folders (writable or not) and files.
class FakeFileSystem : public FileSystemQueries {
 public:
  enum class Kind { WritableFolder, ReadOnlyFolder, File };
  // Only the exact path is recorded; parent folders do not come into being with it and have to be
  // added themselves.
  void add(const std::string& p, Kind k) { entries_[key(p)] = k; }
  bool exists(const fs::path& p) const override { return entries_.count(key(p.string())) > 0; }
  bool is_directory(const fs::path& p) const override {
    auto it = entries_.find(key(p.string()));
    return it != entries_.end() && it->second != Kind::File;
  }
  bool can_write_into(const fs::path& p) const override {
    auto it = entries_.find(key(p.string()));
    return it != entries_.end() && it->second == Kind::WritableFolder;
  }

 private:
  static std::string key(std::string s) {
    for (char& c : s)
      if (c == '\\') c = '/';
    while (s.size() > 1 && s.back() == '/' && !(s.size() == 3 && s[1] == ':')) s.pop_back();
    return s;
  }
  std::map<std::string, Kind> entries_;
};

using Paths = std::vector<fs::path>;

TEST(OutputRules, InputRoot) {
  struct Case {
    Paths roots;
    std::string want;
  };
  // The result is the deepest folder common to all roots, in the first root's spelling; where
  // nothing is shared, as on two drives, it is the first root itself. Drive paths compare without
  // regard to case, so D:\Flights\A and d:\flights\B still meet in D:\Flights.
  const Case cases[] = {
      {{"D:/Flights/A", "D:/Flights/B"}, "D:/Flights"},
      {{"D:/Flights/A", "E:/Flights/B"}, "D:/Flights/A"},
      {{"D:\\Flights\\A", "d:\\flights\\B"}, "D:\\Flights"},
      {{"D:/Flights/A/", "D:/Flights/A/x"}, "D:/Flights/A"},
      {{"D:/A", "D:/B"}, "D:/"},
      {{"\\\\srv\\share\\A", "\\\\srv\\share\\B"}, "\\\\srv\\share\\"},
      {{"/data/x/1", "/data/x/2", "/data/y"}, "/data"},
      {{"/a", "/b"}, "/"},
      {{"rel/a", "/abs/a"}, "rel/a"},
      {{"a/x", "b/y"}, "a/x"},
      {{"a/x", "a/y"}, "a"},
      {{"/data/Flights/A", "/data/flights/B"}, "/data"},  // POSIX names keep their case
      {{"D:/Flights/A"}, "D:/Flights/A"},
  };
  for (const auto& c : cases) {
    const auto root = input_root(c.roots);
    ASSERT_TRUE(root.has_value());
    EXPECT_EQ(root->string(), c.want) << c.roots.front();
  }
  EXPECT_FALSE(input_root({}).has_value());
}

TEST(OutputRules, DefaultOutputDir) {
  EXPECT_EQ(default_output_dir({"D:/Flights/A", "D:/Flights/B"})->string(), "D:/Flights/Corvane");
  EXPECT_EQ(default_output_dir({"D:/A", "D:/B"})->string(), "D:/Corvane");
  EXPECT_EQ(default_output_dir({"D:\\Flights\\A"})->string(), "D:\\Flights\\A\\Corvane");
  EXPECT_EQ(default_output_dir({"/srv/data/A", "/srv/data/B"})->string(), "/srv/data/Corvane");
  EXPECT_FALSE(default_output_dir({}).has_value());
  EXPECT_EQ(OUTPUT_DIRNAME, "Corvane");
}

TEST(OutputRules, CheckOutputDirOnWindowsPaths) {
  using K = FakeFileSystem::Kind;
  FakeFileSystem fsq;
  fsq.add("D:/", K::WritableFolder);
  fsq.add("D:/Flights", K::WritableFolder);
  fsq.add("D:/Flights/notes.txt", K::File);
  fsq.add("D:/ro", K::ReadOnlyFolder);
  fsq.add("C:/", K::ReadOnlyFolder);
  // This entry and the next let /mnt/usb/out and relative/out find an existing ancestor. E:/out
  // must not fall through to them: a missing drive is a refusal of its own.
  fsq.add("/", K::WritableFolder);
  fsq.add(".", K::WritableFolder);
  struct Case {
    std::string path;
    OutputDirVerdict want;
  };
  // A folder that does not exist yet is judged by its nearest existing ancestor: D:/new/deeper/out
  // climbs to the writable D:/, while C:/Program Files/Corvane climbs to the read-only C:/. A
  // refusal names the drive or share when that is absent, otherwise the whole path asked for.
  const Case cases[] = {
      {"D:/new/deeper/out", {true, "", ""}},
      {"D:\\new\\deeper\\out", {true, "", ""}},
      {"D:/Flights", {true, "", ""}},
      {"E:/out", {false, "drive", "E:"}},
      {"e:\\Corvane", {false, "drive", "e:"}},
      {"D:/Flights/notes.txt/out", {false, "folder", "D:/Flights/notes.txt/out"}},
      {"D:/Flights/notes.txt", {false, "folder", "D:/Flights/notes.txt"}},
      {"D:/ro/new", {false, "folder", "D:/ro/new"}},
      {"C:/Program Files/Corvane", {false, "folder", "C:/Program Files/Corvane"}},
      {"\\\\srv\\share\\out", {false, "drive", "\\\\srv\\share"}},
      {"/mnt/usb/out", {true, "", ""}},
      {"relative/out", {true, "", ""}},
      {"", {false, "folder", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(check_output_dir(c.path, fsq), c.want) << c.path;
}

TEST(OutputRules, CheckOutputDirOnTheRealFileSystem) {
  test::TempDir tmp;
  test::write_file(tmp / "file.bin", "x");
  EXPECT_EQ(check_output_dir(tmp / "new" / "deeper" / "out"), (OutputDirVerdict{true, "", ""}));
  EXPECT_EQ(check_output_dir(tmp.path()), (OutputDirVerdict{true, "", ""}));
  const fs::path under_file = tmp / "file.bin" / "out";
  EXPECT_EQ(check_output_dir(under_file), (OutputDirVerdict{false, "folder", under_file.string()}));
  // The probe leaves nothing behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);
  if (::geteuid() != 0) {
    fs::create_directory(tmp / "ro");
    fs::permissions(tmp / "ro", fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_FALSE(check_output_dir(tmp / "ro" / "out").usable);
    fs::permissions(tmp / "ro", fs::perms::owner_all);
  }
}

TEST(OutputRules, UniquePathSkipsExistingAndReservedNames) {
  test::TempDir tmp;
  test::write_file(tmp / "Rapor.html", "1");
  test::write_file(tmp / "Rapor_2.html", "2");
  // Numbering starts at 2, and _2 is taken as well.
  EXPECT_EQ(unique_path(tmp / "Rapor.html"), tmp / "Rapor_3.html");
  EXPECT_EQ(unique_path(tmp / "other.html"), tmp / "other.html");

  std::set<fs::path> reserved;
  EXPECT_EQ(unique_path(tmp / "new.kml", &reserved), tmp / "new.kml");
  // No file was made in between; the first call entered new.kml in the set, and that alone blocks
  // it now.
  EXPECT_EQ(unique_path(tmp / "new.kml", &reserved), tmp / "new_2.kml");
  EXPECT_EQ(unique_path(tmp / "Rapor.html", &reserved), tmp / "Rapor_3.html");
  EXPECT_EQ(unique_path(tmp / "Rapor.html", &reserved), tmp / "Rapor_4.html");
  EXPECT_EQ(reserved.size(), 4u);
  // A dangling link is an existing name: writing there would follow or replace it.
  fs::create_symlink(tmp / "missing-target", tmp / "link.txt");
  EXPECT_EQ(unique_path(tmp / "link.txt"), tmp / "link_2.txt");
}

TEST(OutputRules, ReservationsSharedByThreads) {
  test::TempDir tmp;
  test::write_file(tmp / "DJI_0001.JPG", "x");
  PathReservations reservations;
  // Sized before the threads start, so each can write its own element without a lock.
  std::vector<fs::path> got(16);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < got.size(); ++i)
    threads.emplace_back([&, i] { got[i] = reservations.claim(tmp / "DJI_0001.JPG"); });
  for (auto& t : threads) t.join();
  const std::set<fs::path> distinct(got.begin(), got.end());
  EXPECT_EQ(distinct.size(), got.size());
  EXPECT_EQ(distinct.count(tmp / "DJI_0001.JPG"), 0u);
  // With the plain name on disk, 16 claims use up _2 to _17 without a gap.
  EXPECT_EQ(distinct.count(tmp / "DJI_0001_17.JPG"), 1u);
}

TEST(OutputRules, UniquePathNameForms) {
  using K = FakeFileSystem::Kind;
  FakeFileSystem fsq;
  for (const char* p : {"D:/out/Rapor.html", "D:/out/README", "D:/out/.hidden", "D:/out/a.tar.gz",
                        "D:Rapor.html", "/x/IMG_0001.JPG"})
    fsq.add(p, K::File);
  struct Case {
    std::string path, want;
  };
  // The number goes before the last extension only, so a.tar.gz becomes a.tar_2.gz, and a leading
  // dot does not start an extension. D:Rapor.html is relative to the drive's current folder and
  // must not gain a slash. Digits in the name itself are left alone: IMG_0001 gives IMG_0001_2.
  const Case cases[] = {
      {"D:\\out\\Rapor.html", "D:\\out\\Rapor_2.html"},
      {"D:/out/README", "D:/out/README_2"},
      {"D:/out/.hidden", "D:/out/.hidden_2"},
      {"D:/out/a.tar.gz", "D:/out/a.tar_2.gz"},
      {"D:Rapor.html", "D:Rapor_2.html"},
      {"/x/IMG_0001.JPG", "/x/IMG_0001_2.JPG"},
  };
  for (const auto& c : cases) EXPECT_EQ(unique_path(c.path, nullptr, fsq).string(), c.want);
}

TEST(OutputRules, PathWithin) {
  struct Case {
    std::string inner, outer;
    bool want;
  };
  // Paths compare part by part after .. is resolved, not as text prefixes, or D:/Flights2/A would
  // count as inside D:/Flights. A folder lies within itself.
  const Case cases[] = {
      {"D:/Flights/A", "D:/Flights", true},
      {"D:/Flights", "D:/Flights", true},
      {"d:\\flights\\a", "D:/Flights/", true},
      {"D:/Flights2/A", "D:/Flights", false},
      {"D:/Flights", "D:/Flights/A", false},
      {"E:/Flights/A", "D:/Flights", false},
      {"/data/a/../b", "/data/b", true},
      {"/data/A", "/data/a", false},
      {"/data/a", "/", true},
      {"rel/a", "/rel", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(path_within(c.inner, c.outer), c.want) << c.inner << " in " << c.outer;
}

TEST(OutputRules, OutputFolderMustNotHoldTheInputs) {
  test::TempDir tmp;
  const fs::path flights = tmp / "Flights";
  fs::create_directories(flights / "A");
  fs::create_directories(flights / "B");
  const Paths inputs{flights / "A", flights / "B"};
  // The default output folder lies beside the inputs: fine.
  EXPECT_FALSE(output_overlapping_input(*default_output_dir(inputs), inputs));
  // The parent of the flights as output: the per-flight subfolders would be the sources.
  EXPECT_EQ(output_overlapping_input(flights, inputs), flights / "A");
  EXPECT_EQ(output_overlapping_input(flights / "B", inputs), flights / "B");
  EXPECT_EQ(output_overlapping_input(flights / "A" / ".." / "B", inputs), flights / "B");
  // The same folder reached through a link.
  fs::create_directory_symlink(flights, tmp / "link");
  // The answer is the input as the caller spelled it, though the match needs the link resolved.
  EXPECT_EQ(output_overlapping_input(tmp / "link", inputs), flights / "A");
  // A flight's own output subfolder against its source folder.
  EXPECT_FALSE(output_overlapping_input(flights / "Corvane" / "A", {flights / "A"}));
}

TEST(OutputRules, ProjectNameFromTheAbsoluteFolder) {
  const fs::path cwd = fs::current_path();
  const std::string here = cwd.filename().string();
  // Names come from the path after it is made absolute and tidied: "." has no name of its own, and
  // Uçuş/.. cancels out. The root has none at all and falls back to Survey.
  const std::vector<std::pair<fs::path, std::string>> cases = {
      {".", here},           {"./", here},
      {"Saha 1/", "Saha 1"}, {"Saha 1/Uçuş/..", "Saha 1"},
      {"/", "Survey"},       {"/srv/data/Şantiye", "Şantiye"},
  };
  for (const auto& [folder, name] : cases) EXPECT_EQ(project_name_of(folder), name) << folder;
}

TEST(OutputRules, CulledFolderBesideTheOutputOrInItsRoot) {
  // The folder normally sits next to the output, with a trailing slash ignored. A root has no
  // sibling, so the folder goes inside it under the default output name; E: gains a slash because
  // E:Corvane_ayiklanan would be relative to the drive's current folder.
  const std::pair<const char*, const char*> cases[] = {
      {"/data/out", "/data/out_ayiklanan"}, {"/data/out/", "/data/out_ayiklanan"},
      {"/", "/Corvane_ayiklanan"},          {"E:\\", "E:\\Corvane_ayiklanan"},
      {"E:", "E:/Corvane_ayiklanan"},       {"D:/", "D:/Corvane_ayiklanan"},
  };
  for (const auto& [out, culled] : cases) EXPECT_EQ(culled_folder(out).string(), culled) << out;
}

}  // namespace
}  // namespace corvane::core
