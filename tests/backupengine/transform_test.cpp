/*
 * Turns chunks into stored blocks and back, and checks both directions against exact sizes, bytes
 * and error values. Without a key a block is one marker byte, 0 for stored or 1 for a zstd frame,
 * followed by the payload; with a key it is sealed with AES-256-GCM and starts with a 12-byte
 * nonce. The helpers at the top build deterministic chunks and keys, so the expected results hold
 * from run to run. The tests share no state, since each one creates its own transformers.
 */
#include "backupengine/transform.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <random>

#include "backupengine/random_bytes.h"
#include "common/io.h"
#include "platform/crypto/hash.h"

namespace holdrim::backupengine {
namespace {

std::vector<std::byte> Bytes(std::string_view s) {
  auto b = AsBytes(s);
  return {b.begin(), b.end()};
}

// The index stays in 0..6, so the seven characters including the space repeat and the literal's
// terminating zero is never copied. The short period makes the data shrink well under zstd.
std::vector<std::byte> Repetitive(size_t n) {
  std::vector<std::byte> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<std::byte>("backup "[i % 7]);
  return out;
}

// Counts upwards from first, so TestKey(100) holds 100 to 131. Different values of first give keys
// that differ in every byte, and 32 bytes is the length NewChunkTransformer accepts.
std::vector<std::byte> TestKey(uint8_t first = 0) {
  std::vector<std::byte> key(32);
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::byte>(first + i);
  return key;
}

// The default empty key stands for no encryption; it is not treated as a key of the wrong length.
ChunkTransformerPtr Make(const CompressionLevel& level, std::span<const std::byte> key = {}) {
  auto t = NewChunkTransformer(level, key);
  EXPECT_TRUE(t) << (t ? "" : t.error().Text());
  return std::move(*t);
}

TEST(CompressionLevelTest, StepsAndEnabled) {
  struct Case {
    const char* level;
    bool enabled;
    int zstd;
  } cases[] = {
      {"off", false, 0},     {"", false, 0},    {"fast", true, 1},  {"balanced", true, 3},
      {"maximum", true, 11}, {"Fast", true, 3}, {"ultra", true, 3},
  };
  // Only "off" and the empty text switch compression off. Names are case-sensitive, and an unknown
  // one falls back to zstd level 3, the same as "balanced": "Fast" gives 3, while "fast" gives 1.
  for (const auto& c : cases) {
    EXPECT_EQ(CompressionLevel(c.level).IsEnabled(), c.enabled) << c.level;
    EXPECT_EQ(CompressionLevel(c.level).zstdLevel(), c.zstd) << c.level;
  }
  // Step 1 is the fastest, step 4 the strongest.
  EXPECT_LT(kZstdStepLevels[0], kZstdStepLevels[1]);
  EXPECT_LT(kZstdStepLevels[1], kZstdStepLevels[2]);
  EXPECT_LT(kZstdStepLevels[2], kZstdStepLevels[3]);
}

// Both ways of transforming give the same bytes, every level restores what it stored, and the marker
// follows the keep-only-if-smaller rule.
TEST(ChunkTransformerTest, RoundTripsForEveryLevelWithAndWithoutKey) {
  const auto key = TestKey();
  // The order matters, because the loop below picks out the compressible input by its index 3. The
  // empty, one-byte and random chunks do not get smaller, so they stay stored at every level.
  const std::vector<std::byte> inputs[] = {{}, Bytes("x"), RandomBytes(100000, 1), Repetitive(100000)};
  for (const char* levelText : {"off", "", "fast", "balanced", "maximum", "Fast"}) {
    const CompressionLevel level(levelText);
    for (bool withKey : {false, true}) {
      auto t = Make(level, withKey ? std::span<const std::byte>(key) : std::span<const std::byte>());
      for (size_t i = 0; i < std::size(inputs); ++i) {
        SCOPED_TRACE(testing::Message() << "level=" << levelText << " key=" << withKey << " input=" << i);
        const auto& plain = inputs[i];
        TransformResult r = t->Transform(plain);
        const bool repetitive = i == 3;
        EXPECT_EQ(r.Compressed, repetitive && level.IsEnabled());

        // The framed form's marker says the same as `compressed`.
        if (!withKey) {
          // Must be fatal, because the next check reads the first byte. Even an empty chunk has a
          // block, made up of the marker alone.
          ASSERT_FALSE(r.Block.empty());
          EXPECT_EQ(r.Block[0], std::byte{r.Compressed ? uint8_t{1} : uint8_t{0}});
          if (!r.Compressed) {
            EXPECT_EQ(r.Block.size(), plain.size() + 1);
          }
        } else if (!r.Compressed) {
          // Inside the seal the marker is still present, so the overhead covers nonce, marker and
          // authentication tag together.
          EXPECT_EQ(r.Block.size(), plain.size() + kSealedBlockOverhead);
        }
        if (r.Compressed) {
          EXPECT_LT(r.Block.size(), plain.size());
        }

        // Starts out as the opposite of the expected answer, so the check after the call fails if
        // TransformBuffer leaves the flag untouched.
        bool compressed = !r.Compressed;
        StoredBlock inPlace = t->TransformBuffer(ChunkBuffer::CopyOf(plain), compressed);
        EXPECT_EQ(compressed, r.Compressed);
        // Byte equality can hold for sealed blocks too, because the nonce is derived from key and
        // content. With a random nonce, two transformations of one chunk would differ.
        EXPECT_EQ(inPlace.ToVector(), r.Block);

        auto back = t->Restore(r.Block);
        ASSERT_TRUE(back) << back.error().Text();
        EXPECT_EQ(*back, plain);
      }
      t->Close();
    }
  }
}

TEST(ChunkTransformerTest, EmptyChunkFormsAndNames) {
  auto plainT = Make("off");
  // The single byte is the marker 0 with no payload behind it.
  EXPECT_EQ(plainT->Transform({}).Block, std::vector<std::byte>{std::byte{0}});
  EXPECT_EQ(plainT->AlgorithmNames(), (std::pair<std::string, std::string>{"", ""}));
  EXPECT_FALSE(plainT->IsEncrypting());

  const auto key = TestKey();
  auto sealedT = Make("balanced", key);
  auto sealed = sealedT->Transform({});
  // 12 bytes of nonce, 1 encrypted marker byte and 16 bytes of GCM tag make 29, although the chunk
  // itself is empty.
  EXPECT_EQ(sealed.Block.size(), 29u);
  EXPECT_FALSE(sealed.Compressed);
  auto back = sealedT->Restore(sealed.Block);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->empty());
  // The pair holds the compression name first and the encryption name second; an empty string
  // means that the step is not in use.
  EXPECT_EQ(sealedT->AlgorithmNames(), (std::pair<std::string, std::string>{"zstd", "aes-256-gcm"}));
  EXPECT_TRUE(sealedT->IsEncrypting());
  EXPECT_EQ(Make("fast")->AlgorithmNames(), (std::pair<std::string, std::string>{"zstd", ""}));
}

// The nonce label and the sealed form are part of the on-disk format: these vectors were computed
// independently (HMAC-SHA-256 and AES-256-GCM of another library) and must never change.
TEST(ChunkTransformerTest, SealedBlockTestVectors) {
  EXPECT_EQ(kNonceDerivationLabel, "holdrim chunk nonce derivation v1");
  const auto key = TestKey();
  // Pins the label and the HMAC on their own, so a mismatch here can be told apart from one in the
  // sealing below.
  EXPECT_EQ(crypto::Hex(crypto::HmacSha256(key, AsBytes(kNonceDerivationLabel))),
            "a329ee0f51c00312e21581d86a1c6d778f0055c6c52fce97d869bc6afa7ecee0");
  auto t = Make("off", key);
  // The 34 bytes are 12 of nonce, 1 of marker, 5 of text and 16 of tag. Changing any part of this
  // layout makes blocks already on disk unreadable.
  EXPECT_EQ(crypto::Hex(t->Transform(Bytes("hello")).Block),
            "acc7b2ebd8171826b7e3b831831b9fdce895a367cfc54f35d713a4982c2cf4b5591d");
  EXPECT_EQ(crypto::Hex(t->Transform({}).Block),
            "ec1094bbc2d07c346e43e4311c9eeaf1dc3baab966032dc78752f47f63");
  // The nonce depends on the plain chunk, not on the framed form: compression changes the ciphertext only.
  auto compressing = Make("balanced", key);
  const auto sealedHello = compressing->Transform(Bytes("hello")).Block;
  EXPECT_EQ(crypto::Hex(std::span(sealedHello).first(12)), "acc7b2ebd8171826b7e3b831");
}

TEST(ChunkTransformerTest, NoncesAreDeterministicPerKey) {
  const auto keyA = TestKey(0);
  const auto keyB = TestKey(100);
  // Two transformers with the same key must agree, so the nonce cannot depend on a counter or on
  // other state of one instance.
  auto a = Make("balanced", keyA);
  auto a2 = Make("balanced", keyA);
  auto b = Make("balanced", keyB);
  const auto chunk = Repetitive(5000);
  const auto first = a->Transform(chunk).Block;
  EXPECT_EQ(first, a->Transform(chunk).Block);
  EXPECT_EQ(first, a2->Transform(chunk).Block);
  const auto other = b->Transform(chunk).Block;
  // Only the leading 12 bytes are compared. Comparing whole blocks would prove little, since
  // another key changes the ciphertext even under an equal nonce.
  EXPECT_NE(std::vector(first.begin(), first.begin() + 12), std::vector(other.begin(), other.begin() + 12));
  // Different content, different nonce.
  const auto different = a->Transform(Repetitive(5001)).Block;
  // The two chunks share their first 5000 bytes and differ by one byte at the end, so the nonce
  // has to cover the whole chunk and not just a prefix.
  EXPECT_NE(std::vector(first.begin(), first.begin() + 12),
            std::vector(different.begin(), different.begin() + 12));
}

TEST(ChunkTransformerTest, DataKeyLength) {
  const std::vector<std::byte> shortKey(16);
  auto t = NewChunkTransformer("balanced", shortKey);
  ASSERT_FALSE(t);
  // Is also matches an error whose text carries added detail, here the actual and the required
  // length.
  EXPECT_TRUE(Is(t.error(), ErrInvalidDataKeyLength));
  EXPECT_EQ(t.error().Text(), "der datenschlüssel hat nicht die erforderliche länge: 16 byte statt 32");
  const std::vector<std::byte> longKey(33);
  // The length is checked even when compression is off, and a key that is too long is refused
  // rather than cut to 32 bytes.
  EXPECT_FALSE(NewChunkTransformer("off", longKey));
}

TEST(ChunkTransformerTest, RestoreRejectsDamagedAndForeignBlocks) {
  const auto key = TestKey();
  auto t = Make("balanced", key);
  const auto block = t->Transform(Repetitive(3000)).Block;
  // 300 random bytes do not shrink, so this block holds a stored payload while the one above holds
  // a compressed one. Both kinds go through the bit flips below.
  const auto plainBlock = t->Transform(RandomBytes(300, 7)).Block;

  // SameAs asks for the plain error without added detail, so too short, altered and wrongly keyed
  // blocks all look alike to the caller.
  auto expectBare = [](const Result<std::vector<std::byte>>& r) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().SameAs(ErrBlockCorrupted)) << r.error().Text();
  };
  // 11 bytes are one short of a nonce, and the 27 below are one short of nonce plus tag (12 + 16 =
  // 28). Neither may lead to a read past the end.
  expectBare(t->Restore(std::vector<std::byte>(11)));
  expectBare(t->Restore(std::vector<std::byte>(27)));
  expectBare(t->Restore({}));
  for (const auto* b : {&block, &plainBlock}) {
    for (size_t i = 0; i < b->size(); ++i) {
      auto flipped = *b;
      // One flipped bit at each position in turn covers nonce, ciphertext and tag; GCM
      // authentication has to notice all of them.
      flipped[i] ^= std::byte{0x01};
      expectBare(t->Restore(flipped));
    }
  }
  auto other = Make("balanced", TestKey(1));
  expectBare(other->Restore(block));
  // A sealed block is not readable without the key either: its first byte is part of the nonce.
  auto unkeyed = Make("balanced");
  // Without a key the first nonce byte is read as the marker. A value of 0 there would make the
  // rest pass as stored data, so this check rests on the fixed key and content, which give the
  // same nonce on each run.
  EXPECT_FALSE(unkeyed->Restore(block));
}

