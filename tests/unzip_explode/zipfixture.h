// A small ZIP writer and central directory reader for the Explode tests and
// benchmark: archives are built from members whose compressed bytes are
// given, so that imploded data from the test imploder, or copied byte for
// byte from another archive, is read by the engine as a real archive.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zipfixture {

struct Member {
  std::string name;
  uint16_t version_made_by = (3 << 8) | 20;  // Unix host
  uint16_t version_needed = 10;
  uint16_t flags = 0;
  uint16_t method = 0;
  uint16_t time = 0;
  uint16_t date = 0x2821;  // 1 January 2000
  uint32_t crc = 0;
  uint32_t uncompressed_size = 0;
  uint32_t external_attributes = 0100644u << 16;
  std::string data;  // the compressed bytes, stored as they are
};

// A member with method 6 and the flags of the imploding options, whose CRC
// and size are those of `plain`.
Member Imploded(const std::string& name, const std::string& compressed, uint16_t flags,
                const std::string& plain);

// Local headers with data, central directory, end record.
std::string Build(const std::vector<Member>& members);

// The members of an archive, from its central directory; each member's data
// is read at its local header. Throws std::runtime_error on a damaged archive.
std::vector<Member> Read(const std::string& archive);

uint32_t Crc(const std::string& data);  // zlib's CRC-32

}  // namespace zipfixture
