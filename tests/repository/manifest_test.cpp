// Sealing and verifying manifests, backup identifiers, reading manifests and listing them.
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "repository/entry_check.h"
#include "repository/helpers.h"
#include "repository/internal/format.h"
#include "repository/internal/internals.h"
#include "repository/repository.h"

namespace holdrim::repository {
namespace {

using testing::ReadFile;
using testing::ScratchDir;
using testing::WriteFile;

// Builds the smallest manifest the tests start from: version 1, one file whose size of 3 is
// covered by one chunk of length 3. It returns by value, so a test can change its manifest without
// touching another's. Any later change leaves the stored checksum stale until sealManifest runs
// again.
Manifest Sealed() {
  Manifest m;
  m.ManifestVersion = 1;
  m.BackupID = "b1";
  m.ChainID = "b1";
  m.BackupType = BackupTypeFull;
  m.ConsistencyLevel = ConsistencyCrashConsistent;
  m.Source = {"directory", "/daten", "Daten", "", "", {}};
  // ModifiedAt is left unset. ZeroModificationTimeIsPartOfTheChecksum relies on that when it looks
  // for the zero time in the encoded text.
  ManifestEntry e;
  e.Path = "a.txt";
  e.EntryType = EntryTypeFile;
  e.SizeBytes = 3;
  e.Chunks = {ChunkReference{std::string(64, 'a'), 0, 3, 12, std::string(64, 'b')}};
  m.Entries = {e};
  m.CreatedByVersion = "v1";
  // EXPECT rather than ASSERT, because a fatal assertion returns without a value and so compiles
  // only in a function returning void.
  EXPECT_TRUE(sealManifest(m));
  return m;
}

TEST(ManifestSeal, SealedManifestVerifiesAndEveryChangeIsNoticed) {
  Manifest m = Sealed();
  EXPECT_TRUE(m.Complete);
  EXPECT_EQ(m.ContentHash.size(), 64u);
  EXPECT_TRUE(VerifyManifest(m));

  // Computed from a manifest that already carries its seal. If ContentHash or Complete went into
  // the hash, a sealed manifest could never reproduce the value that was stored while sealing it.
  auto h = computeManifestHash(m);
  Manifest unsealed = m;
  unsealed.ContentHash.clear();
  unsealed.Complete = false;
  EXPECT_EQ(*h, *computeManifestHash(unsealed)) << "the seal members are not part of the checksum";
  EXPECT_EQ(m.ContentHash, *h) << "computing does not change the caller's manifest";

  // One change for each depth of the manifest: a chunk, the source, an entry's time, a map member,
  // the whole entry list and a top-level time. None of them seals again, so each leaves content
  // that no longer fits the stored ContentHash.
  std::vector<std::function<void(Manifest&)>> changes = {
      [](Manifest& x) { x.Entries[0].Chunks[0].LogicalLength = 4; },
      [](Manifest& x) { x.Source.SourceName = "Andere"; },
      [](Manifest& x) { x.Entries[0].ModifiedAt = Now(); },
      [](Manifest& x) { x.Source.Attributes["k"] = "v"; },
      [](Manifest& x) { x.Entries.clear(); },
      [](Manifest& x) { x.ImmutableUntil = Now(); },
  };
  for (auto& change : changes) {
    // A fresh copy for every change, so that each one has to be noticed by itself and not because
    // of the one before it.
    Manifest changed = m;
    change(changed);
    auto st = VerifyManifest(changed);
    ASSERT_FALSE(st);
    // Is looks for the identity inside the wrapped error, while the text comparison below also
    // fixes the reason appended to it. Callers branch on the first, people read the second.
    EXPECT_TRUE(Is(st.error(), ErrManifestCorrupted));
    EXPECT_EQ(st.error().Text(), "das manifest ist beschädigt: die prüfsumme des manifests stimmt nicht");
  }
}

// Fixes which reason wins when several could apply. Each manifest breaks one thing at a time, or
// two where the precedence itself is the point.
TEST(ManifestSeal, VerificationOrder) {
  const std::string incomplete = "das backup besitzt keinen gültigen abschlussvermerk und ist unvollständig";
  Manifest noHash = Sealed();
  noHash.ContentHash.clear();
  auto st = VerifyManifest(noHash);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrBackupIncomplete));
  EXPECT_EQ(st.error().Text(), incomplete + ": dem manifest fehlt die prüfsumme");

