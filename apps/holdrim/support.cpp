// Opening the repository and the key ring, the progress line, and the text forms the commands share.
#include "support.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "backupengine/engine.h"
#include "backupengine/referenced_chunks.h"
#include "common/base64.h"
#include "common/bytes.h"
#include "common/print.h"
#include "common/utf8.h"
#include "platform/config/config.h"

namespace holdrim::cli {

// The fields of the result are pointers to values that flags.Parse fills in. Call this before
// Parse and read through the pointers after it; until then they show the defaults given here.
CommonFlags defineCommonFlags(FlagSet& flags) {
  CommonFlags f;
  f.repository = flags.String(
      "repository", "",
      "Pfad des Repositorys oder s3://host[:port]/bucket[/präfix] (sonst aus HOLDRIM_REPOSITORY)");
  f.json = flags.Bool("json", false, "Ausgabe als ein JSON-Dokument");
  f.s3CAFile = flags.String("s3-ca-file", "",
                            "CA-Datei (PEM), gegen die das Zertifikat des Objektspeichers geprüft wird");
  f.s3Fingerprint =
      flags.String("s3-fingerprint", "", "SHA-256-Fingerabdruck des Serverzertifikats des Objektspeichers");
  f.limitRequests = flags.String("limit-requests", "",
                                 "Höchstens so viele Anfragen je Sekunde an den Objektspeicher, z. B. 100/s");
  f.s3NoConditionalWrites = flags.Bool("s3-no-conditional-writes", false,
                                       "Schreibsperre ohne bedingte Schreibvorgänge, für Objektspeicher, die "
                                       "If-None-Match nicht beachten (siehe README)");
  // Every command of holdrim takes its flags before, between and after its arguments and words its
  // complaints about the command line in German.
  flags.SetOptions(FlagSetOptions{.Interspersed = true, .Program = "holdrim"});
  return f;
}

namespace {

// An environment without a getenv function counts as one in which no variable is set.
std::optional<std::string> lookup(const CommandEnvironment& env, std::string_view name) {
  if (!env.getenv) return std::nullopt;
  return env.getenv(name);
}

// Shared by the read-only and the writable way of opening. Path and object store settings are
// checked first, so a wrong command line fails before the key ring is loaded or the repository
// touched.
Result<OpenedRepository> open(const Context& ctx, const CommandEnvironment& env, const CommonFlags& flags,
                              bool withKeyRing, bool readOnly) {
  auto path = repositoryPath(env, *flags.repository);
  if (!path) return Fail(path.error());
  auto store = objectStoreSettings(env, flags);
  if (!store) return Fail(store.error());
  OpenedRepository out;
  out.logger = commandLogger(env);
  // out.secrets can stay null even when the key ring was asked for, namely when the environment
  // names no keys. That is no error here; withKeyRingHint explains it later if an operation turns
  // out to need the keys.
  if (withKeyRing) {
    auto secrets = secretStoreFromEnvironment(env);
    if (!secrets) return Fail(secrets.error());
    out.secrets = std::move(*secrets);
  }
  // In format 2 the key ring also opens the data key that names the chunks in packs and index files.
  repository::OpenOptions options{readOnly, out.logger, env.fileSystem, out.secrets};
  options.ObjectStore = std::move(*store);
  auto repository = repository::Open(ctx, *path, options);
  if (!repository) return Fail(repository.error());
  out.repository = std::move(*repository);
  // Hands the storage to the command's record, from which commandJSON later reads the request
  // counts. Without this step the JSON output would have no "requests".
  noteStorage(env, out.repository->storage());
  // A hardened repository in object storage keeps what a backup refers to until its date, which the
  // commit learns from the backup's entry stream.
  if (!readOnly)
    out.repository->SetReferencedChunkLister(backupengine::ReferencedChunkListerFor(out.secrets));
  return out;
}

}  // namespace

// The flag wins over the environment and is taken exactly as given. The variable is trimmed first,
// so one that holds only blanks counts as not set and leads to the error.
Result<std::string> repositoryPath(const CommandEnvironment& env, const std::string& repositoryFlag) {
  std::string path = repositoryFlag;
  if (path.empty()) path = std::string(TrimSpace(lookup(env, "HOLDRIM_REPOSITORY").value_or("")));
  if (path.empty()) return Fail("--repository ist erforderlich (oder HOLDRIM_REPOSITORY)");
  return path;
}

logging::LoggerPtr commandLogger(const CommandEnvironment& env) {
  return logging::New(*env.err, "holdrim", "warn", "text");
}

// Three outcomes: an error when keys are given but cannot be loaded, a store when they can, and a
// successful null pointer when HOLDRIM_ENCRYPTION_KEYS is absent or blank. Callers have to tell
// the last two apart by testing the pointer.
Result<std::shared_ptr<const crypto::SecretStore>> secretStoreFromEnvironment(const CommandEnvironment& env) {
  const auto keys = lookup(env, "HOLDRIM_ENCRYPTION_KEYS");
  if (!keys || TrimSpace(*keys).empty()) return std::shared_ptr<const crypto::SecretStore>();
  auto encryption = config::LoadEncryption(
      [&env](const std::string& name) -> std::optional<std::string> { return lookup(env, name); });
  if (!encryption) return Fail(encryption.error());
  auto store = crypto::NewLocalSecretStore(encryption->Keys, encryption->CurrentKeyVersion);
  if (!store) return Fail(Wrap(store.error(), "die verschluesselung konnte nicht eingerichtet werden: %w"));
  return std::shared_ptr<const crypto::SecretStore>(*store);
}

// Copies the flag values, so Parse must have run. A flag pointer may be null, and then the setting
// keeps its default, as it does for an empty --limit-requests. A rate that cannot be parsed is
// reported as a usage error under the flag's name.
Result<repository::ObjectStoreSettings> objectStoreSettings(const CommandEnvironment& env,
                                                            const CommonFlags& flags) {
  repository::ObjectStoreSettings s;
  if (flags.s3CAFile) s.CAFile = *flags.s3CAFile;
  if (flags.s3Fingerprint) s.FingerprintSHA256 = *flags.s3Fingerprint;
  if (flags.s3NoConditionalWrites) s.NoConditionalWrites = *flags.s3NoConditionalWrites;
  if (flags.limitRequests && !flags.limitRequests->empty()) {
    auto rate = repository::ParseRequestRate(*flags.limitRequests);
    if (!rate) return Fail(UsageError(Wrap(rate.error(), "--limit-requests: %w").Text()));
    s.RequestsPerSecond = *rate;
  }
  // Captures a copy of the function instead of a reference to env, so the settings can be kept
  // longer than env lives.
  s.Environment = [getenv = env.getenv](const std::string& name) -> std::optional<std::string> {
    if (!getenv) return std::nullopt;
    return getenv(name);
  };
  return s;
}

void noteStorage(const CommandEnvironment& env, const repository::StoragePtr& storage) {
  if (env.record) env.record->storage = storage;
}

// Takes the document by value because it may add a "requests" member, which the ordered JSON type
// puts last. The counts are those at the moment of the call, so call it once the work is done.
// `ls` passes an empty object and splices the text into its own output: "{}" and a line break, 3
// characters, mean there is nothing to add. It relies on the opening brace, line break and
// indentation staying as they are.
std::string commandJSON(const CommandEnvironment& env, nlohmann::ordered_json document) {
  if (env.record && env.record->storage) {
    if (auto c = repository::RequestCountsOf(*env.record->storage)) {
      document["requests"] = nlohmann::ordered_json{{"put", c->Put},
                                                    {"get", c->Get},
                                                    {"head", c->Head},
                                                    {"delete", c->Delete},
                                                    {"list", c->List},
                                                    {"other", c->Other},
                                                    {"total", c->Total()},
                                                    {"retries", c->Retries},
                                                    {"refused", c->Refused},
                                                    {"bytes_sent", c->BytesSent},
                                                    {"bytes_received", c->BytesReceived}};
    }
  }
  return jsonDocument(document);
}

Result<OpenedRepository> openRepository(const Context& ctx, const CommandEnvironment& env,
                                        const CommonFlags& flags, bool withKeyRing) {
  return open(ctx, env, flags, withKeyRing, true);
}

// Also adds missing backups to the catalog before the command starts its own work. A failure there
// is printed and does not fail the opening.
Result<OpenedRepository> openWritableRepository(const Context& ctx, const CommandEnvironment& env,
                                                const CommonFlags& flags, bool withKeyRing) {
  auto opened = open(ctx, env, flags, withKeyRing, false);
  if (!opened) return opened;
  completeCatalog(ctx, env, *opened->repository);
  return opened;
}

// The hint is added only when no key ring was loaded and the error is one of the two that a
// missing key ring causes. With a key ring present the advice would mislead, so the error passes
// through unchanged.
Error withKeyRingHint(const Error& err, const OpenedRepository& opened) {
  if (opened.secrets ||
      !(Is(err, repository::ErrDataKeyUnavailable) || Is(err, backupengine::ErrNoSecretStore))) {
    return err;
  }
  return Wrap(err,
              "das repository ist verschlüsselt; dieser befehl braucht den schlüsselbund in "
              "HOLDRIM_ENCRYPTION_KEYS: %w");
}

// Both messages go to standard error, which leaves a JSON document on standard output intact.
void completeCatalog(const Context& ctx, const CommandEnvironment& env, repository::LocalRepository& repo) {
  // Healing the catalog is a side step of the command: when it fails, the command goes on and the next
  // writing command tries again.
  auto added = repo.AddMissingBackupsToCatalog(ctx);
  if (!added) {
    print(*env.err,
          fmt::format("holdrim: die im katalog fehlenden backups konnten nicht nachgetragen werden: {}\n",
                      added.error().Text()));
    return;
  }
  if (added->empty()) return;
  std::string ids;
  // The separator is left out before the first identifier: "a" and "b" become "a, b".
  for (const auto& id : *added) ids += (ids.empty() ? "" : ", ") + id;
  print(*env.err, "Abgeschlossene Backups, die im Katalog fehlten, wurden nachgetragen: " + ids + "\n");
}

// A kind not listed here falls through to the last text, so a new kind needs its own line to be
// described properly.
std::string leftoverText(const repository::SessionLeftover& l) {
  if (l.Kind == repository::LeftoverJournal) return "journal einer unterbrochenen sitzung";
  if (l.Kind == repository::LeftoverStaging) return "arbeitsverzeichnis einer sitzung";
  if (l.Kind == repository::LeftoverTemporaryFile)
    return "temporäre datei eines abgebrochenen schreibvorgangs";
  if (l.Kind == repository::LeftoverForgetJournal) return "vermerk eines unterbrochenen vergessens";
  if (l.Kind == repository::LeftoverUnindexedPack) return "pack-datei einer sitzung, die kein index nennt";
  if (l.Kind == repository::LeftoverSupersededIndex) return "ersetzte indexdatei";
  return "eine datei, die nicht zum repository gehört";
}

// Works through the text one character at a time and escapes what Quote would escape, except
// quotes and backslashes, and line breaks if asked. As a backslash stays single, the result cannot
// be turned back: a tab and the two characters \t look the same in it.
std::string escapeControls(std::string_view text, bool keepLineBreaks) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const DecodedRune d = DecodeRune(text.substr(i));
    // A byte that does not decode is taken alone. The loop therefore moves on by at least one
    // byte, and the valid characters after a broken one are still recognised.
    const size_t length = d.Valid() ? d.size : 1;
    const std::string_view piece = text.substr(i, length);
    i += length;
    if (piece == "\"" || piece == "\\" || (keepLineBreaks && piece == "\n")) {
      out.append(piece);
      continue;
    }
    // Quote keeps a printable character as it is and escapes anything else; its quotes are dropped.
    const std::string quoted = Quote(piece);
    // For a tab, Quote gives four characters, "\t" with its quotes; two characters from position 1
    // leave just \t.
    out.append(quoted, 1, quoted.size() - 2);
  }
  return out;
}

