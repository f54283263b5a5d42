/*
 * Implements the SipHash keyed hash with a chosen number of compression and finalisation rounds,
 * and builds two digests on it with 1 and 3 rounds. write packs bytes little-endian into an
 * eight-byte word and compresses each full word into the four state words. finish hashes the
 * leftover bytes with the low byte of the total length on a copy, so the hasher is unchanged and
 * may take more writes.
 */
#include "quorvel/core/siphash.hpp"

#include <bit>

namespace quorvel::core {

namespace {

struct State {
    std::uint64_t v0, v1, v2, v3;

    void rounds(int n) {
        for (int i = 0; i < n; ++i) {
            v0 += v1;
            v1 = std::rotl(v1, 13);
            v1 ^= v0;
            v0 = std::rotl(v0, 32);
            v2 += v3;
            v3 = std::rotl(v3, 16);
            v3 ^= v2;
            v0 += v3;
            v3 = std::rotl(v3, 21);
            v3 ^= v0;
            v2 += v1;
            v1 = std::rotl(v1, 17);
            v1 ^= v2;
            v2 = std::rotl(v2, 32);
        }
    }

    void compress(std::uint64_t m, int c_rounds) {
        v3 ^= m;
        rounds(c_rounds);
        v0 ^= m;
    }
};

}  // namespace

SipHasher::SipHasher(int c_rounds, int d_rounds, std::uint64_t k0, std::uint64_t k1)
    : c_rounds_(c_rounds),
      d_rounds_(d_rounds),
      v0_(k0 ^ 0x736f6d6570736575ULL),
      v1_(k1 ^ 0x646f72616e646f6dULL),
      v2_(k0 ^ 0x6c7967656e657261ULL),
      v3_(k1 ^ 0x7465646279746573ULL) {}

// Works on a local copy of the state and stores it back at the end; a partial word carries over to
// the next call in tail_ and ntail_.
void SipHasher::write(std::span<const std::uint8_t> bytes) {
    State s{v0_, v1_, v2_, v3_};
    for (std::uint8_t b : bytes) {
        tail_ |= static_cast<std::uint64_t>(b) << (8 * ntail_);
        if (++ntail_ == 8) {
            s.compress(tail_, c_rounds_);
            tail_ = 0;
            ntail_ = 0;
        }
    }
    length_ += bytes.size();
    v0_ = s.v0;
    v1_ = s.v1;
    v2_ = s.v2;
    v3_ = s.v3;
}

void SipHasher::write(std::string_view bytes) {
    write(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

void SipHasher::write_u8(std::uint8_t b) {
    write(std::span(&b, 1));
}

void SipHasher::write_u32_le(std::uint32_t v) {
    const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                                   static_cast<std::uint8_t>(v >> 16),
                                   static_cast<std::uint8_t>(v >> 24)};
    write(bytes);
}

std::uint64_t SipHasher::finish() const {
    State s{v0_, v1_, v2_, v3_};
    // The length byte sits above up to seven leftover bytes; e.g. 11 bytes written leave 3 in
    // tail_ and put 11 in bits 56..63.
    s.compress(((length_ & 0xFF) << 56) | tail_, c_rounds_);
    s.v2 ^= 0xFF;
    s.rounds(d_rounds_);
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::string fingerprint(std::string_view text) {
    SipHasher h(1, 3);
    h.write(text);
    // 0xFF never occurs in well-formed UTF-8, so it marks the end of the text unambiguously.
    h.write_u8(0xFF);
    std::uint64_t v = h.finish();
    // Sixteen lowercase hex digits, most significant first, filled from the right one nibble at a
    // time.
    std::string out(16, '0');
    for (int i = 15; i >= 0; --i, v >>= 4)
        out[static_cast<std::size_t>(i)] = "0123456789abcdef"[v & 0xF];
    return out;
}

std::string migration_checksum(std::string_view name, std::uint32_t version, std::string_view sql) {
    SipHasher h(1, 3);
    h.write(name);
    h.write_u8(0xFF);
    // The version is always four bytes, so it needs no separator before the SQL.
    h.write_u32_le(version);
    h.write(sql);
    h.write_u8(0xFF);
    return std::to_string(h.finish());
}

}  // namespace quorvel::core
