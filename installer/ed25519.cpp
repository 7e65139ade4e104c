#include "ed25519.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "digest.hpp"
#include "ed25519_field.hpp"
#include "errors.hpp"

// Side channels. Signing handles two secrets, the clamped scalar s and the nonce r. Everything
// they flow through runs the same instructions and touches the same memory whatever their
// value: [x]B goes in 4-bit windows, each four doublings and one addition of a multiple of B
// read by scanning the whole 16-entry table under masks (a zero window adds the identity);
// field arithmetic has no data-dependent branch; reduction mod L subtracts under a mask.
// Verification works on public data only and takes a faster variable-time path (signed
// windows, zero digits skipped). We rely on the compiler not turning masks back into branches
// and on 64-bit multiplication taking constant time, true of the x86-64 and ARM64 targets we
// build for.

namespace tilvo {
namespace {

using namespace ed25519_detail;

// ---------------------------------------------------------------------------------------------
// The curve -x^2 + y^2 = 1 + d x^2 y^2 in extended coordinates (X : Y : Z : T),
// x = X/Z, y = Y/Z, x y = T/Z (RFC 8032 section 5.1.4)

struct Point {
    Fe x, y, z, t;
};

// A point prepared as the second operand of an addition: (Y + X, Y - X, 2 Z, 2 d T), the
// factors the formula takes from it, paid for once per table entry instead of once per use.
struct Addend {
    Fe y_plus_x, y_minus_x, z2, t2d;
};

constexpr Point IDENTITY{FE_ZERO, FE_ONE, FE_ONE, FE_ZERO};

// Window widths of the signed digits in verification (B's odd multiples are kept, A's are made
// per call, so B can afford the wider window).
constexpr int BASE_NAF_WIDTH = 7;
constexpr int KEY_NAF_WIDTH = 5;

struct Curve {
    Fe d;                                   // -121665 / 121666
    Fe d2;                                  // 2 d, as the addition formula uses it
    Fe sqrt_m1;                             // 2^((p - 1) / 4), a square root of -1
    Point base;                             // B: y = 4/5, x even
    std::array<Addend, 16> base_multiples;  // [j]B, j = 0..15, for 4-bit windows when signing
    std::array<Addend, 1 << (BASE_NAF_WIDTH - 2)> base_odd_multiples;  // [2j + 1]B
};

// Whether a doubling computes T. Only an addition reads T, so a doubling followed by another
// doubling can skip that product.
enum class TCoordinate { computed, skipped };

Point point_double(const Point& p, TCoordinate t = TCoordinate::computed) {
    Fe a = fe_square(p.x);
    Fe b = fe_square(p.y);
    Fe zz = fe_square(p.z);
    Fe c = fe_add(zz, zz);
    Fe h = fe_add(a, b);
    Fe e = fe_sub(h, fe_square(fe_add(p.x, p.y)));
    Fe g = fe_sub(a, b);
    Fe f = fe_add(c, g);
    return Point{fe_mul(e, f), fe_mul(g, h), fe_mul(f, g),
                 t == TCoordinate::computed ? fe_mul(e, h) : p.t};
}

// The unified addition; complete on this curve, so it also adds the identity and doubles.
Point point_add(const Point& p, const Addend& q) {
    Fe a = fe_mul(fe_sub(p.y, p.x), q.y_minus_x);
    Fe b = fe_mul(fe_add(p.y, p.x), q.y_plus_x);
    Fe cc = fe_mul(p.t, q.t2d);
    Fe d = fe_mul(p.z, q.z2);
    Fe e = fe_sub(b, a), f = fe_sub(d, cc), g = fe_add(d, cc), h = fe_add(b, a);
    return Point{fe_mul(e, f), fe_mul(g, h), fe_mul(f, g), fe_mul(e, h)};
}

// p - q: the addition of -q = (-X, Y, Z, -T), whose addend swaps Y + X with Y - X and
// negates 2 d T.
Point point_sub(const Point& p, const Addend& q) {
    Fe a = fe_mul(fe_sub(p.y, p.x), q.y_plus_x);
    Fe b = fe_mul(fe_add(p.y, p.x), q.y_minus_x);
    Fe cc = fe_mul(p.t, q.t2d);
    Fe d = fe_mul(p.z, q.z2);
    Fe e = fe_sub(b, a), f = fe_add(d, cc), g = fe_sub(d, cc), h = fe_add(b, a);
    return Point{fe_mul(e, f), fe_mul(g, h), fe_mul(f, g), fe_mul(e, h)};
}

Addend to_addend(const Point& p, const Fe& d2) {
    return Addend{fe_add(p.y, p.x), fe_sub(p.y, p.x), fe_add(p.z, p.z), fe_mul(p.t, d2)};
}

Point point_negate(const Point& p) {
    return Point{fe_neg(p.x), p.y, p.z, fe_neg(p.t)};
}

// p, 3p, 5p, ... as addends, as many as the table holds.
template <std::size_t N>
void fill_odd_multiples(const Point& p, const Fe& d2, std::array<Addend, N>& table) {
    const Addend twice = to_addend(point_double(p), d2);
    Point multiple = p;
    table[0] = to_addend(p, d2);
    for (std::size_t j = 1; j < N; ++j) {
        multiple = point_add(multiple, twice);
        table[j] = to_addend(multiple, d2);
    }
}

std::optional<Point> decode_point(const std::uint8_t* bytes, const Curve& curve);

// The constants are derived from their definitions rather than typed in as digits.
Curve make_curve() {
    Curve c;
    c.d = fe_mul(fe_neg(Fe{{121665, 0, 0, 0, 0}}), fe_invert(Fe{{121666, 0, 0, 0, 0}}));
    c.d2 = fe_add(c.d, c.d);
    c.sqrt_m1 = fe_pow_p14(Fe{{2, 0, 0, 0, 0}});
    Bytes32 base_y = fe_encode(fe_mul(Fe{{4, 0, 0, 0, 0}}, fe_invert(Fe{{5, 0, 0, 0, 0}})));
    c.base = *decode_point(base_y.data(), c);
    const Addend base = to_addend(c.base, c.d2);
    Point multiple = IDENTITY;
    for (Addend& entry : c.base_multiples) {
        entry = to_addend(multiple, c.d2);
        multiple = point_add(multiple, base);
    }
    fill_odd_multiples(c.base, c.d2, c.base_odd_multiples);
    return c;
}

const Curve& curve() {
    static const Curve CURVE = make_curve();
    return CURVE;
}

// RFC 8032 section 5.1.2: y with the parity of x in bit 255.
Bytes32 encode_point(const Point& p) {
    Fe z_inv = fe_invert(p.z);
    Bytes32 out = fe_encode(fe_mul(p.y, z_inv));
    out[31] |= static_cast<std::uint8_t>(fe_is_negative(fe_mul(p.x, z_inv)) << 7);
    return out;
}

// RFC 8032 section 5.1.3. Absent when y is not below p, when x^2 = (y^2 - 1) / (d y^2 + 1)
// has no root (the bytes name no curve point), or when x = 0 comes with the sign bit set.
std::optional<Point> decode_point(const std::uint8_t* bytes, const Curve& c) {
    if (!fe_bytes_canonical(bytes)) return std::nullopt;
    int sign = bytes[31] >> 7;
    Fe y = fe_decode(bytes);
    Fe yy = fe_square(y);
    Fe u = fe_sub(yy, FE_ONE);
    Fe v = fe_add(fe_mul(c.d, yy), FE_ONE);
    // Candidate root u v^3 (u v^7)^((p - 5) / 8): one exponentiation, no division.
    Fe v3 = fe_mul(fe_square(v), v);
    Fe v7 = fe_mul(fe_square(v3), v);
    Fe x = fe_mul(fe_mul(u, v3), fe_pow_p58(fe_mul(u, v7)));
    Fe vxx = fe_mul(v, fe_square(x));
    if (fe_equal(vxx, fe_neg(u))) {
        x = fe_mul(x, c.sqrt_m1);
    } else if (!fe_equal(vxx, u)) {
        return std::nullopt;
    }
    if (fe_is_zero(x) && sign == 1) return std::nullopt;
    if (fe_is_negative(x) != sign) x = fe_neg(x);
    return Point{x, y, FE_ONE, fe_mul(x, y)};
}

// Whether projective p and affine q (Z = 1) are the same point: X/Z = x and Y/Z = y,
// cross-multiplied so that no inversion is needed.
bool point_equals_affine(const Point& p, const Point& q) {
    return fe_equal(p.x, fe_mul(q.x, p.z)) && fe_equal(p.y, fe_mul(q.y, p.z));
}

// ---------------------------------------------------------------------------------------------
// Scalars modulo the group order L = 2^252 + 27742317777372353535851937790883648493

constexpr Words L_WORDS = {0x5812631a5cf5d3edULL, 0x14def9dea2f79cd6ULL, 0, 0x1000000000000000ULL};

using Wide = std::array<u64, 8>;  // a 512-bit value, least significant word first

bool scalar_below_l(const Words& s) {
    for (int i = 3; i >= 0; --i) {
        if (s[i] != L_WORDS[i]) return s[i] < L_WORDS[i];
    }
    return false;
}

// n mod L by binary long division: shift n in bit by bit and subtract L under a mask whenever
// the remainder reaches it. Slower than a Barrett step but plainly right and constant-time.
Words reduce_mod_l(const Wide& n) {
    Words rem{};
    for (int bit = 511; bit >= 0; --bit) {
        u64 in = (n[bit / 64] >> (bit % 64)) & 1;
        for (int i = 3; i > 0; --i) rem[i] = (rem[i] << 1) | (rem[i - 1] >> 63);
        rem[0] = (rem[0] << 1) | in;
        Words diff;
        u64 borrow = 0;
        for (int i = 0; i < 4; ++i) {
            u128 d = u128{rem[i]} - L_WORDS[i] - borrow;
            diff[i] = static_cast<u64>(d);
            borrow = static_cast<u64>(d >> 64) & 1;
        }
        u64 keep = 0 - borrow;  // all ones while rem < L
        for (int i = 0; i < 4; ++i) rem[i] = (rem[i] & keep) | (diff[i] & ~keep);
    }
    return rem;
}

// A 64-byte digest read as a little-endian integer, reduced mod L.
Words digest_mod_l(const std::string& digest) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(digest.data());
    Words low = load_words(bytes), high = load_words(bytes + 32);
    return reduce_mod_l(Wide{low[0], low[1], low[2], low[3], high[0], high[1], high[2], high[3]});
}

// (r + k a) mod L; a may be any 256-bit value (the clamped scalar is not reduced).
Words mul_add_mod_l(const Words& r, const Words& k, const Words& a) {
    Wide n{};
    for (int i = 0; i < 4; ++i) {
        u64 carry = 0;
        for (int j = 0; j < 4; ++j) {
            u128 t = u128{k[i]} * a[j] + n[i + j] + carry;
            n[i + j] = static_cast<u64>(t);
            carry = static_cast<u64>(t >> 64);
        }
        n[i + 4] = carry;
    }
    u128 acc = 0;
    for (int i = 0; i < 8; ++i) {
        acc += u128{n[i]} + (i < 4 ? r[i] : 0);
        n[i] = static_cast<u64>(acc);
        acc >>= 64;
    }
    return reduce_mod_l(n);
}

Bytes32 words_to_bytes(const Words& w) {
    Bytes32 out;
    for (int i = 0; i < 32; ++i) out[i] = static_cast<std::uint8_t>(w[i / 8] >> (8 * (i % 8)));
    return out;
}

// ---------------------------------------------------------------------------------------------
// Scalar multiplication

// table[index] for a secret index, read by going over every entry and keeping one under a mask,
// so that the memory touched does not depend on the index.
Addend select_addend(const std::array<Addend, 16>& table, unsigned index) {
    Addend out = table[0];
    for (unsigned j = 1; j < table.size(); ++j) {
        u64 mask = 0 - (((u64{j} ^ index) - 1) >> 63);  // all ones exactly when j == index
        fe_select(out.y_plus_x, table[j].y_plus_x, mask);
        fe_select(out.y_minus_x, table[j].y_minus_x, mask);
        fe_select(out.z2, table[j].z2, mask);
        fe_select(out.t2d, table[j].t2d, mask);
    }
    return out;
}

// [s]B for a secret 256-bit scalar in 4-bit windows, most significant first: four doublings
// and one addition of [window]B per window, whatever the bits (a zero window adds the identity).
Point scalar_mul_base_secret(const Bytes32& scalar, const Curve& c) {
    Point q = IDENTITY;
    for (int window = 63; window >= 0; --window) {
        for (int i = 0; i < 3; ++i) q = point_double(q, TCoordinate::skipped);
        q = point_double(q);
        unsigned bits = (scalar[window / 2] >> (4 * (window % 2))) & 15;
        q = point_add(q, select_addend(c.base_multiples, bits));
    }
    return q;
}

using Digits = std::array<std::int8_t, 257>;

// The width-w non-adjacent form of a public scalar: sum of digits[i] 2^i equals n, every
// nonzero digit is odd and below 2^(w-1) in magnitude, and any two are at least w apart.
Digits naf_digits(const Words& n, int width) {
    Digits digits{};
    std::array<u64, 5> rest = {n[0], n[1], n[2], n[3], 0};
    const std::int64_t window = std::int64_t{1} << width;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (rest[0] & 1) {
            std::int64_t digit = static_cast<std::int64_t>(rest[0] & (window - 1));
            if (digit >= window / 2) digit -= window;
            digits[i] = static_cast<std::int8_t>(digit);
            // rest -= digit, which clears its low w bits. A positive digit is rest's own low
            // bits, so only adding a negative one can carry.
            if (digit > 0) {
                rest[0] -= static_cast<u64>(digit);
            } else {
                u64 carry = static_cast<u64>(-digit);
                for (u64& word : rest) {
                    word += carry;
                    carry = word < carry ? 1 : 0;
                }
            }
        }
        for (std::size_t w = 0; w + 1 < rest.size(); ++w)
            rest[w] = (rest[w] >> 1) | (rest[w + 1] << 63);
        rest[4] >>= 1;
    }
    return digits;
}

