// Sealing and verifying manifests, backup identifiers, reading manifests and listing them.
#include <gtest/gtest.h>

#include "repository/helpers.h"
#include "repository/internal/format.h"
#include "repository/internal/internals.h"
#include "repository/repository.h"

namespace holdrim::repository {
namespace {

using testing::ReadFile;
using testing::ScratchDir;
using testing::WriteFile;

// Checks what makes a stored backup count as valid, from the record in memory to the file in the
// repository. Sealed builds a small complete manifest, and the tests copy it, change something and
// look at what VerifyManifest says. A change made after sealing leaves the old checksum in place
// and must be noticed; a test after some other verdict has to call sealManifest again. The later
// tests check backup identifiers and then put manifest files straight into a real repository's
// directory, to see how ReadManifest and the listing treat them.
Manifest Sealed() {
  Manifest m;
  m.ManifestVersion = 1;
  m.BackupID = "b1";
  m.ChainID = "b1";
  m.BackupType = BackupTypeFull;
  m.ConsistencyLevel = ConsistencyCrashConsistent;
  m.Source = {"directory", "/daten", "Daten", "", "", {}};
  ManifestEntry e;
  e.Path = "a.txt";
  e.EntryType = EntryTypeFile;
  e.SizeBytes = 3;
  e.Chunks = {ChunkReference{std::string(64, 'a'), 0, 3, 12, std::string(64, 'b')}};
  m.Entries = {e};
  m.CreatedByVersion = "v1";
  EXPECT_TRUE(sealManifest(m));
  return m;
}

TEST(ManifestSeal, SealedManifestVerifiesAndEveryChangeIsNoticed) {
  Manifest m = Sealed();
  EXPECT_TRUE(m.Complete);
  EXPECT_EQ(m.ContentHash.size(), 64u);
  EXPECT_TRUE(VerifyManifest(m));

  auto h = computeManifestHash(m);
  // Hashing gives the same result with and without the seal, which is what allows VerifyManifest
  // to recompute the checksum from a manifest that already carries one.
  Manifest unsealed = m;
  unsealed.ContentHash.clear();
  unsealed.Complete = false;
  EXPECT_EQ(*h, *computeManifestHash(unsealed)) << "the seal members are not part of the checksum";
  EXPECT_EQ(m.ContentHash, *h) << "computing does not change the caller's manifest";

  // Each function has to produce a value that differs from Sealed's, or nothing would be noticed:
  // the length goes from 3 to 4, and both timestamps start at zero. They reach into a chunk, an
  // entry, the source, its attributes and the top level.
  std::vector<std::function<void(Manifest&)>> changes = {
      [](Manifest& x) { x.Entries[0].Chunks[0].LogicalLength = 4; },
      [](Manifest& x) { x.Source.SourceName = "Andere"; },
      [](Manifest& x) { x.Entries[0].ModifiedAt = Now(); },
      [](Manifest& x) { x.Source.Attributes["k"] = "v"; },
      [](Manifest& x) { x.Entries.clear(); },
      [](Manifest& x) { x.ImmutableUntil = Now(); },
  };
  for (auto& change : changes) {
    // A fresh copy per round, so that one change alone has to break the checksum.
    Manifest changed = m;
    change(changed);
    auto st = VerifyManifest(changed);
    ASSERT_FALSE(st);
    EXPECT_TRUE(Is(st.error(), ErrManifestCorrupted));
    EXPECT_EQ(st.error().Text(), "das manifest ist beschädigt: die prüfsumme des manifests stimmt nicht");
  }
}

TEST(ManifestSeal, VerificationOrder) {
  const std::string incomplete = "das backup besitzt keinen gültigen abschlussvermerk und ist unvollständig";
  Manifest noHash = Sealed();
  noHash.ContentHash.clear();
  auto st = VerifyManifest(noHash);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrBackupIncomplete));
  EXPECT_EQ(st.error().Text(), incomplete + ": dem manifest fehlt die prüfsumme");

  Manifest open = Sealed();
  open.Complete = false;
  EXPECT_EQ(VerifyManifest(open).error().Text(), incomplete);
  // With a wrong hash and no completion mark the verdict is still incomplete, not corrupted: the
  // mark is judged before the hash is.
  open.ContentHash = "beliebig";
  EXPECT_EQ(VerifyManifest(open).error().Text(), incomplete);

