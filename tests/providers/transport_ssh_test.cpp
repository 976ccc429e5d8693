// The SSH staging transport against a real sshd on loopback: the remote command really runs in a shell.
#include "providers/proxmox/transport_ssh.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "backupengine/random_bytes.h"
#include "common/context.h"
#include "providers/sshd_fixture.h"

namespace holdrim::proxmox {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::SSHDFixture;
using testing::TemporaryDirectory;

constexpr const char* kNode = "127.0.0.1";

// Storage paths per storage identifier, as Proxmox would report them; counts the questions.
class StaticResolver final : public StoragePathResolver {
 public:
  Result<std::string> StoragePath(const Context&, const std::string& node,
                                  const std::string& storage) const override {
    ++calls;
    const auto found = paths.find(storage);
    if (found == paths.end()) return Fail("unbekannter speicher " + storage + " auf " + node);
    return found->second;
  }
  std::map<std::string, std::string> paths;
  mutable int calls = 0;
};

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Names in a directory that look like temporary uploads.
std::vector<std::string> leftovers(const std::string& directory) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(directory, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(".") && name.find(".teil") != std::string::npos) names.push_back(name);
  }
  return names;
}

void setImmutable(const std::string& path, bool on) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path;
  int flags = 0;
  ASSERT_EQ(::ioctl(fd, FS_IOC_GETFLAGS, &flags), 0);
  flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
  ASSERT_EQ(::ioctl(fd, FS_IOC_SETFLAGS, &flags), 0);
  ::close(fd);
}

class SSHTransportTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { sshd_ = SSHDFixture::Start().release(); }
  static void TearDownTestSuite() {
    delete sshd_;
    sshd_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(sshd_, nullptr);
    resolver_ = std::make_shared<StaticResolver>();
    resolver_->paths["local"] = storage_.path() + "/";  // a trailing "/" must not change the remote paths
  }

  SSHTransportOptions options() const {
    SSHTransportOptions o;
    o.Username = sshd_->user();
    o.Port = sshd_->port();
    o.PrivateKeyPEM = sshd_->clientKey();
    o.HostKeyFingerprints = {{kNode, sshd_->hostKeyFingerprint()}};
    return o;
  }
  std::shared_ptr<SSHArchiveTransport> transport(const SSHTransportOptions& o) const {
    auto t = NewSSHArchiveTransport(resolver_, o);
    EXPECT_TRUE(t.has_value()) << t.error().Text();
    return t ? *t : nullptr;
  }

  static SSHDFixture* sshd_;
  TemporaryDirectory storage_{"holdrim-storage"};
  std::shared_ptr<StaticResolver> resolver_;
  Context ctx_ = Context::Background();
};
SSHDFixture* SSHTransportTest::sshd_ = nullptr;

TEST_F(SSHTransportTest, UploadsThroughTheRemoteShellAndRenamesOnClose) {
  auto t = transport(options());
  auto created = t->CreateArchive(ctx_, {kNode, "local", "vzdump-qemu-100.vma"});
  ASSERT_TRUE(created.has_value()) << created.error().Text();
  EXPECT_EQ(created->VolumeID, "local:backup/vzdump-qemu-100.vma");

  const auto data = backupengine::RandomBytes(5 * 1024 * 1024 + 123, 7);
  for (size_t at = 0; at < data.size(); at += 1000003) {
    const size_t n = std::min<size_t>(1000003, data.size() - at);
    ASSERT_TRUE(created->Stream->Write(std::span(data).subspan(at, n)).has_value());
  }
  const std::string finalPath = storage_ / "dump/vzdump-qemu-100.vma";
  EXPECT_FALSE(fs::exists(finalPath)) << "published before close";
  const auto closed = created->Stream->Close();
  ASSERT_TRUE(closed.has_value()) << closed.error().Text();
  EXPECT_TRUE(created->Stream->Close().has_value());  // the second close reports the first result

  const std::string written = readFile(finalPath);
  ASSERT_EQ(written.size(), data.size());
  EXPECT_EQ(0, std::memcmp(written.data(), data.data(), data.size()));
  EXPECT_THAT(leftovers(storage_ / "dump"), ::testing::IsEmpty());
  EXPECT_EQ(resolver_->calls, 1);
}

