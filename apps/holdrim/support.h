// What the commands of holdrim share: opening the repository read-only with the key ring from the
// environment, the common flags, the progress line and the one-line summary, and text forms for tables and
// JSON.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "backupengine/progress.h"
#include "cli.h"
#include "common/context.h"
#include "common/error.h"
#include "common/flags.h"
#include "common/io.h"
#include "common/print.h"
#include "common/text.h"
#include "platform/crypto/secretstore.h"
#include "platform/logging/logging.h"
#include "repository/inspect.h"
#include "repository/repository.h"

namespace holdrim::cli {

// The flags every command has: the repository, JSON output, and how a repository in object storage is
// reached.
struct CommonFlags {
  std::string* repository = nullptr;
  bool* json = nullptr;
  std::string* s3CAFile = nullptr;
  std::string* s3Fingerprint = nullptr;
  std::string* limitRequests = nullptr;
  bool* s3NoConditionalWrites = nullptr;
};
CommonFlags defineCommonFlags(FlagSet& flags);

// What one run of a command notes for its output: the storage of the repository it opened, whose
// requests --json reports. Run makes one for each command.
struct commandRecord {
  repository::StoragePtr storage;
};

// The settings of a repository in object storage from the flags, with the AWS variables from the
// command's environment.
Result<repository::ObjectStoreSettings> objectStoreSettings(const CommandEnvironment& env,
                                                            const CommonFlags& flags);

// A repository opened read-only (no writer lock, nothing written), or writable (the writer lock held until
// the handle is closed or dropped), with what working on it needs.
struct OpenedRepository {
  repository::LocalRepositoryPtr repository;
  // The secret store of the key ring in HOLDRIM_ENCRYPTION_KEYS; null when the variable is not set.
  std::shared_ptr<const crypto::SecretStore> secrets;
  logging::LoggerPtr logger;
};

// The path from --repository, else from HOLDRIM_REPOSITORY. With `withKeyRing` (commands that read
// content) the key ring is read and checked as the service's configuration does it, with its texts; no
// other setting is read.
Result<OpenedRepository> openRepository(const Context& ctx, const CommandEnvironment& env,
                                        const CommonFlags& flags, bool withKeyRing);
// The same, writable; once the lock is held, backups whose commit was cut off before the catalog are added
// to it (completeCatalog).
Result<OpenedRepository> openWritableRepository(const Context& ctx, const CommandEnvironment& env,
                                                const CommonFlags& flags, bool withKeyRing);
// Notes the repository's storage for the command's output (init, which creates instead of opening).
void noteStorage(const CommandEnvironment& env, const repository::StoragePtr& storage);
// An error that needs the key ring (a data key to open, an encrypted backup to read) while none was given
// in HOLDRIM_ENCRYPTION_KEYS, with that said in front of it; any other error as it is.
Error withKeyRingHint(const Error& err, const OpenedRepository& opened);
// Adds the complete backups the catalog misses and says so in one line on standard error; a failure is
// told there too and changes nothing else.
void completeCatalog(const Context& ctx, const CommandEnvironment& env, repository::LocalRepository& repo);
// The repository's path from --repository, else from HOLDRIM_REPOSITORY.
Result<std::string> repositoryPath(const CommandEnvironment& env, const std::string& repositoryFlag);
// The secret store of the key ring in HOLDRIM_ENCRYPTION_KEYS (checked as the service's configuration
// checks it); null when the variable is not set.
Result<std::shared_ptr<const crypto::SecretStore>> secretStoreFromEnvironment(const CommandEnvironment& env);
// The logger of the commands: warnings and errors on standard error as text.
logging::LoggerPtr commandLogger(const CommandEnvironment& env);

// What a leftover of an interrupted session or write is, in a few words.
std::string leftoverText(const repository::SessionLeftover& leftover);

// A name from the repository or the tree as a table or a message shows it: as it is when every character
// is printable, otherwise (control characters, invalid UTF-8, or a leading double quote that would make it
// look quoted) in double quotes with the escapes of Quote, so that no byte of it reaches the terminal as a
// control sequence.
std::string displayName(std::string_view name);
// A text (a reason, an error) with every control character and invalid byte written as Quote writes it
// (\x1b, \n, \xff), everything else as it is; with `keepLineBreaks` line feeds stay line feeds.
std::string escapeControls(std::string_view text, bool keepLineBreaks = false);

// One JSON document with two-space indentation and a final line break; invalid UTF-8 in names becomes
// U+FFFD instead of failing the output.
std::string jsonDocument(const nlohmann::ordered_json& document);
// The command's JSON document: for a repository in object storage with the member "requests", the
// requests sent so far per operation (put, get, head, delete, list, other, total; retries and refusals
// among them; bytes sent and received).
std::string commandJSON(const CommandEnvironment& env, nlohmann::ordered_json document);

// Puts a name (a path or link target) under `key` as a manifest stores it: its legacy form, and for a name
// that is not UTF-8 its exact bytes in Base64 under `key` + "_bytes".
void putName(nlohmann::ordered_json& j, const std::string& key, const std::string& name);

// Time stamps in tables: "2026-01-02 03:04:05Z" (UTC, whole seconds); in JSON: RFC 3339 with the fraction.
std::string tableTime(TimePoint t);
std::string jsonTime(TimePoint t);
// "1.2 MiB/s"
std::string formatRate(double bytesPerSecond);
// A duration rounded to milliseconds in the usual form (850ms, 12.5s, 2m3.004s).
std::string formatElapsed(std::chrono::nanoseconds d);

// The progress of a long command on standard error, at most twice a second and only on a terminal:
// bytes and objects done of their totals, the rate and the estimated time left. Counting is safe from any
// thread; the line is cleared again by Finish.
class ProgressLine {
 public:
  ProgressLine(const CommandEnvironment& env, int64_t totalBytes, int64_t totalObjects);
  ~ProgressLine();
  void AddBytes(int64_t plainBytes, int64_t storedBytes);
  void AddObject();
  // Writes a line of its own (a problem) without garbling the progress line.
  void Report(std::string_view line);
  // Removes the progress line; the final counters.
  backupengine::Progress Finish();
  int64_t Objects() const { return objects_.load(); }

 private:
  void show(const backupengine::Progress& p);
  const CommandEnvironment& env_;
  int64_t totalBytes_;
  int64_t totalObjects_;
  std::atomic<int64_t> objects_{0};
  std::mutex printMutex_;
  bool shown_ = false;
  bool finished_ = false;
  std::unique_ptr<backupengine::ProgressReporter> reporter_;
};

}  // namespace holdrim::cli
