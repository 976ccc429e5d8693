// The temporary file of sorted runs (internal/sorted_runs.h).
#include "repository/internal/sorted_runs.h"

#include <cstdlib>

#include "repository/internal/atomic_file.h"

namespace holdrim::repository::internal {

Result<std::unique_ptr<runFile>> runFile::Create(const sortOptions& options) {
  FileSystem& fs = options.fileSystem ? *options.fileSystem : *RealFileSystem();
  std::string directory = options.directory;
  if (directory.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    directory = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  }
  auto file = createTemporaryFile(fs, directory);
  if (!file) {
    return Fail(
        Wrap(file.error(), "die temporäre datei für sortierte läufe konnte nicht angelegt werden: %w"));
  }
  // Only the descriptor keeps the file: its space goes back when it is closed, however the program ends.
  if (auto st = fs.Remove(file->Path()); !st) {
    return Fail(Wrap(st.error(), "die temporäre datei für sortierte läufe konnte nicht entfernt werden: %w"));
  }
  return std::unique_ptr<runFile>(new runFile(std::move(*file)));
}

Status runFile::Append(std::span<const std::byte> bytes) {
  // The descriptor was opened for writing at its start; every append goes to its end.
  if (auto st = file_.WriteAll(bytes); !st) {
    return Fail(
        Wrap(st.error(), "ein sortierter lauf konnte nicht in die temporäre datei geschrieben werden: %w"));
  }
  size_ += bytes.size();
  return {};
}

Result<size_t> runFile::ReadAt(std::span<std::byte> into, uint64_t offset) {
  auto n = file_.ReadFullAt(into, static_cast<int64_t>(offset));
  if (!n) return Fail(Wrap(n.error(), "ein sortierter lauf konnte nicht gelesen werden: %w"));
  return n;
}

}  // namespace holdrim::repository::internal