TEST_F(SSHTransportTest, QuotesInTheDirectoryReachTheShellIntact) {
  resolver_->paths["odd"] = storage_ / "it's a \"dir\" $(touch pwned) `x`";
  auto created = transport(options())->CreateArchive(ctx_, {kNode, "odd", "a'b.vma"});
  ASSERT_TRUE(created.has_value()) << created.error().Text();
  ASSERT_TRUE(created->Stream->Write(AsBytes("inhalt")).has_value());
  ASSERT_TRUE(created->Stream->Close().has_value());
  EXPECT_EQ(readFile(storage_ / "it's a \"dir\" $(touch pwned) `x`/dump/a'b.vma"), "inhalt");
  const char* home = std::getenv("HOME");
  EXPECT_FALSE(fs::exists(std::string(home != nullptr ? home : "/root") + "/pwned"));
  EXPECT_FALSE(fs::exists(storage_ / "pwned"));
}

TEST_F(SSHTransportTest, KeyWithPassphrase) {
  // PEM keys are read before connecting; keys in OpenSSH's own container only at the login.
  struct Case {
    bool openssh;
    std::string passphrase;
    bool ok;
  };
  for (const Case& c : {Case{false, SSHDFixture::passphrase(), true}, Case{false, "verkehrt-42", false},
                        Case{false, "", false}, Case{true, SSHDFixture::passphrase(), true},
                        Case{true, "verkehrt-42", false}}) {
    SCOPED_TRACE((c.openssh ? "openssh " : "pem ") + c.passphrase);
    auto o = options();
    o.PrivateKeyPEM = c.openssh ? sshd_->protectedOpenSSHKey() : sshd_->protectedClientKey();
    o.PrivateKeyPassphrase = c.passphrase;
    const int connectionsBefore = sshd_->connectionCount();
    const int loginsBefore = sshd_->loginCount();
    auto created = transport(o)->CreateArchive(ctx_, {kNode, "local", "p.vma"});
    if (c.ok) {
      ASSERT_TRUE(created.has_value()) << created.error().Text();
      ASSERT_TRUE(created->Stream->Write(AsBytes("x")).has_value());
      ASSERT_TRUE(created->Stream->Close().has_value());
      EXPECT_EQ(readFile(storage_ / "dump/p.vma"), "x");
    } else {
      ASSERT_FALSE(created.has_value());
      EXPECT_THAT(created.error().Text(),
                  ::testing::StartsWith("der private schluessel liess sich nicht lesen: "));
      if (!c.passphrase.empty()) {
        EXPECT_THAT(created.error().Text(), ::testing::Not(HasSubstr(c.passphrase)));
      }
      EXPECT_EQ(sshd_->loginCount(), loginsBefore);
      if (!c.openssh) {
        EXPECT_EQ(sshd_->connectionCount(), connectionsBefore) << "the key is read before connecting";
      }
    }
  }
}

TEST_F(SSHTransportTest, WrongHostKeyStopsBeforeTheLogin) {
  auto o = options();
  o.HostKeyFingerprints[kNode] = sshd_->otherFingerprint();
  const int loginsBefore = sshd_->loginCount();
  auto created = transport(o)->CreateArchive(ctx_, {kNode, "local", "x.vma"});
  ASSERT_FALSE(created.has_value());
  const std::string address = std::string(kNode) + ":" + std::to_string(sshd_->port());
  EXPECT_EQ(created.error().Text(),
            "die ssh-anmeldung an \"127.0.0.1\" schlug fehl: der wirtsschluessel von \"" + address +
                "\" stimmt nicht mit dem hinterlegten fingerabdruck ueberein (erwartet " +
                sshd_->otherFingerprint().substr(7) + ", erhalten " + sshd_->hostKeyFingerprint().substr(7) +
                ")");
  EXPECT_EQ(sshd_->loginCount(), loginsBefore);
  EXPECT_FALSE(fs::exists(storage_ / "dump"));
}

TEST_F(SSHTransportTest, FingerprintFormsAndCase) {
  // The stored form may carry padding and the prefix or neither; the digits' case matters.
  const std::string digits = sshd_->hostKeyFingerprint().substr(7);
  std::string swapped = digits;
  for (char& ch : swapped)
    ch = std::islower(static_cast<unsigned char>(ch)) ? std::toupper(ch) : std::tolower(ch);
  struct Case {
    std::string stored;
    bool ok;
  };
  for (const Case& c : {Case{"  SHA256:" + digits + "=  ", true}, Case{digits, true}, Case{swapped, false}}) {
    SCOPED_TRACE(c.stored);
    auto o = options();
    o.HostKeyFingerprints[kNode] = c.stored;
    auto created = transport(o)->CreateArchive(ctx_, {kNode, "local", "f.vma"});
    EXPECT_EQ(created.has_value(), c.ok) << (created ? "" : created.error().Text());
    if (created) {
      EXPECT_TRUE(created->Stream->Close().has_value());
    }
  }
}

