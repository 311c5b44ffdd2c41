// Catches faults at the edges of imploded data: a first match that copies
// what an earlier entry left in the window instead of zeros, a long match
// that leaves scratch bytes behind it in the window, a wrapped window
// that still yields zeros, the extra length byte of symbol 63 added to the
// wrong base, a last match cut at the entry's size, tree descriptions with
// one length too many or too few accepted, over-subscribed or incomplete
// trees or invalid codes accepted, look-ahead past the last byte taken as a
// failure, and a cut stream that decodes garbage until the claimed size is
// reached instead of stopping.
//
// The decoder's own results are checked by calling explode on a stream
// served by the engine's real byte input and output stream; what the user
// sees is checked through KXUnzip on archives.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>

#include "tests/unzip_explode/imploder.h"
#include "tests/support/test_support.h"
#include "unzip/unzip.h"

namespace {

using imploder::Item;
using imploder::Literal;
using imploder::Match;
using imploder::Options;
using qvtest::Capture;
using qvtest::InDir;
using qvtest::TempDir;

constexpr Options kLit8{true, true}, kLit4{false, true}, kNolit8{true, false}, kNolit4{false, false};

struct Direct {
  int result;
  std::string out;
  int32_t csize_left;
};

// Serves `stream` as the entry's compressed data and runs `call` (explode by
// default) with the given flags and uncompressed size; the output goes
// through FlushOutput into a file.
Direct RunDecoder(const std::string& stream, uint16_t flags, int32_t size,
                  const std::function<int()>& call = explode) {
  TempDir dir;
  qvtest::WriteFile(dir / "in", stream);
  KX_ResetState();
  std::vector<uint8_t> in(INBUFSIZ + 4), out(OUTWRITESIZ + 1);
  inbuf = in.data();
  hold = inbuf + INBUFSIZ;
  outbuf = outout = out.data();
  zipfd = open((dir / "in").c_str(), O_RDONLY);
  inptr = inbuf;
  incnt = 0;
  csize = static_cast<int32_t>(stream.size());
  ucsize = size;
  lrec.general_purpose_bit_flag = flags;
  outfd = open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  outptr = outbuf;
  outcnt = 0;
  crc32val = 0xFFFFFFFF;
  disk_full = 0;
  Direct d;
  d.result = call();
  d.csize_left = csize;
  FlushOutput();
  close(outfd);
  close(zipfd);
  d.out = qvtest::ReadFile(dir / "out");
  inbuf = hold = outbuf = outout = outptr = inptr = nullptr;
  return d;
}

std::string Repeat(const std::string& s, int n) {
  std::string out;
  while (n-- > 0) out += s;
  return out;
}

std::vector<Item> Literals(const std::string& s) {
  std::vector<Item> items;
  for (char c : s) items.push_back(Literal(static_cast<uint8_t>(c)));
  return items;
}

// Tree descriptions written out byte by byte. A description is a count byte
// (description bytes - 1), then per byte: high nibble = run length - 1, low
// nibble = bit length - 1.
const std::string kLengths64Of6 = "\x03\xF5\xF5\xF5\xF5";      // 4 runs of 16 lengths of 6: complete
const std::string kLengths65 = "\x04\xF5\xF5\xF5\xF5\x05";     // 64 lengths of 6, then 1 more: 65
const std::string kLengths63 = "\x03\xF5\xF5\xF5\xE5";         // 16 + 16 + 16 + 15 lengths of 6: 63
const std::string kOversubscribed = "\x03\xF4\xF4\xF4\xF4";    // 64 lengths of 5: twice too many codes
const std::string kIncomplete = "\x03\xF6\xF6\xF6\xF6";        // 64 lengths of 7: half the codes unused
const std::string kLiterals256Of8 = std::string("\x0F") + std::string(16, '\xF7');  // 16 runs of 16 lengths of 8

struct TreeCase {
  const char* name;
  uint16_t flags;
  std::string stream;  // the descriptions, in stored order
  int result;
};

const TreeCase kTreeCases[] = {
    {"length_65", 0, kLengths65, 4},
    {"length_63", 0, kLengths63, 4},
    {"distance_65", 0, kLengths64Of6 + kLengths65, 4},
    {"distance_63", 2, kLengths64Of6 + kLengths63, 4},
    {"literal_63_runs_of_4", 4, std::string("\x0F") + std::string(15, '\xF7') + "\xE7" + kLengths64Of6 + kLengths64Of6, 4},
    {"length_oversubscribed", 0, kOversubscribed, 2},
    {"distance_oversubscribed", 6, kLiterals256Of8 + kLengths64Of6 + kOversubscribed, 2},
    {"length_incomplete", 4, kLiterals256Of8 + kIncomplete, 1},
    {"distance_incomplete", 2, kLengths64Of6 + kIncomplete, 1},
    {"literal_incomplete", 6, std::string("\x0F") + std::string(16, '\xF8') + kLengths64Of6 + kLengths64Of6, 1},
};

class ExplodeTrees : public testing::TestWithParam<TreeCase> {};

TEST_P(ExplodeTrees, BadDescriptionOrTreeEndsTheEntry) {
  const TreeCase& c = GetParam();
  // Enough item bits behind the trees that a decoder that went on would
  // produce output.
  Direct d = RunDecoder(c.stream + std::string(64, '\x55'), c.flags, 1000);
  EXPECT_EQ(d.result, c.result);
  EXPECT_EQ(d.out, "");
}

INSTANTIATE_TEST_SUITE_P(Cases, ExplodeTrees, testing::ValuesIn(kTreeCases),
                         [](const testing::TestParamInfo<TreeCase>& info) { return std::string(info.param.name); });

TEST(ExplodeDecoder, HandBuiltStreamDecodes) {
  // Two complete 6-bit trees, then the items, first bit in the lowest bit:
  //   1, 'H' as 8 plain bits | 1, 'i' as 8 plain bits |
  //   0, low distance bits 000001 (distance 2), distance code 111111
  //   (the complement of the first canonical code: symbol 0),
  //   length code 111111 (symbol 0: length 2), 3 bits of padding.
  const std::string items = "\x91\xA6\x09\xFE\x1F";
  Direct d = RunDecoder(kLengths64Of6 + kLengths64Of6 + items, 0, 4);
  EXPECT_EQ(d.result, 0);
  EXPECT_EQ(d.out, "HiHi");
  EXPECT_EQ(d.csize_left, 0);

  // The test imploder writes the same bytes for these items and trees.
  imploder::Trees t{{}, std::vector<unsigned>(64, 6), std::vector<unsigned>(64, 6)};
  EXPECT_EQ(imploder::DescribeTrees(t, kNolit4), kLengths64Of6 + kLengths64Of6);
  EXPECT_EQ(imploder::EncodeItems({Literal('H'), Literal('i'), Match(2, 2)}, t, kNolit4), items);
}

TEST(ExplodeDecoder, InvalidCodeEndsTheDecoder) {
  // Tables of an incomplete code (64 codes of 7 bits, half the slots spare)
  // handed straight to the decoder: zero bits give a match whose distance
  // code complements to a spare slot.
  std::vector<unsigned> lengths(64, 7);
  HuftEntry *tl = nullptr, *td = nullptr;
  unsigned wl = 7, wd = 7;
  ASSERT_EQ(huft_build(lengths.data(), 64, 0, cplen2, extra, &tl, &wl), 1);
  ASSERT_EQ(huft_build(lengths.data(), 64, 0, cpdist4, extra, &td, &wd), 1);
  Direct d = RunDecoder(std::string(8, '\0'), 0, 100, [&] { return explode_nolit4(tl, td, wl, wd); });
  EXPECT_EQ(d.result, 1);
  EXPECT_EQ(d.out, "");
  // Valid codes of the same tables still decode. Bits, first to last:
  //   0 (match), 111111 (low distance bits 63), 1111111 (complements to the
  //   first code: distance symbol 0), 1111111 (length symbol 0: length 2),
  //   000 padding -> bytes 0xFE 0xFF 0x1F. Distance 64 reaches before the
  //   start of the entry, so the two bytes are zeros.
  d = RunDecoder("\xFE\xFF\x1F", 0, 2, [&] { return explode_nolit4(tl, td, wl, wd); });
  EXPECT_EQ(d.result, 0);
  EXPECT_EQ(d.out, std::string(2, '\0'));
  huft_free(tl);
  huft_free(td);
}

struct StreamCase {
  const char* name;
  Options options;
  std::vector<Item> items;
  int32_t size;  // uncompressed size claimed; -1: what the items expand to
  std::string expected;
};

std::vector<StreamCase> StreamCases() {
  std::string big = qvtest::RandomBytes(33000, 9);
  std::vector<Item> wrap = Literals(big);
  wrap.push_back(Match(4000, 300));  // at position 232 of the wrapped window
  std::string wrapped = big + big.substr(33000 - 4000, 300);

  return {
      {"match_first_lit8", kLit8, {Match(300, 20), Literal('a'), Match(1, 4)}, -1,
       std::string(20, '\0') + "aaaaa"},
      {"match_first_nolit4", kNolit4, {Match(4096, 40), Literal('b')}, -1, std::string(40, '\0') + "b"},
      {"match_first_overlapping", kNolit8, {Match(3, 9)}, -1, std::string(9, '\0')},
      {"length_321_lit", kLit4, {Literal('x'), Match(1, 321)}, -1, std::string(322, 'x')},
      {"length_320_nolit", kNolit8, {Literal('y'), Match(1, 320)}, -1, std::string(321, 'y')},
      {"length_symbol_63_no_extra", kLit8, {Literal('z'), Match(1, 66)}, -1, std::string(67, 'z')},
      {"last_match_overshoots", kNolit4, {Literal('a'), Literal('b'), Match(2, 100)}, 50, Repeat("ab", 51)},
      {"window_wraps_then_match", kLit8, wrap, -1, wrapped},
  };
}

class ExplodeStreams : public testing::TestWithParam<StreamCase> {};

TEST_P(ExplodeStreams, DecodesToTheExpectedBytes) {
  const StreamCase& c = GetParam();
  ASSERT_EQ(imploder::Expand(c.items), c.expected);
  const std::string stream = imploder::ImplodeItems(c.items, c.options);
  int32_t size = c.size >= 0 ? c.size : static_cast<int32_t>(c.expected.size());
  Direct d = RunDecoder(stream, imploder::Flags(c.options), size);
  EXPECT_TRUE(d.result == 0 || d.result == 5) << d.result;
  EXPECT_TRUE(d.out == c.expected) << d.out.size() << " bytes";
}

INSTANTIATE_TEST_SUITE_P(Cases, ExplodeStreams, testing::ValuesIn(StreamCases()),
                         [](const testing::TestParamInfo<StreamCase>& info) { return std::string(info.param.name); });

// Trees chosen so that the one literal takes 2 bits while the literal table
// is looked up with 9: the decoder must read past the entry's last byte.
std::string LookAheadStream() {
  imploder::Trees t{std::vector<unsigned>(256, 9), std::vector<unsigned>(64, 6), std::vector<unsigned>(64, 6)};
  t.literal['A'] = 1;  // 1/2 + 1/256 + 254/512 = 1: complete
  t.literal['B'] = 8;
  return imploder::DescribeTrees(t, kLit8) + imploder::EncodeItems({Literal('A')}, t, kLit8);
}

TEST(ExplodeDecoder, LookAheadPastTheLastByteGivesFive) {
  Direct d = RunDecoder(LookAheadStream(), 6, 1);
  EXPECT_EQ(d.result, 5);
  EXPECT_EQ(d.out, "A");
  EXPECT_EQ(d.csize_left, -1);
}

TEST(ExplodeDecoder, EmptyEntryReadsOnlyTheTrees) {
  for (Options o : {kLit8, kLit4, kNolit8, kNolit4}) {
    const std::string trees = imploder::ImplodeItems({}, o);
    Direct d = RunDecoder(trees, imploder::Flags(o), 0);
    EXPECT_EQ(d.result, 0);
    EXPECT_EQ(d.out, "");
    EXPECT_EQ(d.csize_left, 0);
    d = RunDecoder(trees + "xyz", imploder::Flags(o), 0);
    EXPECT_EQ(d.result, 5);
    EXPECT_EQ(d.csize_left, 3);
  }
}

TEST(ExplodeDecoder, ReadsExactlyAsFarAsTheLastLookupReaches) {
  // A long entry (decoded mostly straight from the input block) that ends
  // with a literal, followed by 8 bytes that are not part of the stream. The
  // decoder must have read the bytes up to the end of its last lookup and no
  // others: a plain literal takes exactly its 9 bits, a coded one is looked
  // up with the literal table's width (9, fitted to the code lengths).
  std::string text;
  for (int i = 0; text.size() < 60000; i++) text += "entry " + std::to_string(i * 7919 % 1013) + " of a list; ";
  for (Options o : {kLit8, kLit4, kNolit8, kNolit4}) {
    std::vector<Item> items = imploder::FindItems(text, o);
    items.push_back(Literal('!'));
    imploder::Trees t = imploder::ChooseTrees(items, o);
    const std::string trees = imploder::DescribeTrees(t, o);
    const std::string stream = trees + imploder::EncodeItems(items, t, o);
    size_t total = imploder::CountBits(items, t, o);
    size_t reach = total;
    if (o.literal_tree) {
      unsigned shortest = *std::min_element(t.literal.begin(), t.literal.end());
      unsigned longest = *std::max_element(t.literal.begin(), t.literal.end());
      unsigned width = std::min(std::max(9u, shortest), longest);
      std::vector<Item> head(items.begin(), items.end() - 1);
      reach = std::max(reach, imploder::CountBits(head, t, o) + 1 + width);
    }
    const int32_t expected_left = static_cast<int32_t>(stream.size() + 8 - trees.size() - (reach + 7) / 8);
    Direct d = RunDecoder(stream + "\x12\x34\x56\x78\x9A\xBC\xDE\xF0", imploder::Flags(o),
                          static_cast<int32_t>(text.size() + 1));
    EXPECT_EQ(d.result, 5);
    EXPECT_TRUE(d.out == text + "!");
    EXPECT_EQ(d.csize_left, expected_left);
  }
}

TEST(ExplodeDecoder, CutStreamStopsSoonAfterItsEnd) {
  // Half of a real stream, claiming far more output than it holds: the
  // decoder must give up shortly after the data ends rather than decode the
  // repeated last byte into 64 MiB.
  std::string text;
  for (int i = 0; text.size() < 20000; i++) text += "line " + std::to_string(i * 7919 % 1000) + " of text\n";
  for (Options o : {kLit8, kLit4, kNolit8, kNolit4}) {
    std::string stream = imploder::Implode(text, o);
    Direct d = RunDecoder(stream.substr(0, stream.size() / 2), imploder::Flags(o), 64 << 20);
    EXPECT_EQ(d.result, 1);
    EXPECT_LT(d.out.size(), text.size());
    EXPECT_GE(d.csize_left, -64);
  }
}

// A long match decoded straight from the input block, ending a few bytes
// before the entry does: nothing beyond the entry's last byte may change in
// the window, or a later entry could find bytes there that no entry wrote.
TEST(ExplodeDecoder, AMatchWritesNoBytesBeyondItsLength) {
  for (Options o : {kLit8, kLit4, kNolit8, kNolit4}) {
    std::vector<Item> items;
    for (int i = 0; i < 400; i++) items.push_back(Literal(static_cast<uint8_t>('a' + i % 23)));
    items.push_back(Match(16, imploder::MaxMatch(o)));  // not a multiple of eight long
    items.push_back(Literal('!'));
    const std::string expected = imploder::Expand(items);
    // Bytes after the stream keep the fast path going up to the match.
    const std::string stream = imploder::ImplodeItems(items, o) + std::string(16, '\0');
    memset(area, 0xAA, WSIZE);
    Direct d = RunDecoder(stream, imploder::Flags(o), static_cast<int32_t>(expected.size()));
    EXPECT_EQ(d.result, 5);
    EXPECT_TRUE(d.out == expected);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(area) + expected.size(), 16), std::string(16, '\xAA'))
        << "window bytes after the entry changed";
  }
}