  Manifest v2 = Sealed();
  v2.ManifestVersion = 2;
  // Sealed again after the version change, so that the checksum is right and the version remains
  // the sole reason to refuse.
  ASSERT_TRUE(sealManifest(v2));
  st = VerifyManifest(v2);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrUnsupportedFormat));
  EXPECT_EQ(st.error().Text(),
            "die formatversion des repositorys wird von dieser programmversion nicht unterstützt: "
            "das manifest hat Version 2, unterstützt wird bis Version 1");
  Manifest v0 = Sealed();
  // Version 0, the value a manifest without that member reads as, is accepted; the refusal
  // concerns versions above 1.
  v0.ManifestVersion = 0;
  ASSERT_TRUE(sealManifest(v0));
  EXPECT_TRUE(VerifyManifest(v0));
}

TEST(ManifestSeal, FileFormDoesNotMatterButContentDoes) {
  Manifest m = Sealed();
  auto j = nlohmann::json::parse(encodeManifest(m));
  j["unbekannt"] = {{"x", 1}};
  // Compact, reordered (nlohmann sorts keys) and with an unknown member: still the same backup.
  auto back = decodeManifest(j.dump());
  ASSERT_TRUE(back);
  EXPECT_TRUE(VerifyManifest(*back));
  // The document stays well-formed and decodes without complaint; just the checksum over the
  // record shows that the length went from 3 to 5.
  j["entries"][0]["chunks"][0]["length"] = 5;
  back = decodeManifest(j.dump(4));
  ASSERT_TRUE(back);
  EXPECT_FALSE(VerifyManifest(*back));
}

TEST(ManifestSeal, ZeroModificationTimeIsPartOfTheChecksum) {
  Manifest m = Sealed();
  // The zero time must be written out. It is part of the hashed text, so leaving it out in one
  // form but not the other would break verification.
  EXPECT_NE(encodeManifest(m).find("\"modified_at\": \"0001-01-01T00:00:00Z\""), std::string::npos);
  auto back = decodeManifest(encodeManifest(m));
  ASSERT_TRUE(back);
  EXPECT_TRUE(IsZeroTime(back->Entries[0].ModifiedAt));
  EXPECT_TRUE(VerifyManifest(*back));
}

TEST(ManifestSeal, InvalidUtf8InAPathStillVerifiesAfterReading) {
  // File names need not be UTF-8. The document holds U+FFFD in their place, and the checksum taken over
  // the record in memory must match the one taken over the record read back.
  Manifest m = Sealed();
  m.Entries[0].Path = "bericht-\xff\xfe.txt";
  // Needed because Sealed took its checksum over the old path.
  ASSERT_TRUE(sealManifest(m));
  auto back = decodeManifest(encodeManifest(m));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Entries[0].Path, "bericht-\xEF\xBF\xBD\xEF\xBF\xBD.txt");
  EXPECT_TRUE(VerifyManifest(*back));
}

TEST(BackupIdentifier, Checks) {
  struct Case {
    std::string id;
    std::string detail;  // empty: accepted
  };
  // Up to 64 characters are allowed. The case of 35 + 1 + 34 = 70 characters breaks both rules and
  // expects the complaint about characters, so these are checked before the length. A dot is
  // refused anywhere, which also rules out "..".
  const Case cases[] = {
      {"a", ""},
      {std::string(64, 'x'), ""},
      {"Backup_2026-01-02", ""},
      {"", "die kennung ist leer"},
      {std::string(65, 'x'), "die kennung ist zu lang"},
      {"a.b", "die kennung enthält unzulässige zeichen"},
      {"a..b", "die kennung enthält unzulässige zeichen"},
      {"a/b", "die kennung enthält unzulässige zeichen"},
      {"a\\b", "die kennung enthält unzulässige zeichen"},
      {std::string(35, 'x') + "/" + std::string(34, 'x'), "die kennung enthält unzulässige zeichen"},
      {"grüße", "die kennung enthält unzulässige zeichen"},
      {"a b", "die kennung enthält unzulässige zeichen"},
  };
  for (const auto& c : cases) {
    auto st = validateBackupIdentifier(c.id);
    if (c.detail.empty()) {
      EXPECT_TRUE(st) << c.id;
      continue;
    }
    ASSERT_FALSE(st) << c.id;
    EXPECT_TRUE(Is(st.error(), ErrInvalidBackupID));
    EXPECT_EQ(st.error().Text(), "die backup-kennung ist ungültig: " + c.detail) << c.id;
  }
}

