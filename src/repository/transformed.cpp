// The chunk store: one file per chunk under chunks/<2>/<2>/<identifier>, holding exactly the transformed
// bytes it was given.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/crypto/hash.h"
#include "repository/internal/atomic_file.h"
#include "repository/internal/format.h"
#include "repository/local.h"

namespace holdrim::repository {
namespace {

using logging::A;

constexpr size_t kChunkIDLength = 64;

Result<std::string> ReadChunkFile(const std::string& path, std::string_view chunkID) {
  auto bytes = readWholeFile(path);
  if (!bytes) {
    if (IsNotExistError(bytes.error())) return Fail(Wrap(ErrChunkNotFound, "%w (kennung {})", chunkID));
    return Fail(Wrap(bytes.error(), "der chunk konnte nicht gelesen werden: %w"));
  }
  return bytes;
}

}  // namespace

Status validateChunkIdentifier(std::string_view id) {
  if (id.size() != kChunkIDLength) {
    return Fail(Wrap(ErrInvalidChunkID, "%w: die kennung hat {} zeichen, erwartet werden {}", id.size(),
                     kChunkIDLength));
  }
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return Fail(Wrap(ErrInvalidChunkID, "%w: die kennung enthält ein unzulässiges zeichen"));
    }
  }
  return {};
}

Result<std::string> LocalRepository::chunkPath(std::string_view chunkID) const {
  if (auto st = validateChunkIdentifier(chunkID); !st) return Fail(st.error());
  return fmt::format("{}/chunks/{}/{}/{}", rootPath_ == "/" ? "" : rootPath_, chunkID.substr(0, 2),
                     chunkID.substr(2, 2), chunkID);
}

Result<bool> LocalRepository::HasChunk(const Context&, std::string_view chunkID) {
  auto path = chunkPath(chunkID);
  if (!path) return Fail(path.error());
  struct stat st {};
  if (::stat(path->c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return Fail(Wrap(PathError("stat", *path, errno), "der chunk konnte nicht geprüft werden: %w"));
}

Result<StoredChunk> LocalRepository::WriteTransformedChunk(const Context& ctx, std::string_view chunkID,
                                                           std::span<const std::byte> transformed) {
  auto path = chunkPath(chunkID);
  if (!path) return Fail(path.error());
  const std::string digest = crypto::Sha256Hex(transformed);
  // Simultaneous writes of the same identifier are serialised: without that, on an immutable repository
  // the second rename would be refused once the first writer set the flag, and the backup would fail.
  const size_t stripe = static_cast<size_t>(std::stoul(std::string(chunkID.substr(0, 4)), nullptr, 16)) %
                        chunkWriteMutexes_.size();
  std::lock_guard guard(chunkWriteMutexes_[stripe]);
  struct stat st {};
  if (::stat(path->c_str(), &st) == 0) {
    // An existing chunk is never rewritten; the digest reported is the one of the file as found.
    auto existing = StoredDigestOfChunk(ctx, chunkID);
    if (!existing) return Fail(existing.error());
    return StoredChunk{*existing, false};
  }
  if (auto s = ensureDirectory(directoryOf(*path)); !s) return Fail(s.error());
  if (auto s = writeFileAtomically(*path, AsText(transformed), 0600); !s) {
    return Fail(Wrap(s.error(), "der chunk konnte nicht geschrieben werden: %w"));
  }
  protectStoredChunk(*path);
  return StoredChunk{digest, true};
}

Result<std::string> LocalRepository::StoredDigestOfChunk(const Context&, std::string_view chunkID) {
  auto path = chunkPath(chunkID);
  if (!path) return Fail(path.error());
  auto bytes = ReadChunkFile(*path, chunkID);
  if (!bytes) return Fail(bytes.error());
  return crypto::Sha256Hex(*bytes);
}

Result<std::vector<std::byte>> LocalRepository::ReadStoredChunk(const Context& ctx, std::string_view chunkID,
                                                                std::string_view expectedStoredDigest) {
  std::vector<std::byte> bytes;
  if (auto st = ReadStoredChunkInto(ctx, chunkID, expectedStoredDigest, bytes); !st) return Fail(st.error());
  return bytes;
}

Status LocalRepository::ReadStoredChunkInto(const Context&, std::string_view chunkID,
                                            std::string_view expectedStoredDigest,
                                            std::vector<std::byte>& out) {
  auto path = chunkPath(chunkID);
  if (!path) return Fail(path.error());
  auto readFailed = [&](const char* op, int err) -> std::unexpected<Error> {
    if (err == ENOENT) return Fail(Wrap(ErrChunkNotFound, "%w (kennung {})", chunkID));
    return Fail(Wrap(PathError(op, *path, err), "der chunk konnte nicht gelesen werden: %w"));
  };
  const int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return readFailed("open", errno);
  struct stat st {};
  out.resize(::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? static_cast<size_t>(st.st_size) : 0);
  size_t length = 0;
  for (;;) {
    // One byte of room beyond the expected length shows the end without a second buffer.
    if (length == out.size()) out.resize(out.size() + 65536);
    const ssize_t n = ::read(fd, out.data() + length, out.size() - length);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return readFailed("read", err);
    }
    if (n == 0) break;
    length += static_cast<size_t>(n);
  }
  ::close(fd);
  out.resize(length);
  if (!expectedStoredDigest.empty()) {
    const std::string actual = crypto::Sha256Hex(out);
    if (actual != expectedStoredDigest) {
      logger_->Error("beschädigter chunk erkannt",
                     {A("chunk_id", chunkID), A("expected_stored_digest", expectedStoredDigest),
                      A("actual_stored_digest", actual)});
      return Fail(Wrap(ErrChunkCorrupted, "%w (kennung {})", chunkID));
    }
  }
  return {};
}

}  // namespace holdrim::repository
