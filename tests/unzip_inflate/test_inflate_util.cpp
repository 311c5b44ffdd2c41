/*
 * Makes test data and hand-built Deflate streams for the Inflate tests, and runs the decoder on
 * them. A stream grows in one BitWriter, which the header, code and extra-bit writers fill in
 * stream order; its bytes then go to InflateDirect or MakeZip. InflateDirect works through the
 * engine's global variables, so it sets them up, calls the decoder, reads the results back and
 * resets the state, in that order, and two runs must not overlap. RunArchive goes through KXUnzip
 * instead.
 */
#include "tests/unzip_inflate/test_inflate_util.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include "unzip/unzip.h"

namespace inftest {

namespace {

// The callback receives a position alone, so the vector to fill is handed over here; it is set
// only while InflateDirect runs.
std::vector<int32_t>* progress_sink;
int32_t record_progress(int32_t position) {
  if (progress_sink) progress_sink->push_back(position);
  return 0;
}

}  // namespace

std::string TextData(size_t n, uint32_t seed) {
  static const char* const words[] = {"the ",    "engine ", "reads ",  "blocks ", "of ",
                                      "archive ", "data\n", "window ", "match ",  "literal ",
                                      "length ", "distance ", "code ", "tree, ", "bits. "};
  // The standard fixes the number sequence of mt19937, so a size and seed give the same text on
  // every run.
  std::mt19937 rng(seed);
  std::string s;
  while (s.size() < n) s += words[rng() % (sizeof words / sizeof words[0])];
  s.resize(n);
  return s;
}

std::string RunData(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s;
  while (s.size() < n) s.append(1 + rng() % 3000, static_cast<char>('A' + rng() % 3));
  // The last run usually overshoots n and is cut here; n = 0 gives an empty string.
  s.resize(n);
  return s;
}

void BitWriter::Bits(uint32_t value, unsigned n) {
  for (unsigned i = 0; i < n; i++, bits_++) {
    // A zero byte is added at each byte boundary, so only one bits need setting. Bits(1, 1) and
    // then Bits(2, 2) give 0x05.
    if (bits_ % 8 == 0) out_ += '\0';
    if (value >> i & 1) out_.back() = static_cast<char>(out_.back() | (1 << (bits_ % 8)));
  }
}

void BitWriter::Code(uint32_t code, unsigned len) {
  // Bits would send the lowest bit first, so the code goes out bit by bit from the top: Code(0x30,
  // 8) at a byte boundary gives 0x0c.
  for (unsigned i = len; i-- > 0;) Bits(code >> i & 1, 1);
}

void BitWriter::AlignToByte() {
  while (bits_ % 8) Bits(0, 1);
}

std::string BitWriter::Bytes() const { return out_; }

std::vector<uint32_t> CanonicalCodes(const std::vector<unsigned>& lengths) {
  unsigned count[17] = {};
  for (unsigned l : lengths) count[l]++;
  // Length 0 means an unused symbol; counting those would shift the first code of length 1.
  // Lengths {2, 1, 3, 3} give the codes 10, 0, 110 and 111.
  count[0] = 0;
  uint32_t next[17] = {};
  uint32_t code = 0;
  for (int bits = 1; bits <= 16; bits++) {
    code = (code + count[bits - 1]) << 1;
    next[bits] = code;
  }
  std::vector<uint32_t> codes(lengths.size());
  for (size_t i = 0; i < lengths.size(); i++)
    if (lengths[i]) codes[i] = next[lengths[i]]++;
  return codes;
}

void BlockHeader(BitWriter& w, bool last, unsigned type) {
  w.Bits(last ? 1 : 0, 1);
  w.Bits(type, 2);
}

void StoredBlock(BitWriter& w, bool last, const std::string& bytes) {
  BlockHeader(w, last, 0);
  w.AlignToByte();
  w.Bits(static_cast<uint32_t>(bytes.size()), 16);           // LEN
  w.Bits(static_cast<uint32_t>(~bytes.size()) & 0xffff, 16);  // NLEN
  for (char c : bytes) w.Bits(static_cast<uint8_t>(c), 8);
}

void FixedLiteral(BitWriter& w, unsigned sym) {
  if (sym < 144)
    w.Code(0x30 + sym, 8);
  else if (sym < 256)
    w.Code(0x190 + (sym - 144), 9);
  else if (sym < 280)
    w.Code(sym - 256, 7);
  else
    w.Code(0xc0 + (sym - 280), 8);
}

void FixedDistance(BitWriter& w, unsigned code) { w.Code(code, 5); }

namespace {
// Code-length code: symbols 0..12 get 4 bits, 13..18 get 5 bits.
std::vector<unsigned> ClLengths() {
  // 13/16 + 6/32 = 1, so the code is complete with no bit pattern left over.
  std::vector<unsigned> l(19);
  for (unsigned i = 0; i < 19; i++) l[i] = i < 13 ? 4 : 5;
  return l;
}
const unsigned kClOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
}  // namespace

void DynamicHeader(BitWriter& w, bool last, unsigned nl, unsigned nd,
                   const std::vector<ClSymbol>& cl) {
  BlockHeader(w, last, 2);
  // Five bits hold nl from 257 to 288 and, below, nd from 1 to 32.
  w.Bits(nl - 257, 5);
  w.Bits(nd - 1, 5);
  w.Bits(19 - 4, 4);
  std::vector<unsigned> lens = ClLengths();
  for (unsigned i = 0; i < 19; i++) w.Bits(lens[kClOrder[i]], 3);
  std::vector<uint32_t> codes = CanonicalCodes(lens);
  for (const ClSymbol& c : cl) {
    w.Code(codes[c.sym], lens[c.sym]);
    if (c.sym == 16) w.Bits(c.extra, 2);
    if (c.sym == 17) w.Bits(c.extra, 3);
    if (c.sym == 18) w.Bits(c.extra, 7);
  }
}

std::vector<ClSymbol> PlainLengths(const std::vector<unsigned>& lengths) {
  std::vector<ClSymbol> cl;
  // Lengths must stay within 0 to 15, as 16 to 18 are repeat symbols that need an extra value.
  for (unsigned l : lengths) cl.push_back({l});
  return cl;
}

DirectRun InflateDirect(const std::string& stream, int32_t csize_value) {
  DirectRun run;
  const std::string path = qvtest::MakeTempFile("inflate-in");
  int fd = open(path.c_str(), O_RDWR);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, stream.data(), stream.size()), static_cast<ssize_t>(stream.size()));
  const std::string out_path = qvtest::MakeTempFile("inflate-out");
  int ofd = open(out_path.c_str(), O_RDWR);
  EXPECT_GE(ofd, 0);

  KX_ResetState();
  inbuf = static_cast<uint8_t*>(calloc(INBUFSIZ + 4, 1));
  outbuf = outout = static_cast<uint8_t*>(calloc(OUTWRITESIZ + 1, 1));
  hold = inbuf + INBUFSIZ;
  lseek(fd, 0, SEEK_SET);
  zipfd = fd;
  inptr = inbuf;
  incnt = 0;
  cur_zipfile_bufstart = -static_cast<int32_t>(INBUFSIZ);
  // A negative csize_value, the default, means the stream's real length.
  csize = csize_value >= 0 ? csize_value : static_cast<int32_t>(stream.size());
  outfd = ofd;
  outptr = outbuf;
  outcnt = 0;
  crc32val = 0xffffffffu;
  disk_full = 0;
  progress_sink = &run.progress;
  pCallBack = record_progress;

  std::string out_text;
  qvtest::CaptureStdio([&] {
    run.result = Velinflate();
    // After an error nothing is flushed here, so run.out lacks whatever outbuf still holds.
    if (run.result == 0) FlushOutput();
  }, &out_text, &run.err);
  run.csize = csize;
  // The file position counts whole blocks read, so the incnt bytes still unread in the block are
  // taken off.
  run.consumed = static_cast<long>(lseek(fd, 0, SEEK_CUR)) - incnt;
  run.crc = ~crc32val;
  progress_sink = nullptr;
  pCallBack = nullptr;
  close(fd);
  close(ofd);
  zipfd = outfd = -1;
  run.out = ReadFile(out_path);
  unlink(path.c_str());
  unlink(out_path.c_str());
  KX_ResetState();
  return run;
}

std::string MakeZip(const std::string& path, const std::string& stream, uint32_t size,
                    uint32_t crc) {
  // Size and CRC are stored as given, without a look at the stream, which lets a test pair a
  // stream with a wrong CRC.
  qvtest::ZipEntry e;
  e.name = "data.bin";
  e.method = 8;
  e.crc = crc;
  e.uncompressed_size = size;
  e.data = stream;
  WriteFile(path, qvtest::BuildZip({e}));
  return path;
}

ArchiveRun RunArchive(const std::string& zip, const char* options) {
  ArchiveRun run;
  qvtest::CaptureStdio([&] { run.result = KXUnzip(zip.c_str(), "*", options, nullptr); }, &run.out, &run.err);
  return run;
}

}  // namespace inftest