// A name is shown bare only if nothing in it needs escaping and it does not begin with a quote,
// which would make it look like a quoted one. So a"b stays as it is, while a name with a tab is
// quoted as a whole.
std::string displayName(std::string_view name) {
  if (!name.starts_with('"') && escapeControls(name) == name) return std::string(name);
  return Quote(name);
}

// The replace handler puts the Unicode replacement character where a string is not valid UTF-8.
// With the library's default handler dump would throw on such a name.
std::string jsonDocument(const nlohmann::ordered_json& document) {
  return document.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

// The date fills the first ten characters, so index 10 is the T between date and time. It becomes
// a blank for reading; the check leaves a text of another shape alone.
std::string tableTime(TimePoint t) {
  std::string text = FormatRFC3339(t);
  if (text.size() > 10 && text[10] == 'T') text[10] = ' ';
  return text;
}

std::string jsonTime(TimePoint t) {
  return FormatRFC3339Nano(t);
}

// The text under key is a form of the name that can stand in JSON. When the name is not valid
// UTF-8, its exact bytes follow in Base64, for example "link_target_bytes" beside "link_target",
// so that a reader can still recover it.
void putName(nlohmann::ordered_json& j, const std::string& key, const std::string& name) {
  j[key] = repository::LegacyNameForm(name);
  if (!IsValidUTF8(name)) j[key + "_bytes"] = Base64Encode(AsBytes(name));
}

std::string formatRate(double bytesPerSecond) {
  return FormatBytes(bytesPerSecond) + "/s";
}

// Rounds to the nearest millisecond, so 1234.6 ms is shown as 1235 ms.
std::string formatElapsed(std::chrono::nanoseconds d) {
  return FormatDuration(std::chrono::round<std::chrono::milliseconds>(d));
}

// ---- progress -------------------------------------------------------------------------------------

ProgressLine::ProgressLine(const CommandEnvironment& env, int64_t totalBytes, int64_t totalObjects)
    : env_(env), totalBytes_(totalBytes), totalObjects_(totalObjects) {
  // The callback stays empty when standard error is not a terminal. Nothing is then drawn and
  // shown_ stays false, so Report and Finish write no blanks into a log file. The callback holds
  // this, so the object must stay at its address while the reporter can call it.
  backupengine::ProgressCallback callback;
  if (env_.errIsTerminal) callback = [this](backupengine::Progress p) { show(p); };
  reporter_ = backupengine::NewProgressReporter(std::move(callback), std::chrono::nanoseconds(0));
}

// Covers the paths on which nobody called Finish. After an explicit call it prints nothing more,
// because finished_ is already set.
ProgressLine::~ProgressLine() {
  (void)Finish();
}

void ProgressLine::AddBytes(int64_t plainBytes, int64_t storedBytes) {
  reporter_->recordWrittenChunk(plainBytes, storedBytes);
}

void ProgressLine::AddObject() {
  // Only counts; the new number appears the next time the line is drawn. The atomic counter lets
  // show read it without taking printMutex_ here.
  objects_.fetch_add(1);
}

void ProgressLine::show(const backupengine::Progress& p) {
  std::string line = FormatBytes(static_cast<double>(p.BytesProcessed));
  if (totalBytes_ > 0) {
    line += fmt::format(" von {} ({:.0f} %)", FormatBytes(static_cast<double>(totalBytes_)),
                        100.0 * static_cast<double>(p.BytesProcessed) / static_cast<double>(totalBytes_));
  }
  line += fmt::format(", {} von {} Objekten, {}", objects_.load(), totalObjects_,
                      formatRate(p.ThroughputBytesPerSecond));
  if (p.ThroughputBytesPerSecond > 0 && totalBytes_ > p.BytesProcessed) {
    const double left = static_cast<double>(totalBytes_ - p.BytesProcessed) / p.ThroughputBytesPerSecond;
    line += ", noch " + FormatDuration(std::chrono::seconds(static_cast<int64_t>(std::ceil(left))));
  }
  std::lock_guard lock(printMutex_);
  // Checked under the lock, so a callback that arrives after Finish cannot draw the line again
  // below the command's final output.
  if (finished_) return;
  // Blanks at the end wipe what a longer earlier line left on the terminal.
  print(*env_.err, "\r  " + PadRight(line, 78) + "\r");
  shown_ = true;
}

// Wipes the progress line before printing, so the message stands on a clean row. The 80 blanks
// match what show draws: two of indentation and 78 of padded text. The line comes back with the
// next callback.
void ProgressLine::Report(std::string_view line) {
  std::lock_guard lock(printMutex_);
  if (shown_) print(*env_.err, "\r" + std::string(80, ' ') + "\r");
  shown_ = false;
  print(*env_.err, std::string(line) + "\n");
}

// May be called repeatedly: each call returns the current figures, but just the first can wipe the
// line, and after it show draws nothing. Report still works afterwards.
backupengine::Progress ProgressLine::Finish() {
  const backupengine::Progress p = reporter_->Snapshot();
  std::lock_guard lock(printMutex_);
  if (!finished_ && shown_) print(*env_.err, "\r" + std::string(80, ' ') + "\r");
  finished_ = true;
  return p;
}

}  // namespace holdrim::cli
