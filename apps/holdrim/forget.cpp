// `forget` and `prune`: taking backups out of a repository, and giving back the space of the chunks no
// backup refers to any more. Both hold the writer lock for their whole run (a dry run opens the repository
// read-only and changes nothing); the order of their steps is the repository package's (maintenance.h).
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>
#include <set>

#include "backupengine/entry_references.h"
#include "cli.h"
#include "common/bytes.h"
#include "common/flags.h"
#include "repository/maintenance.h"
#include "repository/retention.h"
#include "support.h"

namespace holdrim::cli {

namespace {

using json = nlohmann::ordered_json;

Result<int> keepCount(const std::string& flag, const std::string& text) {
  if (text.empty()) return 0;
  int value = -1;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 0) {
    return Fail(UsageError(fmt::format("--{} muss eine ganze zahl ab 0 sein, war {}", flag, Quote(text))));
  }
  return value;
}

std::string listOf(const std::vector<std::string>& ids) {
  std::string out;
  for (const auto& id : ids) out += (out.empty() ? "" : ", ") + displayName(id);
  return out;
}

struct forgetReport {
  bool dryRun = false;
  bool byPolicy = false;
  repository::ForgetPlan plan;
  std::vector<std::string> earlierRemoved;
};

void printForgetText(const CommandEnvironment& env, const forgetReport& r) {
  std::string out;
  if (!r.earlierRemoved.empty()) {
    out += "Ein unterbrochenes Vergessen wurde abgeschlossen; entfernt: " + listOf(r.earlierRemoved) + "\n";
  }
  if (r.byPolicy) {
    out += fmt::format("Behalten ({}):\n", r.plan.Kept.size());
    TableWriter table;
    for (const auto& d : r.plan.Kept) {
      std::string reasons;
      for (const auto& reason : d.Reasons) reasons += (reasons.empty() ? "" : ", ") + reason;
      table.Line(fmt::format("  {}\t{}\t{}\n", displayName(d.Entry.BackupID), tableTime(d.Entry.CompletedAt),
                             reasons));
    }
    out += table.Render();
  }
  out += fmt::format("{} ({}):\n", r.dryRun ? "Würde entfernen" : "Entfernt", r.plan.Removed.size());
  TableWriter removed;
  for (const auto& c : r.plan.Removed) {
    removed.Line(
        fmt::format("  {}\t{}\n", c.BackupID, IsZeroTime(c.CompletedAt) ? "—" : tableTime(c.CompletedAt)));
  }
  out += removed.Render();
  if (!r.plan.Retained.empty()) {
    out += fmt::format("Aufbewahrungspflichtig, nicht entfernt ({}):\n", r.plan.Retained.size());
    TableWriter table;
    for (const auto& c : r.plan.Retained) {
      table.Line(fmt::format("  {}\t{}\taufzubewahren bis {}\n", c.BackupID, tableTime(c.CompletedAt),
                             tableTime(*c.RetainedUntil)));
    }
    out += table.Render();
  }
  if (r.dryRun) {
    out +=
        fmt::format("Probelauf: {} Backups würden entfernt; nichts wurde geändert\n", r.plan.Removed.size());
  } else {
    out += fmt::format("Vergessen: {} Backups entfernt; ihren Platz gibt holdrim prune frei\n",
                       r.plan.Removed.size());
  }
  print(*env.out, out);
}

void printForgetJSON(const CommandEnvironment& env, const forgetReport& r) {
  const auto candidate = [](const repository::ForgetCandidate& c) {
    json j{{"backup_id", c.BackupID},
           {"completed_at", IsZeroTime(c.CompletedAt) ? json(nullptr) : json(jsonTime(c.CompletedAt))}};
    j["retained_until"] = c.RetainedUntil ? json(jsonTime(*c.RetainedUntil)) : json(nullptr);
    return j;
  };
  json doc;
  doc["dry_run"] = r.dryRun;
  json kept = json::array();
  for (const auto& d : r.plan.Kept) {
    kept.push_back(json{{"backup_id", d.Entry.BackupID},
                        {"completed_at", jsonTime(d.Entry.CompletedAt)},
                        {"reasons", d.Reasons}});
  }
  doc["kept"] = std::move(kept);
  json removed = json::array();
  for (const auto& c : r.plan.Removed) removed.push_back(candidate(c));
  doc["removed"] = std::move(removed);
  json retained = json::array();
  for (const auto& c : r.plan.Retained) retained.push_back(candidate(c));
  doc["retained"] = std::move(retained);
  doc["earlier_removed"] = r.earlierRemoved;
  print(*env.out, commandJSON(env, doc));
}

// The --keep rules as a policy, and whether any of them was given.
struct keepRuleSet {
  repository::KeepPolicy policy;
  bool anyRule = false;
};

Result<keepRuleSet> keepRules(const std::string& last, const std::string& daily, const std::string& weekly,
                              const std::string& monthly) {
  keepRuleSet rules;
  const std::pair<const char*, const std::string*> counts[] = {
      {"keep-last", &last}, {"keep-daily", &daily}, {"keep-weekly", &weekly}, {"keep-monthly", &monthly}};
  int* targets[] = {&rules.policy.Last, &rules.policy.Daily, &rules.policy.Weekly, &rules.policy.Monthly};
  for (size_t i = 0; i < 4; ++i) {
    auto n = keepCount(counts[i].first, *counts[i].second);
    if (!n) return Fail(n.error());
    *targets[i] = *n;
    rules.anyRule = rules.anyRule || !counts[i].second->empty();
  }
  return rules;
}

}  // namespace

