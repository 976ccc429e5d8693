/*
 * Implements byte streams over memory and file descriptors, plus helpers that drain a Reader. The
 * end of a stream travels as the error ErrEOF; ReadFull and ReadAll turn it into a normal result
 * and pass other errors on. The descriptor classes repeat interrupted calls and turn errno into an
 * error.
 */
#include "common/io.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/retry.h"

namespace holdrim {

const Error ErrEOF("EOF");

Result<size_t> ReadFull(Reader& r, std::span<std::byte> buf) {
  size_t total = 0;
  while (total < buf.size()) {
    auto n = r.Read(buf.subspan(total));
    if (!n) {
      if (Is(n.error(), ErrEOF)) break;
      // Bytes read before the failure are already in buf, but their count is not reported.
      return Fail(n.error());
    }
    total += *n;
  }
  return total;
}

Result<std::vector<std::byte>> ReadAll(Reader& r) {
  std::vector<std::byte> out;
  std::byte chunk[64 * 1024];
  for (;;) {
    auto n = r.Read(chunk);
    if (!n) {
      if (Is(n.error(), ErrEOF)) return out;
      return Fail(n.error());
    }
    out.insert(out.end(), chunk, chunk + *n);
  }
}

Result<size_t> MemoryReader::Read(std::span<std::byte> buf) {
  // Tested before the end check, so an empty read gives 0 even when no data is left.
  if (buf.empty()) return size_t{0};
  if (pos_ >= data_.size()) return Fail(ErrEOF);
  const size_t n = std::min(buf.size(), data_.size() - pos_);
  std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  return n;
}

Status VectorWriter::Write(std::span<const std::byte> data) {
  bytes.insert(bytes.end(), data.begin(), data.end());
  return {};
}

Status StringWriter::Write(std::span<const std::byte> data) {
  text.append(reinterpret_cast<const char*>(data.data()), data.size());
  return {};
}

Status FdWriter::Write(std::span<const std::byte> data) {
  size_t done = 0;
  while (done < data.size()) {
    // write may accept fewer bytes than offered: if 4 of 10 are taken, the next call starts at
    // offset 4 with 6.
    const ssize_t n = RetryOnInterrupt([&] { return ::write(fd_, data.data() + done, data.size() - done); });
    if (n < 0) return Fail(ErrnoError("write", errno));
    done += static_cast<size_t>(n);
  }
  return {};
}

FdReader::~FdReader() {
  if (owned_ && fd_ >= 0) ::close(fd_);
}

Result<size_t> FdReader::Read(std::span<std::byte> buf) {
  // read would return 0 for an empty buffer too, which would be mistaken for the end below.
  if (buf.empty()) return size_t{0};
  const ssize_t n = RetryOnInterrupt([&] { return ::read(fd_, buf.data(), buf.size()); });
  if (n > 0) return static_cast<size_t>(n);
  if (n == 0) return Fail(ErrEOF);
  return Fail(ErrnoError("read", errno));
}

}  // namespace holdrim
