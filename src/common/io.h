// Byte streams: a `Reader` yields bytes until it reports the end, a `Writer` takes bytes. Files, sockets,
// memory buffers and tees all fit the same place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"

namespace holdrim {

// The end of a stream: returned by Reader::Read once no byte is left (the Go io.EOF of this code base).
extern const Error ErrEOF;  // "EOF"

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to buf.size() bytes. Returns the count (>0), or ErrEOF at the end of the stream, or another
  // error. A read of an empty span returns 0.
  virtual Result<size_t> Read(std::span<std::byte> buf) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all bytes or fails.
  virtual Status Write(std::span<const std::byte> data) = 0;
};

// Reads until the buffer is full or the stream ends; returns the count (short only at the end).
Result<size_t> ReadFull(Reader& r, std::span<std::byte> buf);
// Reads the whole stream.
Result<std::vector<std::byte>> ReadAll(Reader& r);

// A reader over bytes held in memory (not owned).
class MemoryReader final : public Reader {
 public:
  explicit MemoryReader(std::span<const std::byte> data) : data_(data) {}
  Result<size_t> Read(std::span<std::byte> buf) override;

 private:
  std::span<const std::byte> data_;
  size_t pos_ = 0;
};

// A writer that appends to a byte vector or a string.
class VectorWriter final : public Writer {
 public:
  Status Write(std::span<const std::byte> data) override;
  std::vector<std::byte> bytes;
};
class StringWriter final : public Writer {
 public:
  Status Write(std::span<const std::byte> data) override;
  std::string text;
};

// A writer to a file descriptor (not owned), e.g. standard error.
class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  Status Write(std::span<const std::byte> data) override;

 private:
  int fd_;
};

// A writer that throws everything away.
class DiscardWriter final : public Writer {
 public:
  Status Write(std::span<const std::byte>) override { return {}; }
};

// A reader over an open file descriptor; owns and closes it when `owned`.
class FdReader final : public Reader {
 public:
  FdReader(int fd, bool owned) : fd_(fd), owned_(owned) {}
  ~FdReader() override;
  FdReader(const FdReader&) = delete;
  FdReader& operator=(const FdReader&) = delete;
  Result<size_t> Read(std::span<std::byte> buf) override;
  int fd() const { return fd_; }

 private:
  int fd_;
  bool owned_;
};

inline std::span<const std::byte> AsBytes(std::string_view s) {
  return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}
inline std::string_view AsText(std::span<const std::byte> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace holdrim
