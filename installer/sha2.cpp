/*
 * Computes SHA-256 and SHA-512 over input that arrives in pieces. Both share the same templates:
 * feed gathers bytes into blocks and passes whole blocks to a compression function, pad closes the
 * message, and state_bytes writes the eight state words out as the digest. compress_portable holds
 * the rounds once, with a traits struct supplying the differences; on x86-64, Sha256 can be
 * pointed at compress256_x86 when it is constructed. The order is reset (done by the
 * constructors), any number of updates, then one finish, which changes the state and so requires a
 * reset before reuse.
 */
#include "sha2.hpp"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#include <cpuid.h>
#include <immintrin.h>
// Set only where the compiler offers cpuid.h and per-function target attributes; elsewhere Sha256
// keeps the portable rounds.
#define TILVO_SHA2_X86 1
#endif

namespace tilvo::sha2 {

namespace {

// One constant per round, in round order; compress256_x86 loads them four at a time from the same
// table.
constexpr std::uint32_t K256[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// The upper half of each of the first 64 entries is the K256 entry at the same index, as in
// 0x428a2f98d728ae22 and 0x428a2f98.
constexpr std::uint64_t K512[80] = {
    0x428a2f98d728ae22, 0x7137449123ef65cd, 0xb5c0fbcfec4d3b2f, 0xe9b5dba58189dbbc,
    0x3956c25bf348b538, 0x59f111f1b605d019, 0x923f82a4af194f9b, 0xab1c5ed5da6d8118,
    0xd807aa98a3030242, 0x12835b0145706fbe, 0x243185be4ee4b28c, 0x550c7dc3d5ffb4e2,
    0x72be5d74f27b896f, 0x80deb1fe3b1696b1, 0x9bdc06a725c71235, 0xc19bf174cf692694,
    0xe49b69c19ef14ad2, 0xefbe4786384f25e3, 0x0fc19dc68b8cd5b5, 0x240ca1cc77ac9c65,
    0x2de92c6f592b0275, 0x4a7484aa6ea6e483, 0x5cb0a9dcbd41fbd4, 0x76f988da831153b5,
    0x983e5152ee66dfab, 0xa831c66d2db43210, 0xb00327c898fb213f, 0xbf597fc7beef0ee4,
    0xc6e00bf33da88fc2, 0xd5a79147930aa725, 0x06ca6351e003826f, 0x142929670a0e6e70,
    0x27b70a8546d22ffc, 0x2e1b21385c26c926, 0x4d2c6dfc5ac42aed, 0x53380d139d95b3df,
    0x650a73548baf63de, 0x766a0abb3c77b2a8, 0x81c2c92e47edaee6, 0x92722c851482353b,
    0xa2bfe8a14cf10364, 0xa81a664bbc423001, 0xc24b8b70d0f89791, 0xc76c51a30654be30,
    0xd192e819d6ef5218, 0xd69906245565a910, 0xf40e35855771202a, 0x106aa07032bbd1b8,
    0x19a4c116b8d2d0c8, 0x1e376c085141ab53, 0x2748774cdf8eeb99, 0x34b0bcb5e19b48a8,
    0x391c0cb3c5c95a63, 0x4ed8aa4ae3418acb, 0x5b9cca4f7763e373, 0x682e6ff3d6b2b8a3,
    0x748f82ee5defb2fc, 0x78a5636f43172f60, 0x84c87814a1f0ab72, 0x8cc702081a6439ec,
    0x90befffa23631e28, 0xa4506cebde82bde9, 0xbef9a3f7b2c67915, 0xc67178f2e372532b,
    0xca273eceea26619c, 0xd186b8c721c0c207, 0xeada7dd6cde0eb1e, 0xf57d4f7fee6ed178,
    0x06f067aa72176fba, 0x0a637dc5a2c898a6, 0x113f9804bef90dae, 0x1b710b35131c471b,
    0x28db77f523047d84, 0x32caab7b40c72493, 0x3c9ebe0a15c9bebc, 0x431d67c49c100d4c,
    0x4cc5d4becb3e42b6, 0x597f299cfc657e2a, 0x5fcb6fab3ad6faec, 0x6c44198c4a475817};

// `n` must lie between 1 and the word's width minus 1: with 0, the left shift would be by the full
// width, which is undefined. For 32 bits, rotr(1, 1) is 0x80000000.
template <typename Word>
constexpr Word rotr(Word x, int n) {
    return (x >> n) | (x << (sizeof(Word) * 8 - n));
}

// Built byte by byte, so neither the host's byte order nor alignment matters: 01 02 03 04 gives
// 0x01020304.
template <typename Word>
Word load_big_endian(const unsigned char* p) {
    Word value = 0;
    for (std::size_t i = 0; i < sizeof(Word); ++i) value = (value << 8) | p[i];
    return value;
}

template <typename Word>
void store_big_endian(Word value, unsigned char* p) {
    // Runs from the last byte to the first, since the lowest byte is the one at hand. The test
    // precedes the decrement, so the unsigned index ends after 0 without wrapping inside the body.
    for (std::size_t i = sizeof(Word); i-- > 0;) {
        p[i] = static_cast<unsigned char>(value);
        value >>= 8;
    }
}

// Three rotations of a word folded together; `Shift` makes the last a plain shift.
template <int A, int B, int C, bool Shift = false, typename Word>
constexpr Word sigma(Word x) {
    return rotr(x, A) ^ rotr(x, B) ^ (Shift ? x >> C : rotr(x, C));
}

// What tells SHA-256 and SHA-512 apart: word size, round count, round constants and the
// rotations of the four sigma functions.
struct Sha256Traits {
    using Word = std::uint32_t;
    static constexpr int ROUNDS = 64;
    static constexpr const Word* K = K256;
    // The two big functions mix the working variables in `round`; the two small ones, ending in a
    // plain shift, extend the message schedule.
    static constexpr Word big0(Word x) { return sigma<2, 13, 22>(x); }
    static constexpr Word big1(Word x) { return sigma<6, 11, 25>(x); }
    static constexpr Word small0(Word x) { return sigma<7, 18, 3, true>(x); }
    static constexpr Word small1(Word x) { return sigma<17, 19, 10, true>(x); }
};

struct Sha512Traits {
    using Word = std::uint64_t;
    static constexpr int ROUNDS = 80;
    static constexpr const Word* K = K512;
    static constexpr Word big0(Word x) { return sigma<28, 34, 39>(x); }
    static constexpr Word big1(Word x) { return sigma<14, 18, 41>(x); }
    static constexpr Word small0(Word x) { return sigma<1, 8, 7, true>(x); }
    static constexpr Word small1(Word x) { return sigma<19, 61, 6, true>(x); }
};

// One round with the working variables named by position, so that eight calls with the names
// rotated stand for eight rounds without moving any value between variables.
template <typename T, typename Word = typename T::Word>
inline void round(Word a, Word b, Word c, Word& d, Word e, Word f, Word g, Word& h, Word kw) {
    // Needs the old `h`, so it is computed before `h` is overwritten. The expression on e, f and g
    // takes the bit of `f` where `e` has a 1 and that of `g` where it has a 0.
    const Word t1 = h + T::big1(e) + ((e & f) ^ (~e & g)) + kw;
    d += t1;
    // The last term is the bitwise majority of a, b and c. Afterwards `h` holds the new a and `d`
    // the new e, which is why the next call passes `h` first.
    h = t1 + T::big0(a) + ((a & b) ^ (a & c) ^ (b & c));
}

// Works through `count` adjacent blocks and updates `state` in place; a count of 0 leaves it
// unchanged.
template <typename T>
void compress_portable(typename T::Word* state, const unsigned char* data, std::size_t count) {
    using Word = typename T::Word;
    constexpr std::size_t BLOCK = 16 * sizeof(Word);
    for (; count > 0; --count, data += BLOCK) {
        Word w[T::ROUNDS];
        for (int t = 0; t < 16; ++t) w[t] = load_big_endian<Word>(data + sizeof(Word) * t);
        // Each further word depends on four earlier ones, so the order is fixed: w[16] comes from
        // w[0], w[1], w[9] and w[14].
        for (int t = 16; t < T::ROUNDS; ++t)
            w[t] = w[t - 16] + T::small0(w[t - 15]) + w[t - 7] + T::small1(w[t - 2]);
        Word a = state[0], b = state[1], c = state[2], d = state[3];
        Word e = state[4], f = state[5], g = state[6], h = state[7];
        // After eight calls the names are back in their first positions, so the round count must
        // be a multiple of 8, as 64 and 80 are.
        for (int t = 0; t < T::ROUNDS; t += 8) {
            round<T>(a, b, c, d, e, f, g, h, T::K[t] + w[t]);
            round<T>(h, a, b, c, d, e, f, g, T::K[t + 1] + w[t + 1]);
            round<T>(g, h, a, b, c, d, e, f, T::K[t + 2] + w[t + 2]);
            round<T>(f, g, h, a, b, c, d, e, T::K[t + 3] + w[t + 3]);
            round<T>(e, f, g, h, a, b, c, d, T::K[t + 4] + w[t + 4]);
            round<T>(d, e, f, g, h, a, b, c, T::K[t + 5] + w[t + 5]);
            round<T>(c, d, e, f, g, h, a, b, T::K[t + 6] + w[t + 6]);
            round<T>(b, c, d, e, f, g, h, a, T::K[t + 7] + w[t + 7]);
        }
        // The block's result is added to the state it started from, not stored over it; this links
        // one block to the next.
        state[0] += a, state[1] += b, state[2] += c, state[3] += d;
        state[4] += e, state[5] += f, state[6] += g, state[7] += h;
    }
}

constexpr auto compress256_portable = compress_portable<Sha256Traits>;
constexpr auto compress512 = compress_portable<Sha512Traits>;

#ifdef TILVO_SHA2_X86

// The processor's SHA extensions (with the SSSE3 and SSE4.1 shuffles the rounds need).
bool has_sha_instructions() noexcept {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    // Read before the second query, which overwrites `c`. The SHA bit is in `b` of leaf 7, tested
    // below.
    const bool ssse3 = c & (1u << 9), sse41 = c & (1u << 19);
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    return ssse3 && sse41 && (b & (1u << 29));
}

// Four rounds at a time on the state held as ABEF/CDGH, the layout sha256rnds2 works on.
__attribute__((target("sha,sse4.1"))) void compress256_x86(std::uint32_t* state,
                                                           const unsigned char* data,
                                                           std::size_t count) {
    // Reverses the bytes within each 32-bit lane, as the message words are big-endian and the
    // processor is little-endian.
    const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    // Vector names list the lanes from highest to lowest, so state[0], which is a, lies in the
    // lowest lane of dcba.
    __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
    __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));
    __m128i cdab = _mm_shuffle_epi32(dcba, 0xB1);
    __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1B);
    // Joins the low half of cdab to the high half of efgh; the blend below takes the two halves
    // left over.
    __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
    __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xF0);

    for (; count > 0; --count, data += Sha256::BLOCK_SIZE) {
        const __m128i abef_start = abef, cdgh_start = cdgh;
        // Only the last 16 schedule words are ever needed, so the four vectors form a ring: group
        // 5 computes words 20 to 23 over w[1], which held words 4 to 7.
        __m128i w[4];
#pragma GCC unroll 16
        for (int group = 0; group < 16; ++group) {
            __m128i& words = w[group % 4];
            if (group < 4) {
                words = _mm_shuffle_epi8(
                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * group)),
                    byte_swap);
            } else {
                const __m128i& prev = w[(group + 3) % 4];
                // Adds the terms 16, 15 and 7 words back. In group 4, the alignr picks words 9 to
                // 12 out of the vectors holding 8 to 11 and 12 to 15. The term 2 words back comes
                // with msg2 below, since it partly depends on words of this same group.
                __m128i sum = _mm_add_epi32(_mm_sha256msg1_epu32(words, w[(group + 1) % 4]),
                                            _mm_alignr_epi8(prev, w[(group + 2) % 4], 4));
                words = _mm_sha256msg2_epu32(sum, prev);
            }
            __m128i message = _mm_add_epi32(
                words, _mm_loadu_si128(reinterpret_cast<const __m128i*>(K256 + 4 * group)));
            // Each instruction does two rounds with the low two message words and returns the new
            // ABEF, while the old ABEF serves as the new CDGH. The variables thus swap roles here
            // and swap back on the next line, where 0x0E brings the upper two words down.
            cdgh = _mm_sha256rnds2_epu32(cdgh, abef, message);
            abef = _mm_sha256rnds2_epu32(abef, cdgh, _mm_shuffle_epi32(message, 0x0E));
        }
        abef = _mm_add_epi32(abef, abef_start);
        cdgh = _mm_add_epi32(cdgh, cdgh_start);
    }

    // Undoes the opening shuffles, so the state is stored in a to h order and matches what the
    // portable rounds leave.
    __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
    __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_blend_epi16(feba, dchg, 0xF0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), _mm_alignr_epi8(dchg, feba, 8));
}