TEST_F(SSHTransportTest, NodeWithoutFingerprintIsNeverContacted) {
  auto o = options();
  o.HostKeyFingerprints = {{"pve2", sshd_->hostKeyFingerprint()}};
  const int connectionsBefore = sshd_->connectionCount();
  auto created = transport(o)->CreateArchive(ctx_, {kNode, "local", "x.vma"});
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(
      created.error().Text(),
      "fuer den knoten \"127.0.0.1\" ist kein fingerabdruck des wirtsschluessels hinterlegt. ohne ihn liesse "
      "sich ein zwischenangriff nicht erkennen");
  EXPECT_EQ(sshd_->connectionCount(), connectionsBefore);
}

TEST_F(SSHTransportTest, FailedRenameNamesTheArchiveAndTheRemoteError) {
  // As root a read-only directory does not stop mv; an immutable file under the final name does.
  if (::geteuid() != 0) GTEST_SKIP() << "setting the immutable flag needs root";
  ASSERT_TRUE(fs::create_directories(storage_ / "dump"));
  const std::string finalPath = storage_ / "dump/x.vma";
  { std::ofstream(finalPath) << "alt"; }
  setImmutable(finalPath, true);
  struct Unflag {
    std::string path;
    ~Unflag() { setImmutable(path, false); }
  } unflag{finalPath};

  auto created = transport(options())->CreateArchive(ctx_, {kNode, "local", "x.vma"});
  ASSERT_TRUE(created.has_value()) << created.error().Text();
  ASSERT_TRUE(created->Stream->Write(AsBytes("neu")).has_value());
  const auto closed = created->Stream->Close();
  ASSERT_FALSE(closed.has_value());
  const std::string text = closed.error().Text();
  EXPECT_THAT(text, ::testing::StartsWith(
                        "das archiv \"" + finalPath +
                        "\" wurde nicht vollstaendig geschrieben: process exited with status 1 (mv: "));
  EXPECT_THAT(text, HasSubstr("Operation not permitted)"));
  EXPECT_EQ(created->Stream->Close().error().Text(), text);
  EXPECT_EQ(readFile(finalPath), "alt");
}

TEST_F(SSHTransportTest, DirectoryThatCannotBeMadeReportsTheRemoteError) {
  resolver_->paths["proc"] = "/proc/holdrim-gibt-es-nicht";
  auto created = transport(options())->CreateArchive(ctx_, {kNode, "proc", "x.vma"});
  ASSERT_TRUE(created.has_value()) << created.error().Text();
  (void)created->Stream->Write(AsBytes("daten"));  // may or may not fail, depending on how fast mkdir is
  const auto closed = created->Stream->Close();
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().Text(),
            "das archiv \"/proc/holdrim-gibt-es-nicht/dump/x.vma\" wurde nicht vollstaendig geschrieben: "
            "process exited "
            "with status 1 (mkdir: cannot create directory '/proc/holdrim-gibt-es-nicht': No such file or "
            "directory)");
}

TEST_F(SSHTransportTest, LostConnectionMidStreamFailsAndPublishesNothing) {
  auto created = transport(options())->CreateArchive(ctx_, {kNode, "local", "lost.vma"});
  ASSERT_TRUE(created.has_value()) << created.error().Text();
  const auto block = backupengine::RandomBytes(1024 * 1024, 3);
  ASSERT_TRUE(created->Stream->Write(block).has_value());
  sshd_->killSessions();
  bool writeFailed = false;
  for (int i = 0; i < 256 && !writeFailed; ++i) writeFailed = !created->Stream->Write(block).has_value();
  const auto closed = created->Stream->Close();
  EXPECT_FALSE(closed.has_value());
  EXPECT_FALSE(fs::exists(storage_ / "dump/lost.vma"));
}

TEST_F(SSHTransportTest, CancellationEndsAWriteThatWaitsForTheNode) {
  const Context ctx = ctx_.WithCancel();
  auto created = transport(options())->CreateArchive(ctx, {kNode, "local", "stau.vma"});
  ASSERT_TRUE(created.has_value()) << created.error().Text();
  const auto block = backupengine::RandomBytes(1024 * 1024, 5);
  ASSERT_TRUE(created->Stream->Write(block).has_value());
  // A frozen node takes no more data once the windows and socket buffers are full.
  sshd_->signalSessions(SIGSTOP);
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ctx.Cancel();
  });
  std::optional<Error> failure;
  for (int i = 0; i < 1024 && !failure; ++i) {
    if (auto written = created->Stream->Write(block); !written) failure = written.error();
  }
  canceller.join();
  sshd_->killSessions();
  ASSERT_TRUE(failure.has_value());
  EXPECT_TRUE(Is(*failure, ErrCanceled)) << failure->Text();
  EXPECT_FALSE(created->Stream->Close().has_value());
  EXPECT_FALSE(fs::exists(storage_ / "dump/stau.vma"));
}

