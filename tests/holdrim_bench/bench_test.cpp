#include "bench.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/version.h"

namespace holdrim::bench {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string templ = (fs::temp_directory_path() / "holdrim-bench-XXXXXX").string();
    path_ = mkdtemp(templ.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

Outcome runProgram(std::vector<std::string> args) {
  StringWriter out, err;
  const int status = Main(args, out, err);
  return {status, out.text, err.text};
}

const char* const kSummary =
    "Usage of run:\n"
    "  -scale string\n"
    "    \tUmfang: klein oder voll (default \"klein\")\n"
    "  -workdir string\n"
    "    \tArbeitsverzeichnis für Quelle und Repository\n";

TEST(CommandLine, VersionAndErrors) {
  TempDir dir;
  const std::string created = dir / "neu/tiefer";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  } cases[] = {
      {{"version", "--workdir"}, 0, std::string("holdrim-bench ") + holdrim::kVersion + "\n", ""},
      {{"--version"}, 0, std::string("holdrim-bench ") + holdrim::kVersion + "\n", ""},
      {{"-version"}, 0, std::string("holdrim-bench ") + holdrim::kVersion + "\n", ""},
      // "version" after "run" is no version request: it ends the flags and workdir is missing.
      {{"run", "version"}, 1, "", "holdrim-bench: --workdir ist erforderlich\n"},
      {{}, 1, "", "holdrim-bench: --workdir ist erforderlich\n"},
      {{"--workdir="}, 1, "", "holdrim-bench: --workdir ist erforderlich\n"},
      {{"--bogus"},
       1,
       "",
       std::string("flag provided but not defined: -bogus\n") + kSummary +
           "holdrim-bench: flag provided but not defined: -bogus\n"},
      {{"run", "-workdir"},
       1,
       "",
       std::string("flag needs an argument: -workdir\n") + kSummary +
           "holdrim-bench: flag needs an argument: -workdir\n"},
      {{"-h"}, 1, "", std::string(kSummary) + "holdrim-bench: flag: help requested\n"},
      // The scale is checked after the work directory exists and before anything is measured.
      {{"run", "--workdir", created, "--scale", "Klein"},
       1,
       "",
       "holdrim-bench: unbekannter umfang \"Klein\" (erlaubt: klein, voll)\n"},
      {{"-workdir=" + created, "-scale=gross"},
       1,
       "",
       "holdrim-bench: unbekannter umfang \"gross\" (erlaubt: klein, voll)\n"},
  };
  for (const auto& c : cases) {
    const Outcome o = runProgram(c.args);
    std::string label;
    for (const auto& a : c.args) label += a + " ";
    EXPECT_EQ(o.status, c.status) << label;
    EXPECT_EQ(o.out, c.out) << label;
    EXPECT_EQ(o.err, c.err) << label;
  }
  struct stat st;
  ASSERT_EQ(::stat(created.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(CommandLine, UnusableWorkDirectory) {
  TempDir dir;
  std::ofstream(dir / "datei") << "x";
  const Outcome o = runProgram({"run", "--workdir", dir / "datei/unten"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "holdrim-bench: das arbeitsverzeichnis liess sich nicht anlegen: mkdir " +
                       (dir / "datei") + ": not a directory\n");
}

TEST(CommandLine, FailingScenarioPrintsNoReport) {
  TempDir dir;
  // The large source's directory is a file: the first scenario cannot prepare its data.
  std::ofstream(dir / "grosse-quelle") << "x";
  const Outcome o = runProgram({"--workdir", dir.path()});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err,
            "\u2026 Eine große Quelle\n"
            "holdrim-bench: das szenario \"Eine große Quelle\" schlug fehl: das quellverzeichnis liess sich "
            "nicht anlegen: mkdir " +
                (dir / "grosse-quelle") + ": not a directory\n");
}

TEST(Scales, Table) {
  auto klein = resolveScale("klein");
  ASSERT_TRUE(klein);
  EXPECT_EQ(klein->largeSourceBytes, 536870912);
  EXPECT_EQ(klein->smallFileCount, 4000);
  EXPECT_EQ(klein->smallFileBytes, 16384);
  EXPECT_EQ(klein->concurrentJobs, 4);
  auto voll = resolveScale("voll");
  ASSERT_TRUE(voll);
  EXPECT_EQ(voll->largeSourceBytes, 2147483648);
  EXPECT_EQ(voll->smallFileCount, 20000);
  EXPECT_EQ(voll->concurrentJobs, 8);

  std::vector<std::string> names;
  for (const auto& row : scenarioTable()) names.push_back(row.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Eine große Quelle", "Viele kleine Dateien",
                                             "Zweiter Lauf über unveränderte Daten",
                                             "Mehrere gleichzeitige Aufträge", "Langsames Netz (1 MiB/s)",
                                             "Wenig CPU (zwei Kerne)", "Wenig Speicher (256 MiB)"}));
}

TEST(Preparation, ReusesMatchingDataAndRefillsTheRest) {
  TempDir dir;
  const std::string file = dir / "quelle/daten.bin";
  ASSERT_TRUE(prepareIncompressibleFile(file, 100000));
  EXPECT_EQ(fs::file_size(file), 100000u);
  EXPECT_EQ(fs::status(dir / "quelle").permissions() & fs::perms::all, fs::perms::owner_all);

  // A file of the right size is taken as prepared, whatever it holds.
  std::string first;
  std::getline(std::ifstream(file, std::ios::binary), first, '\0');
  fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(1));
  const auto stamp = fs::last_write_time(file);
  ASSERT_TRUE(prepareIncompressibleFile(file, 100000));
  EXPECT_EQ(fs::last_write_time(file), stamp);

  // A file of the wrong size is truncated and refilled.
  ASSERT_TRUE(prepareIncompressibleFile(file, 5000));
  EXPECT_EQ(fs::file_size(file), 5000u);

  // A many-files directory with the expected number of entries is used unchanged.
  const std::string many = dir / "viele";
  ASSERT_TRUE(prepareManyFiles(many, 3, 10));
  EXPECT_TRUE(fs::exists(many + "/datei-000000.bin"));
  EXPECT_EQ(fs::file_size(many + "/datei-000002.bin"), 10u);
  fs::remove(many + "/datei-000001.bin");
  std::ofstream(many + "/fremd") << "x";
  ASSERT_TRUE(prepareManyFiles(many, 3, 10));
  EXPECT_FALSE(fs::exists(many + "/datei-000001.bin"));
  ASSERT_TRUE(prepareManyFiles(many, 4, 10));  // one entry missing: prepared again
  EXPECT_TRUE(fs::exists(many + "/datei-000001.bin"));
  EXPECT_TRUE(fs::exists(many + "/datei-000003.bin"));
}

TEST(Scenario, MeasuresOneBackupAndReusesTheRepositoryOnRequest) {
  TempDir dir;
  ASSERT_TRUE(prepareIncompressibleFile(dir / "q/daten.bin", 2 << 20));
  backupScenario sc;
  sc.name = "Probe";
  sc.description = "Beschreibung";
  sc.workDirectory = dir.path();
  sc.repositoryKey = "probe";
  sc.sourcePath = dir / "q";
  sc.dataDescription = "inkompressible Zufallsdaten";
  sc.totalBytes = 2 << 20;
  sc.fileCount = 1;
  sc.logger = logging::Discard();

  auto first = runBackupScenario(sc);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->ScenarioName, "Probe");
  EXPECT_EQ(first->BytesProcessed, 2 << 20);
  EXPECT_GE(first->BytesStored, 2 << 20);  // random data does not compress
  EXPECT_EQ(first->FilesProcessed, 1);
  EXPECT_EQ(first->Data.TotalBytes, 2 << 20);
  EXPECT_GT(first->Usage.WallClockSeconds, 0);
  EXPECT_TRUE(first->Notes.empty());
  EXPECT_TRUE(fs::exists(dir / "repo-probe/format/repository.json"));