#endif

// Feeds bytes through a block buffer, compressing whole blocks straight from the input.
template <std::size_t Block, typename Word, typename Compress>
void feed(std::string_view bytes, std::array<unsigned char, Block>& buffer, std::size_t& buffered,
          std::uint64_t& total, Word* state, Compress compress) {
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t left = bytes.size();
    total += left;
    // A partly filled block has to be completed first to keep the bytes in order. With 60 of 64
    // bytes held and 10 arriving, 4 complete the block and 6 remain for the end.
    if (buffered > 0) {
        std::size_t take = std::min(left, Block - buffered);
        std::memcpy(buffer.data() + buffered, in, take);
        buffered += take, in += take, left -= take;
        // The input is used up and the block is still open; going on would set `buffered` to 0 and
        // lose the bytes.
        if (buffered < Block) return;
        compress(state, buffer.data(), 1);
        buffered = 0;
    }
    // With an empty buffer, 200 bytes give SHA-256 three blocks straight from the input and leave
    // 8 to keep.
    if (left >= Block) {
        compress(state, in, left / Block);
        in += left - left % Block;
        left %= Block;
    }
    // Fewer than `Block` bytes remain and the buffer is empty by now, so they go to its start.
    // `buffered` stays below `Block` between calls, which pad relies on.
    if (left > 0) std::memcpy(buffer.data(), in, left);
    buffered = left;
}

