#include "agent/discovery.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <filesystem>
#include <random>

#include "agent/internal/shellpattern.h"
#include "agent/shellpattern.h"
#include "agent/test_support.h"

namespace holdrim::agent {
namespace {

using holdrim::testing::TempTree;

std::vector<std::string> relativePaths(const DiscoveryResult& r) {
  std::vector<std::string> out;
  for (const auto& e : r.Entries) out.push_back(e.RelativePath);
  return out;
}

const DiscoveredEntry* find(const DiscoveryResult& r, const std::string& rel) {
  for (const auto& e : r.Entries) {
    if (e.RelativePath == rel) return &e;
  }
  return nullptr;
}

TEST(MatchesPattern, ShellPatternsAndPlainNames) {
  struct Case {
    const char* path;
    const char* pattern;
    bool match;
  } cases[] = {
      {"app.log", "*.log", true},
      {"logs/x/app.log", "*.log", true},  // by its last element
      {"logs/x", "*.log", false},
      {"a/b", "a*", false},  // "*" never crosses "/"...
      {"a/b", "a/*", true},
      {"ab/c", "a?/c", true},
      {"a/c", "a?c", false},  // ...nor does "?"
      {"x/file1", "file[0-9]", true},
      {"file1", "file[^0-9]", false},
      {"filea", "file[^0-9]", true},
      {"file-", "file[\\-]", true},
      {"a*b", "a\\*b", true},
      {"axb", "a\\*b", false},
      {"x", "[", false},  // malformed: never a match
      {"[", "[", false},
      {"ab", "a[", false},
      {"a", "a\\", false},
      {"x", "[]", false},
      {"cache", "cache", true},
      {"cache/deep/file", "cache", true},  // a plain name covers everything below it
      {"sub/cache", "cache", true},        // and any element of that name
      {"mycache", "cache", false},
      {"cache2/x", "cache", false},
      {"docs/sub/b.txt", "docs", true},
      {"docs/sub/b.txt", "docs/sub", true},
      {"docs/sub/b.txt", "doc*", false},  // wildcards never take the prefix rule
      {"ü.txt", "?.txt", true},           // "?" is one character, not one byte
      {"é", "[à-ü]", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(matchesPattern(c.path, c.pattern), c.match) << c.path << " vs " << c.pattern;
  }
}

TEST(Discover, RootErrors) {
  TempTree t;
  auto missing = Discover(t.path("nope"), {});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrSourceNotFound));
  EXPECT_EQ(missing.error().Text(), "das zu sichernde verzeichnis existiert nicht: " + t.path("nope"));

  // A path that contains "%w" is kept as it is after the cause's text.
  auto odd = Discover(t.path("a%wb"), {});
  ASSERT_FALSE(odd);
  EXPECT_TRUE(Is(odd.error(), ErrSourceNotFound));
  EXPECT_EQ(odd.error().Text(), "das zu sichernde verzeichnis existiert nicht: " + t.path("a%wb"));

  // An empty root is refused; it would name the working directory.
  for (const auto& result : {Discover("", {}), DiscoverRoots({t.path("plain"), ""}, {})}) {
    ASSERT_FALSE(result);
    EXPECT_TRUE(Is(result.error(), ErrEmptySource));
  }

  t.file("plain");
  auto notDir = Discover(t.path("plain/below"), {});
  ASSERT_FALSE(notDir);
  EXPECT_FALSE(Is(notDir.error(), ErrSourceNotFound));
  EXPECT_EQ(notDir.error().Text(), "auf \"" + t.path("plain/below") +
                                       "\" kann nicht zugegriffen werden: stat " + t.path("plain/below") +
                                       ": not a directory");
}

// An object asked to be left out by its identity is left out under every name that leads to it, and each
// place is noted; a root that is such an object gives nothing.
TEST(Discover, ObjectsLeftOutByIdentity) {
  TempTree t;
  t.file("src/a.txt");
  t.file("src/repo/chunks/c1");
  t.file("src/tief/x.txt");
  struct stat st {};
  ASSERT_EQ(::stat(t.path("src/repo").c_str(), &st), 0);
  ASSERT_EQ(::link(t.path("src/a.txt").c_str(), t.path("src/tief/hart").c_str()), 0);
  DiscoveryOptions options;
  options.IncludeDirectories = true;
  options.LeaveOut = {{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)}};

