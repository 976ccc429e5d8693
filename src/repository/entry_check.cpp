// The entries a restore refuses, found in two passes over the manifest: the first notes where each path
// occurs first, the second judges every entry against that.
#include "repository/entry_check.h"

#include <fmt/format.h>

#include <optional>
#include <unordered_map>

#include "common/text.h"
#include "repository/errors.h"
#include "repository/internal/format.h"

namespace holdrim::repository {

const Error ErrPathEscapes("der pfad führt aus dem zielverzeichnis hinaus");

Result<std::vector<std::string>> SplitEntryPath(std::string_view path) {
  if (path.empty()) return Fail(Wrap(ErrPathEscapes, "%w: der pfad ist leer"));
  if (path.front() == '/') return Fail(Wrap(ErrPathEscapes, "%w: der pfad ist absolut"));
  if (path.find('\0') != std::string_view::npos) {
    return Fail(Wrap(ErrPathEscapes, "%w: der pfad enthält ein nullzeichen"));
  }
  std::vector<std::string> elements;
  size_t start = 0;
  for (;;) {
    const size_t slash = path.find('/', start);
    const std::string_view element =
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (element.empty() || element == "." || element == "..") {
      return Fail(Wrap(ErrPathEscapes, "%w: der pfad enthält das element {}", Quote(element)));
    }
    elements.emplace_back(element);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return elements;
}

namespace {

struct refusal {
  std::string kind;
  Error problem;
  std::string chunk;
};

Error damaged(std::string_view why) {
  return Wrap(ErrManifestCorrupted, "%w: {}", why);
}

// The first element of the path (a proper prefix) that is a link or a file of the backup.
std::optional<refusal> belowNonDirectory(
    const ManifestEntry& e, const std::unordered_map<std::string_view, const ManifestEntry*>& first) {
  const std::string_view path = e.Path;
  for (size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
    const std::string_view prefix = path.substr(0, slash);
    auto it = first.find(prefix);
    if (it == first.end()) continue;
    if (it->second->EntryType == EntryTypeSymlink) {
      return refusal{RefusalBelowSymlink,
                     Wrap(ErrPathEscapes, "%w: {} ist ein symbolischer verweis", Quote(prefix)), ""};
    }
    if (it->second->EntryType == EntryTypeFile) {
      return refusal{RefusalBelowFile,
                     damaged(fmt::format("{} ist im backup eine datei, kein verzeichnis", Quote(prefix))),
                     ""};
    }
  }
  return std::nullopt;
}

// The chunk list of a file against itself and the file's size: every length and stored length within
// what a restore reads, every chunk starting where the one before it ended, the lengths adding up to the
// size. With lengths at most kMaximumChunkLength the sum cannot overflow before the memory of the list
// runs out; it is checked all the same.
std::optional<refusal> checkChunks(const ManifestEntry& e) {
  int64_t expected = 0;
  for (size_t i = 0; i < e.Chunks.size(); ++i) {
    const ChunkReference& c = e.Chunks[i];
    const size_t position = i + 1;
    if (auto st = validateChunkIdentifier(c.Identifier); !st) {
      return refusal{RefusalChunkLayout,
                     damaged(fmt::format("der chunk an stelle {} hat die kennung {} ({})", position,
                                         Quote(c.Identifier), st.error().Text())),
                     ""};
    }
    if (c.LogicalLength < 0 || c.LogicalLength > kMaximumChunkLength) {
      return refusal{
          RefusalChunkLayout,
          damaged(fmt::format("der chunk {} an stelle {} hat die länge {}, erlaubt sind 0 bis {} byte",
                              c.Identifier, position, c.LogicalLength, kMaximumChunkLength)),
          c.Identifier};
    }
    if (c.StoredLength < 0 || c.StoredLength > kMaximumStoredBlockLength) {
      return refusal{
          RefusalChunkLayout,
          damaged(fmt::format("der chunk {} an stelle {} nennt {} gespeicherte byte, erlaubt sind 0 bis {}",
                              c.Identifier, position, c.StoredLength, kMaximumStoredBlockLength)),
          c.Identifier};
    }
    if (c.LogicalOffset != expected) {
      return refusal{RefusalChunkLayout,
                     damaged(fmt::format("der chunk {} an stelle {} beginnt bei byte {}, erwartet wird {}",
                                         c.Identifier, position, c.LogicalOffset, expected)),
                     c.Identifier};
    }
    if (__builtin_add_overflow(expected, c.LogicalLength, &expected)) {
      return refusal{RefusalSize, damaged("die längen der chunks übersteigen jede dateigröße"), ""};
    }
  }
  if (e.SizeBytes != expected) {
    return refusal{RefusalSize,
                   damaged(fmt::format("die datei hat laut manifest {} byte, ihre chunks ergeben {}",
                                       e.SizeBytes, expected)),
                   ""};
  }
  return std::nullopt;
}

std::optional<refusal> checkEntry(const ManifestEntry& e,
                                  const std::unordered_map<std::string_view, const ManifestEntry*>& first) {
  if (auto elements = SplitEntryPath(e.Path); !elements) return refusal{RefusalPath, elements.error(), ""};
  if (e.EntryType != EntryTypeFile && e.EntryType != EntryTypeDirectory && e.EntryType != EntryTypeSymlink) {
    return refusal{RefusalEntryType,
                   damaged(fmt::format("die objektart {} ist unbekannt", Quote(e.EntryType))), ""};
  }
  if (first.at(e.Path) != &e) {
    return refusal{RefusalDuplicatePath, damaged("der pfad kommt im backup mehrfach vor"), ""};
  }
  if (auto below = belowNonDirectory(e, first)) return below;
  if (e.EntryType == EntryTypeSymlink) {
    if (e.LinkTarget.empty()) return refusal{RefusalLinkTarget, damaged("der verweis hat kein ziel"), ""};
    if (e.LinkTarget.find('\0') != std::string::npos) {
      return refusal{RefusalLinkTarget, damaged("das ziel des verweises enthält ein nullzeichen"), ""};
    }
  }
  if (e.EntryType == EntryTypeFile) return checkChunks(e);
  return std::nullopt;
}

}  // namespace

std::vector<EntryRefusal> CheckManifestEntries(const Manifest& manifest) {
  std::unordered_map<std::string_view, const ManifestEntry*> first;
  first.reserve(manifest.Entries.size());
  for (const ManifestEntry& e : manifest.Entries) first.try_emplace(e.Path, &e);
  std::vector<EntryRefusal> out;
  for (size_t i = 0; i < manifest.Entries.size(); ++i) {
    if (auto r = checkEntry(manifest.Entries[i], first)) {
      out.push_back({i, std::move(r->kind), std::move(r->problem), std::move(r->chunk)});
    }
  }
  return out;
}

std::optional<EntryRefusal> EntryStreamCheck::Check(const ManifestEntry& e, size_t index) {
  auto refused = [&](refusal r) {
    return std::optional<EntryRefusal>(
        EntryRefusal{index, std::move(r.kind), std::move(r.problem), std::move(r.chunk)});
  };
  if (!first_ && !(previous_ < e.Path)) {
    return refused({RefusalPathOrder,
                    damaged(fmt::format("der pfad steht im eintragsstrom nicht hinter dem vorigen {}",
                                        Quote(previous_))),
                    ""});
  }
  previous_ = e.Path;
  first_ = false;
  // Links and files that no later path can lie below any more: those that are no prefix of this path, or
  // whose name this path extends by a byte after "/" (every later path does so too).
  const std::string_view path = e.Path;
  while (!chain_.empty()) {
    const std::string& q = chain_.back().path;
    if (path.size() > q.size() && path.starts_with(q) && static_cast<unsigned char>(path[q.size()]) <= '/')
      break;
    chain_.pop_back();
  }
  std::optional<refusal> found;
  if (auto elements = SplitEntryPath(e.Path); !elements) {
    found = refusal{RefusalPath, elements.error(), ""};
  } else if (e.EntryType != EntryTypeFile && e.EntryType != EntryTypeDirectory &&
             e.EntryType != EntryTypeSymlink) {
    found = refusal{RefusalEntryType,
                    damaged(fmt::format("die objektart {} ist unbekannt", Quote(e.EntryType))), ""};
  } else {
    // The shortest link or file the path lies below, as the check of a whole manifest finds it.
    for (const auto& above : chain_) {
      if (path[above.path.size()] != '/') continue;
      if (above.link) {
        found = refusal{RefusalBelowSymlink,
                        Wrap(ErrPathEscapes, "%w: {} ist ein symbolischer verweis", Quote(above.path)), ""};
      } else {
        found = refusal{
            RefusalBelowFile,
            damaged(fmt::format("{} ist im backup eine datei, kein verzeichnis", Quote(above.path))), ""};
      }
      break;
    }
    if (!found && e.EntryType == EntryTypeSymlink) {
      if (e.LinkTarget.empty()) {
        found = refusal{RefusalLinkTarget, damaged("der verweis hat kein ziel"), ""};
      } else if (e.LinkTarget.find('\0') != std::string::npos) {
        found = refusal{RefusalLinkTarget, damaged("das ziel des verweises enthält ein nullzeichen"), ""};
      }
    }
    if (!found && e.EntryType == EntryTypeFile) found = checkChunks(e);
  }
  if (e.EntryType == EntryTypeFile || e.EntryType == EntryTypeSymlink) {
    chain_.push_back({e.Path, e.EntryType == EntryTypeSymlink});
  }
  if (found) return refused(std::move(*found));
  return std::nullopt;
}

Status CheckStoredLength(const ChunkReference& reference, int64_t fileLength) {
  if (reference.StoredLength <= 0 || reference.StoredLength == fileLength) return {};
  return Fail(fmt::format("der chunk {} hat {} byte, das manifest nennt {}", reference.Identifier, fileLength,
                          reference.StoredLength));
}

}  // namespace holdrim::repository