// The closing padding: one 0x80 byte, zeros, and the bit length in the block's last bytes
// (a 128-bit field for SHA-512, whose upper half stays zero here).
template <std::size_t Block, typename Word, typename Compress>
void pad(std::array<unsigned char, Block>& buffer, std::size_t buffered, std::uint64_t total,
         Word* state, Compress compress) {
    constexpr std::size_t LENGTH_FIELD = 2 * sizeof(Word);
    // There is room for this byte because feed never leaves a full block behind.
    buffer[buffered++] = 0x80;
    // When the length no longer fits, it moves to a block of its own. For SHA-256, 55 held bytes
    // become 56 and still fit, while 56 become 57 and need the extra block.
    if (buffered > Block - LENGTH_FIELD) {
        std::fill(buffer.begin() + buffered, buffer.end(), 0);
        compress(state, buffer.data(), 1);
        buffered = 0;
    }
    // Stops 8 bytes before the end, so for SHA-512 it also zeroes the upper half of the length
    // field.
    std::fill(buffer.begin() + buffered, buffer.end() - 8, 0);
    store_big_endian<std::uint64_t>(total * 8, buffer.data() + Block - 8);
    compress(state, buffer.data(), 1);
}

// `Size` must equal eight words: 32 bytes for SHA-256, 64 for SHA-512.
template <typename Word, std::size_t Size>
std::array<unsigned char, Size> state_bytes(const std::array<Word, 8>& state) {
    std::array<unsigned char, Size> out{};
    for (std::size_t i = 0; i < 8; ++i) store_big_endian(state[i], out.data() + i * sizeof(Word));
    return out;
}

}  // namespace

