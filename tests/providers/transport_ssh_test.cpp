// The SSH staging transport against a real sshd on loopback: the remote command really runs in a shell.
//
// The tests that kill or interrupt an uploading client run it as a process of its own: this test program
// started again with HOLDRIM_TEST_UPLOAD_CLIENT set (see main at the end).
#include "providers/proxmox/transport_ssh.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "backupengine/random_bytes.h"
#include "common/context.h"
#include "common/scope.h"
#include "providers/proxmox/internal/ssh.h"
#include "providers/sshd_fixture.h"

extern char** environ;

namespace holdrim::proxmox {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::SSHDFixture;
using testing::TemporaryDirectory;

constexpr const char* kNode = "127.0.0.1";
constexpr int64_t kMiB = 1024 * 1024;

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
  mutable std::atomic<int> calls = 0;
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

// The size of the one temporary upload in the directory, or -1 while there is none.
int64_t temporarySize(const std::string& directory) {
  const auto names = leftovers(directory);
  if (names.size() != 1) return -1;
  std::error_code ec;
  const auto size = fs::file_size(directory + "/" + names[0], ec);
  return ec ? -1 : static_cast<int64_t>(size);
}

// Waits (up to 30 s) until the condition holds; false when it never did.
template <class F>
bool eventually(F condition) {
  for (int i = 0; i < 3000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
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
  // Stages `content` under `name` in one write; the result of the close.
  Status stage(const SSHTransportOptions& o, const std::string& name, std::string_view content) const {
    auto created = transport(o)->CreateArchive(ctx_, {kNode, "local", name, "", int64_t(content.size())});
    if (!created) return Fail(created.error());
    if (auto written = created->Stream->Write(AsBytes(content)); !written) return written;
    return created->Stream->Close();
  }
  std::string dump() const { return storage_ / "dump"; }

  static SSHDFixture* sshd_;
  TemporaryDirectory storage_{"holdrim-storage"};
  std::shared_ptr<StaticResolver> resolver_;
  Context ctx_ = Context::Background();
};
SSHDFixture* SSHTransportTest::sshd_ = nullptr;

TEST_F(SSHTransportTest, UploadsThroughTheRemoteShellAndPublishesOnClose) {
  const auto data = backupengine::RandomBytes(5 * 1024 * 1024 + 123, 7);
  auto t = transport(options());
  auto created = t->CreateArchive(ctx_, {kNode, "local", "vzdump-qemu-100.vma", "", int64_t(data.size())});
  ASSERT_TRUE(created.has_value()) << created.error().Text();
  EXPECT_EQ(created->FileName, "vzdump-qemu-100.vma");
  EXPECT_EQ(created->VolumeID, "local:backup/vzdump-qemu-100.vma");

  for (size_t at = 0; at < data.size(); at += 1000003) {
    const size_t n = std::min<size_t>(1000003, data.size() - at);
    ASSERT_TRUE(created->Stream->Write(std::span(data).subspan(at, n)).has_value());
  }
  const std::string finalPath = dump() + "/vzdump-qemu-100.vma";
  // Everything arrived, but without the confirmation nothing is published.
  ASSERT_TRUE(eventually([&] { return temporarySize(dump()) == int64_t(data.size()); }));
  EXPECT_FALSE(fs::exists(finalPath)) << "published before close";
  const auto closed = created->Stream->Close();
  ASSERT_TRUE(closed.has_value()) << closed.error().Text();
  EXPECT_TRUE(created->Stream->Close().has_value());  // the second close reports the first result
  EXPECT_TRUE(created->Stream->Abort().has_value());  // and a late abort leaves the archive alone

  const std::string written = readFile(finalPath);
  ASSERT_EQ(written.size(), data.size());
  EXPECT_EQ(0, std::memcmp(written.data(), data.data(), data.size()));
  EXPECT_THAT(leftovers(dump()), ::testing::IsEmpty());
  EXPECT_EQ(resolver_->calls, 1);
}

// The name asked for, or the alternate when something of that name exists; never a replaced file.
TEST_F(SSHTransportTest, ChoosesAFreeNameAndNeverReplaces) {
  struct Case {
    std::string name;
    bool occupied;
    std::string alternate;
    bool alternateTaken;
    std::string chosen;  // empty: CreateArchive fails with ErrArchiveNameTaken
  };
  const std::vector<Case> cases{
      {"free name", false, "alt.vma", false, "x.vma"},
      {"taken, alternate free", true, "alt.vma", false, "alt.vma"},
      {"taken, no alternate", true, "", false, ""},
      {"taken, alternate taken too", true, "alt.vma", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dump());
    fs::create_directories(dump());
    if (c.occupied) std::ofstream(dump() + "/x.vma") << "sicherung von proxmox";
    if (c.alternateTaken) fs::create_symlink(storage_ / "nirgends", dump() + "/" + c.alternate);

    auto created = transport(options())->CreateArchive(ctx_, {kNode, "local", "x.vma", c.alternate, 4});
    if (c.chosen.empty()) {
      ASSERT_FALSE(created.has_value());
      EXPECT_TRUE(Is(created.error(), ErrArchiveNameTaken)) << created.error().Text();
      EXPECT_EQ(created.error().Text(), "das archiv \"" + dump() + "/x.vma\" wird nicht angelegt" +
                                            (c.alternate.empty() ? "" : ", auch nicht als \"alt.vma\"") +
                                            ": der dateiname ist auf dem speicher bereits vergeben");
    } else {
      ASSERT_TRUE(created.has_value()) << created.error().Text();
      EXPECT_EQ(created->FileName, c.chosen);
      EXPECT_EQ(created->VolumeID, "local:backup/" + c.chosen);
      ASSERT_TRUE(created->Stream->Write(AsBytes("neu!")).has_value());
      ASSERT_TRUE(created->Stream->Close().has_value());
      EXPECT_EQ(readFile(dump() + "/" + c.chosen), "neu!");
    }
    EXPECT_EQ(readFile(dump() + "/x.vma"), c.occupied         ? "sicherung von proxmox"
                                           : c.chosen.empty() ? ""
                                                              : "neu!");
    EXPECT_THAT(leftovers(dump()), ::testing::IsEmpty());
  }
}

// Close publishes nothing when fewer bytes than announced were written, or when the name was taken while the
// upload ran; a write beyond the announced size is refused. Abort removes the hidden file and says so.
TEST_F(SSHTransportTest, OnlyACompleteUploadIsPublishedAndNothingIsReplaced) {
  auto t = transport(options());
  auto shortUpload = t->CreateArchive(ctx_, {kNode, "local", "kurz.vma", "", 10});
  ASSERT_TRUE(shortUpload.has_value()) << shortUpload.error().Text();
  ASSERT_TRUE(shortUpload->Stream->Write(AsBytes("neun byte")).has_value());
  const auto tooMuch = shortUpload->Stream->Write(AsBytes("zu viel"));
  ASSERT_FALSE(tooMuch.has_value());
  EXPECT_EQ(tooMuch.error().Text(),
            "das archiv \"" + dump() + "/kurz.vma\" wird groesser als die angekuendigten 10 bytes");
  const auto closed = shortUpload->Stream->Close();
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().Text(),
            "das archiv \"" + dump() + "/kurz.vma\" wurde nicht vollstaendig geschrieben: 9 von 10 bytes");
  EXPECT_FALSE(fs::exists(dump() + "/kurz.vma"));
  EXPECT_THAT(leftovers(dump()), ::testing::IsEmpty());

  auto raced = t->CreateArchive(ctx_, {kNode, "local", "x.vma", "", 4});
  ASSERT_TRUE(raced.has_value()) << raced.error().Text();
  ASSERT_TRUE(raced->Stream->Write(AsBytes("neu!")).has_value());
  std::ofstream(dump() + "/x.vma") << "inzwischen von anderer seite";
  const auto lost = raced->Stream->Close();
  ASSERT_FALSE(lost.has_value());
  EXPECT_TRUE(Is(lost.error(), ErrArchiveNameTaken));
  EXPECT_EQ(lost.error().Text(),
            "das archiv \"" + dump() +
                "/x.vma\" wurde nicht an seinen platz gebracht: der dateiname ist auf dem "
                "speicher bereits vergeben; die hochgeladenen daten wurden verworfen, "
                "nichts wurde ersetzt");
  EXPECT_EQ(readFile(dump() + "/x.vma"), "inzwischen von anderer seite");
  EXPECT_THAT(leftovers(dump()), ::testing::IsEmpty());

  auto aborted = t->CreateArchive(ctx_, {kNode, "local", "weg.vma", "", 8 * kMiB});
  ASSERT_TRUE(aborted.has_value()) << aborted.error().Text();
  ASSERT_TRUE(aborted->Stream->Write(backupengine::RandomBytes(8 * kMiB, 1)).has_value());
  ASSERT_TRUE(eventually([&] { return temporarySize(dump()) == 8 * kMiB; }));
  const auto abort = aborted->Stream->Abort();
  EXPECT_TRUE(abort.has_value()) << abort.error().Text();
  // The node has removed the hidden file by the time Abort returns, although every byte had arrived.
  EXPECT_THAT(leftovers(dump()), ::testing::IsEmpty());
  EXPECT_FALSE(fs::exists(dump() + "/weg.vma"));
  EXPECT_EQ(aborted->Stream->Close().error().Text(),
            "das hochladen des archivs \"" + dump() + "/weg.vma\" wurde abgebrochen");
}

// A client that dies or is interrupted mid-stream publishes nothing, and the node removes the hidden file:
// SIGKILL ends the client's process (the connection ends with it); SIGINT and SIGTERM cancel its context,
// and the client aborts, as holdrim-proxmox does.
TEST_F(SSHTransportTest, AKilledOrInterruptedClientLeavesNothing) {
  const std::string keyFile = storage_ / "client.key";
  std::ofstream(keyFile) << sshd_->clientKey();
  for (const int signal : {SIGKILL, SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(signal));
    std::vector<std::string> variables{"HOLDRIM_TEST_UPLOAD_CLIENT=1",
                                       "HOLDRIM_TEST_USER=" + sshd_->user(),
                                       "HOLDRIM_TEST_PORT=" + std::to_string(sshd_->port()),
                                       "HOLDRIM_TEST_KEY=" + keyFile,
                                       "HOLDRIM_TEST_FINGERPRINT=" + sshd_->hostKeyFingerprint(),
                                       "HOLDRIM_TEST_STORAGE=" + storage_.path()};
    std::vector<char*> env;
    for (auto& v : variables) env.push_back(v.data());
    for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
    env.push_back(nullptr);
    std::string self = fs::read_symlink("/proc/self/exe").string();
    char* argv[] = {self.data(), nullptr};
    pid_t client = -1;
    ASSERT_EQ(::posix_spawn(&client, self.c_str(), nullptr, nullptr, argv, env.data()), 0);

    // Mid-stream: the hidden file on the node has grown, and the client is still sending.
    const bool streaming = eventually([&] { return temporarySize(dump()) >= 8 * kMiB; });
    ::kill(client, signal);
    int status = 0;
    ASSERT_EQ(::waitpid(client, &status, 0), client);
    ASSERT_TRUE(streaming) << "the client never got its upload going";
    if (signal == SIGKILL) {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    } else {
      // The client's Abort returned only after the node confirmed the removal.
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
          << (WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                : "signal " + std::to_string(WTERMSIG(status)));
      EXPECT_THAT(leftovers(dump()), ::testing::IsEmpty());
    }
    EXPECT_TRUE(eventually([&] { return leftovers(dump()).empty(); })) << leftovers(dump())[0];
    EXPECT_FALSE(fs::exists(dump() + "/kill.vma"));
  }
}

// The connection cut between client and node (the remote shell keeps running): the node sees its input end
// early and removes the hidden file; nothing is published.
TEST_F(SSHTransportTest, ACutConnectionLeavesNothing) {
  testing::TCPRelay relay(sshd_->port());
  auto o = options();
  o.Port = relay.port();
  auto created = transport(o)->CreateArchive(ctx_, {kNode, "local", "cut.vma", "", 64 * kMiB});
  ASSERT_TRUE(created.has_value()) << created.error().Text();
  ASSERT_TRUE(created->Stream->Write(backupengine::RandomBytes(16 * kMiB, 2)).has_value());
  ASSERT_TRUE(eventually([&] { return temporarySize(dump()) >= 8 * kMiB; }));
  relay.cut();
  EXPECT_TRUE(eventually([&] { return leftovers(dump()).empty(); }));
  EXPECT_FALSE(created->Stream->Close().has_value());
  EXPECT_FALSE(fs::exists(dump() + "/cut.vma"));
}

TEST_F(SSHTransportTest, QuotesInTheDirectoryReachTheShellIntact) {
  resolver_->paths["odd"] = storage_ / "it's a \"dir\" $(touch pwned) `x`";
  auto created = transport(options())->CreateArchive(ctx_, {kNode, "odd", "a'b $(touch pwned).vma", "", 6});
  ASSERT_TRUE(created.has_value()) << created.error().Text();
  ASSERT_TRUE(created->Stream->Write(AsBytes("inhalt")).has_value());
  ASSERT_TRUE(created->Stream->Close().has_value());
  EXPECT_EQ(readFile(storage_ / "it's a \"dir\" $(touch pwned) `x`/dump/a'b $(touch pwned).vma"), "inhalt");
  const char* home = std::getenv("HOME");
  EXPECT_FALSE(fs::exists(std::string(home != nullptr ? home : "/root") + "/pwned"));
  EXPECT_FALSE(fs::exists(storage_ / "pwned"));
}

// Every key type a node commonly authorises logs in (RSA with SHA-2 signatures: OpenSSH refuses SHA-1).
// A private key of a type SSH cannot log in with is refused by name before any connection.
TEST_F(SSHTransportTest, LogsInWithRSAECDSAAndEd25519Keys) {
  for (const auto& [description, key] : sshd_->clientKeys()) {
    SCOPED_TRACE(description);
    auto o = options();
    o.PrivateKeyPEM = key;
    const Status staged = stage(o, "schluessel.vma", description);
    ASSERT_TRUE(staged.has_value()) << staged.error().Text();
    EXPECT_EQ(readFile(dump() + "/schluessel.vma"), description);
    fs::remove(dump() + "/schluessel.vma");
  }

  auto o = options();
  o.PrivateKeyPEM = sshd_->ed448Key();
  const int connectionsBefore = sshd_->connectionCount();
  auto refused = transport(o)->CreateArchive(ctx_, {kNode, "local", "x.vma", "", 1});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(
      refused.error().Text(),
      "der private schluessel ist vom typ \"ED448\", mit dem sich keine ssh-anmeldung durchfuehren laesst; "
      "verwenden sie einen rsa-, ecdsa- oder ed25519-schluessel");
  EXPECT_EQ(sshd_->connectionCount(), connectionsBefore);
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
    const Status staged = stage(o, "p.vma", "x");
    if (c.ok) {
      ASSERT_TRUE(staged.has_value()) << staged.error().Text();
      EXPECT_EQ(readFile(dump() + "/p.vma"), "x");
      fs::remove(dump() + "/p.vma");
    } else {
      ASSERT_FALSE(staged.has_value());
      EXPECT_THAT(staged.error().Text(),
                  ::testing::StartsWith("der private schluessel liess sich nicht lesen: "));
      if (!c.passphrase.empty()) {
        EXPECT_THAT(staged.error().Text(), ::testing::Not(HasSubstr(c.passphrase)));
      }
      EXPECT_EQ(sshd_->loginCount(), loginsBefore);
      if (!c.openssh) {
        EXPECT_EQ(sshd_->connectionCount(), connectionsBefore) << "the key is read before connecting";
      }
    }
  }
}