TEST(ChunkTransformerTest, FramedFormEdgeCases) {
  auto off = Make("off");
  auto on = Make("balanced");
  const auto compressed = on->Transform(Repetitive(4000)).Block;
  ASSERT_EQ(compressed[0], std::byte{1});

  // Stored blocks can be restored at any level, but a compressed one needs a transformer with
  // compression enabled.
  auto noDecoder = off->Restore(compressed);
  ASSERT_FALSE(noDecoder);
  EXPECT_EQ(noDecoder.error().Text(),
            "der block ist komprimiert, die dekompression ist aber nicht eingerichtet");
  auto marker0 = off->Restore(std::vector<std::byte>{std::byte{0}, std::byte{'a'}});
  ASSERT_TRUE(marker0);
  EXPECT_EQ(*marker0, Bytes("a"));
  ASSERT_TRUE(off->Restore(std::vector<std::byte>{std::byte{0}}));
  EXPECT_TRUE(off->Restore(std::vector<std::byte>{std::byte{0}})->empty());

  // Only 0 and 1 are valid markers. An unknown one gives the plain error, whereas the decoder
  // failures below add a detail to the text.
  auto marker2 = on->Restore(std::vector<std::byte>{std::byte{2}, std::byte{'a'}});
  ASSERT_FALSE(marker2);
  EXPECT_TRUE(marker2.error().SameAs(ErrBlockCorrupted));

  // Three ways to fail in the decoder: bytes that are no zstd frame, a frame cut short by 3 bytes,
  // and a marker with nothing behind it.
  for (auto bad : {std::vector<std::byte>{std::byte{1}, std::byte{'n'}, std::byte{'o'}},
                   std::vector<std::byte>(compressed.begin(), compressed.end() - 3),
                   std::vector<std::byte>{std::byte{1}}}) {
    auto r = on->Restore(bad);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrBlockCorrupted));
    EXPECT_EQ(r.error().Text(),
              "der block ist beschädigt oder wurde verändert: der block liess sich nicht entpacken");
  }
  // Trailing bytes behind the frame are not part of one complete frame.
  auto trailing = compressed;
  trailing.push_back(std::byte{0});
  EXPECT_FALSE(on->Restore(trailing));
}

