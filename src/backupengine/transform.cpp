#include "backupengine/transform.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <zstd.h>

#include <climits>
#include <cstring>
#include <mutex>
#include <new>

#include "common/io.h"
#include "platform/crypto/hash.h"

namespace holdrim::backupengine {

const Error ErrInvalidDataKeyLength("der datenschlüssel hat nicht die erforderliche länge");
const Error ErrBlockCorrupted("der block ist beschädigt oder wurde verändert");

namespace {

constexpr std::byte kMarkerPlain{0};
constexpr std::byte kMarkerZstd{1};

// Restored chunks above this size are refused: no chunker setting in use comes near it, and a forged or
// hostile frame must not make the restore allocate without bound.
constexpr unsigned long long kMaximumRestoredChunk = 1ULL << 30;
// Frames that declare more than this are decoded piece by piece, so that memory follows the bytes really
// produced and not a number in a header.
constexpr unsigned long long kDirectDecodeLimit = 64ULL << 20;

std::unique_ptr<std::byte[]> allocateBytes(size_t n) {
  return std::make_unique_for_overwrite<std::byte[]>(n);
}

const Error& decompressionNotSetUp() {
  static const Error err("der block ist komprimiert, die dekompression ist aber nicht eingerichtet");
  return err;
}

Error undecodableBlock() {
  return Wrap(ErrBlockCorrupted, "%w: der block liess sich nicht entpacken");
}

// EVP lengths are ints; larger spans go in pieces.
template <class Fn>
bool inPieces(size_t length, Fn fn) {
  constexpr size_t kPiece = size_t{1} << 30;
  size_t done = 0;
  while (done < length) {
    const size_t piece = std::min(kPiece, length - done);
    if (!fn(done, static_cast<int>(piece))) return false;
    done += piece;
  }
  return true;
}

struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

// Decodes the one zstd frame of `payload` into `plain` with the decoder `d`; `declared` is the content size
// the frame declares. False for a frame that does not decode to exactly what it declares, or to more than
// a chunk can hold.
bool decodeFrame(ZSTD_DCtx* d, std::span<const std::byte> payload, unsigned long long declared,
                 std::vector<std::byte>& plain) {
  bool ok = false;
  try {
    if (declared != ZSTD_CONTENTSIZE_ERROR && declared != ZSTD_CONTENTSIZE_UNKNOWN &&
        declared <= kDirectDecodeLimit) {
      plain.resize(static_cast<size_t>(declared));
      const size_t r = ZSTD_decompressDCtx(d, plain.data(), plain.size(), payload.data(), payload.size());
      ok = !ZSTD_isError(r) && r == plain.size();
    } else if (declared != ZSTD_CONTENTSIZE_ERROR &&
               (declared == ZSTD_CONTENTSIZE_UNKNOWN || declared <= kMaximumRestoredChunk)) {
      // Frames written by streaming encoders may leave the size out, and large ones are decoded in pieces.
      ZSTD_DCtx_reset(d, ZSTD_reset_session_only);
      ZSTD_inBuffer in{payload.data(), payload.size(), 0};
      size_t r = 1;
      while (r != 0 && plain.size() <= kMaximumRestoredChunk) {
        const size_t have = plain.size();
        plain.resize(have + ZSTD_DStreamOutSize());
        ZSTD_outBuffer o{plain.data() + have, plain.size() - have, 0};
        r = ZSTD_decompressStream(d, &o, &in);
        plain.resize(have + o.pos);
        if (ZSTD_isError(r)) break;
        if (r != 0 && in.pos == in.size && o.pos == 0) break;  // truncated frame
      }
      ok = r == 0 && in.pos == in.size && plain.size() <= kMaximumRestoredChunk &&
           (declared == ZSTD_CONTENTSIZE_UNKNOWN || plain.size() == declared);
    }
  } catch (const std::bad_alloc&) {
    ok = false;
  }
  return ok;
}

}  // namespace

struct ChunkTransformer::Impl {
  int zstdLevel = 0;
  bool hasCodec = false;
  // Restore unpacks compressed blocks even without an enabled level (a decoder is made on first need).
  bool decompressAlways = false;

  std::mutex poolMutex;
  std::vector<ZSTD_CCtx*> encoders;  // idle encoders; one more is made whenever all are busy
  std::vector<ZSTD_DCtx*> decoders;

  EVP_CIPHER* cipher = nullptr;
  CipherCtx sealTemplate;  // AES-256-GCM with the data key set, copied for every call
  CipherCtx openTemplate;
  crypto::Digest nonceDerivationKey{};

  ~Impl() {
    releaseCodecs();
    EVP_CIPHER_free(cipher);
    OPENSSL_cleanse(nonceDerivationKey.data(), nonceDerivationKey.size());
  }

