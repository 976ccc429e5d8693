// Helpers for agent tests: a temporary directory tree and a way to run code without the root user's
// power to read every file, so that permission problems can be produced on machines where tests run as
// root.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

namespace holdrim::testing {

class TempTree {
 public:
  TempTree() {
    std::string templ = (std::filesystem::temp_directory_path() / "holdrim-agent-XXXXXX").string();
    root_ = mkdtemp(templ.data());
  }
  ~TempTree() {
    std::error_code ec;
    // Give every directory its rights back so the removal can enter it.
    for (auto it = std::filesystem::recursive_directory_iterator(
             root_, std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
    }
    std::filesystem::remove_all(root_, ec);
  }
  const std::string& root() const { return root_; }
  std::string path(const std::string& rel) const { return root_ + "/" + rel; }

  void dir(const std::string& rel, mode_t mode = 0755) {
    std::filesystem::create_directories(path(rel));
    ::chmod(path(rel).c_str(), mode);
  }
  void file(const std::string& rel, const std::string& content = "x", mode_t mode = 0644) {
    std::filesystem::create_directories(std::filesystem::path(path(rel)).parent_path());
    std::ofstream(path(rel), std::ios::binary) << content;
    ::chmod(path(rel).c_str(), mode);
  }
  void link(const std::string& rel, const std::string& target) {
    ASSERT_EQ(::symlink(target.c_str(), path(rel).c_str()), 0);
  }
  void fifo(const std::string& rel) { ASSERT_EQ(::mkfifo(path(rel).c_str(), 0644), 0); }

 private:
  std::string root_;
};

// Runs `fn` on a thread that lacks the capabilities to override file permissions, so that a mode of 000
// really denies access even to root. Capabilities belong to the thread, so the rest of the process
// keeps them.
inline void RunWithoutOverride(const std::function<void()>& fn) {
  std::thread t([&] {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (syscall(SYS_capget, &header, data) == 0) {
      const unsigned drop = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH) | (1u << CAP_FOWNER);
      data[0].effective &= ~drop;
      syscall(SYS_capset, &header, data);
    }
    fn();
  });
  t.join();
}

}  // namespace holdrim::testing