  auto r = Discover(t.path("src"), options);
  ASSERT_TRUE(r) << r.error().Text();
  std::vector<std::string> paths;
  for (const auto& e : r->Entries) paths.push_back(e.RelativePath);
  EXPECT_EQ(paths, (std::vector<std::string>{"a.txt", "tief", "tief/hart", "tief/x.txt"}));
  EXPECT_EQ(r->LeftOut, std::vector<std::string>{t.path("src/repo")});
  EXPECT_EQ(r->SkippedByPattern, 0);

  auto roots = DiscoverRoots({t.path("src/tief"), t.path("src/repo")}, options);
  ASSERT_TRUE(roots) << roots.error().Text();
  EXPECT_EQ(roots->LeftOut, std::vector<std::string>{t.path("src/repo")});
  for (const auto& e : roots->Entries) EXPECT_FALSE(e.RelativePath.starts_with("repo")) << e.RelativePath;
  EXPECT_EQ(roots->Entries.size(), 3u);  // tief, tief/hart, tief/x.txt

  ASSERT_EQ(::stat(t.path("src/a.txt").c_str(), &st), 0);
  options.LeaveOut = {{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)}};
  auto linked = Discover(t.path("src"), options);
  ASSERT_TRUE(linked);
  EXPECT_EQ(linked->LeftOut, (std::vector<std::string>{t.path("src/a.txt"), t.path("src/tief/hart")}));
  auto file = Discover(t.path("src/a.txt"), options);
  ASSERT_TRUE(file);
  EXPECT_TRUE(file->Entries.empty());
  EXPECT_EQ(file->LeftOut, std::vector<std::string>{t.path("src/a.txt")});
}

TEST(Discover, SingleFileAndLinkedRoots) {
  TempTree t;
  t.file("d/data.bin", "12345", 04755);
  t.link("to-file", "d/data.bin");
  t.link("to-dir", "d");

  auto file = Discover(t.path("d/data.bin"), {});
  ASSERT_TRUE(file);
  ASSERT_EQ(file->Entries.size(), 1u);
  EXPECT_EQ(file->Entries[0].RelativePath, "data.bin");
  EXPECT_EQ(file->Entries[0].Mode, "0755");  // set-user bit left out
  EXPECT_EQ(file->TotalBytes, 5);

  auto viaLink = Discover(t.path("to-file"), {});
  ASSERT_TRUE(viaLink);
  ASSERT_EQ(viaLink->Entries.size(), 1u);
  EXPECT_EQ(viaLink->Entries[0].EntryType, "file");
  EXPECT_EQ(viaLink->Entries[0].SizeBytes, 5);
  EXPECT_EQ(viaLink->Entries[0].AbsolutePath, t.path("to-file"));
  EXPECT_EQ(viaLink->Entries[0].RelativePath, "to-file");

  auto linkedDir = Discover(t.path("to-dir"), {.IncludeDirectories = true});
  ASSERT_TRUE(linkedDir);
  EXPECT_TRUE(linkedDir->Entries.empty());
  EXPECT_TRUE(linkedDir->Problems.empty());
}

TEST(Discover, TreeWithLinksSpecialFilesAndLimits) {
  TempTree t;
  t.file("src/a/b", "bb");
  t.file("src/a-c", "ccc");
  t.file("src/big.bin", std::string(100, 'x'));
  t.dir("src/target");
  t.file("src/target/inside", "i");
  t.link("src/link-dir", "target");
  t.fifo("src/pipe");
  t.dir("src/empty", 0750);

  auto r = Discover(t.path("src/"), {.IncludeDirectories = true, .MaximumFileSize = 50});
  ASSERT_TRUE(r);
  // Byte order of the relative paths: "a-c" before "a/b" although the walk meets "a/b" first.
  EXPECT_EQ(relativePaths(*r),
            (std::vector<std::string>{"a", "a-c", "a/b", "empty", "link-dir", "target", "target/inside"}));
  const auto* link = find(*r, "link-dir");
  ASSERT_NE(link, nullptr);
  EXPECT_EQ(link->EntryType, "symlink");
  EXPECT_EQ(link->LinkTarget, "target");
  EXPECT_EQ(link->SizeBytes, 0);
  EXPECT_EQ(find(*r, "empty")->Mode, "0750");
  EXPECT_EQ(find(*r, "a/b")->AbsolutePath, t.path("src/a/b"));
  EXPECT_EQ(r->TotalBytes, 2 + 3 + 1);
  EXPECT_EQ(r->FileCount(), 3);

  ASSERT_EQ(r->Problems.size(), 2u);
  EXPECT_EQ(r->Problems[0].Path, t.path("src/big.bin"));
  EXPECT_EQ(r->Problems[0].Reason,
            "Die Datei ist mit 100 Byte größer als die zulässige Höchstgröße von 50 Byte.");
  EXPECT_FALSE(r->Problems[0].IsUnsupportedType);
  EXPECT_EQ(r->Problems[1].Path, t.path("src/pipe"));
  EXPECT_EQ(r->Problems[1].Reason,
            "Der Objekttyp benannte Pipe (FIFO) hat keinen sicherbaren Inhalt und wird übergangen. Das ist "
            "kein Fehler.");
  EXPECT_TRUE(r->Problems[1].IsUnsupportedType);
  EXPECT_EQ(r->DataLossProblemCount(), 1);  // the oversized file, not the pipe

  auto noDirs = Discover(t.path("src"), {});
  ASSERT_TRUE(noDirs);
  EXPECT_EQ(relativePaths(*noDirs),
            (std::vector<std::string>{"a-c", "a/b", "big.bin", "link-dir", "target/inside"}));
}

