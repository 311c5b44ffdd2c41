// Test data; zlib as the independent peer of the engine; and ZIP records as PKWARE's
// APPNOTE lays them out: local file header (signature 0x04034b50), central
// directory header (0x02014b50), end of central directory record
// (0x06054b50); all numbers little-endian.
#include <random>
#include <stdexcept>

#include "tests/support/test_support.h"

namespace qvtest {

namespace {

// The casts to uint8_t matter where char is signed: a byte 0xff would otherwise widen to -1 and
// set the upper bits. A read past the end throws, which is how the readers below notice a
// truncated archive.
uint32_t Get16(const std::string& s, size_t at) {
  if (at + 2 > s.size()) throw std::runtime_error("zip fixture: record cut short");
  return static_cast<uint8_t>(s[at]) | (static_cast<uint8_t>(s[at + 1]) << 8);
}
uint32_t Get32(const std::string& s, size_t at) { return Get16(s, at) | (Get16(s, at + 2) << 16); }

// The fields that the local and the central header share, from "version
// needed" to "extra field length".
void PutCommonFields(std::string& s, const ZipEntry& e) {
  PutLe16(s, e.version_needed);
  PutLe16(s, e.flags);
  PutLe16(s, e.method);
  PutLe16(s, e.time);
  PutLe16(s, e.date);
  PutLe32(s, e.crc);
  PutLe32(s, static_cast<uint32_t>(e.data.size()));  // compressed size
  PutLe32(s, e.uncompressed_size);
  PutLe16(s, static_cast<uint32_t>(e.name.size()));
  PutLe16(s, 0);  // extra field length
}

}  // namespace

// The generator's sequence is fixed by the C++ standard, so a seed gives the same bytes on any
// platform. The low eight bits of each number are kept.
std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// Negative window bits make zlib write bare deflate data without its own header and checksum,
// which is the form ZIP method 8 stores. deflateBound sizes the buffer so that a single Z_FINISH
// call can complete the stream.
std::string RawDeflate(const std::string& data, int level, int strategy) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, -15, 8, strategy), Z_OK);
  std::string out(deflateBound(&z, data.size()) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

uint32_t Crc32(const std::string& data) {
  return static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

// Bits above the low 16 are dropped without notice, so 65536 is written as 0.
void PutLe16(std::string& s, uint32_t v) {
  s.push_back(static_cast<char>(v & 0xff));
  s.push_back(static_cast<char>((v >> 8) & 0xff));
}

void PutLe32(std::string& s, uint32_t v) {
  PutLe16(s, v & 0xffff);
  PutLe16(s, v >> 16);
}

ZipEntry StoredEntry(const std::string& name, const std::string& data) {
  ZipEntry e;
  e.name = name;
  e.crc = Crc32(data);
  e.uncompressed_size = static_cast<uint32_t>(data.size());
  e.data = data;
  return e;
}

// The checksum and uncompressed size set by StoredEntry describe the plain data and stay valid;
// just the method and the bytes are replaced.
ZipEntry DeflatedEntry(const std::string& name, const std::string& data, int level) {
  ZipEntry e = StoredEntry(name, data);
  e.method = 8;
  e.data = RawDeflate(data, level);
  return e;
}

namespace {

constexpr uint32_t kZerosChunk = 16u << 20;

// One chunk of zeros compressed up to a byte boundary (a sync flush), and
// the empty final block that ends a stream.
void ZerosPieces(std::string* chunk, std::string* tail) {
  // Built on the first call and kept, since compressing 16 MiB at level 9 is slow; an empty c
  // means not built yet.
  static std::string c, t;
  if (c.empty()) {
    std::string zeros(kZerosChunk, '\0');
    // 167772 bytes are ample, as deflate shrinks a run of zeros about a thousandfold.
    std::string out(kZerosChunk / 100, '\0');
    z_stream z = {};
    deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
    z.next_in = reinterpret_cast<Bytef*>(zeros.data());
    z.avail_in = kZerosChunk;
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_SYNC_FLUSH);
    c = out.substr(0, out.size() - z.avail_out);
    // The chunk has been copied out, so the buffer is used again. With no input left, Z_FINISH
    // adds just the closing block.
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    t = out.substr(0, out.size() - z.avail_out);
    deflateEnd(&z);
  }
  *chunk = c;
  *tail = t;
}

}  // namespace

ZipEntry ZerosEntry(const std::string& name, uint32_t chunks) {
  std::string chunk, tail;
  ZerosPieces(&chunk, &tail);
  ZipEntry e;
  e.name = name;
  e.method = 8;
  // Each copy of the chunk refers back to zeros only.
  e.data.reserve(chunks * chunk.size() + tail.size());
  for (uint32_t i = 0; i < chunks; ++i) e.data += chunk;
  e.data += tail;
  // The product must fit 32 bits: 255 chunks give 4278190080, while 256 would wrap to 0.
  e.uncompressed_size = chunks * kZerosChunk;
  std::string zeros(kZerosChunk, '\0');
  const uLong chunkCrc = crc32(0, reinterpret_cast<const Bytef*>(zeros.data()), kZerosChunk);
  uLong crc = crc32(0, nullptr, 0);
  // crc32_combine joins checksums from the length of the second part alone, so the zeros are read
  // once however many chunks there are.
  for (uint32_t i = 0; i < chunks; ++i) crc = crc32_combine(crc, chunkCrc, kZerosChunk);
  e.crc = static_cast<uint32_t>(crc);
  return e;
}

// Central records gather in their own buffer while the local ones are written, because each needs
// the offset of its local header. One stored entry "a" holding "hi" takes 30 + 1 + 2 = 33 bytes,
// so the directory starts at 33, is 47 bytes long, and the end record stands at 80.
std::string BuildZip(const std::vector<ZipEntry>& entries) {
  std::string out, central;
  for (const ZipEntry& e : entries) {
    uint32_t offset = static_cast<uint32_t>(out.size());
    PutLe32(out, 0x04034b50);
    PutCommonFields(out, e);
    out += e.name;
    out += e.data;

    PutLe32(central, 0x02014b50);
    PutLe16(central, e.version_made_by);
    PutCommonFields(central, e);
    PutLe16(central, 0);  // comment length
    PutLe16(central, 0);  // disk number start
    PutLe16(central, 0);  // internal attributes
    PutLe32(central, e.external_attributes);
    PutLe32(central, offset);
    central += e.name;
  }
  uint32_t centralOffset = static_cast<uint32_t>(out.size());
  out += central;
  PutLe32(out, 0x06054b50);
  PutLe16(out, 0);  // this disk
  PutLe16(out, 0);  // disk with the central directory
  PutLe16(out, static_cast<uint32_t>(entries.size()));
  PutLe16(out, static_cast<uint32_t>(entries.size()));
  PutLe32(out, static_cast<uint32_t>(central.size()));
  PutLe32(out, centralOffset);
  PutLe16(out, 0);  // comment length
  return out;
}

std::vector<ZipEntry> ReadZip(const std::string& archive) {
  // Searched from the back, since entry data may contain the same four bytes. The explicit length
  // is the signature's own.
  size_t end = archive.rfind(std::string("PK\x05\x06", 4));
  if (end == std::string::npos) throw std::runtime_error("zip fixture: no end record");
  unsigned count = Get16(archive, end + 10);
  size_t at = Get32(archive, end + 16);
  std::vector<ZipEntry> entries;
  for (unsigned i = 0; i < count; i++) {
    if (Get32(archive, at) != 0x02014b50) throw std::runtime_error("zip fixture: bad central header");
    ZipEntry e;
    e.version_made_by = static_cast<uint16_t>(Get16(archive, at + 4));
    e.version_needed = static_cast<uint16_t>(Get16(archive, at + 6));
    e.flags = static_cast<uint16_t>(Get16(archive, at + 8));
    e.method = static_cast<uint16_t>(Get16(archive, at + 10));
    e.time = static_cast<uint16_t>(Get16(archive, at + 12));
    e.date = static_cast<uint16_t>(Get16(archive, at + 14));
    e.crc = Get32(archive, at + 16);
    uint32_t csize = Get32(archive, at + 20);
    e.uncompressed_size = Get32(archive, at + 24);
    unsigned nameLen = Get16(archive, at + 28), extraLen = Get16(archive, at + 30),
             commentLen = Get16(archive, at + 32);
    e.external_attributes = Get32(archive, at + 38);
    size_t local = Get32(archive, at + 42);
    e.name = archive.substr(at + 46, nameLen);
    // The fixed part of a central record is 46 bytes; its three variable fields follow.
    at += 46 + nameLen + extraLen + commentLen;

    if (Get32(archive, local) != 0x04034b50) throw std::runtime_error("zip fixture: bad local header");
    // The local header's own lengths are used, because its extra field may differ in size from the
    // central one.
    size_t data = local + 30 + Get16(archive, local + 26) + Get16(archive, local + 28);
    // substr would quietly return fewer bytes, so a short archive is caught here.
    if (data + csize > archive.size()) throw std::runtime_error("zip fixture: data cut short");
    e.data = archive.substr(data, csize);
    entries.push_back(e);
  }
  return entries;
}

}  // namespace qvtest