// The node offers Ed25519, ECDSA and RSA host keys; a stored fingerprint of any of them is found. One of
// none of them stops before the login, naming every key the node presented with its type.
TEST_F(SSHTransportTest, EveryHostKeyTypeMatchesAndAWrongOneStopsBeforeTheLogin) {
  for (const auto& [type, fingerprint] : sshd_->hostKeyFingerprints()) {
    SCOPED_TRACE(type);
    auto o = options();
    o.HostKeyFingerprints[kNode] = fingerprint;
    const Status staged = stage(o, "wirt.vma", type);
    ASSERT_TRUE(staged.has_value()) << staged.error().Text();
    fs::remove(dump() + "/wirt.vma");
  }

  auto o = options();
  o.HostKeyFingerprints[kNode] = sshd_->otherFingerprint();
  const int loginsBefore = sshd_->loginCount();
  auto created = transport(o)->CreateArchive(ctx_, {kNode, "local", "x.vma"});
  ASSERT_FALSE(created.has_value());
  const std::string address = std::string(kNode) + ":" + std::to_string(sshd_->port());
  const auto& presented = sshd_->hostKeyFingerprints();
  EXPECT_EQ(created.error().Text(),
            "die ssh-anmeldung an \"127.0.0.1\" schlug fehl: der wirtsschluessel von \"" + address +
                "\" stimmt nicht mit dem hinterlegten fingerabdruck ueberein (erwartet " +
                sshd_->otherFingerprint().substr(7) + ", erhalten " + presented.at("ED25519").substr(7) +
                " (ED25519), " + presented.at("ECDSA").substr(7) + " (ECDSA), " +
                presented.at("RSA").substr(7) + " (RSA))");
  EXPECT_EQ(sshd_->loginCount(), loginsBefore);
  EXPECT_FALSE(fs::exists(dump() + "/x.vma"));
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
      EXPECT_TRUE(created->Stream->Abort().has_value());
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

TEST_F(SSHTransportTest, FailedPublishingNamesTheArchiveAndTheRemoteError) {
  // As root file modes do not stop the node's commands; an immutable directory does. Neither the link under
  // the final name nor the removal of the hidden file can be made there.
  if (::geteuid() != 0) GTEST_SKIP() << "setting the immutable flag needs root";
  auto created = transport(options())->CreateArchive(ctx_, {kNode, "local", "x.vma", "", 3});
  ASSERT_TRUE(created.has_value()) << created.error().Text();
  ASSERT_TRUE(created->Stream->Write(AsBytes("neu")).has_value());
  ASSERT_TRUE(eventually([&] { return temporarySize(dump()) == 3; }));
  setImmutable(dump(), true);
  struct Unflag {
    std::string path;
    ~Unflag() { setImmutable(path, false); }
  } unflag{dump()};

  const auto closed = created->Stream->Close();
  ASSERT_FALSE(closed.has_value());
  const std::string text = closed.error().Text();
  EXPECT_THAT(text,
              ::testing::StartsWith("das archiv \"" + dump() +
                                    "/x.vma\" wurde nicht vollstaendig geschrieben: process exited with "
                                    "status 13 (ln: "));
  EXPECT_THAT(text, HasSubstr("Operation not permitted"));
  EXPECT_EQ(created->Stream->Close().error().Text(), text);
  EXPECT_FALSE(fs::exists(dump() + "/x.vma"));
}

TEST_F(SSHTransportTest, DirectoryThatCannotBeMadeReportsTheRemoteError) {
  resolver_->paths["proc"] = "/proc/holdrim-gibt-es-nicht";
  auto created = transport(options())->CreateArchive(ctx_, {kNode, "proc", "x.vma", "", 5});
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().Text(),
            "das archiv \"/proc/holdrim-gibt-es-nicht/dump/x.vma\" liess sich nicht anlegen: process exited "
            "with status 1 (mkdir: cannot create directory '/proc/holdrim-gibt-es-nicht': No such file or "
            "directory)");
}