// Adds digit * (the entry's point) to q, for an odd digit whose table holds p, 3p, 5p, ...
// The table is a span rather than a std::array template: GCC 12 at -O3 otherwise mixes up the
// two instances (32 and 8 entries) once both are inlined and reports a false -Warray-bounds.
Point add_digit(const Point& q, int digit, std::span<const Addend> odd_multiples) {
    if (digit > 0) return point_add(q, odd_multiples[digit / 2]);
    if (digit < 0) return point_sub(q, odd_multiples[-digit / 2]);
    return q;
}

// [s]B + [k]p for public scalars below 2^253: one shared run of doublings with signed-window
// additions of B's kept odd multiples and p's (Straus's method with non-adjacent forms).
Point double_scalar_mul(const Words& s, const Words& k, const Point& p, const Curve& c) {
    const Digits s_digits = naf_digits(s, BASE_NAF_WIDTH);
    const Digits k_digits = naf_digits(k, KEY_NAF_WIDTH);
    std::array<Addend, 1 << (KEY_NAF_WIDTH - 2)> p_odd_multiples;
    fill_odd_multiples(p, c.d2, p_odd_multiples);
    int top = static_cast<int>(s_digits.size()) - 1;
    while (top >= 0 && s_digits[top] == 0 && k_digits[top] == 0) --top;
    Point q = IDENTITY;
    for (int i = top; i >= 0; --i) {
        bool adds = s_digits[i] != 0 || k_digits[i] != 0;
        q = point_double(q, adds ? TCoordinate::computed : TCoordinate::skipped);
        q = add_digit(q, s_digits[i], c.base_odd_multiples);
        q = add_digit(q, k_digits[i], p_odd_multiples);
    }
    return q;
}