  sc.backupSuffix = "-zweiter-lauf";
  sc.reuseRepository = true;
  auto second = runBackupScenario(sc);
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(second->BytesProcessed, 2 << 20);
  EXPECT_EQ(second->BytesStored, 0);  // every chunk is stored already

  sc.reuseRepository = false;  // a fresh repository stores everything again
  auto third = runBackupScenario(sc);
  ASSERT_TRUE(third) << third.error().Text();
  EXPECT_GE(third->BytesStored, 2 << 20);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "repo-probe/manifests"), fs::directory_iterator()), 1);
}

int affinityCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  EXPECT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  return CPU_COUNT(&set);
}

TEST(Limits, ProcessorLimitIsRealAndGivenBack) {
  const int before = affinityCount();
  {
    auto limit = ProcessorLimit::Impose(1);
    ASSERT_TRUE(limit);
    EXPECT_EQ(affinityCount(), 1);
    int inThread = 0;
    std::thread([&] { inThread = affinityCount(); }).join();
    EXPECT_EQ(inThread, 1);  // threads started under the limit inherit it
  }
  EXPECT_EQ(affinityCount(), before);

  // A thread started under the limit that outlives it is not left limited.
  {
    std::atomic<bool> limitEnded{false};
    std::atomic<int> afterwards{0};
    std::thread survivor;
    {
      auto limit = ProcessorLimit::Impose(1);
      ASSERT_TRUE(limit);
      survivor = std::thread([&] {
        while (!limitEnded.load()) std::this_thread::yield();
        afterwards = affinityCount();
      });
    }
    limitEnded = true;
    survivor.join();
    EXPECT_EQ(afterwards.load(), before);
  }

  // A failing scenario gives the limit back as well.
  TempDir dir;
  std::ofstream(dir / "wenig-cpu") << "x";
  auto r = measureConstrainedCPU(dir.path(), *resolveScale("klein"), logging::Discard());
  ASSERT_FALSE(r);
  EXPECT_EQ(affinityCount(), before);
}