// The walk gives a tree in ascending byte order of the whole relative path, whatever the tree's shape and
// whatever the names' order as text: the walk's order against every path of the tree sorted (an oracle that
// holds the tree), on a deep chain, a wide directory and names around "/" and bytes above 0x7f. Several roots
// interleave the same way.
TEST(DiscoveryWalk, GivesTheTreeInByteOrderOfItsPaths) {
  TempTree t;
  // Names whose byte order differs from their order as text: "-" (0x2d) and "." (0x2e) before "/" (0x2f),
  // "Z" before "a", "é" (0xc3 0xa9) after "z", a byte that is not UTF-8 after them all.
  const std::vector<std::string> names = {"a", "a-c", "a.b", "a0", "Z", "z", "\xc3\xa9", "\xff", "ab"};
  for (const auto& d : names) {
    for (const auto& f : names) t.file("r/" + d + "/" + f);
    t.file("r/" + d + "-x");
  }
  std::string deep = "r/tief";
  for (int i = 0; i < 120; ++i) deep += "/" + std::to_string(i % 10);
  t.file(deep + "/ende");
  std::mt19937 rng(31);
  for (int i = 0; i < 3000; ++i) t.file("r/breit/" + std::to_string(rng()));

  const auto oracle = [](const std::string& root, const std::string& prefix) {
    std::vector<std::string> paths;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
      paths.push_back(prefix + std::filesystem::relative(e.path(), root).string());
    }
    return paths;
  };
  std::vector<std::string> want = oracle(t.path("r"), "");
  std::sort(want.begin(), want.end());
  auto walk = NewDiscoveryWalk(t.path("r"), {.IncludeDirectories = true});
  ASSERT_TRUE(walk) << walk.error().Text();
  std::vector<std::string> got;
  DiscoveredEntry entry;
  while ((*walk)->Next(entry)) got.push_back(entry.RelativePath);
  EXPECT_EQ(got, want);
  EXPECT_TRUE((*walk)->Summary().Problems.empty());

  // Two roots whose names interleave their trees: "a" and "a-c" give "a", "a-c", "a-c/...", "a/...".
  auto roots = DiscoverRoots({t.path("r/a"), t.path("r/a-c")}, {.IncludeDirectories = true});
  ASSERT_TRUE(roots) << roots.error().Text();
  std::vector<std::string> both = oracle(t.path("r/a"), "a/");
  for (const auto& p : oracle(t.path("r/a-c"), "a-c/")) both.push_back(p);
  both.push_back("a");
  both.push_back("a-c");
  std::sort(both.begin(), both.end());
  EXPECT_EQ(relativePaths(*roots), both);
}

