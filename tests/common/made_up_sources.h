// N small files made up as the engine asks for them, in directories of 100: file i holds its number padded
// to 64 + i % 201 bytes, so that every file has content of its own. For the memory tests, which must not
// hold a tree of their own while they measure.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <span>
#include <string>

#include "backupengine/engine.h"
#include "common/io.h"

namespace holdrim::testing {

class MadeUpSources final : public backupengine::BackupSourceStream {
 public:
  explicit MadeUpSources(int files) : files_(files) {}
  Result<bool> Next(const Context&, backupengine::BackupSource& source) override {
    if (next_ == files_) return false;
    const int i = next_;
    if (i % 100 == 0 && !directoryGiven_) {
      directoryGiven_ = true;
      source.Path = fmt::format("d{:05}", i / 100);
      source.EntryType = "directory";
      source.Mode = "0755";
      return true;
    }
    directoryGiven_ = false;
    ++next_;
    source.Path = fmt::format("d{:05}/f{:07}", i / 100, i);
    source.EntryType = "file";
    source.Mode = "0644";
    source.SizeBytes = 64 + i % 201;
    source.Reader = std::make_shared<ownedReader>(fmt::format("{:0>{}}", i, source.SizeBytes));
    return true;
  }

 private:
  // The bytes of one made-up file, owned by its reader.
  class ownedReader final : public Reader {
   public:
    explicit ownedReader(std::string bytes)
        : bytes_(std::move(bytes)), reader_(std::as_bytes(std::span(bytes_))) {}
    Result<size_t> Read(std::span<std::byte> buf) override { return reader_.Read(buf); }

   private:
    std::string bytes_;
    MemoryReader reader_;
  };
  int files_;
  int next_ = 0;
  bool directoryGiven_ = false;
};

}  // namespace holdrim::testing
