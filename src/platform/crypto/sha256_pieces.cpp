// SHA-256 of a whole and of each of its pieces in one pass. SHA-256 on the SHA instructions is bound by the
// latency of the round instruction, not by its throughput: the rounds of one block depend on each other,
// and the processor idles between them. Two independent messages, interleaved round by round, fill those
// gaps. Measured on this project's machine: two messages at about 1.5 times, three at 1.7 times the speed of
// hashing them one after the other.
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

#include "platform/crypto/hash.h"

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#define HOLDRIM_SHA_EXTENSIONS 1
#endif

namespace holdrim::crypto {
namespace {

constexpr uint32_t kInitial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                  0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

#ifdef HOLDRIM_SHA_EXTENSIONS

alignas(16) constexpr uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

#define HOLDRIM_SHA_TARGET __attribute__((target("sha,sse4.1,ssse3")))

// The eight state words in the order the round instruction takes them: ABEF and CDGH.
struct Lanes {
  __m128i abef;
  __m128i cdgh;
};

HOLDRIM_SHA_TARGET inline Lanes loadState(const uint32_t words[8]) {
  __m128i dcba = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(&words[0])), 0xB1);
  __m128i efgh = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(&words[4])), 0x1B);
  return {_mm_alignr_epi8(dcba, efgh, 8), _mm_blend_epi16(efgh, dcba, 0xF0)};
}

HOLDRIM_SHA_TARGET inline void storeState(uint32_t words[8], Lanes lanes) {
  __m128i feba = _mm_shuffle_epi32(lanes.abef, 0x1B);
  __m128i dchg = _mm_shuffle_epi32(lanes.cdgh, 0xB1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&words[0]), _mm_blend_epi16(feba, dchg, 0xF0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&words[4]), _mm_alignr_epi8(dchg, feba, 8));
}

HOLDRIM_SHA_TARGET inline __m128i loadWords(const unsigned char* p) {
  const __m128i bigEndian = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), bigEndian);
}

// Four rounds with the message words w and the i-th group of four round constants.
HOLDRIM_SHA_TARGET inline void fourRounds(Lanes& lanes, __m128i w, int i) {
  const __m128i m = _mm_add_epi32(w, _mm_load_si128(reinterpret_cast<const __m128i*>(&kRound[4 * i])));
  lanes.cdgh = _mm_sha256rnds2_epu32(lanes.cdgh, lanes.abef, m);
  lanes.abef = _mm_sha256rnds2_epu32(lanes.abef, lanes.cdgh, _mm_shuffle_epi32(m, 0x0E));
}

// The next four message words from the sixteen before them (w0 oldest, w3 newest).
HOLDRIM_SHA_TARGET inline __m128i nextWords(__m128i w0, __m128i w1, __m128i w2, __m128i w3) {
  return _mm_sha256msg2_epu32(_mm_add_epi32(_mm_sha256msg1_epu32(w0, w1), _mm_alignr_epi8(w3, w2, 4)), w3);
}

// The same number of blocks of N messages, four rounds of each in turn. Every loop over the messages and
// the rounds is unrolled, so that the states and message words stay in registers.
template <int N>
HOLDRIM_SHA_TARGET void compressTogether(uint32_t* const (&words)[N], const unsigned char* const (&start)[N],
                                         size_t blocks) {
  Lanes lanes[N];
  const unsigned char* next[N];
#pragma GCC unroll 3
  for (int k = 0; k < N; ++k) {
    lanes[k] = loadState(words[k]);
    next[k] = start[k];
  }
  for (; blocks > 0; --blocks) {
    Lanes saved[N];
    __m128i w[N][4];
#pragma GCC unroll 3
    for (int k = 0; k < N; ++k) saved[k] = lanes[k];
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) {
#pragma GCC unroll 3
      for (int k = 0; k < N; ++k) {
        w[k][i] = loadWords(next[k] + 16 * i);
        fourRounds(lanes[k], w[k][i], i);
      }
    }
#pragma GCC unroll 12
    for (int i = 4; i < 16; ++i) {
#pragma GCC unroll 3
      for (int k = 0; k < N; ++k) {
        w[k][i % 4] = nextWords(w[k][i % 4], w[k][(i + 1) % 4], w[k][(i + 2) % 4], w[k][(i + 3) % 4]);
        fourRounds(lanes[k], w[k][i % 4], i);
      }
    }
#pragma GCC unroll 3
    for (int k = 0; k < N; ++k) {
      lanes[k].abef = _mm_add_epi32(lanes[k].abef, saved[k].abef);
      lanes[k].cdgh = _mm_add_epi32(lanes[k].cdgh, saved[k].cdgh);
      next[k] += 64;
    }
  }