// --- Through the engine -------------------------------------------------------

qvtest::RunResult ExtractIn(const TempDir& dir, const std::vector<qvtest::ZipEntry>& members,
                              const char* options) {
  const std::string archive = dir / "x.zip";
  qvtest::WriteFile(archive, qvtest::BuildZip(members));
  KX_ResetState();
  InDir in(dir.path);
  return Capture([&] { return KXUnzip(archive.c_str(), "*", options, nullptr); });
}

qvtest::ZipEntry Entry(const char* name, const std::vector<Item>& items, Options o) {
  return imploder::Imploded(name, imploder::ImplodeItems(items, o), imploder::Flags(o), imploder::Expand(items));
}

TEST(ExplodeEngine, FirstMatchGivesZerosWhateverTheWindowHeld) {
  for (Options o : {kLit8, kLit4, kNolit8, kNolit4}) {
    // The first entry fills the whole window with 'X'; the second starts
    // with matches into it.
    std::vector<Item> fill = {Literal('X'), Match(1, 300)};
    while (imploder::Expand(fill).size() < 40000) fill.push_back(Match(1, 300));
    std::vector<Item> second = {Match(100, 10), Literal('c'), Match(std::min(8000u, imploder::MaxDistance(o)), 5)};
    TempDir dir;
    auto run = ExtractIn(dir, {Entry("fill", fill, o), Entry("second", second, o)}, "qq");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(qvtest::ReadFile(dir / "second"), std::string(10, '\0') + "c" + std::string(5, '\0'));
  }
}