  // Complete is outside the checksum, so the stored hash still fits here and the refusal comes
  // from the missing completion mark alone.
  Manifest open = Sealed();
  open.Complete = false;
  EXPECT_EQ(VerifyManifest(open).error().Text(), incomplete);
  // Now the checksum is wrong too, yet the answer stays "incomplete" and does not become
  // "corrupted": completeness is judged before the checksum is compared.
  open.ContentHash = "beliebig";
  EXPECT_EQ(VerifyManifest(open).error().Text(), incomplete);

  Manifest v3 = Sealed();
  v3.ManifestVersion = 3;
  // Sealed again so that the checksum fits the changed version. The refusal can then come only
  // from version 3 lying above the highest supported version, 2.
  ASSERT_TRUE(sealManifest(v3));
  st = VerifyManifest(v3);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrUnsupportedFormat));
  EXPECT_EQ(st.error().Text(),
            "die formatversion des repositorys wird von dieser programmversion nicht unterstützt: "
            "das manifest hat Version 3, unterstützt wird bis Version 2");
  // Version 0 lies below the supported maximum and names no stream, so it verifies like a version
  // 1 manifest.
  Manifest v0 = Sealed();
  v0.ManifestVersion = 0;
  ASSERT_TRUE(sealManifest(v0));
  EXPECT_TRUE(VerifyManifest(v0));
}

// A manifest of version 2 names its entry stream and holds no entries; one of version 1 names no stream.
// Each is refused as damaged otherwise, even when sealed so: entries beside a stream are outside the seal.
TEST(ManifestSeal, EntryStreamBelongsToVersion2Only) {
  const std::string corrupted = "das manifest ist beschädigt: ";
  Manifest v2 = Sealed();
  v2.ManifestVersion = ManifestVersionEntryStream;
  v2.Entries.clear();
  // The last members carry 3 entries and 2 chunks. Entries is empty, so the counts checked below,
  // and those in the catalog entry, can come only from the stream.
  v2.EntryStream = EntryStream{{{std::string(64, 'e'), 40}}, 40, std::string(64, 'f'), 3, 2, 100};
  ASSERT_TRUE(sealManifest(v2));
  EXPECT_TRUE(VerifyManifest(v2));
  EXPECT_EQ(v2.TotalChunkCount(), 2);
  EXPECT_EQ(v2.EntryCount(), 3);
  const CatalogEntry entry = catalogEntryFromManifest(v2);
  EXPECT_EQ(entry.ChunkCount, 2);
  EXPECT_EQ(entry.EntryCount, 3);

  Manifest noStream = v2;
  noStream.EntryStream.reset();
  // sealManifest seals this contradictory manifest without complaint. The rule about version and
  // stream is enforced by VerifyManifest, so sealing successfully does not mean that a manifest
  // will verify.
  ASSERT_TRUE(sealManifest(noStream));
  EXPECT_EQ(VerifyManifest(noStream).error().Text(),
            corrupted + "dem manifest der version 2 fehlt sein eintragsstrom");

  Manifest both = v2;
  both.Entries = Sealed().Entries;
  ASSERT_TRUE(sealManifest(both));
  EXPECT_EQ(VerifyManifest(both).error().Text(),
            corrupted + "das manifest führt einträge neben seinem eintragsstrom");
  // The contradiction exists only in memory: encodeManifest writes the stream and drops the
  // entries beside it, so they would be lost unnoticed if VerifyManifest accepted such a manifest.
  auto back = decodeManifest(encodeManifest(both));
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->Entries.empty()) << "a manifest with a stream writes no entries";

  Manifest v1 = Sealed();
  // The version 1 entry stays in place and only the stream is added, so the stream alone is what
  // gets refused.
  v1.EntryStream = v2.EntryStream;
  ASSERT_TRUE(sealManifest(v1));
  EXPECT_EQ(VerifyManifest(v1).error().Text(),
            corrupted + "das manifest der version 1 nennt einen eintragsstrom");
}