#pragma GCC unroll 3
  for (int k = 0; k < N; ++k) storeState(words[k], lanes[k]);
}

bool processorHasShaExtensions() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
  const bool ssse3 = (ecx & (1u << 9)) != 0;
  const bool sse41 = (ecx & (1u << 19)) != 0;
  if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
  const bool sha = (ebx & (1u << 29)) != 0;
  return ssse3 && sse41 && sha;
}

#else

// Never called: without the instructions every hash goes through the library.
template <int N>
void compressTogether(uint32_t* const (&)[N], const unsigned char* const (&)[N], size_t) {}
bool processorHasShaExtensions() {
  return false;
}

#endif

void compressOne(uint32_t* words, const unsigned char* p, size_t blocks) {
  compressTogether<1>({words}, {p}, blocks);
}

// Messages of different lengths, each as far as its whole blocks go: three at a time while all three have
// blocks left, then two, then one.
struct Blocks {
  uint32_t* words;
  const unsigned char* next;
  size_t count;
};

void compressAll(std::span<Blocks> messages) {
  for (;;) {
    Blocks* open[3];
    size_t n = 0;
    size_t common = SIZE_MAX;
    for (Blocks& m : messages) {
      if (m.count == 0) continue;
      open[n++] = &m;
      common = std::min(common, m.count);
    }
    if (n == 0) return;
    if (n == 3) {
      compressTogether<3>({open[0]->words, open[1]->words, open[2]->words},
                          {open[0]->next, open[1]->next, open[2]->next}, common);
    } else if (n == 2) {
      compressTogether<2>({open[0]->words, open[1]->words}, {open[0]->next, open[1]->next}, common);
    } else {
      compressOne(open[0]->words, open[0]->next, common);
    }
    for (size_t i = 0; i < n; ++i) {
      open[i]->next += common * 64;
      open[i]->count -= common;
    }
  }
}

const bool kInterleaves = processorHasShaExtensions();

// The padding and the length after the last bytes of a message of `total` bytes, whose `tail` (fewer than
// 64 bytes) follows the blocks already in `words`; the digest in big-endian order.
Digest finish(uint32_t words[8], const unsigned char* tail, size_t tailLength, uint64_t total) {
  unsigned char last[128] = {};
  std::memcpy(last, tail, tailLength);
  last[tailLength] = 0x80;
  const size_t length = tailLength + 9 <= 64 ? 64 : 128;
  const uint64_t bits = total * 8;
  for (size_t i = 0; i < 8; ++i) last[length - 1 - i] = static_cast<unsigned char>(bits >> (8 * i));
  compressOne(words, last, length / 64);
  Digest digest;
  for (size_t i = 0; i < 8; ++i) {
    digest[4 * i] = static_cast<unsigned char>(words[i] >> 24);
    digest[4 * i + 1] = static_cast<unsigned char>(words[i] >> 16);
    digest[4 * i + 2] = static_cast<unsigned char>(words[i] >> 8);
    digest[4 * i + 3] = static_cast<unsigned char>(words[i]);
  }
  return digest;
}

}  // namespace

struct Sha256Pieces::LibraryState {
  EVP_MD_CTX* whole = EVP_MD_CTX_new();
  LibraryState() { EVP_DigestInit_ex(whole, EVP_sha256(), nullptr); }
  explicit LibraryState(const LibraryState& other) { EVP_MD_CTX_copy_ex(whole, other.whole); }
  ~LibraryState() { EVP_MD_CTX_free(whole); }
  LibraryState& operator=(const LibraryState&) = delete;
};

