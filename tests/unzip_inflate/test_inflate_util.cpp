#include "tests/unzip_inflate/test_inflate_util.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include "unzip/unzip.h"

namespace inftest {

namespace {

int remove_entry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

std::vector<int32_t>* progress_sink;
int32_t record_progress(int32_t position) {
  if (progress_sink) progress_sink->push_back(position);
  return 0;
}

// Runs fn with standard output and standard error going to files.
template <typename Fn>
void Captured(std::string* out, std::string* err, Fn fn) {
  char out_path[] = "/tmp/inftest_outXXXXXX";
  char err_path[] = "/tmp/inftest_errXXXXXX";
  int ofd = mkstemp(out_path);
  int efd = mkstemp(err_path);
  fflush(stdout);
  fflush(stderr);
  int saved_out = dup(1);
  int saved_err = dup(2);
  dup2(ofd, 1);
  dup2(efd, 2);
  fn();
  fflush(stdout);
  fflush(stderr);
  dup2(saved_out, 1);
  dup2(saved_err, 2);
  close(saved_out);
  close(saved_err);
  close(ofd);
  close(efd);
  *out = ReadFile(out_path);
  *err = ReadFile(err_path);
  unlink(out_path);
  unlink(err_path);
}

void put16(std::string& s, uint16_t v) {
  s += static_cast<char>(v & 0xff);
  s += static_cast<char>(v >> 8);
}
void put32(std::string& s, uint32_t v) {
  put16(s, static_cast<uint16_t>(v & 0xffff));
  put16(s, static_cast<uint16_t>(v >> 16));
}

}  // namespace

void TempDirTest::SetUp() {
  const char* base = getenv("TMPDIR");
  std::string templ = std::string(base && *base ? base : "/tmp") + "/inflate_test_XXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  ASSERT_NE(mkdtemp(buf.data()), nullptr);
  dir_ = buf.data();
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  old_cwd_ = cwd;
  ASSERT_EQ(chdir(dir_.c_str()), 0);
}

void TempDirTest::TearDown() {
  if (!old_cwd_.empty()) {
    EXPECT_EQ(chdir(old_cwd_.c_str()), 0);
  }
  if (!dir_.empty()) nftw(dir_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

std::string Deflate(const std::string& data, int level, int strategy) {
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

uint32_t ZlibCrc(const std::string& data) {
  return static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

std::string TextData(size_t n, uint32_t seed) {
  static const char* const words[] = {"the ",    "engine ", "reads ",  "blocks ", "of ",
                                      "archive ", "data\n", "window ", "match ",  "literal ",
                                      "length ", "distance ", "code ", "tree, ", "bits. "};
  std::mt19937 rng(seed);
  std::string s;
  while (s.size() < n) s += words[rng() % (sizeof words / sizeof words[0])];
  s.resize(n);
  return s;
}

std::string RandomData(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

std::string RunData(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s;
  while (s.size() < n) s.append(1 + rng() % 3000, static_cast<char>('A' + rng() % 3));
  s.resize(n);
  return s;
}

void BitWriter::Bits(uint32_t value, unsigned n) {
  for (unsigned i = 0; i < n; i++, bits_++) {
    if (bits_ % 8 == 0) out_ += '\0';
    if (value >> i & 1) out_.back() = static_cast<char>(out_.back() | (1 << (bits_ % 8)));
  }
}

void BitWriter::Code(uint32_t code, unsigned len) {
  for (unsigned i = len; i-- > 0;) Bits(code >> i & 1, 1);
}

void BitWriter::AlignToByte() {
  while (bits_ % 8) Bits(0, 1);
}

std::string BitWriter::Bytes() const { return out_; }

std::vector<uint32_t> CanonicalCodes(const std::vector<unsigned>& lengths) {
  unsigned count[17] = {};
  for (unsigned l : lengths) count[l]++;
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
  std::vector<unsigned> l(19);
  for (unsigned i = 0; i < 19; i++) l[i] = i < 13 ? 4 : 5;
  return l;
}
const unsigned kClOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
}  // namespace

void DynamicHeader(BitWriter& w, bool last, unsigned nl, unsigned nd,
                   const std::vector<ClSymbol>& cl) {
  w.Bits(last ? 1 : 0, 1);
  w.Bits(2, 2);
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
  for (unsigned l : lengths) cl.push_back({l});
  return cl;
}

DirectRun InflateDirect(const std::string& stream, int32_t csize_value) {
  DirectRun run;
  char path[] = "/tmp/inftest_inXXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, stream.data(), stream.size()), static_cast<ssize_t>(stream.size()));
  char out_path[] = "/tmp/inftest_dataXXXXXX";
  int ofd = mkstemp(out_path);
  EXPECT_GE(ofd, 0);

  KX_ResetState();
  inbuf = static_cast<uint8_t*>(calloc(INBUFSIZ + 4, 1));
  outbuf = outout = static_cast<uint8_t*>(calloc(OUTBUFSIZ + 1, 1));
  hold = inbuf + INBUFSIZ;
  lseek(fd, 0, SEEK_SET);
  zipfd = fd;
  inptr = inbuf;
  incnt = 0;
  cur_zipfile_bufstart = -static_cast<int32_t>(INBUFSIZ);
  csize = csize_value >= 0 ? csize_value : static_cast<int32_t>(stream.size());
  outfd = ofd;
  outptr = outbuf;
  outcnt = 0;
  crc32val = 0xffffffffu;
  disk_full = 0;
  progress_sink = &run.progress;
  pCallBack = record_progress;

  std::string out_text;
  Captured(&out_text, &run.err, [&] {
    run.result = Velinflate();
    if (run.result == 0) FlushOutput();
  });
  run.csize = csize;
  run.consumed = static_cast<long>(lseek(fd, 0, SEEK_CUR)) - incnt;
  run.crc = ~crc32val;
  progress_sink = nullptr;
  pCallBack = nullptr;
  close(fd);
  close(ofd);
  zipfd = outfd = -1;
  run.out = ReadFile(out_path);
  unlink(path);
  unlink(out_path);
  KX_ResetState();
  return run;
}

std::string MakeZip(const std::string& path, const std::string& stream, uint32_t size,
                    uint32_t crc) {
  const std::string name = "data.bin";
  std::string z;
  put32(z, 0x04034b50);
  put16(z, 20);
  put16(z, 0);
  put16(z, 8);
  put16(z, 0x6000);
  put16(z, 0x5021);
  put32(z, crc);
  put32(z, static_cast<uint32_t>(stream.size()));
  put32(z, size);
  put16(z, static_cast<uint16_t>(name.size()));
  put16(z, 0);
  z += name;
  z += stream;
  uint32_t central = static_cast<uint32_t>(z.size());
  put32(z, 0x02014b50);
  put16(z, 0x0314);
  put16(z, 20);
  put16(z, 0);
  put16(z, 8);
  put16(z, 0x6000);
  put16(z, 0x5021);
  put32(z, crc);
  put32(z, static_cast<uint32_t>(stream.size()));
  put32(z, size);
  put16(z, static_cast<uint16_t>(name.size()));
  put16(z, 0);
  put16(z, 0);
  put16(z, 0);
  put16(z, 0);
  put32(z, 0100644u << 16);
  put32(z, 0);
  z += name;
  uint32_t central_size = static_cast<uint32_t>(z.size()) - central;
  put32(z, 0x06054b50);
  put16(z, 0);
  put16(z, 0);
  put16(z, 1);
  put16(z, 1);
  put32(z, central_size);
  put32(z, central);
  put16(z, 0);
  WriteFile(path, z);
  return path;
}

ArchiveRun RunArchive(const std::string& zip, const char* options) {
  ArchiveRun run;
  Captured(&run.out, &run.err, [&] { run.result = KXUnzip(zip.c_str(), "*", options, nullptr); });
  return run;
}

}  // namespace inftest