Status runForgetCommand(const std::vector<std::string>& args, const CommandEnvironment& env) {
  FlagSet flags("forget", *env.err);
  const CommonFlags common = defineCommonFlags(flags);
  std::vector<std::string>* backups = flags.StringList(
      "backup", "Dieses Backup entfernen (mehrfach möglich; weitere Kennungen dürfen folgen)");
  std::string* keepLast = flags.String("keep-last", "", "Die letzten N Backups jeder Quelle behalten");
  std::string* keepDaily =
      flags.String("keep-daily", "", "Das jüngste Backup jedes der letzten N Tage behalten");
  std::string* keepWeekly =
      flags.String("keep-weekly", "", "Das jüngste Backup jeder der letzten N Wochen behalten");
  std::string* keepMonthly =
      flags.String("keep-monthly", "", "Das jüngste Backup jedes der letzten N Monate behalten");
  bool* dryRun = flags.Bool("dry-run", false, "Nur zeigen, was entfernt würde");
  if (Status st = flags.Parse(args); !st) return st;
  // "--backup A B" as "--backup A --backup B": once --backup is given, the other arguments name backups too.
  if (!flags.Args().empty()) {
    if (backups->empty()) {
      return Fail(
          UsageError(fmt::format("unerwartetes argument {} (backups nennt --backup, etwa --backup a b)",
                                 Quote(flags.Args().front()))));
    }
    backups->insert(backups->end(), flags.Args().begin(), flags.Args().end());
  }

  auto rules = keepRules(*keepLast, *keepDaily, *keepWeekly, *keepMonthly);
  if (!rules) return Fail(rules.error());
  const repository::KeepPolicy& policy = rules->policy;
  const bool anyRule = rules->anyRule;
  if (!backups->empty() && anyRule) {
    return Fail(UsageError("--backup und die --keep-regeln schließen einander aus"));
  }
  if (backups->empty() && !anyRule) {
    return Fail(UsageError("--backup oder mindestens eine --keep-regel ist anzugeben"));
  }
  if (anyRule && policy.KeepsNothing()) {
    return Fail(UsageError("die --keep-regeln behalten kein backup; einzelne backups entfernt --backup"));
  }

  SignalCancel signals(env.base);
  const Context& ctx = signals.context();
  auto opened =
      *dryRun ? openRepository(ctx, env, common, false) : openWritableRepository(ctx, env, common, false);
  if (!opened) return Fail(opened.error());
  repository::LocalRepository& repo = *opened->repository;

  forgetReport report;
  report.dryRun = *dryRun;
  report.byPolicy = anyRule;
  auto plan = anyRule ? repository::PlanForgetByPolicy(ctx, repo, policy)
                      : repository::PlanForget(ctx, repo, *backups);
  if (!plan) return Fail(plan.error());
  report.plan = std::move(*plan);

  if (!*dryRun && (!report.plan.Removed.empty() || anyRule)) {
    std::vector<std::string> ids;
    for (const auto& c : report.plan.Removed) ids.push_back(c.BackupID);
    auto forgotten = repository::ForgetBackups(ctx, repo, ids);
    if (!forgotten) return Fail(forgotten.error());
    report.earlierRemoved = std::move(forgotten->EarlierRemoved);
  }
  if (auto st = repo.Close(); !st) return st;
  if (*common.json) {
    printForgetJSON(env, report);
  } else {
    printForgetText(env, report);
  }
  return {};
}

