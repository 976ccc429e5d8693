// The local staging transport on a scratch directory, and the name and fingerprint helpers both transports
// share.
#include "providers/proxmox/transport_local.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/context.h"
#include "providers/proxmox/transport_ssh.h"
#include "providers/proxmox/transport_write.h"
#include "providers/sshd_fixture.h"

namespace holdrim::proxmox {
namespace {

namespace fs = std::filesystem;
using testing::TemporaryDirectory;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<std::string> namesIn(const std::string& directory) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(directory, ec))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ArchiveNameTest, ValidateArchiveFileName) {
  const std::string empty = "es wurde kein dateiname fuer das archiv angegeben";
  struct Case {
    std::string name;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases{
      {"", empty},
      {"   ", empty},
      {"a/b", "der archivname \"a/b\" darf keinen pfadanteil enthalten"},
      {"../x", "der archivname \"../x\" darf keinen pfadanteil enthalten"},
      {".", "der archivname \".\" darf keinen pfadanteil enthalten"},
      {"..", "der archivname \"..\" darf keinen pfadanteil enthalten"},
      {" .. ", "der archivname \" .. \" darf keinen pfadanteil enthalten"},
      {"x.vma/", "der archivname \"x.vma/\" darf keinen pfadanteil enthalten"},
      {"//", "der archivname \"//\" darf keinen pfadanteil enthalten"},
      {"a\\b", "der archivname \"a\\\\b\" enthaelt unzulaessige zeichen"},
      {std::string("a\0b", 3), "der archivname \"a\\x00b\" enthaelt unzulaessige zeichen"},
      {"x.vma", ""},
      {" vzdump-qemu-100.vma.zst ", ""},
  };
  for (const auto& c : cases) {
    const auto result = validateArchiveFileName(c.name);
    if (c.error.empty()) {
      EXPECT_TRUE(result.has_value()) << c.name << ": " << result.error().Text();
    } else {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error().Text(), c.error);
    }
  }
}

TEST(ArchiveNameTest, ShellQuotingAndFingerprints) {
  EXPECT_EQ(quoteShellArgument("/var/lib/vz/dump"), "'/var/lib/vz/dump'");
  EXPECT_EQ(quoteShellArgument("it's"), "'it'\\''s'");
  EXPECT_EQ(quoteShellArgument(""), "''");

  EXPECT_EQ(normalizeSSHFingerprint("  SHA256:abc+/Z==  "), "abc+/Z");
  EXPECT_EQ(normalizeSSHFingerprint("abc+/Z"), "abc+/Z");
  EXPECT_EQ(normalizeSSHFingerprint("sha256:abc"), "sha256:abc");  // only the exact prefix is dropped

  // The presented key's digest in OpenSSH's form; stored texts with prefix and padding match, another
  // letter case does not.
  const std::vector<unsigned char> digest(32, 0xfb);
  const std::string presented = sshFingerprint(digest);
  EXPECT_EQ(presented, "SHA256:+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/s");
  EXPECT_TRUE(buildFingerprintCallback(presented + "=")("pve:22", digest).has_value());
  EXPECT_TRUE(buildFingerprintCallback(presented.substr(7))("pve:22", digest).has_value());
  const auto mismatch = buildFingerprintCallback("SHA256:+/V7")("pve:22", digest);
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(
      mismatch.error().Text(),
      "der wirtsschluessel von \"pve:22\" stimmt nicht mit dem hinterlegten fingerabdruck ueberein (erwartet "
      "+/V7, erhalten " +
          presented.substr(7) + ")");
}

class LocalTransportTest : public ::testing::Test {
 protected:
  TemporaryDirectory root_{"holdrim-local"};
  Context ctx_ = Context::Background();
  std::shared_ptr<LocalArchiveTransport> transport_ =
      NewLocalArchiveTransport({{"nfs", root_.path() + "//mnt/./x/../"}});
  std::string dump() const { return root_ / "mnt/dump"; }
};

TEST_F(LocalTransportTest, MountRootsAreCleaned) {
  EXPECT_EQ(transport_->mountRoots().at("nfs"), root_ / "mnt");
  EXPECT_TRUE(NewLocalArchiveTransport({})->mountRoots().empty());
}

