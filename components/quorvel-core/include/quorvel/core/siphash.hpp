#pragma once
// SipHash with configurable round counts (SipHash-2-4 and SipHash-1-3), streaming.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quorvel::core {

class SipHasher {
  public:
    SipHasher(int c_rounds, int d_rounds, std::uint64_t k0 = 0, std::uint64_t k1 = 0);
    void write(std::span<const std::uint8_t> bytes);
    void write(std::string_view bytes);
    void write_u8(std::uint8_t b);
    void write_u32_le(std::uint32_t v);
    std::uint64_t finish() const;

  private:
    int c_rounds_, d_rounds_;
    std::uint64_t v0_, v1_, v2_, v3_;
    std::uint64_t tail_ = 0;    // pending bytes, little-endian
    std::size_t ntail_ = 0;     // how many bytes are pending
    std::uint64_t length_ = 0;  // total bytes written
};

// SipHash-1-3 with zero keys over the text's bytes followed by 0xFF, as 16 lower-case hex digits.
std::string fingerprint(std::string_view text);

// The checksum of a schema migration: SipHash-1-3 with zero keys over the name's bytes, 0xFF,
// the version as a 32-bit little-endian integer, the SQL's bytes and 0xFF; as decimal text.
std::string migration_checksum(std::string_view name, std::uint32_t version, std::string_view sql);

}  // namespace quorvel::core