TEST_F(SSHTransportTest, LostConnectionMidStreamFailsAndPublishesNothing) {
  auto created = transport(options())->CreateArchive(ctx_, {kNode, "local", "lost.vma", "", 300 * kMiB});
  ASSERT_TRUE(created.has_value()) << created.error().Text();
  const auto block = backupengine::RandomBytes(1024 * 1024, 3);
  ASSERT_TRUE(created->Stream->Write(block).has_value());
  sshd_->killSessions();
  bool writeFailed = false;
  for (int i = 0; i < 256 && !writeFailed; ++i) writeFailed = !created->Stream->Write(block).has_value();
  const auto closed = created->Stream->Close();
  EXPECT_FALSE(closed.has_value());
  EXPECT_FALSE(fs::exists(dump() + "/lost.vma"));
}

TEST_F(SSHTransportTest, CancellationEndsAWriteThatWaitsForTheNode) {
  const Context ctx = ctx_.WithCancel();
  auto created = transport(options())->CreateArchive(ctx, {kNode, "local", "stau.vma", "", 2000 * kMiB});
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
  EXPECT_FALSE(fs::exists(dump() + "/stau.vma"));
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
    const auto data = backupengine::RandomBytes(1000, 3);
    auto created =
        transport(o)->CreateArchive(ctx_, {node, "local", node + ".vma", "", int64_t(data.size())});
    ASSERT_TRUE(created.has_value()) << created.error().Text();
    ASSERT_TRUE(created->Stream->Write(data).has_value());
    const auto closed = created->Stream->Close();
    ASSERT_TRUE(closed.has_value()) << closed.error().Text();
    EXPECT_EQ(readFile(dump() + "/" + node + ".vma").size(), data.size());
  }
}