// Modification times are taken whole from the file's status, also beyond a 64-bit nanosecond count
// (after 2262-04-11).
TEST(Discover, ModificationTimesOutsideTheNanosecondRange) {
  const struct {
    const char* name;
    timespec mtime;
    const char* want;
  } cases[] = {
      {"zukunft", {10413792000, 123456789}, "2300-01-01T00:00:00.123456789Z"},
      {"frueh", {-2147483648, 0}, "1901-12-13T20:45:52Z"},  // the earliest time ext4 keeps
  };
  TempTree t;
  for (const auto& c : cases) {
    t.file(c.name);
    const timespec times[2] = {c.mtime, c.mtime};
    ASSERT_EQ(::utimensat(AT_FDCWD, t.path(c.name).c_str(), times, 0), 0);
  }
  auto r = Discover(t.root(), {});
  ASSERT_TRUE(r);
  for (const auto& c : cases) {
    ASSERT_NE(find(*r, c.name), nullptr) << c.name;
    EXPECT_EQ(FormatRFC3339Nano(find(*r, c.name)->ModifiedAt), c.want);
  }
}

TEST(Discover, SocketIsSkippedWithoutDataLoss) {
  TempTree t;
  t.dir("s");
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock = t.path("s/sock");
  ASSERT_LT(sock.size(), sizeof addr.sun_path);
  std::copy(sock.begin(), sock.end(), addr.sun_path);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  auto r = Discover(t.path("s"), {});
  ::close(fd);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->Problems.size(), 1u);
  EXPECT_EQ(r->Problems[0].Reason,
            "Der Objekttyp Socket hat keinen sicherbaren Inhalt und wird übergangen. Das ist kein Fehler.");
  EXPECT_EQ(r->DataLossProblemCount(), 0);
}

TEST(Discover, IncludeAndExcludePatterns) {
  TempTree t;
  t.file("r/app.log");
  t.file("r/logs/x/app.log");
  t.file("r/logs/x/keep.txt");
  t.file("r/cache/a/b.bin");
  t.file("r/cache/c.bin");
  t.file("r/deep/cache/z");
  t.file("r/mycache/y");
  t.file("r/docs/a.txt");
  t.file("r/docs/sub/b.txt");
  t.file("r/readme.txt");

  auto excluded = Discover(t.path("r"), {.ExcludePatterns = {"*.log", "cache"}, .IncludeDirectories = true});
  ASSERT_TRUE(excluded);
  EXPECT_EQ(relativePaths(*excluded),
            (std::vector<std::string>{"deep", "docs", "docs/a.txt", "docs/sub", "docs/sub/b.txt", "logs",
                                      "logs/x", "logs/x/keep.txt", "mycache", "mycache/y", "readme.txt"}));
  // app.log, logs/x/app.log, cache (counted once, not entered) and deep/cache.
  EXPECT_EQ(excluded->SkippedByPattern, 4);

  auto included = Discover(t.path("r"), {.IncludePatterns = {"docs"}, .IncludeDirectories = true});
  ASSERT_TRUE(included);
  std::vector<std::string> files;
  int directories = 0;
  for (const auto& e : included->Entries) {
    if (e.EntryType == "file") files.push_back(e.RelativePath);
    if (e.EntryType == "directory") ++directories;
  }
  EXPECT_EQ(files, (std::vector<std::string>{"docs/a.txt", "docs/sub/b.txt"}));
  EXPECT_EQ(directories, 9);  // every directory is still walked and recorded

  // Exclude wins over include.
  auto both = Discover(t.path("r"), {.IncludePatterns = {"docs"}, .ExcludePatterns = {"b.txt"}});
  ASSERT_TRUE(both);
  EXPECT_EQ(relativePaths(*both), (std::vector<std::string>{"docs/a.txt"}));
}

TEST(Discover, UnreadableDirectoryIsAProblem) {
  TempTree t;
  t.file("r/ok.txt");
  t.file("r/locked/secret.txt");
  ::chmod(t.path("r/locked").c_str(), 0);

  Result<DiscoveryResult> r = Fail("not run");
  holdrim::testing::RunWithoutOverride([&] { r = Discover(t.path("r"), {.IncludeDirectories = true}); });
  ASSERT_TRUE(r);
  EXPECT_EQ(relativePaths(*r), (std::vector<std::string>{"locked", "ok.txt"}));
  ASSERT_EQ(r->Problems.size(), 1u);
  EXPECT_EQ(r->Problems[0].Path, t.path("r/locked"));
  EXPECT_EQ(r->Problems[0].Reason,
            "Der Zugriff wurde verweigert. Das Konto des Agents besitzt keine Leseberechtigung.");
  EXPECT_TRUE(r->Problems[0].IsPermissionDenied);
  EXPECT_EQ(r->DataLossProblemCount(), 1);
}

}  // namespace
}  // namespace holdrim::agent
