// Shared pieces of the holdrim suites: temporary directories, repositories written by the real file agent
// and engine (or, for hostile cases, a manifest committed as given), holdrim run in-process and as the
// real program, and a comparison of two directory trees down to bytes, modes, times and link targets.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "agent/runner.h"
#include "backupengine/engine.h"
#include "cli.h"
#include "common/io.h"
#include "common/spawn.h"
#include "platform/crypto/hash.h"
#include "platform/crypto/secretstore.h"
#include "repository/repository.h"

namespace holdrim::testing {

// The program the suites run as a separate process: HOLDRIM_PROGRAM (scripts/test.sh points it at the
// static release build), else the one built beside the tests.
inline const char* HoldrimProgram() {
  const char* given = std::getenv("HOLDRIM_PROGRAM");
  return given != nullptr && *given != '\0' ? given : HOLDRIM_BINARY;
}

class TempDir {
 public:
  TempDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "holdrim-cli-XXXXXX").string();
    root_ = ::mkdtemp(templ.data());
  }
  ~TempDir() {
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
      // Hardened repositories leave files that carry the immutable flag.
      if (it->is_regular_file(ec) && !it->is_symlink(ec)) setImmutable(it->path().string(), false);
    }
    std::filesystem::remove_all(root_, ec);
  }
  // Sets or clears the immutable flag of a file; whether it was set before.
  static bool setImmutable(const std::string& path, bool on) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool was = false;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
      was = (flags & FS_IMMUTABLE_FL) != 0;
      const int wanted = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
      if (wanted != flags) ::ioctl(fd, FS_IOC_SETFLAGS, &wanted);
    }
    ::close(fd);
    return was;
  }
  std::string path(const std::string& rel) const { return root_ + "/" + rel; }
  const std::string& root() const { return root_; }

 private:
  std::string root_;
};

inline void writeFile(const std::string& path, std::string_view content, mode_t mode = 0644) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  ::chmod(path.c_str(), mode);
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::string randomBytes(size_t n, uint32_t seed) {
  std::string out(n, '\0');
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    out[i] = static_cast<char>(x);
  }
  return out;
}

// A key ring of one version: the 32 bytes 0x01 as version "v1", and its HOLDRIM_ENCRYPTION_KEYS text.
inline const char* const kKeyRingV1 = "v1:AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=";
inline std::shared_ptr<const crypto::SecretStore> secretStoreV1() {
  crypto::SecretKeyRing ring{{"v1", std::vector<std::byte>(32, std::byte{1})}};
  return *crypto::NewLocalSecretStore(ring, "v1");
}

// A new repository at `path` (closed again), of format 1 unless asked otherwise.
inline void createRepository(const std::string& path, int formatVersion = repository::FormatVersionFiles) {
  repository::CreateOptions options;
  options.FormatVersion = formatVersion;
  auto repo = repository::Create(Context::Background(), path, nullptr, options);
  ASSERT_TRUE(repo.has_value()) << repo.error().Text();
  ASSERT_TRUE((*repo)->Close().has_value());
}

// Backs up `source` through the file agent into the repository (created when missing).
inline void backupTree(const std::string& repositoryPath, const std::string& source,
                       const std::string& backupID, bool encrypt = false, bool incremental = false) {
  const Context ctx = Context::Background();
  if (!std::filesystem::exists(repositoryPath + "/format/repository.json")) createRepository(repositoryPath);
  auto repo = repository::Open(ctx, repositoryPath, false, nullptr);
  ASSERT_TRUE(repo.has_value()) << repo.error().Text();
  auto runner = agent::NewBackupRunner(backupengine::NewEngine(*repo, secretStoreV1(), nullptr), nullptr);
  agent::BackupRunOptions options;
  options.BackupID = backupID;
  options.SourcePath = source;
  options.SourceName = "quelle";
  options.CompressionLevel = backupengine::CompressionBalanced;
  options.Encrypt = encrypt;
  options.Incremental = incremental;
  options.CreatedByVersion = "holdrim-test";
  auto result = runner.RunBackup(ctx, options);
  ASSERT_TRUE(result.has_value()) << result.error().Text();
  ASSERT_FALSE(result->IsPartialFailure());
  ASSERT_TRUE((*repo)->Close().has_value());
}

// One entry of a hand-made manifest; files get `content` stored as one chunk.
struct HandEntry {
  std::string path;
  std::string type = repository::EntryTypeFile;
  std::string content;
  std::string linkTarget;
  std::string mode = "0644";
  std::string contentHash;  // empty: the content's real hash
};

