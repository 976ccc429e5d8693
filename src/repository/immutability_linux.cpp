// The immutable flag through the inode attribute ioctls. The flags word is read into a zeroed 64-bit
// integer and written back as a 32-bit integer, which is what the kernel reads for FS_IOC_SETFLAGS.
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "repository/internal/atomic_file.h"

namespace holdrim::repository {

Status setImmutableFlag(const std::string& path, bool on) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", path, errno));
  uint64_t flags = 0;
  if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
    const int err = errno;
    ::close(fd);
    return Fail(ErrnoError(fmt::format("ioctl(FS_IOC_GETFLAGS) {}", path), err));
  }
  const uint64_t wanted = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~static_cast<uint64_t>(FS_IMMUTABLE_FL));
  if (wanted != flags) {
    int32_t out = static_cast<int32_t>(static_cast<uint32_t>(wanted));
    if (::ioctl(fd, FS_IOC_SETFLAGS, &out) != 0) {
      const int err = errno;
      ::close(fd);
      return Fail(ErrnoError(fmt::format("ioctl(FS_IOC_SETFLAGS) {}", path), err));
    }
  }
  ::close(fd);
  return {};
}

}  // namespace holdrim::repository