// Arbitrary bytes never crash Restore: they restore to something or fail with ErrBlockCorrupted (or the
// missing-decoder text for marker 1 without compression).
TEST(ChunkTransformerTest, RestoreOfArbitraryBytesFailsCleanly) {
  const auto key = TestKey();
  auto plainOff = Make("off");
  auto plainOn = Make("balanced");
  auto sealed = Make("balanced", key);
  const auto frame = plainOn->Transform(Repetitive(2000)).Block;
  std::mt19937_64 rng(42);
  for (int i = 0; i < 3000; ++i) {
    std::vector<std::byte> block;
    if (i % 3 == 0) {
      // A damaged compressed frame: likelier to get deep into the decoder than pure noise.
      block = frame;
      // The index starts at 1, so the marker stays 1 and the damage lands in the frame.
      block[1 + rng() % (block.size() - 1)] = static_cast<std::byte>(rng());
      // The new length lies between 1 and the full size, so the marker always survives. The cut
      // may also remove the byte changed above, which leaves a frame that is merely truncated.
      block.resize(1 + rng() % block.size());
    } else {
      // Lengths run from 0 to 199, which includes the empty block and ones too short for a nonce
      // and tag.
      block = RandomBytes(rng() % 200, rng());
    }
    for (const auto* t : {plainOff.get(), plainOn.get(), sealed.get()}) {
      auto r = t->Restore(block);
      if (!r) {
        EXPECT_TRUE(Is(r.error(), ErrBlockCorrupted) ||
                    r.error().Text() ==
                        "der block ist komprimiert, die dekompression ist aber nicht eingerichtet")
            << r.error().Text();
      }
    }
  }
}

