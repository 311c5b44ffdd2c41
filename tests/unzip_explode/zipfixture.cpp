// ZIP records as PKWARE's APPNOTE lays them out: local file header
// (signature 0x04034b50), central directory header (0x02014b50), end of
// central directory record (0x06054b50); all numbers little-endian.
#include "tests/unzip_explode/zipfixture.h"

#include <zlib.h>

#include <stdexcept>

namespace zipfixture {
namespace {

// Turns a list of members into the bytes of a ZIP archive and parses such bytes back. Build makes
// one pass, appending local headers and data to the output while it gathers the central headers in
// a second string that goes in after the last member. Read works the other way round: from the end
// record to the central directory, and from each central header to its local one. Compressed data
// is copied untouched in both directions, and CRCs are carried along without being checked.
void Put16(std::string& s, uint32_t v) {
  s.push_back(static_cast<char>(v & 0xFF));
  s.push_back(static_cast<char>((v >> 8) & 0xFF));
}
// Low half first, so 0x04034b50 goes out as the bytes 50 4b 03 04, "PK" and two more.
void Put32(std::string& s, uint32_t v) {
  Put16(s, v & 0xFFFF);
  Put16(s, v >> 16);
}
// Get32 reads through here too, so a number that runs past the end throws. The casts to uint8_t
// matter where char is signed: a byte 0xFF would otherwise widen to -1 and set the upper bits.
uint32_t Get16(const std::string& s, size_t at) {
  if (at + 2 > s.size()) throw std::runtime_error("zipfixture: record cut short");
  return static_cast<uint8_t>(s[at]) | (static_cast<uint8_t>(s[at + 1]) << 8);
}
uint32_t Get32(const std::string& s, size_t at) { return Get16(s, at) | (Get16(s, at + 2) << 16); }

}  // namespace

uint32_t Crc(const std::string& data) {
  return crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
}

// The CRC and size come from `plain` because `compressed` is never decoded here.
Member Imploded(const std::string& name, const std::string& compressed, uint16_t flags,
                const std::string& plain) {
  Member m;
  m.name = name;
  m.method = 6;
  m.flags = flags;
  m.crc = Crc(plain);
  m.uncompressed_size = static_cast<uint32_t>(plain.size());
  m.data = compressed;
  return m;
}

std::string Build(const std::vector<Member>& members) {
  std::string out, central;
  for (const Member& m : members) {
    // Taken before the header is appended, so it points at the signature, where Read looks for it.
    uint32_t offset = static_cast<uint32_t>(out.size());
    Put32(out, 0x04034b50);
    Put16(out, m.version_needed);
    Put16(out, m.flags);
    Put16(out, m.method);
    Put16(out, m.time);
    Put16(out, m.date);
    Put32(out, m.crc);
    Put32(out, static_cast<uint32_t>(m.data.size()));
    Put32(out, m.uncompressed_size);
    Put16(out, m.name.size());
    Put16(out, 0);  // extra field length
    out += m.name;
    out += m.data;

    Put32(central, 0x02014b50);
    Put16(central, m.version_made_by);
    Put16(central, m.version_needed);
    Put16(central, m.flags);
    Put16(central, m.method);
    Put16(central, m.time);
    Put16(central, m.date);
    Put32(central, m.crc);
    Put32(central, static_cast<uint32_t>(m.data.size()));
    Put32(central, m.uncompressed_size);
    Put16(central, m.name.size());
    Put16(central, 0);  // extra field length
    Put16(central, 0);  // comment length
    Put16(central, 0);  // disk number start
    Put16(central, 0);  // internal attributes
    Put32(central, m.external_attributes);
    Put32(central, offset);
    central += m.name;
  }
  // Must be taken before `central` is appended, while the size of `out` is still where the
  // directory starts.
  uint32_t central_offset = static_cast<uint32_t>(out.size());
  out += central;
  Put32(out, 0x06054b50);
  Put16(out, 0);  // this disk
  Put16(out, 0);  // disk with the central directory
  Put16(out, members.size());
  Put16(out, members.size());
  Put32(out, static_cast<uint32_t>(central.size()));
  Put32(out, central_offset);
  Put16(out, 0);  // comment length
  return out;
}

std::vector<Member> Read(const std::string& archive) {
  size_t end = archive.rfind(std::string("PK\x05\x06", 4));
  if (end == std::string::npos) throw std::runtime_error("zipfixture: no end record");
  unsigned count = Get16(archive, end + 10);
  // Used as an index into the string, so offsets count from the archive's first byte.
  size_t at = Get32(archive, end + 16);
  std::vector<Member> members;
  for (unsigned i = 0; i < count; i++) {
    if (Get32(archive, at) != 0x02014b50) throw std::runtime_error("zipfixture: bad central header");
    Member m;
    m.version_made_by = Get16(archive, at + 4);
    m.version_needed = Get16(archive, at + 6);
    m.flags = Get16(archive, at + 8);
    m.method = Get16(archive, at + 10);
    m.time = Get16(archive, at + 12);
    m.date = Get16(archive, at + 14);
    m.crc = Get32(archive, at + 16);
    uint32_t csize = Get32(archive, at + 20);
    m.uncompressed_size = Get32(archive, at + 24);
    unsigned name_len = Get16(archive, at + 28), extra_len = Get16(archive, at + 30),
             comment_len = Get16(archive, at + 32);
    m.external_attributes = Get32(archive, at + 38);
    size_t local = Get32(archive, at + 42);
    m.name = archive.substr(at + 46, name_len);
    // 46 is the fixed part of a central header. Extra field and comment are stepped over and not
    // kept in the Member.
    at += 46 + name_len + extra_len + comment_len;

    if (Get32(archive, local) != 0x04034b50) throw std::runtime_error("zipfixture: bad local header");
    // The name and extra lengths are read again from the local header, as its extra field may
    // differ in length from the central one. With a one-byte name and no extra field, data starts
    // at local + 31.
    size_t data = local + 30 + Get16(archive, local + 26) + Get16(archive, local + 28);
    // substr would quietly return fewer bytes, so the end is checked first.
    if (data + csize > archive.size()) throw std::runtime_error("zipfixture: data cut short");
    m.data = archive.substr(data, csize);
    members.push_back(m);
  }
  return members;
}

}  // namespace zipfixture