// ---------------------------------------------------------------------------------------------
// Keys and signatures

// Overwrites secret bytes before their memory is released; volatile so the stores stay.
void wipe(void* data, std::size_t size) {
    auto* p = static_cast<volatile std::uint8_t*>(data);
    for (std::size_t i = 0; i < size; ++i) p[i] = 0;
}

// The seed's SHA-512 split as RFC 8032 section 5.1.5 does: the clamped scalar and the
// nonce prefix. Wipes itself.
struct ExpandedSeed {
    Bytes32 scalar;
    std::string prefix;
    ~ExpandedSeed() {
        wipe(scalar.data(), scalar.size());
        wipe(prefix.data(), prefix.size());
    }
};

void check_seed(std::string_view seed) {
    if (seed.size() != ED25519_SEED_SIZE) throw InvalidRequest("seed must be 32 bytes");
}

void expand_seed(std::string_view seed, ExpandedSeed& out) {
    std::string digest = sha512(seed);
    for (int i = 0; i < 32; ++i) out.scalar[i] = static_cast<std::uint8_t>(digest[i]);
    out.scalar[0] &= 0xf8;   // a multiple of the cofactor 8
    out.scalar[31] &= 0x7f;  // bit 255 clear
    out.scalar[31] |= 0x40;  // bit 254 set
    out.prefix.assign(digest, 32, 32);
    wipe(digest.data(), digest.size());
}