TEST(ManifestSeal, FileFormDoesNotMatterButContentDoes) {
  Manifest m = Sealed();
  auto j = nlohmann::json::parse(encodeManifest(m));
  // The decoder skips members it does not know, and the checksum is computed from the decoded
  // manifest rather than from the file's text. That is why neither this member nor the layout of
  // the file matters.
  j["unbekannt"] = {{"x", 1}};
  // Compact, reordered (nlohmann sorts keys) and with an unknown member: still the same backup.
  auto back = decodeManifest(j.dump());
  ASSERT_TRUE(back);
  EXPECT_TRUE(VerifyManifest(*back));
  // The chunk's length goes from 3 to 5. The document still decodes, so it is the checksum in
  // VerifyManifest that has to notice the change.
  j["entries"][0]["chunks"][0]["length"] = 5;
  back = decodeManifest(j.dump(4));
  ASSERT_TRUE(back);
  EXPECT_FALSE(VerifyManifest(*back));
}

TEST(ManifestSeal, ZeroModificationTimeIsPartOfTheChecksum) {
  Manifest m = Sealed();
  // The zero time is written out, not omitted. The search text includes the space after the colon,
  // so it also depends on the indented form encodeManifest produces.
  EXPECT_NE(encodeManifest(m).find("\"modified_at\": \"0001-01-01T00:00:00Z\""), std::string::npos);
  auto back = decodeManifest(encodeManifest(m));
  ASSERT_TRUE(back);
  EXPECT_TRUE(IsZeroTime(back->Entries[0].ModifiedAt));
  EXPECT_TRUE(VerifyManifest(*back));
}

// The form is built element by element between slashes. An element that is valid UTF-8 stays
// untouched; in any other, backslashes are doubled and each invalid byte becomes \x and two hex
// digits. A UTF-8 name spelled a\xff therefore has the same form as "a" followed by the byte FF,
// so the form alone cannot give the name back.
TEST(ManifestNames, LegacyForm) {
  const struct {
    std::string name;
    std::string form;
  } cases[] = {
      // clang-format off
      {"plain/ä € 𝄞", "plain/ä € 𝄞"},             // UTF-8 is kept as it is, backslashes included
      {"back\\slash", "back\\slash"},
      {"a\xff" "b", "a\\xff" "b"},
      {"a\xfe" "b", "a\\xfe" "b"},
      {"a\xef\xbf\xbd" "b", "a\xef\xbf\xbd" "b"},     // a real U+FFFD is UTF-8
      {"caf\xe9", "caf\\xe9"},
      {"d\\ir\xff/x\\y", "d\\\\ir\\xff/x\\y"},        // only the element that is not UTF-8 is escaped
      {"x\\y/\xff", "x\\y/\\xff"},                    // so a directory keeps its spelling below it
      {"a\\xff" "\xfe", "a\\\\xff\\xfe"},             // a name spelled like a form stays apart from it
      {"\xc0\xaf", "\\xc0\\xaf"},                     // overlong form
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},            // encoded surrogate
      {"cut\xe2\x82", "cut\\xe2\\x82"},               // truncated sequence
      {"\xc3\xa9\xc3", "é\\xc3"},                     // valid sequences kept beside invalid bytes
      // clang-format on
  };
  for (const auto& c : cases) EXPECT_EQ(LegacyNameForm(c.name), c.form) << c.form;
}