Sha256::Sha256(Acceleration acceleration) noexcept : compress_(compress256_portable) {
#ifdef TILVO_SHA2_X86
    // The processor is queried once, at the first construction, and the answer is shared by later
    // objects. reset() leaves the chosen function in place.
    static const bool accelerated = has_sha_instructions();
    if (acceleration == Acceleration::automatic && accelerated) compress_ = compress256_x86;
#else
    (void)acceleration;
#endif
    reset();
}

void Sha256::reset() noexcept {
    state_ = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
              0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    // The buffer's old bytes need no clearing: a count of 0 marks them as unused.
    buffered_ = 0;
    total_ = 0;
}

void Sha256::update(std::string_view bytes) noexcept {
    feed(bytes, buffer_, buffered_, total_, state_.data(), compress_);
}

std::array<unsigned char, Sha256::DIGEST_SIZE> Sha256::finish() noexcept {
    // Takes the counters by value, so they still hold the old message's numbers afterwards; only
    // reset() clears them.
    pad(buffer_, buffered_, total_, state_.data(), compress_);
    return state_bytes<std::uint32_t, DIGEST_SIZE>(state_);
}

void Sha512::reset() noexcept {
    // The upper half of each word is the matching SHA-256 start value.
    state_ = {0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b, 0xa54ff53a5f1d36f1,
              0x510e527fade682d1, 0x9b05688c2b3e6c1f, 0x1f83d9abfb41bd6b, 0x5be0cd19137e2179};
    buffered_ = 0;
    total_ = 0;
}

void Sha512::update(std::string_view bytes) noexcept {
    // SHA-512 has no accelerated variant here, so the portable rounds are passed directly.
    feed(bytes, buffer_, buffered_, total_, state_.data(), compress512);
}

std::array<unsigned char, Sha512::DIGEST_SIZE> Sha512::finish() noexcept {
    pad(buffer_, buffered_, total_, state_.data(), compress512);
    return state_bytes<std::uint64_t, DIGEST_SIZE>(state_);
}

}  // namespace tilvo::sha2