// Gives each test a newly created repository in its own scratch directory. If Create fails, the
// fatal assertion in SetUp keeps the test body from running with an empty repo_.
class ManifestFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto repo = Create(Context::Background(), dir_ / "repo", nullptr, {});
    ASSERT_TRUE(repo);
    repo_ = *repo;
  }
  std::string ManifestFile(const std::string& id) {
    return dir_ / ("repo/manifests/" + id + ".manifest.json");
  }
  // Declared before repo_, so it is destroyed after it: the repository object lets go of its
  // pointer before the directory is removed.
  ScratchDir dir_;
  LocalRepositoryPtr repo_;
};

TEST_F(ManifestFilesTest, ReadManifestErrors) {
  const Context ctx = Context::Background();
  // An identifier that leads out of the directory is refused for its form, not reported as a
  // backup that was not found.
  auto bad = repo_->ReadManifest(ctx, "../x");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(Is(bad.error(), ErrInvalidBackupID));

  auto missing = repo_->ReadManifest(ctx, "fehlt");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrBackupNotFound));
  // The last word of the text is the requested identifier, which happens to be "fehlt".
  EXPECT_EQ(missing.error().Text(), "das backup ist im repository nicht vorhanden (kennung fehlt)");

  Manifest m = Sealed();
  WriteFile(ManifestFile("gut"), encodeManifest(m));
  auto good = repo_->ReadManifest(ctx, "gut");
  ASSERT_TRUE(good) << good.error().Text();
  EXPECT_EQ(good->BackupID, "b1") << "the stored identifier is not compared with the file name";

  struct Case {
    std::string content;
    const Error* identity;
  };
  // Both copies are altered after sealing and keep the old hash: open loses its completion mark
  // and must read as incomplete, changed no longer fits its checksum and must read as corrupted.
  Manifest open = m;
  open.Complete = false;
  Manifest changed = m;
  changed.Source.SourceName = "x";
  const std::string text = encodeManifest(m);
  // Cutting ten characters off the end removes the closing brace, as a write that broke off would.
  const Case cases[] = {
      {"", &ErrManifestCorrupted},
      {text.substr(0, text.size() - 10), &ErrManifestCorrupted},
      {"<html>", &ErrManifestCorrupted},
      {R"({"entries": "keine liste"})", &ErrManifestCorrupted},
      {encodeManifest(open), &ErrBackupIncomplete},
      {encodeManifest(changed), &ErrManifestCorrupted},
  };
  for (const auto& c : cases) {
    WriteFile(ManifestFile("kaputt"), c.content);
    auto r = repo_->ReadManifest(ctx, "kaputt");
    ASSERT_FALSE(r) << c.content;
    EXPECT_TRUE(Is(r.error(), *c.identity)) << r.error().Text();
  }
}

TEST_F(ManifestFilesTest, ListManifestBackupIDs) {
  // The files hold just {}, which is no valid manifest, so the listing goes by name alone. A name
  // made of nothing but the suffix would give an empty identifier and is left out, as is one with
  // more text after the suffix.
  for (std::string name : {"b.manifest.json", "A.manifest.json", "a.manifest.json", ".manifest.json",
                           ".tmp-123", "notiz.txt", "c.manifest.json.bak"}) {
    WriteFile(dir_ / ("repo/manifests/" + name), "{}");
  }
  // A directory with a fitting name must not be taken for a manifest.
  std::filesystem::create_directory(dir_ / "repo/manifests/verz.manifest.json");
  auto ids = internal::repositoryInternals::listManifestBackupIDs(*repo_);
  ASSERT_TRUE(ids);
  // The order is by byte value, which puts the capital A before a.
  EXPECT_EQ(*ids, (std::vector<std::string>{"A", "a", "b"}));

  // A manifests directory that does not exist counts as holding no backups and gives an empty
  // list, not an error.
  std::filesystem::remove_all(dir_ / "repo/manifests");
  ids = internal::repositoryInternals::listManifestBackupIDs(*repo_);
  ASSERT_TRUE(ids);
  EXPECT_TRUE(ids->empty());
}

}  // namespace
}  // namespace holdrim::repository
