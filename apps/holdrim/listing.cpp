// `backups` and `ls`: the catalog of a repository and the entries of one backup, as aligned tables or as
// one JSON document.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <functional>
#include <nlohmann/json.hpp>

#include "backupengine/entry_reader.h"
#include "cli.h"
#include "common/bytes.h"
#include "common/flags.h"
#include "common/path.h"
#include "common/text.h"
#include "support.h"

namespace holdrim::cli {

namespace {

using json = nlohmann::ordered_json;

std::string typeName(const std::string& entryType) {
  if (entryType == repository::EntryTypeFile) return "Datei";
  if (entryType == repository::EntryTypeDirectory) return "Verzeichnis";
  if (entryType == repository::EntryTypeSymlink) return "Verweis";
  return displayName(entryType);
}

// The bytes a restore of the backup gives back. In format 2 the manifest (a small document) records them
// with its entry stream; the session's logical bytes there also count the entry stream's own chunks. In
// format 1 a full backup passed all its content through its session, so the catalog's logical bytes are that
// figure. An incremental one counts there only what it read, not the files it took over from its parent, and
// the catalog holds nothing else: its manifest is read and the sizes of its files are added up. Absent when
// the manifest cannot be read (verify tells why).
std::optional<int64_t> restorableBytes(const Context& ctx, repository::LocalRepository& repo,
                                       const repository::CatalogEntry& e) {
  const bool entryStream = repo.FormatVersion() >= repository::FormatVersionPacks;
  if (!entryStream && e.BackupType == repository::BackupTypeFull) return e.LogicalBytes;
  auto manifest = repo.ReadManifest(ctx, e.BackupID);
  if (!manifest) return std::nullopt;
  if (manifest->EntryStream) return manifest->EntryStream->ContentBytes;
  int64_t total = 0;
  for (const auto& entry : manifest->Entries) {
    if (entry.EntryType == repository::EntryTypeFile) total += entry.SizeBytes;
  }
  return total;
}

json catalogEntryJSON(const repository::CatalogEntry& e, std::optional<int64_t> restorable) {
  json j;
  j["backup_id"] = e.BackupID;
  j["chain_id"] = e.ChainID;
  j["parent_backup_id"] = e.ParentBackupID;
  j["backup_type"] = e.BackupType;
  j["source_type"] = e.SourceType;
  j["source_id"] = e.SourceID;
  j["source_name"] = e.SourceName;
  j["started_at"] = jsonTime(e.StartedAt);
  j["completed_at"] = jsonTime(e.CompletedAt);
  j["logical_bytes"] = e.LogicalBytes;
  j["stored_bytes"] = e.StoredBytes;
  j["chunk_count"] = e.ChunkCount;
  j["entry_count"] = e.EntryCount;
  j["immutable_until"] = e.ImmutableUntil ? json(jsonTime(*e.ImmutableUntil)) : json(nullptr);
  j["manifest_hash"] = e.ManifestHash;
  j["restorable_bytes"] = restorable ? json(*restorable) : json(nullptr);
  return j;
}

// A path as `ls` takes it: relative, without "./", a trailing slash or doubled slashes.
std::string cleanSelection(std::string_view path) {
  std::string clean = CleanPath(path);
  return clean == "." ? "" : clean;
}

bool isAtOrBelow(std::string_view path, std::string_view selection) {
  if (selection.empty()) return true;
  return path == selection ||
         (path.size() > selection.size() && path.starts_with(selection) && path[selection.size()] == '/');
}

}  // namespace

Status runBackupsCommand(const std::vector<std::string>& args, const CommandEnvironment& env) {
  FlagSet flags("backups", *env.err);
  const CommonFlags common = defineCommonFlags(flags);
  if (Status st = flags.Parse(args); !st) return st;
  if (!flags.Args().empty()) {
    return Fail(UsageError(fmt::format("unerwartetes argument {}", Quote(flags.Args().front()))));
  }
  SignalCancel signals(env.base);
  const Context& ctx = signals.context();

  auto opened = openRepository(ctx, env, common, false);
  if (!opened) return Fail(opened.error());
  auto entries = opened->repository->ListBackups(ctx);
  if (!entries) return Fail(entries.error());
  // The catalog keeps the newest first; listed here the newest comes last, where the eye ends.
  std::reverse(entries->begin(), entries->end());
  std::vector<std::optional<int64_t>> restorable;
  restorable.reserve(entries->size());
  for (const auto& e : *entries) {
    restorable.push_back(restorableBytes(ctx, *opened->repository, e));
    if (auto err = ctx.Err()) return Fail(*err);
  }

  if (*common.json) {
    json doc;
    doc["repository_id"] = opened->repository->GetDescriptor().RepositoryID;
    doc["backups"] = json::array();
    for (size_t i = 0; i < entries->size(); ++i) {
      doc["backups"].push_back(catalogEntryJSON((*entries)[i], restorable[i]));
    }
    return env.out->Write(AsBytes(commandJSON(env, doc)));
  }
  if (entries->empty()) {
    print(*env.out, "Das Repository enthält noch kein Backup.\n");
    return {};
  }
  // GRÖSSE is what a restore gives back, NEU ABGELEGT what the backup itself added to the repository.
  TableWriter table;
  table.Line("KENNUNG\tART\tERSTELLT\tELTERNBACKUP\tOBJEKTE\tGRÖSSE\tNEU ABGELEGT\tAUFBEWAHRUNG BIS");
  for (size_t i = 0; i < entries->size(); ++i) {
    const auto& e = (*entries)[i];
    table.Line(fmt::format("{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\n", displayName(e.BackupID),
                           displayName(e.BackupType), tableTime(e.CompletedAt),
                           e.ParentBackupID.empty() ? "—" : displayName(e.ParentBackupID), e.EntryCount,
                           restorable[i] ? FormatBytes(static_cast<double>(*restorable[i])) : "?",
                           FormatBytes(static_cast<double>(e.StoredBytes)),
                           e.ImmutableUntil ? tableTime(*e.ImmutableUntil) : "—"));
  }
  return env.out->Write(AsBytes(table.Render()));
}

Status runListCommand(const std::vector<std::string>& args, const CommandEnvironment& env) {
  FlagSet flags("ls", *env.err);
  const CommonFlags common = defineCommonFlags(flags);
  std::string* backup = flags.String("backup", "", "Kennung des Backups");
  if (Status st = flags.Parse(args); !st) return st;
  if (backup->empty()) return Fail(UsageError("--backup ist erforderlich"));
  if (flags.Args().size() > 1) {
    return Fail(
        UsageError(fmt::format("ls nimmt höchstens einen pfad, nicht auch {}", Quote(flags.Args()[1]))));
  }
  const std::string selection = flags.Args().empty() ? "" : cleanSelection(flags.Args().front());
  SignalCancel signals(env.base);
  const Context& ctx = signals.context();

  // An entry stream of an encrypted repository is sealed with its data key: the key ring is taken when it is
  // given, and asked for when the stream needs it.
  auto opened = openRepository(ctx, env, common, true);
  if (!opened) return Fail(opened.error());
  auto read = opened->repository->ReadManifest(ctx, *backup);
  if (!read) return Fail(read.error());
  const auto manifest = std::make_shared<const repository::Manifest>(std::move(*read));
  // The entries of either format, one at a time (an entry stream of format 2 is read through its chunks),
  // in two passes: the first reads every entry to the stream's checked end and measures the columns, the
  // second prints. So nothing is printed of a stream that is damaged or cut short, and no list of the
  // entries is kept.
  auto pass = [&](const std::function<void(const repository::ManifestEntry&)>& shown) -> Status {
    auto entries = backupengine::NewManifestEntryReader(opened->repository, opened->secrets, manifest);
    if (!entries) return Fail(withKeyRingHint(entries.error(), *opened));
    for (repository::ManifestEntry entry;;) {
      auto more = (*entries)->Next(ctx, entry);
      if (!more) return Fail(withKeyRingHint(more.error(), *opened));
      if (!*more) return {};
      if (isAtOrBelow(entry.Path, selection)) shown(entry);
    }
  };
  const auto cells = [](const repository::ManifestEntry& e) {
    // Control characters in a name or a link target (tabs and line breaks would also break the table)
    // are shown quoted and escaped, never written to the terminal.
    std::string path = displayName(e.Path);
    if (!e.LinkTarget.empty()) path += " -> " + displayName(e.LinkTarget);
    return std::array<std::string, 5>{
        typeName(e.EntryType), e.Mode.empty() ? "—" : displayName(e.Mode),
        e.EntryType == repository::EntryTypeFile ? std::to_string(e.SizeBytes) : "—", tableTime(e.ModifiedAt),
        std::move(path)};
  };
  const std::array<std::string, 5> header{"ART", "RECHTE", "GRÖSSE", "GEÄNDERT", "PFAD"};
  std::array<size_t, 4> widths{};
  const auto measure = [&](const std::array<std::string, 5>& row) {
    for (size_t c = 0; c < widths.size(); ++c) widths[c] = std::max(widths[c], CharCount(row[c]));
  };
  measure(header);
  int64_t count = 0;
  if (auto st = pass([&](const repository::ManifestEntry& e) {
        ++count;
        if (!*common.json) measure(cells(e));
      });
      !st) {
    return st;
  }
  if (!selection.empty() && count == 0) {
    return Fail(fmt::format("der pfad {} kommt im backup {} nicht vor", Quote(selection), *backup));
  }

  // The output goes out in pieces as it grows.
  std::string out;
  Status written;
  const auto flush = [&](bool last) {
    if (written && (last || out.size() >= (64 << 10))) {
      written = env.out->Write(AsBytes(out));
      out.clear();
    }
  };
  if (*common.json) {
    // The document jsonDocument gives of {"backup_id", "entries": [...]}, written entry by entry.
    const auto dumped = [](const json& j) {
      return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    };
    if (count == 0) {
      json doc;
      doc["backup_id"] = manifest->BackupID;
      doc["entries"] = json::array();
      return env.out->Write(AsBytes(commandJSON(env, doc)));
    }
    out = "{\n  \"backup_id\": " + dumped(json(manifest->BackupID)) + ",\n  \"entries\": ";
    out += "[\n";
    bool first = true;
    auto st = pass([&](const repository::ManifestEntry& e) {
      json j;
      putName(j, "path", e.Path);
      j["type"] = e.EntryType;
      j["mode"] = e.Mode;
      j["size_bytes"] = e.SizeBytes;
      j["modified_at"] = jsonTime(e.ModifiedAt);
      if (!e.LinkTarget.empty()) putName(j, "link_target", e.LinkTarget);
      if (!first) out += ",\n";
      first = false;
      // Each line of the entry's own document one level deeper.
      const std::string text = dumped(j);
      out += "    ";
      for (const char c : text) {
        out.push_back(c);
        if (c == '\n') out += "    ";
      }
      flush(false);
    });
    if (!st) return st;
    // What follows the entries (the requests to an object store) is the rest of commandJSON's document.
    const std::string rest = commandJSON(env, json::object());
    out += "\n  ]";
    if (rest.size() > 3 && rest.starts_with("{\n"))
      out += ",\n" + rest.substr(2);
    else
      out += "\n}\n";
    flush(true);
    return written;
  }
  const auto row = [&](const std::array<std::string, 5>& r) {
    for (size_t c = 0; c < widths.size(); ++c) out += PadRight(r[c], widths[c] + 2);
    out += r[4];
    out.push_back('\n');
    flush(false);
  };
  row(header);
  if (auto st = pass([&](const repository::ManifestEntry& e) { row(cells(e)); }); !st) return st;
  flush(true);
  return written;
}

}  // namespace holdrim::cli