// Three names side by side that the earlier form made one: two bytes that are not UTF-8, and the
// character U+FFFD that stood in for them.
const std::string kNameFF = std::string("a\xff") + "b";
// The literal is split because a hex escape takes in every hex digit that follows, and the "b"
// would become part of it.
const std::string kNameFE = std::string("a\xfe") + "b";
const std::string kNameFFFD = std::string("a\xef\xbf\xbd") + "b";

// The order of the entries matters to the tests below, which address them by index: 0 to 2 are the
// three similar names, 3 the directory, 4 the file in it, 5 the link. Add new entries at the end.
Manifest WithNames() {
  Manifest m = Sealed();
  // A copy, not a reference, since the entry list it comes from is cleared on the next line.
  const ManifestEntry file = m.Entries[0];
  m.Entries.clear();
  for (const std::string& path : {kNameFF, kNameFE, kNameFFFD}) {
    ManifestEntry e = file;
    e.Path = path;
    m.Entries.push_back(e);
  }
  ManifestEntry dir;
  dir.Path = "caf\xe9";
  dir.EntryType = EntryTypeDirectory;
  m.Entries.push_back(dir);
  ManifestEntry below = file;
  below.Path = "caf\xe9/bericht.txt";
  m.Entries.push_back(below);
  ManifestEntry link;
  link.Path = "verweis";
  link.EntryType = EntryTypeSymlink;
  // Only the target is not UTF-8; the link's own path is. So this entry gets link_target_bytes but
  // no path_bytes.
  link.LinkTarget = "caf\xe9/ziel\\\xff";
  m.Entries.push_back(link);
  EXPECT_TRUE(sealManifest(m));
  return m;
}

TEST(ManifestNames, ExactBytesSurviveWritingAndReading) {
  const Manifest m = WithNames();
  // Sealing fills the extended checksum because some names here are not UTF-8. For the plain
  // manifest at the end of this test it stays empty.
  EXPECT_EQ(m.ExtendedContentHash.size(), 64u);
  EXPECT_TRUE(VerifyManifest(m));
  auto back = decodeManifest(encodeManifest(m));
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_TRUE(VerifyManifest(*back));
  ASSERT_EQ(back->Entries.size(), m.Entries.size());
  for (size_t i = 0; i < m.Entries.size(); ++i) {
    EXPECT_EQ(back->Entries[i].Path, m.Entries[i].Path) << i;
    EXPECT_EQ(back->Entries[i].LinkTarget, m.Entries[i].LinkTarget) << i;
  }

  const auto doc = nlohmann::ordered_json::parse(encodeManifest(m));
  const auto& entries = doc["entries"];
  EXPECT_EQ(entries[0]["path"], "a\\xffb");
  EXPECT_EQ(entries[0]["path_bytes"], "Yf9i");
  EXPECT_EQ(entries[1]["path"], "a\\xfeb");
  EXPECT_EQ(entries[2]["path"], kNameFFFD);
  EXPECT_FALSE(entries[2].contains("path_bytes")) << "a name that is UTF-8 is stored as it is";
  EXPECT_EQ(entries[4]["path"], "caf\\xe9/bericht.txt");
  EXPECT_FALSE(entries[5].contains("path_bytes"));
  // Without the C++ escaping this reads caf\xe9/ziel\\\xff: the backslash in the second element is
  // doubled, then the invalid byte is written as \xff.
  EXPECT_EQ(entries[5]["link_target"], "caf\\xe9/ziel\\\\\\xff");
  EXPECT_TRUE(entries[5].contains("link_target_bytes"));

  // A manifest whose names are all UTF-8 has no extended checksum.
  const Manifest plain = Sealed();
  EXPECT_TRUE(plain.ExtendedContentHash.empty());
  EXPECT_EQ(encodeManifest(plain).find("path_bytes"), std::string::npos);
  EXPECT_EQ(encodeManifest(plain).find("extended_content_hash"), std::string::npos);
}