namespace {

// --max-unused: a percentage of 0 to 100, with or without "%", or "unlimited" (never rewrite).
Result<double> maxUnused(const std::string& text) {
  if (text == "unlimited") return 100.0;
  std::string_view number = text;
  if (number.ends_with('%')) number.remove_suffix(1);
  double value = -1;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (number.empty() || ec != std::errc() || end != number.data() + number.size() || !(value >= 0) ||
      value > 100) {
    return Fail(UsageError(fmt::format(
        "--max-unused muss ein anteil von 0 bis 100 prozent sein (etwa 5%) oder unlimited, war {}",
        Quote(text))));
  }
  return value;
}

void printPruneJSON(const CommandEnvironment& env, const repository::PruneResult& r, bool dryRun, bool packed,
                    std::chrono::nanoseconds elapsed) {
  const int64_t freed = r.ChunkBytesFreed + r.LeftoverBytesFreed;
  json doc;
  doc["dry_run"] = dryRun;
  doc["manifests_read"] = r.ManifestsRead;
  doc["chunks_kept"] = r.ChunksKept;
  doc["chunks_removed"] = r.ChunksRemoved;
  doc["chunk_bytes_freed"] = r.ChunkBytesFreed;
  if (packed) {
    doc["packs_removed"] = r.PacksRemoved;
    doc["packs_rewritten"] = r.PacksRewritten;
    doc["pack_bytes_removed"] = r.PackBytesRemoved;
    doc["packs_written"] = r.PacksWritten;
    doc["pack_bytes_written"] = r.PackBytesWritten;
    doc["bytes_copied"] = r.BytesCopied;
    doc["packs_retained"] = r.PacksRetained;
    doc["damaged_packs_kept"] = r.DamagedPacksKept;
    doc["index_written"] = r.IndexWritten;
    doc["index_files_removed"] = r.IndexFilesRemoved;
    doc["index_files_retained"] = r.IndexFilesRetained;
    doc["objects_still_locked"] = r.ObjectsStillLocked;
  }
  json leftovers = json::array();
  for (const auto& l : r.LeftoversRemoved) leftovers.push_back(json{{"kind", l.Kind}, {"path", l.Path}});
  doc["leftovers_removed"] = std::move(leftovers);
  doc["leftover_bytes_freed"] = r.LeftoverBytesFreed;
  doc["bytes_freed"] = freed;
  doc["referenced_chunks_missing"] = r.ReferencedChunksMissing;
  doc["earlier_removed"] = r.EarlierRemoved;
  doc["duration_seconds"] = std::chrono::duration<double>(elapsed).count();
  print(*env.out, commandJSON(env, doc));
}

void printPruneText(const CommandEnvironment& env, const repository::PruneResult& r, bool dryRun, bool packed,
                    std::chrono::nanoseconds elapsed) {
  const auto bytes = [](int64_t n) { return FormatBytes(static_cast<double>(n)); };
  std::string out;
  if (!r.EarlierRemoved.empty()) {
    out += "Ein unterbrochenes Vergessen wurde abgeschlossen; entfernt: " + listOf(r.EarlierRemoved) + "\n";
  }
  if (dryRun) out += "Probelauf: nichts wurde entfernt.\n";
  const std::string removed = dryRun ? "Würde entfernen" : "Entfernt";
  if (packed) {
    out +=
        fmt::format("{}: {} Pack-Dateien, die keinen gebrauchten Chunk enthalten\n", removed, r.PacksRemoved);
    out += fmt::format(
        "{}: {} Pack-Dateien, deren gebrauchte Chunks ({}) in {}{} neue Pack-Dateien kopiert {}\n",
        dryRun ? "Würde neu schreiben" : "Neu geschrieben", r.PacksRewritten, bytes(r.BytesCopied),
        dryRun && r.PacksWritten > 0 ? "etwa " : "", r.PacksWritten, dryRun ? "würden" : "wurden");
    out +=
        fmt::format("Nicht mehr im Index: {} Chunks, auf die kein Backup mehr verweist\n", r.ChunksRemoved);
    out += fmt::format("{}: {} Überreste unterbrochener Vorgänge ({})\n", removed, r.LeftoversRemoved.size(),
                       bytes(r.LeftoverBytesFreed));
  } else {
    out += fmt::format("{}: {} Chunks ({}), {} Überreste unterbrochener Vorgänge ({})\n", removed,
                       r.ChunksRemoved, bytes(r.ChunkBytesFreed), r.LeftoversRemoved.size(),
                       bytes(r.LeftoverBytesFreed));
  }
  for (const auto& l : r.LeftoversRemoved) out += "  " + displayName(l.Path) + ": " + leftoverText(l) + "\n";
  out += fmt::format("Behalten: {} Chunks, auf die {} Manifeste verweisen\n", r.ChunksKept, r.ManifestsRead);
  if (r.PacksRetained > 0 || r.IndexFilesRetained > 0) {
    out += fmt::format(
        "Hinweis: {} Pack-Dateien und {} Indexdateien bleiben unverändert, da Backups innerhalb ihrer "
        "Aufbewahrungsfrist sie brauchen\n",
        r.PacksRetained, r.IndexFilesRetained);
  }
  if (r.ObjectsStillLocked > 0) {
    out += fmt::format(
        "Hinweis: {} Dateien, die kein Backup mehr braucht, hält der Objektspeicher bis zum Ende ihrer "
        "Aufbewahrungsfrist; ein späteres prune entfernt sie\n",
        r.ObjectsStillLocked);
  }
  for (const auto& p : r.DamagedPacksKept) {
    out += "Hinweis: die beschädigte Pack-Datei " + p +
           " wurde nicht neu geschrieben und bleibt, wie sie ist; holdrim verify --read-data nennt die "
           "betroffenen "
           "Backups\n";
  }
  if (r.ReferencedChunksMissing > 0) {
    out += fmt::format(
        "Hinweis: {} Chunks, auf die Manifeste verweisen, fehlen; holdrim verify nennt die betroffenen "
        "Backups\n",
        r.ReferencedChunksMissing);
  }
  out += fmt::format("{}: {} in {}\n", dryRun ? "Würde freigeben" : "Freigegeben",
                     bytes(r.ChunkBytesFreed + r.LeftoverBytesFreed), formatElapsed(elapsed));
  print(*env.out, out);
}

}  // namespace