  void releaseCodecs() {
    std::lock_guard lock(poolMutex);
    for (ZSTD_CCtx* c : encoders) ZSTD_freeCCtx(c);
    for (ZSTD_DCtx* d : decoders) ZSTD_freeDCtx(d);
    encoders.clear();
    decoders.clear();
    hasCodec = false;
  }

  ZSTD_CCtx* newEncoder() const {
    ZSTD_CCtx* c = ZSTD_createCCtx();
    if (c == nullptr) return nullptr;
    if (ZSTD_isError(ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, zstdLevel))) {
      ZSTD_freeCCtx(c);
      return nullptr;
    }
    return c;
  }

  ZSTD_CCtx* takeEncoder() {
    {
      std::lock_guard lock(poolMutex);
      if (!encoders.empty()) {
        ZSTD_CCtx* c = encoders.back();
        encoders.pop_back();
        return c;
      }
    }
    return newEncoder();
  }
  void giveEncoder(ZSTD_CCtx* c) {
    std::lock_guard lock(poolMutex);
    encoders.push_back(c);
  }
  ZSTD_DCtx* takeDecoder() {
    {
      std::lock_guard lock(poolMutex);
      if (!decoders.empty()) {
        ZSTD_DCtx* d = decoders.back();
        decoders.pop_back();
        return d;
      }
    }
    return ZSTD_createDCtx();
  }
  void giveDecoder(ZSTD_DCtx* d) {
    std::lock_guard lock(poolMutex);
    decoders.push_back(d);
  }

  // Compresses n plain bytes into dst (capacity n). Returns the frame's length when it is strictly shorter
  // than the plain chunk, otherwise 0 (the chunk is kept as it is).
  size_t compress(std::byte* dst, const std::byte* plain, size_t n) {
    if (!hasCodec || n == 0) return 0;
    ZSTD_CCtx* c = takeEncoder();
    if (c == nullptr) return 0;
    // One call into a buffer of the chunk's length: a chunk that does not shrink ends with "destination
    // too small" without a second pass.
    const size_t r = ZSTD_compress2(c, dst, n, plain, n);
    giveEncoder(c);
    if (ZSTD_isError(r) || r >= n) return 0;
    return r;
  }

  // Seals [marker | payload] in place at block[kNonceSize..] and writes nonce and tag around it.
  void seal(std::byte* block, std::span<const std::byte> plain, size_t framedLength) const {
    const crypto::Digest mac = crypto::HmacSha256(
        std::span<const std::byte>(reinterpret_cast<const std::byte*>(nonceDerivationKey.data()),
                                   nonceDerivationKey.size()),
        plain);
    std::memcpy(block, mac.data(), kNonceSize);
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    auto* iv = reinterpret_cast<const unsigned char*>(block);
    auto* data = reinterpret_cast<unsigned char*>(block + kNonceSize);
    bool ok = ctx && EVP_CIPHER_CTX_copy(ctx.get(), sealTemplate.get()) == 1 &&
              EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, nullptr, iv) == 1 &&
              inPieces(framedLength, [&](size_t at, int len) {
                int out = 0;
                return EVP_EncryptUpdate(ctx.get(), data + at, &out, data + at, len) == 1 && out == len;
              });
    int finalLength = 0;
    ok = ok && EVP_EncryptFinal_ex(ctx.get(), data + framedLength, &finalLength) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, data + framedLength) == 1;
    // Sealing with a key and cipher that were set up successfully fails only when memory runs out;
    // a half-sealed block must never reach the store.
    if (!ok) throw std::bad_alloc();
  }

  // Lays out a block at `blockStart` whose payload (framedLength - 1 bytes) already lies behind the marker
  // position; returns the block's length.
  size_t finish(std::byte* blockStart, std::span<const std::byte> plain, std::byte marker,
                size_t framedLength) const {
    if (cipher == nullptr) {
      blockStart[0] = marker;
      return framedLength;
    }
    blockStart[kNonceSize] = marker;
    seal(blockStart, plain, framedLength);
    return kNonceSize + framedLength + kTagSize;
  }
};

bool CompressionLevel::IsEnabled() const {
  return !(text_.empty() || text_ == "off");
}

int CompressionLevel::zstdLevel() const {
  if (!IsEnabled()) return 0;
  if (text_ == "fast") return kZstdStepLevels[0];
  if (text_ == "maximum") return kZstdStepLevels[3];
  return kZstdStepLevels[1];  // "balanced" and every unknown word
}

ChunkBuffer::ChunkBuffer(size_t size) : storage_(allocateBytes(kHeadroom + size + kTailroom)), size_(size) {}

