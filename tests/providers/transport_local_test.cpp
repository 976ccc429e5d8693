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
#include "common/fault_filesystem.h"
#include "providers/proxmox/internal/ssh.h"
#include "providers/proxmox/internal/transport_write.h"
#include "providers/proxmox/transport_ssh.h"
#include "providers/sshd_fixture.h"

namespace holdrim::proxmox {
namespace {

namespace fs = std::filesystem;
using testing::TemporaryDirectory;

// Runs uploads through the local transport on a temporary directory and then looks at the disk
// itself to see what they left there. An upload begins with CreateArchive, which settles the name
// and opens a hidden temporary file in the dump directory; Write fills it, and Close moves it to
// its final name only if exactly the announced bytes arrived and the name is still free. Abort, or
// dropping the stream, removes it. The tests check this with namesIn, which lists a directory, and
// readFile, which returns an empty string for a file it cannot open. The helpers for names,
// quoting and fingerprints are tested first, without a disk.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// With the error code, a directory that does not exist gives an empty list instead of an
// exception, so "nothing left behind" also holds where the directory was never made.
std::vector<std::string> namesIn(const std::string& directory) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(directory, ec))
    names.push_back(entry.path().filename().string());
  // The order of a directory iteration is unspecified; sorting makes the lists comparable.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ArchiveNameTest, ValidateArchiveFileName) {
  const std::string empty = "es wurde kein dateiname fuer das archiv angegeben";
  struct Case {
    std::string name;
    std::string error;  // empty: accepted
  };
  // Blanks around a name are ignored for the verdict, so " .. " is refused like ".." and the
  // padded last name is accepted, but the message quotes the name as it was given. Quoting escapes
  // as well, which is why one backslash appears as two. The name with the zero byte needs its
  // explicit length of 3, or it would be just "a".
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
      // The error is read only if the check fails, when there is one.
      EXPECT_TRUE(result.has_value()) << c.name << ": " << result.error().Text();
    } else {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error().Text(), c.error);
    }
  }
}

TEST(ArchiveNameTest, ShellQuotingAndFingerprints) {
  EXPECT_EQ(quoteShellArgument("/var/lib/vz/dump"), "'/var/lib/vz/dump'");
  // Nothing can be escaped inside single quotes in a shell, so the quote in the text ends the
  // quoted part, follows as \' and opens a new one: 'it' then \' then 's'.
  EXPECT_EQ(quoteShellArgument("it's"), "'it'\\''s'");
  // An empty argument must keep its pair of quotes, or the shell would see no argument at all.
  EXPECT_EQ(quoteShellArgument(""), "''");

  // Surrounding blanks, the prefix and the trailing "=" all go, so texts copied in either form
  // compare equal.
  EXPECT_EQ(normalizeSSHFingerprint("  SHA256:abc+/Z==  "), "abc+/Z");
  EXPECT_EQ(normalizeSSHFingerprint("abc+/Z"), "abc+/Z");
  EXPECT_EQ(normalizeSSHFingerprint("sha256:abc"), "sha256:abc");  // only the exact prefix is dropped

  // The presented key's digest in OpenSSH's form; stored texts with prefix and padding match, another
  // letter case does not, and a mismatch names the presented key's type.
  const std::vector<unsigned char> digest(32, 0xfb);
  const std::string presented = sshFingerprint(digest);
  // Three bytes 0xfb give the base64 group "+/v7". The 32 bytes make ten such groups, and the two
  // left over give "+/s", whose "=" of padding is left off as OpenSSH does.
  EXPECT_EQ(presented, "SHA256:+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/s");
  EXPECT_TRUE(buildFingerprintCallback(presented + "=")("pve:22", "RSA", digest).has_value());
  // The 7 characters cut off are "SHA256:", so this is a stored fingerprint without its prefix.
  EXPECT_TRUE(buildFingerprintCallback(presented.substr(7))("pve:22", "RSA", digest).has_value());
  // The stored text differs from the start of the presented one in the case of a single letter,
  // and base64 tells letter cases apart. The message shows both fingerprints without the prefix.
  const auto mismatch = buildFingerprintCallback("SHA256:+/V7")("pve:22", "ED25519", digest);
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(
      mismatch.error().Text(),
      "der wirtsschluessel von \"pve:22\" stimmt nicht mit dem hinterlegten fingerabdruck ueberein (erwartet "
      "+/V7, erhalten " +
          presented.substr(7) + " (ED25519))");
}