TEST(ChunkTransformerTest, RestoresFramesWithoutContentSize) {
  // A streaming encoder leaves the content size out of the frame header.
  const auto plain = Repetitive(300000);
  ZSTD_CCtx* c = ZSTD_createCCtx();
  std::vector<std::byte> frame(ZSTD_compressBound(plain.size()));
  ZSTD_inBuffer in{plain.data(), plain.size(), 0};
  ZSTD_outBuffer out{frame.data(), frame.size(), 0};
  // The input goes in with ZSTD_e_continue because a first call with ZSTD_e_end would tell the
  // encoder the total size, and the size would then be written to the header.
  ASSERT_FALSE(ZSTD_isError(ZSTD_compressStream2(c, &out, &in, ZSTD_e_continue)));
  ZSTD_inBuffer none{nullptr, 0, 0};
  // A result of 0 means that the frame is complete and fully flushed; anything above 0 would leave
  // data inside the encoder.
  ASSERT_EQ(ZSTD_compressStream2(c, &out, &none, ZSTD_e_end), 0u);
  ZSTD_freeCCtx(c);
  frame.resize(out.pos);
  // Guards the premise of the test: if the size were in the header after all, the restore below
  // would take the ordinary path.
  ASSERT_EQ(ZSTD_getFrameContentSize(frame.data(), frame.size()), ZSTD_CONTENTSIZE_UNKNOWN);
  // The encoder wrote a bare frame, so the marker for compressed data has to be put in front
  // before Restore can read it.
  frame.insert(frame.begin(), std::byte{1});
  auto back = Make("fast")->Restore(frame);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, plain);

  // A large chunk is decoded in pieces and still checked against its declared size.
  const std::vector<std::byte> zeros(70 << 20);
  auto t = Make("fast");
  const auto big = t->Transform(zeros);
  ASSERT_TRUE(big.Compressed);
  auto bigBack = t->Restore(big.Block);
  ASSERT_TRUE(bigBack);
  EXPECT_EQ(bigBack->size(), zeros.size());
  EXPECT_EQ(*bigBack, zeros);
}

}  // namespace
}  // namespace holdrim::backupengine