// The scenario records the limit it imposes, two processors, even where fewer are usable.
TEST(Limits, ConstrainedCPURecordsTheLimitOfTwo) {
  cpu_set_t before;
  CPU_ZERO(&before);
  ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &before)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  TempDir dir;
  measurementScale scale;
  scale.largeSourceBytes = 4 << 20;  // a 1 MiB source
  auto r = measureConstrainedCPU(dir.path(), scale, logging::Discard());
  EXPECT_EQ(affinityCount(), 1);  // the scenario gave back the single processor it found
  ASSERT_EQ(sched_setaffinity(0, sizeof before, &before), 0);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Machine.ProcessorLimit, 2);
  EXPECT_EQ(r->ScenarioName, "Wenig CPU (zwei Kerne)");
  EXPECT_EQ(r->BytesProcessed, 1 << 20);
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Whether a block of `size` bytes is served from a mapping of its own rather than from the heap.
bool servedByOwnMapping(size_t size) {
  const size_t before = mallinfo2().hblks;
  void* volatile block = std::malloc(size);
  const size_t after = mallinfo2().hblks;
  std::free(block);
  return after > before;
}
#endif

// The memory scenario changes the address-space limit and nothing else: it succeeds within 256 MiB, and
// afterwards both the limit and the allocator's settings are what they were, so later scenarios are not
// slowed down by it.
TEST(Limits, ConstrainedMemoryChangesOnlyTheLimit) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer reserves more address space than the limit allows and replaces the allocator";
#else
  // Freeing a block served from its own mapping raises the allocator's threshold above its size, so that
  // from now on blocks of 1 MiB come from the heap.
  void* volatile warmUp = std::malloc(4 << 20);
  std::free(warmUp);
  ASSERT_FALSE(servedByOwnMapping(1 << 20));
  struct rlimit before;
  ASSERT_EQ(getrlimit(RLIMIT_AS, &before), 0);

  TempDir dir;
  measurementScale scale;
  scale.largeSourceBytes = 8 << 20;  // a 4 MiB source
  auto r = measureConstrainedMemory(dir.path(), scale, logging::Discard());
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Machine.MemoryLimitBytes, 268435456);
  EXPECT_EQ(r->BytesProcessed, 4 << 20);
  EXPECT_EQ(r->Notes,
            (std::vector<std::string>{"Die Quelle ist 4.0 MiB groß, die Speichergrenze 256.0 MiB. Ein "
                                      "Verfahren, das die Quelle in den Speicher lädt, käme hier nicht "
                                      "durch."}));

  struct rlimit after;
  ASSERT_EQ(getrlimit(RLIMIT_AS, &after), 0);
  EXPECT_EQ(after.rlim_cur, before.rlim_cur);
  EXPECT_EQ(after.rlim_max, before.rlim_max);
  EXPECT_FALSE(servedByOwnMapping(1 << 20));
#endif
}

TEST(Limits, MemoryLimitIsGivenBack) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer reserves more address space than the limit allows";
#else
  struct rlimit before;
  ASSERT_EQ(getrlimit(RLIMIT_AS, &before), 0);
  TempDir dir;
  std::ofstream(dir / "wenig-speicher") << "x";
  auto r = measureConstrainedMemory(dir.path(), *resolveScale("klein"), logging::Discard());
  ASSERT_FALSE(r);
  struct rlimit after;
  ASSERT_EQ(getrlimit(RLIMIT_AS, &after), 0);
  EXPECT_EQ(after.rlim_cur, before.rlim_cur);
  EXPECT_EQ(after.rlim_max, before.rlim_max);
  {
    auto limit = MemoryLimit::Impose(268435456);
    ASSERT_TRUE(limit);
    struct rlimit during;
    ASSERT_EQ(getrlimit(RLIMIT_AS, &during), 0);
    EXPECT_EQ(during.rlim_cur, 268435456u);
    EXPECT_EQ(benchmark::ProcessMemoryLimit(), 268435456);
  }
  ASSERT_EQ(getrlimit(RLIMIT_AS, &after), 0);
  EXPECT_EQ(after.rlim_cur, before.rlim_cur);
#endif
}

}  // namespace
}  // namespace holdrim::bench