// Each test gets its own temporary directory. The directory must be declared before the transport,
// because members are initialised in the order of their declaration and the mount root is built
// from its path.
class LocalTransportTest : public ::testing::Test {
 protected:
  TemporaryDirectory root_{"holdrim-local"};
  Context ctx_ = Context::Background();
  std::shared_ptr<LocalArchiveTransport> transport_ =
      NewLocalArchiveTransport({{"nfs", root_.path() + "//mnt/./x/../"}});
  // Neither this directory nor the mount root above it exists until the transport or a test
  // creates it.
  std::string dump() const { return root_ / "mnt/dump"; }
};

TEST_F(LocalTransportTest, MountRootsAreCleaned) {
  // The doubled slash, "./", "x/../" and the slash at the end all vanish from the configured path.
  // No such directory exists at this point, so the path is cleaned as text.
  EXPECT_EQ(transport_->mountRoots().at("nfs"), root_ / "mnt");
  EXPECT_TRUE(NewLocalArchiveTransport({})->mountRoots().empty());
}

TEST_F(LocalTransportTest, UploadIsPublishedOnceByClose) {
  // The members are node, storage, file name, alternate name and size. The 11 bytes announced are
  // "erster " with 7 and "teil" with 4.
  auto created = transport_->CreateArchive(ctx_, {"pve1", "nfs", "x.vma", "", 11});
  ASSERT_TRUE(created.has_value()) << created.error().Text();
  EXPECT_EQ(created->FileName, "x.vma");
  EXPECT_EQ(created->VolumeID, "nfs:backup/x.vma");
  struct stat st {};
  ASSERT_EQ(::stat(dump().c_str(), &st), 0);
  // The transport created the directory itself, open to its own user alone; the mask cuts off the
  // bits for the file type.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const auto pending = namesIn(dump());
  ASSERT_EQ(pending.size(), 1u);
  // The leading dot and the ending keep the unfinished upload apart from an archive, and the
  // varying part after "teil-" lets several uploads of one name exist side by side.
  EXPECT_THAT(pending[0], ::testing::StartsWith(".x.vma.teil-"));
  ASSERT_EQ(::stat((dump() + "/" + pending[0]).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_TRUE(created->Stream->Write(AsBytes("erster ")).has_value());
  ASSERT_TRUE(created->Stream->Write(AsBytes("teil")).has_value());
  // All bytes are written by now, yet the final name appears only with the close.
  EXPECT_FALSE(fs::exists(dump() + "/x.vma"));
  ASSERT_TRUE(created->Stream->Close().has_value());
  EXPECT_EQ(namesIn(dump()), std::vector<std::string>{"x.vma"});
  EXPECT_EQ(readFile(dump() + "/x.vma"), "erster teil");

  // Neither a second close nor a late abort touches the published file, even when it was replaced meanwhile.
  { std::ofstream(dump() + "/x.vma") << "ersetzt"; }
  // An upload that has ended remembers its result: this close reports success again and leaves the
  // file alone.
  EXPECT_TRUE(created->Stream->Close().has_value());
  EXPECT_TRUE(created->Stream->Abort().has_value());
  EXPECT_EQ(readFile(dump() + "/x.vma"), "ersetzt");
}

// The name asked for, or the alternate when something of that name exists; never a replaced file.
TEST_F(LocalTransportTest, ChoosesAFreeNameAndNeverReplaces) {
  enum class occupant { none, file, directory, danglingLink };
  struct Case {
    std::string name;
    occupant atName;
    std::string alternate;
    bool alternateTaken;
    std::string chosen;  // empty: CreateArchive fails with ErrArchiveNameTaken
  };
  // Anything that occupies the name counts, not just a file. When the alternate is missing or
  // taken as well, the request fails instead of inventing a third name.
  const std::vector<Case> cases{
      {"free name", occupant::none, "alt.vma", false, "x.vma"},
      {"file, alternate free", occupant::file, "alt.vma", false, "alt.vma"},
      {"directory, alternate free", occupant::directory, "alt.vma", false, "alt.vma"},
      {"dangling link, alternate free", occupant::danglingLink, "alt.vma", false, "alt.vma"},
      {"file, no alternate", occupant::file, "", false, ""},
      {"file, alternate taken too", occupant::file, "alt.vma", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty dump directory, since the one before may have left an archive
    // under the same names.
    fs::remove_all(dump());
    fs::create_directories(dump());
    const std::string at = dump() + "/x.vma";
    if (c.atName == occupant::file) std::ofstream(at) << "sicherung von proxmox";
    if (c.atName == occupant::directory) fs::create_directories(at + "/inhalt");
    // The target "nirgends" is never created. A check that follows links would find nothing there
    // and take the name for free.
    if (c.atName == occupant::danglingLink) fs::create_symlink(root_ / "nirgends", at);
    if (c.alternateTaken) std::ofstream(dump() + "/" + c.alternate) << "auch belegt";
    const auto before = namesIn(dump());

    auto created = transport_->CreateArchive(ctx_, {"pve1", "nfs", "x.vma", c.alternate, 4});
    if (c.chosen.empty()) {
      ASSERT_FALSE(created.has_value());
      EXPECT_TRUE(Is(created.error(), ErrArchiveNameTaken)) << created.error().Text();
      // The message names the file that was asked for, even when the alternate was taken too.
      EXPECT_THAT(created.error().Text(),
                  ::testing::StartsWith("das archiv \"" + at + "\" wird nicht angelegt"));
      // A refused request leaves no temporary file behind either.
      EXPECT_EQ(namesIn(dump()), before);
    } else {
      ASSERT_TRUE(created.has_value()) << created.error().Text();
      EXPECT_EQ(created->FileName, c.chosen);
      EXPECT_EQ(created->VolumeID, "nfs:backup/" + c.chosen);
      ASSERT_TRUE(created->Stream->Write(AsBytes("neu!")).has_value());
      ASSERT_TRUE(created->Stream->Close().has_value());
      EXPECT_EQ(readFile(dump() + "/" + c.chosen), "neu!");
    }
    // Whatever lay under the name lies there unchanged.
    EXPECT_EQ(c.atName == occupant::file ? readFile(at) : "",
              c.atName == occupant::file ? "sicherung von proxmox" : "");
    // The content of the directory is checked too, so a directory emptied or replaced on the way
    // would be noticed.
    EXPECT_EQ(fs::is_directory(at + "/inhalt"), c.atName == occupant::directory);
    EXPECT_EQ(fs::is_symlink(at), c.atName == occupant::danglingLink);
  }
}

// A name taken by someone else while the upload ran: the close fails, the other file stays as it is, and the
// upload leaves nothing behind. Two uploads of one name at once end the same way for the later one.
TEST_F(LocalTransportTest, NameTakenWhileUploadingIsNotReplaced) {
  auto first = transport_->CreateArchive(ctx_, {"pve1", "nfs", "x.vma", "", 4});
  // The name is still free because the first upload has not been closed; CreateArchive reserves
  // nothing, and the decision falls at the close.
  auto second = transport_->CreateArchive(ctx_, {"pve1", "nfs", "x.vma", "", 4});
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(first->Stream->Write(AsBytes("eins")).has_value());
  ASSERT_TRUE(second->Stream->Write(AsBytes("zwei")).has_value());
  ASSERT_TRUE(first->Stream->Close().has_value());
  const auto closed = second->Stream->Close();
  ASSERT_FALSE(closed.has_value());
  EXPECT_TRUE(Is(closed.error(), ErrArchiveNameTaken));
  EXPECT_EQ(closed.error().Text(),
            "das archiv \"" + dump() +
                "/x.vma\" wurde nicht an seinen platz gebracht: der dateiname ist auf dem "
                "speicher bereits vergeben; die hochgeladenen daten wurden verworfen, "
                "nichts wurde ersetzt");
  // A failed close keeps its error, so asking again gives the same answer instead of a second
  // attempt.
  EXPECT_EQ(second->Stream->Close().error().Text(), closed.error().Text());
  EXPECT_EQ(readFile(dump() + "/x.vma"), "eins");
  // One entry only: the temporary file of the losing upload is gone as well.
  EXPECT_EQ(namesIn(dump()), std::vector<std::string>{"x.vma"});

  // A directory that appears under the name is no more replaced than a file.
  auto third = transport_->CreateArchive(ctx_, {"pve1", "nfs", "y.vma", "", 0});
  ASSERT_TRUE(third.has_value());
  // The name was free when the upload was created, so only the close can notice this directory.
  // With 0 bytes announced the upload is complete without a write, and its size cannot be what
  // fails it.
  fs::create_directories(dump() + "/y.vma");
  EXPECT_TRUE(Is(third->Stream->Close().error(), ErrArchiveNameTaken));
  EXPECT_EQ(namesIn(dump()), (std::vector<std::string>{"x.vma", "y.vma"}));
}

// Only exactly the announced size is published: fewer bytes fail the close, more are refused by the write.
// Aborting, or dropping an upload that was never ended, removes the temporary file.
TEST_F(LocalTransportTest, IncompleteAbortedAndDroppedUploadsLeaveNothing) {
  // One byte more is announced than "neun byte" has, so the upload stays at 9 of 10.
  auto shortUpload = transport_->CreateArchive(ctx_, {"pve1", "nfs", "kurz.vma", "", 10});
  ASSERT_TRUE(shortUpload.has_value());
  ASSERT_TRUE(shortUpload->Stream->Write(AsBytes("neun byte")).has_value());
  // These 7 bytes would make 16. The write is refused as a whole, not filled up to the limit: the
  // close below still counts 9 bytes.
  const auto writtenTooMuch = shortUpload->Stream->Write(AsBytes("zu viel"));
  ASSERT_FALSE(writtenTooMuch.has_value());
  EXPECT_EQ(writtenTooMuch.error().Text(),
            "das archiv \"" + dump() + "/kurz.vma\" wird groesser als die angekuendigten 10 bytes");
  const auto closed = shortUpload->Stream->Close();
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().Text(),
            "das archiv \"" + dump() + "/kurz.vma\" wurde nicht vollstaendig geschrieben: 9 von 10 bytes");
  EXPECT_TRUE(namesIn(dump()).empty());

  auto aborted = transport_->CreateArchive(ctx_, {"pve1", "nfs", "weg.vma", "", 5});
  ASSERT_TRUE(aborted.has_value());
  ASSERT_TRUE(aborted->Stream->Write(AsBytes("daten")).has_value());
  // All 5 announced bytes are there, so it is the abort and not a wrong size that discards them.
  EXPECT_TRUE(aborted->Stream->Abort().has_value());
  EXPECT_TRUE(aborted->Stream->Abort().has_value());
  EXPECT_TRUE(namesIn(dump()).empty());
  // A close after an abort must report failure, or the caller would believe the archive was
  // published.
  const auto closedAfterAbort = aborted->Stream->Close();
  ASSERT_FALSE(closedAfterAbort.has_value());
  EXPECT_EQ(closedAfterAbort.error().Text(),
            "das hochladen des archivs \"" + dump() + "/weg.vma\" wurde abgebrochen");
  EXPECT_TRUE(namesIn(dump()).empty());

  {
    auto dropped = transport_->CreateArchive(ctx_, {"pve1", "nfs", "weg.vma", "", 5});
    ASSERT_TRUE(dropped.has_value());
    // The stream is destroyed at the end of this block with neither Close nor Abort called, and
    // that alone has to remove the file.
    ASSERT_TRUE(dropped->Stream->Write(AsBytes("daten")).has_value());
  }
  EXPECT_TRUE(namesIn(dump()).empty());
}

TEST_F(LocalTransportTest, RefusalsTouchNothing) {
  // No mount root for the storage: refused before anything is touched.
  auto unknown = transport_->CreateArchive(ctx_, {"pve1", "local", "x.vma"});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().Text(),
            "fuer den proxmox-speicher \"local\" ist kein lokaler pfad hinterlegt (knoten pve1). tragen sie "
            "ihn ein "
            "oder verwenden sie den ssh-zugriff");
  // A path in the name, a path in the alternate and a negative size. The alternate is checked even
  // though the first name is free and it would not be needed.
  for (const ArchiveRequest& bad :
       {ArchiveRequest{"pve1", "nfs", "../x.vma"}, ArchiveRequest{"pve1", "nfs", "x.vma", "a/b.vma"},
        ArchiveRequest{"pve1", "nfs", "x.vma", "", -1}}) {
    EXPECT_FALSE(transport_->CreateArchive(ctx_, bad).has_value()) << bad.FileName << bad.AlternateFileName;
  }
  // The mount root is still missing, so the refusals came before any directory was made.
  EXPECT_FALSE(fs::exists(root_ / "mnt"));

  // A storage root that cannot become a directory.
  { std::ofstream(root_ / "datei") << "x"; }
  // The storage root is a regular file here, so no "dump" directory can be made below it.
  auto blocked =
      NewLocalArchiveTransport({{"nfs", root_ / "datei"}})->CreateArchive(ctx_, {"pve1", "nfs", "x.vma"});
  ASSERT_FALSE(blocked.has_value());
  EXPECT_THAT(blocked.error().Text(), ::testing::StartsWith("das verzeichnis \"" + (root_ / "datei/dump") +
                                                            "\" liess sich nicht anlegen: "));
}

TEST_F(LocalTransportTest, ReadsAStagedArchiveBack) {
  auto created = transport_->CreateArchive(ctx_, {"pve1", "nfs", "r.vma", "", 6});
  ASSERT_TRUE(created.has_value());
  ASSERT_TRUE(created->Stream->Write(AsBytes("inhalt")).has_value());
  ASSERT_TRUE(created->Stream->Close().has_value());
  // The volume identifier returned at the upload is all that is needed to find the file again.
  auto reader = transport_->OpenArchive(ctx_, "pve1", created->VolumeID);
  ASSERT_TRUE(reader.has_value()) << reader.error().Text();
  auto back = ReadAll(**reader);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(AsText(*back), "inhalt");
  // Reading checks the identifier as strictly as writing does: a path within the name is refused,
  // and so is any content type but "backup", even where the file name exists.
  EXPECT_FALSE(transport_->OpenArchive(ctx_, "pve1", "nfs:backup/../x").has_value());
  EXPECT_FALSE(transport_->OpenArchive(ctx_, "pve1", "nfs:images/r.vma").has_value());
}

// The steps of publishing as the file system reports them: a failed write, flush or rename leaves nothing
// behind, and where the file system has no rename that refuses to replace (NFS answers EINVAL), a hard link
// publishes the archive just as safely.
TEST_F(LocalTransportTest, PublishingThroughTheFileSystem) {
  using Op = holdrim::testing::FaultFileSystem::Op;
  struct Case {
    const char* name;
    Op failing;
    int errnum;
    bool nameTaken;       // a file of the final name exists before the close
    std::string failure;  // empty: the archive is published
  };
  // The rest of the temporary name differs from run to run, so the messages are compared by their
  // beginning.
  const std::string temporary = dump() + "/.x.vma.teil-";
  // The error number of the failed rename decides what follows: EINVAL means that this kind of
  // rename is not supported and leads to the hard link, while EIO is a real failure and ends the
  // upload. The link must not replace anything either, as the last case shows.
  const std::vector<Case> cases = {
      {"write", Op::Write, EIO, false, "write " + temporary},
      {"sync", Op::Sync, EIO, false, "das archiv liess sich nicht sichern: sync " + temporary},
      {"rename", Op::Rename, EIO, false,
       "das archiv liess sich nicht an seinen platz bringen: rename " + temporary},
      {"link instead of rename", Op::Rename, EINVAL, false, ""},
      {"link onto a taken name", Op::Rename, EINVAL, true,
       "das archiv \"" + dump() + "/x.vma\" wurde nicht an seinen platz gebracht: der dateiname"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dump());
    // The test and the transport share this object, so the test can arm a failure while the upload
    // is under way.
    auto faults = std::make_shared<holdrim::testing::FaultFileSystem>();
    auto transport = NewLocalArchiveTransport({{"nfs", root_ / "mnt"}}, faults);
    auto created = transport->CreateArchive(ctx_, {"pve1", "nfs", "x.vma", "", 5});
    ASSERT_TRUE(created.has_value()) << created.error().Text();
    // The failure is armed only after CreateArchive, since the temporary name is not known before
    // and creating the file is meant to succeed.
    const std::string temporaryName = namesIn(dump()).at(0);
    faults->failing = c.failing;
    // The temporary path contains "/.x.vma" with a dot, so "/x.vma" fits the final path alone and
    // picks out the step that publishes.
    faults->pathPart = c.failing == Op::Rename ? "/x.vma" : temporaryName;
    faults->errnum = c.errnum;
    // The foreign file comes after CreateArchive, which would otherwise have refused the name
    // itself.
    if (c.nameTaken) std::ofstream(dump() + "/x.vma") << "fremd";
    Status written = created->Stream->Write(AsBytes("daten"));
    // After a failed write there is no close; its error is carried on so that all cases are judged
    // in one place.
    Status closed = written ? created->Stream->Close() : written;
    if (!written) {
      (void)created->Stream->Abort();  // the upload is given up as a caller does after a failed write
    }
    faults->ResetFailure();
    if (c.failure.empty()) {
      ASSERT_TRUE(closed.has_value()) << closed.error().Text();
      EXPECT_EQ(readFile(dump() + "/x.vma"), "daten");
      // The recorded calls prove that the archive arrived by way of the link and not by a rename
      // that worked after all.
      EXPECT_THAT(faults->Calls(), ::testing::Contains(::testing::StartsWith("link ")));
    } else {
      ASSERT_FALSE(closed.has_value());
      EXPECT_THAT(closed.error().Text(), ::testing::StartsWith(c.failure));
      // The foreign file keeps its content; in the other failures the file is missing and reads as
      // empty.
      EXPECT_EQ(readFile(dump() + "/x.vma"), c.nameTaken ? "fremd" : "");
    }
    // The condition of the choice is the whole "taken or published": in both cases just "x.vma"
    // remains, otherwise nothing. A temporary name left over after the link would show up here.
    EXPECT_EQ(namesIn(dump()), c.nameTaken || c.failure.empty() ? std::vector<std::string>{"x.vma"}
                                                                : std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace holdrim::proxmox