TEST_F(LocalTransportTest, UploadIsPublishedOnceByClose) {
  auto created = transport_->CreateArchive(ctx_, {"pve1", "nfs", "x.vma"});
  ASSERT_TRUE(created.has_value()) << created.error().Text();
  EXPECT_EQ(created->VolumeID, "nfs:backup/x.vma");
  struct stat st {};
  ASSERT_EQ(::stat(dump().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const auto pending = namesIn(dump());
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_THAT(pending[0], ::testing::StartsWith(".x.vma.teil-"));
  ASSERT_EQ(::stat((dump() + "/" + pending[0]).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_TRUE(created->Stream->Write(AsBytes("erster ")).has_value());
  ASSERT_TRUE(created->Stream->Write(AsBytes("teil")).has_value());
  EXPECT_FALSE(fs::exists(dump() + "/x.vma"));
  ASSERT_TRUE(created->Stream->Close().has_value());
  EXPECT_EQ(namesIn(dump()), std::vector<std::string>{"x.vma"});
  EXPECT_EQ(readFile(dump() + "/x.vma"), "erster teil");

  // A second close renames nothing again: the published file stays even when replaced meanwhile.
  { std::ofstream(dump() + "/x.vma") << "ersetzt"; }
  EXPECT_TRUE(created->Stream->Close().has_value());
  EXPECT_EQ(readFile(dump() + "/x.vma"), "ersetzt");

  // The same archive name twice at once: two temporary files, the last close wins.
  auto first = transport_->CreateArchive(ctx_, {"pve1", "nfs", "x.vma"});
  auto second = transport_->CreateArchive(ctx_, {"pve1", "nfs", "x.vma"});
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(first->Stream->Write(AsBytes("eins")).has_value());
  ASSERT_TRUE(second->Stream->Write(AsBytes("zwei")).has_value());
  ASSERT_TRUE(first->Stream->Close().has_value());
  ASSERT_TRUE(second->Stream->Close().has_value());
  EXPECT_EQ(readFile(dump() + "/x.vma"), "zwei");
  EXPECT_EQ(namesIn(dump()), std::vector<std::string>{"x.vma"});
}

TEST_F(LocalTransportTest, FailuresLeaveNoTemporaryFile) {
  // No mount root for the storage: refused before anything is touched.
  auto unknown = transport_->CreateArchive(ctx_, {"pve1", "local", "x.vma"});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().Text(),
            "fuer den proxmox-speicher \"local\" ist kein lokaler pfad hinterlegt (knoten pve1). tragen sie "
            "ihn ein "
            "oder verwenden sie den ssh-zugriff");
  auto badName = transport_->CreateArchive(ctx_, {"pve1", "nfs", "../x.vma"});
  ASSERT_FALSE(badName.has_value());
  EXPECT_FALSE(fs::exists(root_ / "mnt"));

  // The final name is taken by a directory: the rename fails and the temporary file goes.
  ASSERT_TRUE(fs::create_directories(dump() + "/busy.vma/inhalt"));
  auto created = transport_->CreateArchive(ctx_, {"pve1", "nfs", "busy.vma"});
  ASSERT_TRUE(created.has_value());
  ASSERT_TRUE(created->Stream->Write(AsBytes("daten")).has_value());
  const auto closed = created->Stream->Close();
  ASSERT_FALSE(closed.has_value());
  EXPECT_THAT(closed.error().Text(),
              ::testing::StartsWith("das archiv liess sich nicht an seinen platz bringen: rename "));
  EXPECT_EQ(created->Stream->Close().error().Text(), closed.error().Text());
  EXPECT_EQ(namesIn(dump()), std::vector<std::string>{"busy.vma"});

  // An upload dropped without close removes its temporary file.
  {
    auto dropped = transport_->CreateArchive(ctx_, {"pve1", "nfs", "weg.vma"});
    ASSERT_TRUE(dropped.has_value());
    ASSERT_TRUE(dropped->Stream->Write(AsBytes("daten")).has_value());
  }
  EXPECT_EQ(namesIn(dump()), std::vector<std::string>{"busy.vma"});

  // A storage root that cannot become a directory.
  { std::ofstream(root_ / "datei") << "x"; }
  auto blocked =
      NewLocalArchiveTransport({{"nfs", root_ / "datei"}})->CreateArchive(ctx_, {"pve1", "nfs", "x.vma"});
  ASSERT_FALSE(blocked.has_value());
  EXPECT_THAT(blocked.error().Text(), ::testing::StartsWith("das verzeichnis \"" + (root_ / "datei/dump") +
                                                            "\" liess sich nicht anlegen: "));
}

TEST_F(LocalTransportTest, ReadsAStagedArchiveBack) {
  auto created = transport_->CreateArchive(ctx_, {"pve1", "nfs", "r.vma"});
  ASSERT_TRUE(created.has_value());
  ASSERT_TRUE(created->Stream->Write(AsBytes("inhalt")).has_value());
  ASSERT_TRUE(created->Stream->Close().has_value());
  auto reader = transport_->OpenArchive(ctx_, "pve1", created->VolumeID);
  ASSERT_TRUE(reader.has_value()) << reader.error().Text();
  auto back = ReadAll(**reader);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(AsText(*back), "inhalt");
  EXPECT_FALSE(transport_->OpenArchive(ctx_, "pve1", "nfs:backup/../x").has_value());
  EXPECT_FALSE(transport_->OpenArchive(ctx_, "pve1", "nfs:images/r.vma").has_value());
}

}  // namespace
}  // namespace holdrim::proxmox