ChunkBuffer ChunkBuffer::CopyOf(std::span<const std::byte> plain) {
  ChunkBuffer b(plain.size());
  if (!plain.empty()) std::memcpy(b.Plain().data(), plain.data(), plain.size());
  return b;
}

ChunkTransformer::ChunkTransformer() : impl_(std::make_unique<Impl>()) {}
ChunkTransformer::~ChunkTransformer() {
  Close();
}

void ChunkTransformer::Close() {
  if (impl_) impl_->releaseCodecs();
}

Result<ChunkTransformerPtr> NewChunkTransformer(const CompressionLevel& level,
                                                std::span<const std::byte> dataKey) {
  ChunkTransformerPtr t(new ChunkTransformer());
  t->compressionLevel_ = level;
  ChunkTransformer::Impl& impl = *t->impl_;
  if (level.IsEnabled()) {
    impl.zstdLevel = level.zstdLevel();
    ZSTD_CCtx* encoder = impl.newEncoder();
    if (encoder == nullptr) {
      return Fail(Wrap(Error("zstd-kodierer nicht verfügbar"),
                       "die kompression konnte nicht eingerichtet werden: %w"));
    }
    impl.encoders.push_back(encoder);
    ZSTD_DCtx* decoder = ZSTD_createDCtx();
    if (decoder == nullptr) {
      return Fail(Wrap(Error("zstd-dekodierer nicht verfügbar"),
                       "die dekompression konnte nicht eingerichtet werden: %w"));
    }
    impl.decoders.push_back(decoder);
    impl.hasCodec = true;
  }
  if (dataKey.empty()) return t;
  if (dataKey.size() != kDataKeyLength) {
    return Fail(Wrap(ErrInvalidDataKeyLength, "%w: {} byte statt {}", dataKey.size(), kDataKeyLength));
  }
  auto cipherError = [](const char* what) {
    return Fail(Wrap(Error(what), "die verschlüsselung konnte nicht eingerichtet werden: %w"));
  };
  impl.cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  if (impl.cipher == nullptr) return cipherError("aes-256-gcm ist nicht verfügbar");
  const auto* key = reinterpret_cast<const unsigned char*>(dataKey.data());
  impl.sealTemplate.reset(EVP_CIPHER_CTX_new());
  impl.openTemplate.reset(EVP_CIPHER_CTX_new());
  if (!impl.sealTemplate || !impl.openTemplate ||
      EVP_EncryptInit_ex2(impl.sealTemplate.get(), impl.cipher, key, nullptr, nullptr) != 1 ||
      EVP_DecryptInit_ex2(impl.openTemplate.get(), impl.cipher, key, nullptr, nullptr) != 1) {
    return cipherError("der schlüssel wurde nicht angenommen");
  }
  impl.nonceDerivationKey = crypto::HmacSha256(dataKey, AsBytes(kNonceDerivationLabel));
  return t;
}

Result<ChunkTransformerPtr> NewRestoreTransformer(const CompressionLevel& level,
                                                  std::span<const std::byte> dataKey) {
  auto t = NewChunkTransformer(level, dataKey);
  if (t) (*t)->impl_->decompressAlways = true;
  return t;
}

TransformResult ChunkTransformer::Transform(std::span<const std::byte> plain) const {
  Impl& impl = *impl_;
  const size_t n = plain.size();
  const bool sealed = impl.cipher != nullptr;
  const size_t prefix = sealed ? kNonceSize + 1 : 1;
  TransformResult result;
  // Room for the whole block; trimmed to the real length at the end.
  result.Block.resize(prefix + n + (sealed ? kTagSize : 0));
  std::byte* block = result.Block.data();
  size_t payload = impl.compress(block + prefix, plain.data(), n);
  result.Compressed = payload > 0;
  if (!result.Compressed) {
    if (n > 0) std::memcpy(block + prefix, plain.data(), n);
    payload = n;
  }
  const size_t length =
      impl.finish(block, plain, result.Compressed ? kMarkerZstd : kMarkerPlain, payload + 1);
  result.Block.resize(length);
  return result;
}