std::string to_string(const Bytes32& bytes) {
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// k = SHA-512(R || A || M) mod L, over the bytes exactly as given.
Words challenge(std::string_view r, std::string_view a, std::string_view message) {
    Digest digest(DigestAlgorithm::sha512);
    digest.update(r).update(a).update(message);
    return digest_mod_l(digest.finish());
}

bool verify_checked(std::string_view message, std::string_view signature, std::string_view key) {
    if (signature.size() != ED25519_SIGNATURE_SIZE || key.size() != ED25519_PUBLIC_KEY_SIZE) {
        return false;
    }
    const Curve& c = curve();
    const auto* sig = reinterpret_cast<const std::uint8_t*>(signature.data());
    std::optional<Point> r = decode_point(sig, c);
    std::optional<Point> a = decode_point(reinterpret_cast<const std::uint8_t*>(key.data()), c);
    if (!r || !a) return false;
    Words s = load_words(sig + 32);
    if (!scalar_below_l(s)) return false;
    Words k = challenge(signature.substr(0, 32), key, message);
    // [S]B == R + [k]A holds exactly when [S]B + [k](-A) == R, and the left side takes one
    // shared run of doublings.
    return point_equals_affine(double_scalar_mul(s, k, point_negate(*a), c), *r);
}

}  // namespace

