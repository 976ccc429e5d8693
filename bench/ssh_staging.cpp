// Stages one file through the SSH archive transport and prints the rate, the processor time and the peak
// memory of this process, for scripts/compare-ssh-staging.sh, which runs OpenSSH's own client beside it.
//
//   bench_ssh_staging FILE HOST PORT USER KEYFILE FINGERPRINT STORAGE_DIR ARCHIVE_NAME
//   bench_ssh_staging --command STORAGE_DIR ARCHIVE_NAME SIZE   prints the remote staging command, and
//   bench_ssh_staging --confirmation                            what follows the archive's last byte,
// so that OpenSSH's client can run the very same command on the node.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>

#include "providers/proxmox/internal/ssh.h"
#include "providers/proxmox/transport_ssh.h"

using namespace holdrim;
using namespace holdrim::proxmox;

namespace {

// Copies a local file in pieces of up to 256 KiB into the stream that CreateArchive returns, then
// closes it and prints one result line. The clock is read before CreateArchive, after it and after
// Close, which separates the cost of connecting from that of streaming. The resolver answers every
// storage name with one fixed directory. Failures go to standard error with exit status 1, so
// standard output carries only results.
class FixedPath final : public StoragePathResolver {
 public:
  explicit FixedPath(std::string path) : path_(std::move(path)) {}
  Result<std::string> StoragePath(const Context&, const std::string&, const std::string&) const override {
    return path_;
  }

 private:
  std::string path_;
};

int fail(const std::string& what) {
  std::fprintf(stderr, "bench_ssh_staging: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // argc counts the program name too: three operands after --command make 5, the eight of a
  // staging run make 9.
  if (argc == 5 && std::string_view(argv[1]) == "--command") {
    // "/dump" is appended here, while the transport below gets the bare storage directory from its
    // resolver.
    std::printf(
        "%s\n",
        stagingCommand(std::string(argv[2]) + "/dump", argv[3], "", "openssh", std::stoll(argv[4])).c_str());
    return 0;
  }
  if (argc == 2 && std::string_view(argv[1]) == "--confirmation") {
    // No newline is added, since these bytes must follow the archive exactly as they are.
    std::printf("%s", stagingConfirmation().c_str());
    return 0;
  }
  if (argc != 9) return fail("usage: FILE HOST PORT USER KEYFILE FINGERPRINT STORAGE_DIR ARCHIVE_NAME");
  const std::string file = argv[1], host = argv[2], user = argv[4], keyFile = argv[5], fingerprint = argv[6];
  std::ostringstream key;
  key << std::ifstream(keyFile).rdbuf();

  SSHTransportOptions options;
  options.Username = user;
  options.Port = std::stoi(argv[3]);
  options.PrivateKeyPEM = key.str();
  // Keyed by the same host string that CreateArchive receives as the node.
  options.HostKeyFingerprints = {{host, fingerprint}};
  auto transport = NewSSHArchiveTransport(std::make_shared<FixedPath>(argv[7]), options);
  if (!transport) return fail(transport.error().Text());

  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("cannot open " + file);
  struct stat st {};
  // The size is needed up front: it goes into the request before the first byte is written.
  if (::fstat(fd, &st) != 0) return fail("cannot stat " + file);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  std::vector<std::byte> buffer(256 << 10);

  const auto start = std::chrono::steady_clock::now();
  auto created = (*transport)->CreateArchive(Context::Background(), {host, "bench", argv[8], "", st.st_size});
  if (!created) return fail(created.error().Text());
  const auto connected = std::chrono::steady_clock::now();
  uint64_t total = 0;
  // A read may fill only part of the buffer, so just the first n bytes are passed on; 0 means end
  // of file.
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) return fail("read failed");
    if (n == 0) break;
    if (auto written = created->Stream->Write(std::span(buffer).first(static_cast<size_t>(n))); !written) {
      return fail(written.error().Text());
    }
    total += static_cast<uint64_t>(n);
  }
  // Close lies inside the timed span and can itself fail, so successful writes alone do not count
  // as a staged archive.
  if (auto closed = created->Stream->Close(); !closed) return fail(closed.error().Text());
  const auto end = std::chrono::steady_clock::now();
  ::close(fd);

  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  // For 1,000,000,000 bytes in 10 s, 2 s of them connecting, streaming is 8 s and the rates are
  // 100 and 125 MB/s.
  const double seconds = std::chrono::duration<double>(end - start).count();
  const double streaming = std::chrono::duration<double>(end - connected).count();
  // Covers all threads since the process started, so it includes the setup before the clock began.
  const double cpu = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
                     usage.ru_stime.tv_usec / 1e6;
  std::printf(
      "bytes=%llu seconds=%.3f connect_seconds=%.3f mb_per_s=%.1f stream_mb_per_s=%.1f cpu_seconds=%.3f "
      "peak_rss_kib=%ld\n",
      static_cast<unsigned long long>(total), seconds, seconds - streaming, total / seconds / 1e6,
      total / streaming / 1e6, cpu, usage.ru_maxrss);
  return 0;
}