// Commits a manifest with exactly these entries (stored unencrypted, uncompressed), as any writer of the
// repository could; `edit` may change the manifest before it is sealed.
inline void commitManifest(const std::string& repositoryPath, const std::string& backupID,
                           const std::vector<HandEntry>& entries,
                           const std::function<void(repository::Manifest&)>& edit = nullptr) {
  const Context ctx = Context::Background();
  if (!std::filesystem::exists(repositoryPath + "/format/repository.json")) createRepository(repositoryPath);
  auto repo = repository::Open(ctx, repositoryPath, false, nullptr);
  ASSERT_TRUE(repo.has_value()) << repo.error().Text();
  auto writer = (*repo)->BeginBackup(ctx, backupID);
  ASSERT_TRUE(writer.has_value()) << writer.error().Text();
  auto transformer = backupengine::NewChunkTransformer(backupengine::CompressionOff, {});
  ASSERT_TRUE(transformer.has_value());
  repository::Manifest manifest;
  manifest.Source.SourceType = "filesystem";
  manifest.Source.SourceID = "/hand";
  manifest.Source.SourceName = "hand";
  for (const auto& h : entries) {
    repository::ManifestEntry e;
    e.Path = h.path;
    e.EntryType = h.type;
    e.Mode = h.mode;
    e.LinkTarget = h.linkTarget;
    e.ModifiedAt = TimePoint::FromUnix(1'700'000'000, 123456789);
    if (h.type == repository::EntryTypeFile) {
      const auto plain = AsBytes(h.content);
      e.SizeBytes = static_cast<int64_t>(plain.size());
      e.ContentHash = h.contentHash.empty() ? crypto::Sha256Hex(plain) : h.contentHash;
      if (!plain.empty()) {
        const auto block = (*transformer)->Transform(plain);
        const std::string id = crypto::Sha256Hex(plain);
        auto stored = (*writer)->WriteTransformedChunk(ctx, id, block.Block, e.SizeBytes);
        ASSERT_TRUE(stored.has_value()) << stored.error().Text();
        e.Chunks.push_back(
            {id, 0, e.SizeBytes, static_cast<int64_t>(block.Block.size()), stored->StoredDigest});
      }
    }
    manifest.Entries.push_back(std::move(e));
  }
  if (edit) edit(manifest);
  ASSERT_TRUE((*writer)->Commit(ctx, &manifest).has_value());
  ASSERT_TRUE((*repo)->Close().has_value());
}

struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
};

// How runHoldrim runs the command beyond its arguments and environment.
struct RunSettings {
  FileSystemPtr fileSystem;  // null: the real one
  bool terminal = false;     // standard error counts as a terminal (progress lines)
  // The parent of the command's context (cancel it to play a SIGINT); empty: one that never ends.
  std::optional<Context> base;
};

// holdrim in-process with its own streams and environment.
inline Outcome runHoldrim(const std::vector<std::string>& args,
                          const std::map<std::string, std::string>& environment = {},
                          const RunSettings& settings = {}) {
  StringWriter out;
  StringWriter err;
  cli::CommandEnvironment env;
  env.out = &out;
  env.err = &err;
  env.fileSystem = settings.fileSystem;
  env.errIsTerminal = settings.terminal;
  if (settings.base) env.base = *settings.base;
  env.getenv = [&environment](std::string_view name) -> std::optional<std::string> {
    auto it = environment.find(std::string(name));
    if (it == environment.end()) return std::nullopt;
    return it->second;
  };
  Outcome o;
  o.code = cli::Run(args, env);
  o.out = out.text;
  o.err = err.text;
  return o;
}

// The real program, with exactly this environment.
inline Outcome runProgram(const std::vector<std::string>& args,
                          const std::map<std::string, std::string>& environment = {}) {
  SpawnOptions options;
  options.environment = environment;
  const ProgramRun run = RunProcess(HoldrimProgram(), args, options);
  return Outcome{run.code, run.out, run.err};
}

// The real program, killed with SIGKILL after `delay` (or when it ends first); its exit status, -9 when
// killed.
inline int runProgramKilledAfter(const std::vector<std::string>& args, std::chrono::microseconds delay,
                                 const std::map<std::string, std::string>& environment = {}) {
  SpawnOptions options;
  options.environment = environment;
  options.captureOutput = false;
  options.captureError = false;
  Process process(HoldrimProgram(), args, options);
  if (!process.started()) return -1;
  if (auto ended = process.WaitFor(delay, std::chrono::microseconds(200))) return ended->code();
  const ProcessEnd killed = process.Kill();
  return killed.signal() != 0 ? -killed.signal() : killed.code();
}

// Every difference between two trees (relative path: what differs): type, permission bits, size, content,
// modification time to the nanosecond, link target. Empty when they are equal.
inline std::vector<std::string> treeDifferences(const std::string& a, const std::string& b) {
  namespace fs = std::filesystem;
  std::map<std::string, struct stat> left;
  std::map<std::string, struct stat> right;
  const auto collect = [](const std::string& root, std::map<std::string, struct stat>& into) {
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
      struct stat st {};
      ::lstat(it->path().c_str(), &st);
      into[it->path().lexically_relative(root).string()] = st;
    }
  };
  collect(a, left);
  collect(b, right);
  std::vector<std::string> out;
  for (const auto& [rel, sa] : left) {
    auto it = right.find(rel);
    if (it == right.end()) {
      out.push_back(rel + ": fehlt");
      continue;
    }
    const struct stat& sb = it->second;
    if ((sa.st_mode & S_IFMT) != (sb.st_mode & S_IFMT)) {
      out.push_back(rel + ": art");
      continue;
    }
    if (sa.st_mtim.tv_sec != sb.st_mtim.tv_sec || sa.st_mtim.tv_nsec != sb.st_mtim.tv_nsec) {
      out.push_back(rel + ": zeit");
    }
    if (S_ISLNK(sa.st_mode)) {
      if (fs::read_symlink(a + "/" + rel) != fs::read_symlink(b + "/" + rel)) out.push_back(rel + ": ziel");
      continue;
    }
    if ((sa.st_mode & 07777) != (sb.st_mode & 07777)) out.push_back(rel + ": rechte");
    if (S_ISREG(sa.st_mode) &&
        (sa.st_size != sb.st_size || readFile(a + "/" + rel) != readFile(b + "/" + rel))) {
      out.push_back(rel + ": inhalt");
    }
  }
  for (const auto& [rel, sb] : right) {
    if (!left.contains(rel)) out.push_back(rel + ": überzählig");
  }
  return out;
}

inline nlohmann::json parseJSON(const std::string& text) {
  return nlohmann::json::parse(text, nullptr, false);
}

}  // namespace holdrim::testing