// A reader of the earlier format ignores the bytes members and the extended checksum; what it sees (here:
// this reader given the file without them) is a sealed manifest with the legacy forms as names.
TEST(ManifestNames, ReadersWithoutTheBytesMembersStillFindTheManifestSealed) {
  auto doc = nlohmann::ordered_json::parse(encodeManifest(WithNames()));
  // The checksum has to go together with the bytes members. SealChecks shows that removing only
  // one of the two is reported as damage.
  doc.erase("extended_content_hash");
  for (auto& e : doc["entries"]) {
    e.erase("path_bytes");
    e.erase("link_target_bytes");
  }
  auto old = decodeManifest(doc.dump());
  ASSERT_TRUE(old) << old.error().Text();
  // ContentHash fits both the exact names and their legacy forms, so it must be computed from the
  // forms. A form is itself valid UTF-8 and stays the same when the form is taken again.
  EXPECT_TRUE(VerifyManifest(*old));
  EXPECT_EQ(old->Entries[3].Path, "caf\\xe9");
  EXPECT_EQ(old->Entries[4].Path, "caf\\xe9/bericht.txt") << "the directory and what lies in it agree";
}

// Every way the members of a name and the two checksums can stop fitting together is damage.
TEST(ManifestNames, SealChecks) {
  const std::string mismatch =
      "das manifest ist beschädigt: der name eines eintrags passt nicht zu seinen bytes";
  const std::string wrongExtended =
      "das manifest ist beschädigt: die erweiterte prüfsumme des manifests stimmt nicht";
  using Doc = nlohmann::ordered_json;
  const struct {
    const char* what;
    std::function<void(Doc&)> change;
    std::string text;  // empty: still a valid backup
  } cases[] = {
      {"members in another order",
       [](Doc& d) {
         // ordered_json keeps members in insertion order, so erasing "path" and setting it again
         // moves it to the end. With the sorting nlohmann::json this case could not be expressed.
         auto& e = d["entries"][0];
         const Doc text = e["path"];
         e.erase("path");
         e["path"] = text;  // now after "path_bytes"
       },
       ""},
      {"tampered bytes member", [](Doc& d) { d["entries"][0]["path_bytes"] = "Yf5i"; }, mismatch},
      {"tampered link target bytes", [](Doc& d) { d["entries"][5]["link_target_bytes"] = "Yf5i"; }, mismatch},
      {"path not matching its bytes", [](Doc& d) { d["entries"][1]["path"] = "a\\xffb"; }, mismatch},
      {"bytes without a path", [](Doc& d) { d["entries"][0].erase("path"); }, mismatch},
      {"link target bytes without a link target", [](Doc& d) { d["entries"][5].erase("link_target"); },
       mismatch},
      {"bytes that are UTF-8", [](Doc& d) { d["entries"][2]["path_bytes"] = "YQ=="; }, mismatch},
      {"bytes with a NUL byte", [](Doc& d) { d["entries"][0]["path_bytes"] = "YQD/"; }, mismatch},
      {"missing extended checksum", [](Doc& d) { d.erase("extended_content_hash"); },
       "das manifest ist beschädigt: dem manifest fehlt die erweiterte prüfsumme, die die bytes seiner namen "
       "schützt"},
      {"extended checksum changed", [](Doc& d) { d["extended_content_hash"] = std::string(64, '0'); },
       wrongExtended},
      {"bytes members taken out",
       [](Doc& d) {
         // Without the bytes, the names are read as their legacy forms, which ContentHash accepts.
         // Only the extended checksum left in the document reveals that something was taken out.
         for (auto& e : d["entries"]) {
           e.erase("path_bytes");
           e.erase("link_target_bytes");
         }
       },
       wrongExtended},
  };
  for (const auto& c : cases) {
    Doc doc = Doc::parse(encodeManifest(WithNames()));
    c.change(doc);
    auto m = decodeManifest(doc.dump());
    // A case may fail while decoding or while verifying, and the table does not say which. Either
    // error lands in the same Status, so a check can move between the two stages without changing
    // this test.
    Status st = m ? VerifyManifest(*m) : Status(Fail(m.error()));
    if (c.text.empty()) {
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // called on a successful status.
      EXPECT_TRUE(st) << c.what << ": " << st.error().Text();
      continue;
    }
    ASSERT_FALSE(st) << c.what;
    EXPECT_TRUE(Is(st.error(), ErrManifestCorrupted)) << c.what;
    EXPECT_EQ(st.error().Text(), c.text) << c.what;
  }
}