TEST_F(SSHTransportTest, ReadsAStagedArchiveBack) {
  auto t = transport(options());
  const auto data = backupengine::RandomBytes(300000, 9);
  auto created = t->CreateArchive(ctx_, {kNode, "local", "r.vma", "", int64_t(data.size())});
  ASSERT_TRUE(created.has_value()) << created.error().Text();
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

// The staging command run by the shell straight from a pipe, as sshd runs it: the node's perl widens that
// pipe to 1 MiB before the copy; a node without perl stages the same bytes through the pipe as it is.
TEST(StagingCommandTest, WidensThePipeWherePerlIsThereAndStagesExactlyEitherWay) {
  TemporaryDirectory dir("holdrim-staging-command");
  const std::string tools = dir / "werkzeuge";
  fs::create_directories(tools);
  for (const char* tool : {"sh", "mkdir", "dd", "stat", "head", "sync", "ln", "rm"}) {
    fs::create_symlink(fs::path("/usr/bin") / tool, fs::path(tools) / tool);
  }
  ASSERT_EQ(::access("/usr/bin/perl", X_OK), 0) << "perl is part of every Proxmox VE node and of the tests";
  struct Case {
    std::string path;
    int pipeSize;
  };
  const std::vector<Case> cases{{tools + ":/usr/bin", 1 << 20}, {tools, 0}};
  const auto data = backupengine::RandomBytes(3 * kMiB + 17, 11);
  // A command that ends before it read everything must fail this test, not end the test program with
  // SIGPIPE; the command itself gets the default disposition back.
  const auto previous = std::signal(SIGPIPE, SIG_IGN);
  ScopeExit restore([&] { std::signal(SIGPIPE, previous); });
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t pipeSignal;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &pipeSignal);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  ScopeExit destroyAttributes([&] { posix_spawnattr_destroy(&attributes); });
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].path);
    const std::string target = dir / ("ablage-" + std::to_string(i));
    const std::string command = stagingCommand(target, "archiv.vma", "", "abc", int64_t(data.size()));
    int input[2];
    ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
    const int defaultSize = ::fcntl(input[1], F_GETPIPE_SZ);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, (target + ".out").c_str(), O_WRONLY | O_CREAT, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, (target + ".err").c_str(), O_WRONLY | O_CREAT, 0600);
    const std::string pathVariable = "PATH=" + cases[i].path;
    const char* argv[] = {"/usr/bin/sh", "-c", command.c_str(), nullptr};
    const char* envp[] = {pathVariable.c_str(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, argv[0], &actions, &attributes, const_cast<char**>(argv),
                            const_cast<char**>(envp)),
              0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    std::string stream(reinterpret_cast<const char*>(data.data()), data.size());
    stream += stagingConfirmation();
    for (size_t at = 0; at < stream.size();) {
      const ssize_t n = ::write(input[1], stream.data() + at, stream.size() - at);
      ASSERT_GT(n, 0) << std::strerror(errno) << ": " << readFile(target + ".err");
      at += size_t(n);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // The pipe outlives the command while this end is open: its size is what the command left it.
    const int size = ::fcntl(input[1], F_GETPIPE_SZ);
    ::close(input[1]);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << ": " << readFile(target + ".err");
    EXPECT_EQ(size, cases[i].pipeSize != 0 ? cases[i].pipeSize : defaultSize);
    const std::string written = readFile(target + "/archiv.vma");
    ASSERT_EQ(written.size(), data.size());
    EXPECT_EQ(0, std::memcmp(written.data(), data.data(), data.size()));
    EXPECT_THAT(leftovers(target), ::testing::IsEmpty());
  }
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

// The uploading client of AKilledOrInterruptedClientLeavesNothing: announces 256 MiB, sends at most 192 MiB
// of them and then waits. SIGINT or SIGTERM cancel its context; it then aborts the upload and exits with 0
// when the node confirmed the removal.
int runUploadClient() {
  const auto variable = [](const char* name) {
    const char* value = std::getenv(name);
    return std::string(value != nullptr ? value : "");
  };
  SSHTransportOptions o;
  o.Username = variable("HOLDRIM_TEST_USER");
  o.Port = std::stoi(variable("HOLDRIM_TEST_PORT"));
  o.PrivateKeyPEM = readFile(variable("HOLDRIM_TEST_KEY"));
  o.HostKeyFingerprints = {{kNode, variable("HOLDRIM_TEST_FINGERPRINT")}};
  auto resolver = std::make_shared<StaticResolver>();
  resolver->paths["local"] = variable("HOLDRIM_TEST_STORAGE");
  SignalCancel signals(Context::Background());
  const Context& ctx = signals.context();
  auto t = NewSSHArchiveTransport(resolver, o);
  if (!t) return 2;
  auto created = (*t)->CreateArchive(ctx, {kNode, "local", "kill.vma", "", 256 * kMiB});
  if (!created) {
    std::fprintf(stderr, "%s\n", created.error().Text().c_str());
    return 2;
  }
  const auto block = backupengine::RandomBytes(4 * kMiB, 4);
  for (int i = 0; i < 48 && !ctx.Done(); ++i) {
    if (!created->Stream->Write(block)) break;
  }
  ctx.WaitDone();
  const Status aborted = created->Stream->Abort();
  if (!aborted) std::fprintf(stderr, "%s\n", aborted.error().Text().c_str());
  return aborted ? 0 : 3;
}

}  // namespace
}  // namespace holdrim::proxmox

int main(int argc, char** argv) {
  if (std::getenv("HOLDRIM_TEST_UPLOAD_CLIENT") != nullptr) return holdrim::proxmox::runUploadClient();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