Status runPruneCommand(const std::vector<std::string>& args, const CommandEnvironment& env) {
  FlagSet flags("prune", *env.err);
  const CommonFlags common = defineCommonFlags(flags);
  bool* dryRun = flags.Bool("dry-run", false, "Nur zeigen, was entfernt würde");
  std::string* unused = flags.String(
      "max-unused", "5%",
      "Pack-Dateien mit mehr ungenutztem Anteil (in Prozent, oder unlimited) werden neu geschrieben");
  if (Status st = flags.Parse(args); !st) return st;
  if (!flags.Args().empty())
    return Fail(UsageError(fmt::format("unerwartetes argument {}", Quote(flags.Args().front()))));
  auto limit = maxUnused(*unused);
  if (!limit) return Fail(limit.error());
  SignalCancel signals(env.base);
  const Context& ctx = signals.context();
  const auto started = std::chrono::steady_clock::now();

  // In format 2 the key ring opens the data key that names the chunks and seals the entry streams.
  auto opened =
      *dryRun ? openRepository(ctx, env, common, true) : openWritableRepository(ctx, env, common, true);
  if (!opened) return Fail(opened.error());
  const bool packed = opened->repository->FormatVersion() >= repository::FormatVersionPacks;
  repository::PruneOptions options;
  options.DryRun = *dryRun;
  options.MaxUnusedPercent = *limit;
  options.References = backupengine::NewEntryReferences(opened->repository, opened->secrets);
  auto pruned = repository::Prune(ctx, *opened->repository, options);
  if (!pruned) return Fail(withKeyRingHint(pruned.error(), *opened));
  if (auto st = opened->repository->Close(); !st) return st;
  const auto elapsed = std::chrono::steady_clock::now() - started;
  if (*common.json) {
    printPruneJSON(env, *pruned, *dryRun, packed, elapsed);
  } else {
    printPruneText(env, *pruned, *dryRun, packed, elapsed);
  }
  return {};
}

}  // namespace holdrim::cli
