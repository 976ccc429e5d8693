// Data preparation for holdrim-bench: random bytes streamed into files through a bounded buffer, never
// built in memory, and reused when already of the right size.

#include "preparation.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string_view>
#include <vector>

#include "common/path.h"
#include "common/retry.h"

namespace holdrim::bench {

namespace {
// Fills source files with bytes from the kernel's random generator, which leave compression
// nothing to gain. prepareManyFiles hands each file to prepareIncompressibleFile, which decides by
// type and size alone whether to keep or rewrite it. Contents are not compared.
constexpr size_t kRandomBufferBytes = 1 << 20;  // the bounded copy of random data
}  // namespace

Status prepareIncompressibleFile(const std::string& path, int64_t size) {
  struct stat st;
  // Writing starts from an emptied file and appends, so a run broken off midway leaves a shorter
  // file, which fails this test and is written anew.
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == size) return {};

  const size_t slash = path.rfind('/');
  // A bare file name and a file directly under the root have no parent directory to create.
  if (slash != std::string::npos && slash > 0) {
    if (auto s = MakeDirectoryAll(path.substr(0, slash), 0700); !s) {
      return Fail(Wrap(s.error(), "das quellverzeichnis liess sich nicht anlegen: %w"));
    }
  }
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0)
    return Fail(Wrap(PathError("open", path, errno), "die quelldatei liess sich nicht anlegen: %w"));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closeOnReturn{fd};

  std::vector<unsigned char> buffer(kRandomBufferBytes);
  int64_t left = size;
  while (left > 0) {
    // The last round is shorter: 2,500,000 bytes are written as 1,048,576, 1,048,576 and 402,848.
    const size_t want = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(buffer.size())));
    size_t filled = 0;
    // getrandom may deliver fewer bytes than asked, so the block is filled piece by piece; write
    // below may fall short in the same way.
    while (filled < want) {
      const ssize_t n =
          RetryOnInterrupt([&] { return ::getrandom(buffer.data() + filled, want - filled, 0); });
      if (n < 0)
        return Fail(Wrap(ErrnoError("getrandom", errno), "die quelldatei liess sich nicht fuellen: %w"));
      filled += static_cast<size_t>(n);
    }
    size_t written = 0;
    while (written < want) {
      const ssize_t n =
          RetryOnInterrupt([&] { return ::write(fd, buffer.data() + written, want - written); });
      if (n < 0)
        return Fail(Wrap(PathError("write", path, errno), "die quelldatei liess sich nicht fuellen: %w"));
      written += static_cast<size_t>(n);
    }
    left -= static_cast<int64_t>(want);
  }
  // Flushing here keeps the write-back of fresh source data out of the measurement that follows.
  if (::fsync(fd) != 0) return Fail(PathError("sync", path, errno));
  return {};
}

Status prepareManyFiles(const std::string& directory, int count, int64_t size) {
  if (DIR* dir = ::opendir(directory.c_str())) {
    int entries = 0;
    bool failed = false;
    for (;;) {
      // readdir returns null both at the end and on an error; only errno, cleared beforehand,
      // tells them apart.
      errno = 0;
      struct dirent* ent = ::readdir(dir);
      if (ent == nullptr) {
        failed = errno != 0;
        break;
      }
      const std::string_view name(ent->d_name);
      if (name != "." && name != "..") ++entries;
    }
    ::closedir(dir);
    if (!failed && entries == count) return {};
  }
  if (auto s = MakeDirectoryAll(directory, 0700); !s) {
    return Fail(Wrap(s.error(), "das quellverzeichnis liess sich nicht anlegen: %w"));
  }
  // After an interrupted preparation, files already complete are kept and only the rest is
  // written.
  for (int i = 0; i < count; ++i) {
    const std::string file = (std::filesystem::path(directory) / fmt::format("datei-{:06d}.bin", i)).string();
    if (auto s = prepareIncompressibleFile(file, size); !s) return s;
  }
  return {};
}

}  // namespace holdrim::bench