// The check of an entry stream, one entry at a time in byte order, refuses exactly what the check of a
// whole manifest of the same entries refuses: below a link or a file also past names that sort between them
// ("a-b" and "a.c" come between "a" and "a/x"), and an entry out of order besides.
TEST(EntryCheck, StreamCheckRefusesWhatTheWholeManifestCheckRefuses) {
  // A file with a size gets one chunk that covers it exactly; an empty file gets none. The size
  // check thus passes unless a test changes one side afterwards.
  auto file = [](std::string path, int64_t size = 0) {
    ManifestEntry e{std::move(path), EntryTypeFile};
    e.SizeBytes = size;
    if (size > 0) e.Chunks = {ChunkReference{std::string(64, 'c'), 0, size, 0, ""}};
    return e;
  };
  auto link = [](std::string path, std::string target) {
    ManifestEntry e{std::move(path), EntryTypeSymlink};
    e.LinkTarget = std::move(target);
    return e;
  };
  ManifestEntry unknown{"u", "fifo"};
  // The chunk still covers 4 bytes while the entry now claims 5, which gives RefusalSize at index
  // 13.
  ManifestEntry badSize = file("g", 4);
  badSize.SizeBytes = 5;
  Manifest m;
  // The list must be in byte order, where "-" and "." sort before "/" and "0" after it. So "a-b"
  // and "a.c" are accepted between the link "a" and the refused "a/x", and "b0" is accepted after
  // "b/c/d". "e" is a directory, which makes "e/f" valid.
  m.Entries = {link("a", "ziel"),
               file("a-b"),
               file("a.c", 3),
               file("a/x"),
               {"a/y", EntryTypeDirectory},
               file("b", 2),
               file("b.c"),
               file("b/c/d"),
               file("b0"),
               file("c//d"),
               link("d", ""),
               {"e", EntryTypeDirectory},
               file("e/f"),
               badSize,
               unknown};
  std::map<size_t, std::string> whole;
  for (const auto& r : CheckManifestEntries(m)) whole[r.Index] = r.Kind;
  EXPECT_EQ(whole, (std::map<size_t, std::string>{{3, RefusalBelowSymlink},
                                                  {4, RefusalBelowSymlink},
                                                  {7, RefusalBelowFile},
                                                  {9, RefusalPath},
                                                  {10, RefusalLinkTarget},
                                                  {13, RefusalSize},
                                                  {14, RefusalEntryType}}));
  // One object has to see all entries in order, because it judges each by those before it. A new
  // object per entry would miss everything below a link or a file.
  EntryStreamCheck stream;
  std::map<size_t, std::string> streamed;
  for (size_t i = 0; i < m.Entries.size(); ++i) {
    // A value returned by Check is a refusal; an empty result means that the entry is accepted.
    if (auto r = stream.Check(m.Entries[i], i)) streamed[r->Index] = r->Kind;
  }
  EXPECT_EQ(streamed, whole);
  // A path that does not follow the one before it is refused and leaves the check as it was.
  auto out = stream.Check(file("e/a"), 15);
  ASSERT_TRUE(out);
  // "e/a" sorts before "g" and "u", which were already checked. It would be a valid path below the
  // directory "e", so its position is the only reason to refuse it.
  EXPECT_EQ(out->Kind, RefusalPathOrder);
  EXPECT_FALSE(stream.Check(file("v"), 16));
}

