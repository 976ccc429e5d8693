// `init`: creates a repository as the repository package does it (descriptor, layout, first catalog), and
// for an encrypted one its data key, sealed with the current key of the key ring in the environment. The
// repository is of format 2 (packs, index files, entry streams) unless --format 1 asks for the earlier one,
// for a repository shared with a writer that knows only that.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "cli.h"
#include "common/path.h"
#include "platform/config/config.h"
#include "support.h"

namespace holdrim::cli {

namespace {

using json = nlohmann::ordered_json;

struct initSettings {
  repository::CreateOptions options;
  bool encryption = false;
};

Result<initSettings> settingsFrom(const std::string& kind, bool immutable, bool encryption,
                                  const std::string& retention, const std::string& format) {
  initSettings s;
  if (format == "1") {
    s.options.FormatVersion = repository::FormatVersionFiles;
  } else if (format == "2") {
    s.options.FormatVersion = repository::FormatVersionPacks;
  } else {
    return Fail(fmt::format("--format: unbekanntes format {} (1 oder 2)", Quote(format)));
  }
  if (kind == "standard") {
    s.options.Kind = "";  // the package's default kind, "local"
  } else if (kind == repository::RepositoryKindHardenedLinux) {
    s.options.Kind = kind;
  } else {
    return Fail(fmt::format("--kind: unbekannte art {} (standard oder hardened_linux)", Quote(kind)));
  }
  s.options.Immutable = immutable;
  const bool protectedRepository = immutable || kind == repository::RepositoryKindHardenedLinux;
  if (!retention.empty()) {
    const auto period = config::ParseDuration(retention);
    if (!period || *period < std::chrono::seconds(1)) {
      return Fail(
          fmt::format("--retention: {} ist keine dauer von mindestens einer sekunde (zum beispiel 720h)",
                      Quote(retention)));
    }
    // Retention dates are recorded and enforced on immutable repositories only; elsewhere the setting would
    // promise a protection nothing gives.
    if (!protectedRepository) {
      return Fail(
          "--retention gilt nur für ein unveränderliches repository (--immutable oder --kind "
          "hardened_linux)");
    }
    s.options.Retention = *period;
  }
  s.options.EncryptionRequired = encryption;
  s.encryption = encryption;
  s.options.CreatedByVersion = std::string("holdrim ") + kVersion;
  return s;
}

}  // namespace

Status runInitCommand(const std::vector<std::string>& args, const CommandEnvironment& env) {
  FlagSet flags("init", *env.err);
  const CommonFlags common = defineCommonFlags(flags);
  std::string* kind = flags.String("kind", "standard", "Art des Repositorys: standard oder hardened_linux");
  bool* immutable = flags.Bool("immutable", false, "Gespeicherte Objekte gegen Löschung schützen");
  bool* encryption =
      flags.Bool("encryption", false, "Chunks verschlüsseln (Schlüsselbund aus HOLDRIM_ENCRYPTION_KEYS)");
  std::string* retention =
      flags.String("retention", "", "Aufbewahrungsfrist jedes Backups, z. B. 720h (nur unveränderlich)");
  std::string* format =
      flags.String("format", "2",
                   "Formatversion des Repositorys: 2, oder 1 für ein Repository, das auch ein "
                   "Programm beschreibt, das nur Format 1 kennt");
  if (Status st = flags.Parse(args); !st) return st;
  if (!flags.Args().empty())
    return Fail(UsageError(fmt::format("unerwartetes argument {}", Quote(flags.Args().front()))));
  SignalCancel signals(env.base);
  const Context& ctx = signals.context();

  auto settings = settingsFrom(*kind, *immutable, *encryption, *retention, *format);
  if (!settings) return Fail(settings.error());
  auto path = repositoryPath(env, *common.repository);
  if (!path) return Fail(path.error());
  // The key ring is checked before anything is created, so that a refused key ring leaves no repository.
  std::shared_ptr<const crypto::SecretStore> secrets;
  if (settings->encryption) {
    auto store = secretStoreFromEnvironment(env);
    if (!store) return Fail(store.error());
    if (!*store) return Fail("--encryption braucht den schlüsselbund in HOLDRIM_ENCRYPTION_KEYS");
    secrets = std::move(*store);
  }
  if (repository::IsObjectStoreLocation(*path)) {
    // In object storage only format 2 exists (Create says so for --format 1); the name is the prefix's
    // last element, or the bucket.
    settings->options.Name = LastElement(std::string(TrimSpace(*path)));
  } else if (auto absolute = AbsolutePath(*path)) {
    settings->options.Name = LastElement(*absolute);
  }
  settings->options.FileSystem = env.fileSystem;
  auto store = objectStoreSettings(env, common);
  if (!store) return Fail(store.error());
  settings->options.ObjectStore = std::move(*store);

  auto created = repository::Create(ctx, *path, commandLogger(env), settings->options);
  if (!created) return Fail(created.error());
  repository::LocalRepositoryPtr repo = std::move(*created);
  noteStorage(env, repo->storage());
  std::string keyVersion;
  if (secrets) {
    if (auto key = repo->LoadOrCreateDataKey(ctx, *secrets); !key) {
      return Fail(Wrap(key.error(), "das repository wurde angelegt, sein datenschlüssel aber nicht: %w"));
    }
    if (auto version = repo->DataKeyVersion()) keyVersion = *version;
  }
  if (auto st = repo->Close(); !st) return st;

  const repository::Descriptor& d = repo->GetDescriptor();
  if (*common.json) {
    json doc;
    doc["path"] = repo->RootPath();
    doc["repository_id"] = d.RepositoryID;
    doc["kind"] = d.Kind;
    doc["format_version"] = d.FormatVersion;
    doc["immutable"] = d.Immutable;
    doc["retention_seconds"] =
        d.Immutable ? std::chrono::duration_cast<std::chrono::seconds>(d.RetentionPeriod()).count() : 0;
    doc["encrypted"] = secrets != nullptr;
    if (!keyVersion.empty()) doc["key_version"] = keyVersion;
    print(*env.out, commandJSON(env, doc));
    return {};
  }
  std::string text = fmt::format("Repository angelegt: {}\n  Kennung: {}\n  Art: {}\n  Format: {}\n",
                                 repo->RootPath(), d.RepositoryID, d.Kind, d.FormatVersion);
  if (d.Immutable) {
    text += fmt::format("  Unveränderlich: ja, jedes Backup bleibt {} erhalten\n",
                        FormatDuration(d.RetentionPeriod()));
  } else {
    text += "  Unveränderlich: nein\n";
  }
  text += secrets
              ? fmt::format("  Verschlüsselt: ja, Datenschlüssel gesichert mit Schlüssel {}\n", keyVersion)
              : "  Verschlüsselt: nein\n";
  print(*env.out, text);
  return {};
}

}  // namespace holdrim::cli