StoredBlock ChunkTransformer::TransformBuffer(ChunkBuffer&& chunk, bool& compressed) const {
  Impl& impl = *impl_;
  const size_t n = chunk.size_;
  const bool sealed = impl.cipher != nullptr;
  if (!chunk.storage_) chunk = ChunkBuffer(0);
  // Blocks begin at offset 0 when sealed (nonce first) and at the marker's place otherwise; either way the
  // payload begins at kHeadroom, where the chunk buffer keeps its plain bytes.
  const size_t start = sealed ? 0 : kNonceSize;
  StoredBlock out;
  std::unique_ptr<std::byte[]> frame;
  size_t frameLength = 0;
  if (impl.hasCodec && n > 0) {
    frame = allocateBytes(ChunkBuffer::kHeadroom + n + ChunkBuffer::kTailroom);
    frameLength = impl.compress(frame.get() + ChunkBuffer::kHeadroom, chunk.Plain().data(), n);
  }
  compressed = frameLength > 0;
  if (compressed) {
    out.length_ = impl.finish(frame.get() + start, chunk.Plain(), kMarkerZstd, frameLength + 1);
    out.storage_ = std::move(frame);
  } else {
    frame.reset();
    // Framed and sealed where the chunk lies: no copy of its bytes.
    out.length_ = impl.finish(chunk.storage_.get() + start, chunk.Plain(), kMarkerPlain, n + 1);
    out.storage_ = std::move(chunk.storage_);
  }
  out.offset_ = start;
  chunk.size_ = 0;
  return out;
}

Result<std::vector<std::byte>> ChunkTransformer::Restore(std::span<const std::byte> block) const {
  Impl& impl = *impl_;
  std::vector<std::byte> opened;  // the framed form, when it had to be decrypted
  std::span<const std::byte> framed = block;
  if (impl.cipher != nullptr) {
    if (block.size() < kNonceSize + kTagSize) return Fail(ErrBlockCorrupted);
    const auto* iv = reinterpret_cast<const unsigned char*>(block.data());
    const auto* data = reinterpret_cast<const unsigned char*>(block.data() + kNonceSize);
    const size_t dataLength = block.size() - kNonceSize - kTagSize;
    opened.resize(dataLength);
    auto* out = reinterpret_cast<unsigned char*>(opened.data());
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    unsigned char tag[kTagSize];
    std::memcpy(tag, data + dataLength, kTagSize);
    int finalLength = 0;
    const bool ok =
        ctx && EVP_CIPHER_CTX_copy(ctx.get(), impl.openTemplate.get()) == 1 &&
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, nullptr, iv) == 1 &&
        inPieces(dataLength,
                 [&](size_t at, int len) {
                   int got = 0;
                   return EVP_DecryptUpdate(ctx.get(), out + at, &got, data + at, len) == 1 && got == len;
                 }) &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag) == 1 &&
        EVP_DecryptFinal_ex(ctx.get(), out + dataLength, &finalLength) == 1;
    // Whatever went wrong (wrong key, changed byte, cut block), the caller learns only that the block
    // is not what was stored.
    if (!ok) return Fail(ErrBlockCorrupted);
    framed = opened;
  }
  if (framed.empty()) return Fail(ErrBlockCorrupted);
  const std::byte marker = framed[0];
  const auto payload = framed.subspan(1);
  if (marker == kMarkerPlain) {
    if (!opened.empty()) {
      opened.erase(opened.begin());
      return opened;
    }
    return std::vector<std::byte>(payload.begin(), payload.end());
  }
  if (marker != kMarkerZstd) return Fail(ErrBlockCorrupted);
  if (!impl.hasCodec && !impl.decompressAlways) return Fail(decompressionNotSetUp());

  // Exactly one complete frame that declares its content size, within reason.
  if (ZSTD_findFrameCompressedSize(payload.data(), payload.size()) != payload.size())
    return Fail(undecodableBlock());
  const unsigned long long declared = ZSTD_getFrameContentSize(payload.data(), payload.size());
  ZSTD_DCtx* d = impl.takeDecoder();
  if (d == nullptr) return Fail(undecodableBlock());
  std::vector<std::byte> plain;
  const bool ok = decodeFrame(d, payload, declared, plain);
  ZSTD_DCtx_reset(d, ZSTD_reset_session_only);
  impl.giveDecoder(d);
  if (!ok) return Fail(undecodableBlock());
  return plain;
}

Result<std::span<const std::byte>> ChunkTransformer::RestoreView(std::span<const std::byte> block,
                                                                 std::vector<std::byte>& scratch) const {
  if (impl_->cipher == nullptr && !block.empty() && block[0] == kMarkerPlain) return block.subspan(1);
  auto plain = Restore(block);
  if (!plain) return Fail(plain.error());
  scratch = std::move(*plain);
  return std::span<const std::byte>(scratch);
}

std::pair<std::string, std::string> ChunkTransformer::AlgorithmNames() const {
  return {compressionLevel_.IsEnabled() ? "zstd" : "", impl_->cipher != nullptr ? "aes-256-gcm" : ""};
}

bool ChunkTransformer::IsEncrypting() const {
  return impl_->cipher != nullptr;
}

}  // namespace holdrim::backupengine