TEST(BackupIdentifier, Checks) {
  struct Case {
    std::string id;
    std::string detail;  // empty: accepted
  };
  // Accepted are 1 to 64 characters, and the pair of 64 and 65 marks the boundary. The identifier
  // with a slash in the middle has 35 + 1 + 34 = 70 characters and is reported for its characters,
  // so these are checked before the length.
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

class ManifestFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Default options have to give a repository that takes version 1 manifests, since these tests
    // store the one from Sealed. If this fails, the fatal assertion in SetUp keeps the test body
    // from running.
    auto repo = Create(Context::Background(), dir_ / "repo", nullptr, {});
    ASSERT_TRUE(repo);
    repo_ = *repo;
  }
  // Gives the path for writing a manifest directly, without a session, so that a test can put
  // damaged or unfinished content where ReadManifest looks.
  std::string ManifestFile(const std::string& id) {
    return dir_ / ("repo/manifests/" + id + ".manifest.json");
  }
  // Declared before repo_ because members are destroyed in reverse order: the repository handle is
  // released before the directory it works in.
  ScratchDir dir_;
  LocalRepositoryPtr repo_;
};

TEST_F(ManifestFilesTest, ReadManifestErrors) {
  const Context ctx = Context::Background();
  // The identifier is checked first, so this one is reported as invalid and not as a backup that
  // was not found.
  auto bad = repo_->ReadManifest(ctx, "../x");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(Is(bad.error(), ErrInvalidBackupID));

  auto missing = repo_->ReadManifest(ctx, "fehlt");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrBackupNotFound));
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
  // Neither copy is sealed again. In open the checksum still fits and only the completion mark is
  // missing; in changed the mark is there and the checksum no longer fits. The two must lead to
  // different errors.
  Manifest open = m;
  open.Complete = false;
  Manifest changed = m;
  changed.Source.SourceName = "x";
  const std::string text = encodeManifest(m);
  const Case cases[] = {
      {"", &ErrManifestCorrupted},
      {text.substr(0, text.size() - 10), &ErrManifestCorrupted},
      {"<html>", &ErrManifestCorrupted},
      {R"({"entries": "keine liste"})", &ErrManifestCorrupted},
      {encodeManifest(open), &ErrBackupIncomplete},
      {encodeManifest(changed), &ErrManifestCorrupted},
  };
  for (const auto& c : cases) {
    // Each case overwrites the same file, and the open handle has to report the new content every
    // time.
    WriteFile(ManifestFile("kaputt"), c.content);
    auto r = repo_->ReadManifest(ctx, "kaputt");
    ASSERT_FALSE(r) << c.content;
    EXPECT_TRUE(Is(r.error(), *c.identity)) << r.error().Text();
  }
}

TEST_F(ManifestFilesTest, ListManifestBackupIDs) {
  // Only the names decide: "{}" is no sealed manifest, and its identifiers are listed all the
  // same. Left out are a name with nothing before the suffix, a temporary file, and names that do
  // not end in the suffix.
  for (std::string name : {"b.manifest.json", "A.manifest.json", "a.manifest.json", ".manifest.json",
                           ".tmp-123", "notiz.txt", "c.manifest.json.bak"}) {
    WriteFile(dir_ / ("repo/manifests/" + name), "{}");
  }
  // The name fits the pattern, but it belongs to a directory, so "verz" must not appear in the
  // result.
  std::filesystem::create_directory(dir_ / "repo/manifests/verz.manifest.json");
  auto ids = internal::repositoryInternals::listManifestBackupIDs(*repo_);
  ASSERT_TRUE(ids);
  // Sorted by bytes, which puts "A" before "a", whatever order the directory was read in.
  EXPECT_EQ(*ids, (std::vector<std::string>{"A", "a", "b"}));

  // A missing manifest directory counts as a repository without backups: the call succeeds with an
  // empty list.
  std::filesystem::remove_all(dir_ / "repo/manifests");
  ids = internal::repositoryInternals::listManifestBackupIDs(*repo_);
  ASSERT_TRUE(ids);
  EXPECT_TRUE(ids->empty());
}

}  // namespace
}  // namespace holdrim::repository