std::string public_key(std::string_view seed) {
    check_seed(seed);
    ExpandedSeed expanded;
    expand_seed(seed, expanded);
    const Curve& c = curve();
    return to_string(encode_point(scalar_mul_base_secret(expanded.scalar, c)));
}

std::string sign(std::string_view message, std::string_view seed) {
    check_seed(seed);
    ExpandedSeed expanded;
    expand_seed(seed, expanded);
    const Curve& c = curve();
    std::string a_bytes = to_string(encode_point(scalar_mul_base_secret(expanded.scalar, c)));

    Digest nonce_digest(DigestAlgorithm::sha512);
    std::string nonce_hash = nonce_digest.update(expanded.prefix).update(message).finish();
    Words r = digest_mod_l(nonce_hash);
    wipe(nonce_hash.data(), nonce_hash.size());
    Bytes32 r_scalar = words_to_bytes(r);
    std::string r_bytes = to_string(encode_point(scalar_mul_base_secret(r_scalar, c)));

    Words k = challenge(r_bytes, a_bytes, message);
    Words s = mul_add_mod_l(r, k, load_words(expanded.scalar.data()));
    wipe(r.data(), sizeof r);
    wipe(r_scalar.data(), r_scalar.size());
    return r_bytes + to_string(words_to_bytes(s));
}

bool verify(std::string_view message, std::string_view signature, std::string_view key) noexcept {
    try {
        return verify_checked(message, signature, key);
    } catch (...) {
        // Only libcrypto failing inside SHA-512 or memory running out can get here; neither
        // makes a signature valid.
        return false;
    }
}

}  // namespace tilvo
