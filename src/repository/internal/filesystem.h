// The file-system calls under the repository's durable writes and its lock file, behind one small
// interface: the atomic replacement of a file, the flush of a directory and the lock go through it, so that
// a test can make any single step fail the way a full disk or a failing device does and check what is left
// behind. The default passes every call straight to the system. Internal to the package.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.h"

namespace holdrim::repository::internal {

// Every error carries its errno (ErrnoOf) and reads as the system call's usual "<op> <path>: <text>".
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // Creates a new file exclusively (fails with EEXIST when the name is taken), open for reading and
  // writing, close-on-exec, with the mode (the umask applies). The open descriptor.
  virtual Result<int> CreateExclusive(const std::string& path, mode_t mode) = 0;
  // One write call: the number of bytes taken, which may be fewer than offered.
  virtual Result<size_t> Write(int fd, const std::string& path, std::string_view data) = 0;
  // Sets the mode of the open file exactly (fchmod).
  virtual Status SetMode(int fd, const std::string& path, mode_t mode) = 0;
  // Flushes the open file or directory to stable storage (fsync).
  virtual Status Sync(int fd, const std::string& path) = 0;
  // Closes the descriptor. As on Linux, the descriptor is released even when an error is reported; it must
  // never be closed a second time.
  virtual Status Close(int fd, const std::string& path) = 0;
  // Renames, replacing an existing target.
  virtual Status Rename(const std::string& from, const std::string& to) = 0;
  // Removes a file; ENOENT is reported like any other failure.
  virtual Status Remove(const std::string& path) = 0;
  // Opens a directory read-only (for flushing it).
  virtual Result<int> OpenDirectory(const std::string& path) = 0;
};

// The file system of the running system.
FileSystem& DefaultFileSystem();

// The file system the package uses: the default unless a test replaced it.
FileSystem& fileSystem();

// Replaces the package's file system while it lives (tests only). Install it before the code under test
// starts and keep it until that code has finished; the replacement must be safe for concurrent calls if
// the code under test makes them.
class ScopedFileSystem {
 public:
  explicit ScopedFileSystem(FileSystem& replacement);
  ~ScopedFileSystem();
  ScopedFileSystem(const ScopedFileSystem&) = delete;
  ScopedFileSystem& operator=(const ScopedFileSystem&) = delete;

 private:
  FileSystem* previous_;
};

}  // namespace holdrim::repository::internal