Sha256Pieces::Sha256Pieces(bool interleave) {
  if (interleave && kInterleaves) {
    std::memcpy(state_.words, kInitial, sizeof kInitial);
  } else {
    library_ = std::make_unique<LibraryState>();
  }
}

Sha256Pieces::~Sha256Pieces() = default;

Sha256Pieces::Sha256Pieces(const Sha256Pieces& other) : state_(other.state_) {
  if (other.library_) library_ = std::make_unique<LibraryState>(*other.library_);
}

Sha256Pieces& Sha256Pieces::operator=(const Sha256Pieces& other) {
  if (this != &other) {
    state_ = other.state_;
    library_ = other.library_ ? std::make_unique<LibraryState>(*other.library_) : nullptr;
  }
  return *this;
}

void Sha256Pieces::Update(std::span<const std::byte> data) {
  if (library_) {
    EVP_DigestUpdate(library_->whole, data.data(), data.size());
    return;
  }
  addInterleaved(data, nullptr, {}, nullptr);
}

Digest Sha256Pieces::Add(std::span<const std::byte> piece) {
  if (library_) {
    EVP_DigestUpdate(library_->whole, piece.data(), piece.size());
    return Sha256(piece);
  }
  Digest own;
  addInterleaved(piece, &own, {}, nullptr);
  return own;
}

std::pair<Digest, Digest> Sha256Pieces::Add(std::span<const std::byte> piece,
                                            std::span<const std::byte> alongside) {
  if (library_) {
    EVP_DigestUpdate(library_->whole, piece.data(), piece.size());
    return {Sha256(piece), Sha256(alongside)};
  }
  Digest own;
  Digest other;
  addInterleaved(piece, &own, alongside, &other);
  return {own, other};
}

void Sha256Pieces::addInterleaved(std::span<const std::byte> piece, Digest* pieceDigest,
                                  std::span<const std::byte> alongside, Digest* alongsideDigest) {
  const auto* p = reinterpret_cast<const unsigned char*>(piece.data());
  const size_t n = piece.size();
  const auto* q = reinterpret_cast<const unsigned char*>(alongside.data());
  const size_t m = alongside.size();

  // The whole first fills the block it has begun; from there on its blocks lie `skip` bytes into the
  // piece, while the piece's own blocks start at its first byte.
  size_t skip = 0;
  if (state_.buffered > 0) {
    skip = std::min(n, 64 - state_.buffered);
    std::memcpy(state_.block + state_.buffered, p, skip);
    state_.buffered += skip;
    if (state_.buffered == 64) {
      compressOne(state_.words, state_.block, 1);
      state_.buffered = 0;
    }
  }
  // A piece too short to fill the whole's block leaves the whole with nothing more to compress.
  const size_t wholeBlocks = state_.buffered == 0 ? (n - skip) / 64 : 0;
  uint32_t own[8];
  uint32_t other[8];
  std::memcpy(own, kInitial, sizeof kInitial);
  std::memcpy(other, kInitial, sizeof kInitial);
  Blocks messages[3] = {{state_.words, p + skip, wholeBlocks}};
  size_t count = 1;
  if (pieceDigest != nullptr) messages[count++] = {own, p, n / 64};
  if (alongsideDigest != nullptr) messages[count++] = {other, q, m / 64};
  compressAll(std::span(messages, count));
  if (state_.buffered == 0) {
    const size_t rest = (n - skip) % 64;
    std::memcpy(state_.block, p + skip + wholeBlocks * 64, rest);
    state_.buffered = rest;
  }
  state_.total += n;
  if (pieceDigest != nullptr) *pieceDigest = finish(own, p + n / 64 * 64, n % 64, n);
  if (alongsideDigest != nullptr) *alongsideDigest = finish(other, q + m / 64 * 64, m % 64, m);
}

Digest Sha256Pieces::Final() {
  if (library_) {
    Digest d;
    unsigned int len = 0;
    EVP_DigestFinal_ex(library_->whole, d.data(), &len);
    return d;
  }
  return finish(state_.words, state_.block, state_.buffered, state_.total);
}

std::string Sha256Pieces::FinalHex() {
  return Hex(Final());
}

}  // namespace holdrim::crypto