TEST(ExplodeEngine, OvershootingLastMatchIsWrittenWhole) {
  // 'a', then a match of 30 from distance 1, in an entry that claims 10
  // bytes: the file gets all 31, and the CRC of those 31 passes.
  std::vector<Item> items = {Literal('a'), Match(1, 30)};
  qvtest::ZipEntry m = Entry("over", items, kLit4);
  m.uncompressed_size = 10;
  TempDir dir;
  auto run = ExtractIn(dir, {m}, "qq");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(qvtest::ReadFile(dir / "over"), std::string(31, 'a'));

  // With the CRC of the 10 bytes the size promises, the entry is reported.
  m.crc = qvtest::Crc32(std::string(10, 'a'));
  TempDir dir2;
  run = ExtractIn(dir2, {m}, "qq");
  EXPECT_EQ(run.status, 103);
  EXPECT_EQ(run.out, "over                  :  Bad CRC 04bf8db6  (should be 4c11cdf0)");
}

TEST(ExplodeEngine, EmptyAndLookAheadEntriesSucceed) {
  qvtest::ZipEntry empty = Entry("empty", {}, kNolit8);
  qvtest::ZipEntry ahead = imploder::Imploded("ahead", LookAheadStream(), 6, "A");
  TempDir dir;
  auto run = ExtractIn(dir, {empty, ahead}, "o");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "  Exploding: empty                  "
            "  Exploding: ahead                  ");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(qvtest::ReadFile(dir / "empty"), "");
  EXPECT_EQ(qvtest::ReadFile(dir / "ahead"), "A");
}