TEST_F(SSHTransportTest, UnreachableNodeAndCancelledContext) {
  auto o = options();
  o.Port = 1;  // nothing listens there
  auto refused = transport(o)->CreateArchive(ctx_, {kNode, "local", "x.vma"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().Text(),
              ::testing::StartsWith("der knoten \"127.0.0.1\" ist ueber ssh nicht erreichbar: "));

  const Context cancelled = ctx_.WithCancel();
  cancelled.Cancel();
  auto stopped = transport(options())->CreateArchive(cancelled, {kNode, "local", "x.vma"});
  ASSERT_FALSE(stopped.has_value());
  EXPECT_TRUE(Is(stopped.error(), ErrCanceled)) << stopped.error().Text();
}

// The node name is looked up from /etc/hosts (or DNS) by the transport itself, so that this also works in
// the static program; a numeric address needs no lookup. "localhost" usually also names ::1, where nothing
// listens: the next address is tried.
TEST_F(SSHTransportTest, NodeByHostsFileNameOrByAddress) {
  for (const std::string node : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(node);
    auto o = options();
    o.HostKeyFingerprints = {{node, sshd_->hostKeyFingerprint()}};
    auto created = transport(o)->CreateArchive(ctx_, {node, "local", node + ".vma"});
    ASSERT_TRUE(created.has_value()) << created.error().Text();
    const auto data = backupengine::RandomBytes(1000, 3);
    ASSERT_TRUE(created->Stream->Write(data).has_value());
    const auto closed = created->Stream->Close();
    ASSERT_TRUE(closed.has_value()) << closed.error().Text();
    EXPECT_EQ(readFile(storage_ / ("dump/" + node + ".vma")).size(), data.size());
  }
}

TEST_F(SSHTransportTest, ReadsAStagedArchiveBack) {
  auto t = transport(options());
  auto created = t->CreateArchive(ctx_, {kNode, "local", "r.vma"});
  ASSERT_TRUE(created.has_value()) << created.error().Text();
  const auto data = backupengine::RandomBytes(300000, 9);
  ASSERT_TRUE(created->Stream->Write(data).has_value());
  ASSERT_TRUE(created->Stream->Close().has_value());

  auto reader = t->OpenArchive(ctx_, kNode, created->VolumeID);
  ASSERT_TRUE(reader.has_value()) << reader.error().Text();
  auto back = ReadAll(**reader);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(*back, data);
  EXPECT_TRUE((*reader)->Close().has_value());

  auto missing = t->OpenArchive(ctx_, kNode, "local:backup/fehlt.vma");
  ASSERT_TRUE(missing.has_value());
  auto failed = ReadAll(**missing);
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(failed.error().Text(), HasSubstr("No such file or directory"));
}

TEST(SSHTransportOptionsTest, RequiredSettingsInOrder) {
  auto resolver = std::make_shared<StaticResolver>();
  const SSHTransportOptions full{"root", 0, "PEM", "", {{"pve", "SHA256:x"}}, Duration{0}};
  struct Case {
    std::function<void(SSHTransportOptions&, std::shared_ptr<const StoragePathResolver>&)> change;
    std::string error;
  };
  const std::vector<Case> cases{
      {[](auto& o, auto&) { o = SSHTransportOptions{}; }, "fuer den ssh-zugriff fehlt das anmeldekonto"},
      {[](auto& o, auto&) { o.Username = "  "; }, "fuer den ssh-zugriff fehlt das anmeldekonto"},
      {[](auto& o, auto&) { o.PrivateKeyPEM.clear(); }, "fuer den ssh-zugriff fehlt der private schluessel"},
      {[](auto& o, auto&) { o.HostKeyFingerprints.clear(); },
       "fuer den ssh-zugriff fehlen die fingerabdruecke der wirtsschluessel. ohne sie liesse sich ein "
       "zwischenangriff nicht erkennen"},
      {[](auto&, auto& r) { r = nullptr; }, "fuer den ssh-zugriff fehlt die aufloesung der speicherpfade"},
  };
  for (const auto& c : cases) {
    SSHTransportOptions o = full;
    std::shared_ptr<const StoragePathResolver> r = resolver;
    c.change(o, r);
    auto t = NewSSHArchiveTransport(r, o);
    ASSERT_FALSE(t.has_value()) << c.error;
    EXPECT_EQ(t.error().Text(), c.error);
  }
  EXPECT_TRUE(NewSSHArchiveTransport(resolver, full).has_value());
}

}  // namespace
}  // namespace holdrim::proxmox