struct MessageCase {
  const char* options;
  const char* out;
  const char* err;
};

// Damaged entries are reported with the engine's messages and result 2; the
// good entry after them is still extracted.
const MessageCase kMessageCases[] = {
    {"o",
     "  Exploding: bad65                  "
     "  Exploding: oversub                "
     "  Exploding: cut                    "
     "  Exploding: good                   ",
     "  error:  invalid compressed data for explode format"
     "  error:  invalid compressed data for explode format"
     "  error:  invalid compressed data for explode format"},
    {"qq", "",
     "  error:  invalid compressed (imploded) data for bad65"
     "  error:  invalid compressed (imploded) data for oversub"
     "  error:  invalid compressed (imploded) data for cut"},
};

class ExplodeMessages : public testing::TestWithParam<MessageCase> {};

TEST_P(ExplodeMessages, DamagedEntriesAreReportedAndTheRunGoesOn) {
  const MessageCase& c = GetParam();
  qvtest::ZipEntry bad65 = imploder::Imploded("bad65", kLengths65 + kLengths64Of6 + "\xFF\xFF", 0, "ab");
  qvtest::ZipEntry oversub = imploder::Imploded("oversub", kLengths64Of6 + kOversubscribed + "\xFF\xFF", 0, "ab");
  std::string text = qvtest::RandomBytes(3000, 4) + qvtest::RandomBytes(3000, 4);
  qvtest::ZipEntry cut = imploder::Imploded("cut", imploder::Implode(text, kLit8), 6, text);
  cut.data.resize(cut.data.size() / 2);
  cut.uncompressed_size = 1u << 30;
  qvtest::ZipEntry good = imploder::Imploded("good", imploder::Implode(text, kNolit4), 0, text);
  TempDir dir;
  auto run = ExtractIn(dir, {bad65, oversub, cut, good}, c.options);
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, c.out);
  EXPECT_EQ(run.err, c.err);
  EXPECT_TRUE(qvtest::ReadFile(dir / "good") == text);
}

INSTANTIATE_TEST_SUITE_P(Quiet, ExplodeMessages, testing::ValuesIn(kMessageCases),
                         [](const testing::TestParamInfo<MessageCase>& info) {
                           return std::string(info.param.options) == "o" ? std::string("loud") : std::string("quiet");
                         });

}  // namespace
