// Catches faults that only archives written by other tools show: offsets
// that already count leading bytes, ZIP64 records between the central
// directory and the end record, names from DOS hosts (mixed case kept),
// encrypted and unsupported entries beside good ones, links, and non-ASCII
// names. Every
// real-world archive (except the imploded ones, tested with Explode) goes
// through kxunzip extraction and test mode with its exact result and
// messages; extracted files are compared with Python's zipfile as an
// independent reader.
#include <ostream>
#include <string>
#include <vector>

#include "tests/unzip/unzip_test_util.h"

namespace {

using uztest::Kxunzip;
using uztest::Pad;
using uztest::RunResult;

const char kReport[] =
    "  (please check that you have transferred or created the zipfile in the"
    "  appropriate BINARY mode and that you have compiled unzip properly)";

std::string Skips(const std::vector<std::string>& names, const std::string& why) {
  std::string s;
  for (const std::string& n : names) s += " skipping: " + Pad(n) + "  " + why;
  return s;
}

std::string EndRecordNotFound(const std::string& path) {
  return "File:  " + path +
         "     End-of-central-directory signature not found.  Either this file is not"
         "     a zipfile, or it constitutes one disk of a multi-part archive.  In the"
         "     latter case the central directory and zipfile comment will be found on"
         "     the last disk(s) of this archive.";
}

const std::vector<std::string> kCompress228Names = [] {
  std::vector<std::string> n;
  for (const char* base :
       {"AbstractUnicodeExtraField", "AsiExtraField", "ExtraFieldUtils", "FallbackZipEncoding",
        "GeneralPurposeBit", "JarMarker", "NioZipEncoding", "Simple8BitZipEncoding",
        "UnicodeCommentExtraField", "UnicodePathExtraField", "UnixStat",
        "UnparseableExtraFieldData", "UnrecognizedExtraField", "ZipArchiveEntry",
        "ZipArchiveInputStream", "ZipArchiveOutputStream", "ZipEncoding", "ZipEncodingHelper",
        "ZipExtraField", "ZipUtil", "ZipLong", "ZipShort", "ZipFile"})
    n.push_back(std::string("src/main/java/org/apache/commons/compress/archivers/zip/") + base +
                ".java");
  return n;
}();

const std::vector<std::string> kEncryptedNames = {
    "LICENSE.txt", "NOTICE.txt",       "README.txt",  "bin/m2.conf",
    "bin/mvn",     "bin/mvn.bat",      "bin/mvnDebug", "bin/mvnDebug.bat",
    "boot/classworlds-1.1.jar", "conf/settings.xml"};

struct CorpusCase {
  const char* archive;
  int status;             // of both runs
  int result;             // the engine's result, named on standard error unless 0
  // Standard error before the result line, for both runs; standard output of
  // the test run (-tq); the extraction run (-qqo) prints nothing else.
  std::string (*err)(const std::string& path);
  std::string (*test_out)(const std::string& path);
};

std::string NoErr(const std::string&) { return ""; }
std::string Ok(const char* count, const std::string& path) {
  return "No errors detected in " + path + " for the " + count + " files tested.";
}

const char kShrunkCrc[] =
    "test1.xml             :  Bad CRC 00000000  (should be 393a497a)"
    "test2.xml             :  Bad CRC 00000000  (should be d19abf92)";

const CorpusCase kCases[] = {
    {"COMPRESS-208.zip", 0, 0, NoErr, [](const std::string& p) { return Ok("2", p); }},
    {"COMPRESS-214_unix_symlinks.zip", 0, 0, NoErr,
     [](const std::string& p) { return Ok("21", p); }},
    {"COMPRESS-228.zip", 2, 3,
     [](const std::string&) {
       return std::string(
                  "warning:  extra 76 bytes at beginning or within zipfile"
                  "          (attempting to process anyway)"
                  "error:  reported length of central directory is -76 bytes too"
                  "        long (Atari STZIP zipfile?  Drumlow ZIPSPLIT zipfile?)."
                  "        Compensating...") +
              Skips(kCompress228Names, "need PK compat. v4.5 (can do v2.0)") +
              "error:  expected central file header signature not found (file #0)." + kReport +
              "warning:  didn't find end-of-central-dir signature at end of central dir." +
              kReport;
     },
     [](const std::string& p) {
       return "At least one error was detected in " + p +
              ".23 files skipped because of unsupported compression or encoding.";
     }},
    {"SHRUNK.ZIP", 2, 103, NoErr,
     [](const std::string& p) {
       return std::string(kShrunkCrc) + "At least one error was detected in " + p + ".";
     }},
    {"bla.zip", 0, 0, NoErr, [](const std::string& p) { return Ok("2", p); }},
    {"bzip2-zip.zip", 1, 1,
     [](const std::string&) { return Skips({"lots-of-as"}, "need PK compat. v4.6 (can do v2.0)"); },
     [](const std::string& p) {
       return "Caution:  zero files tested in " + p +
              ".1 file skipped because of unsupported compression or encoding.";
     }},
    {"invalid-zip.zip", 2, 2, [](const std::string& p) { return EndRecordNotFound(p); },
     [](const std::string&) { return std::string(); }},
    {"lorem-ipsum-deflate64.zip", 1, 1,
     [](const std::string&) {
       return Skips({"lorem-ipsum.txt"}, "need PK compat. v2.1 (can do v2.0)");
     },
     [](const std::string& p) {
       return "Caution:  zero files tested in " + p +
              ".1 file skipped because of unsupported compression or encoding.";
     }},
    {"mixed.zip", 0, 0, NoErr, [](const std::string& p) { return Ok("2", p); }},
    {"moby.zip", 1, 1,
     [](const std::string&) { return Skips({"README"}, "compression method 7"); },
     [](const std::string& p) {
       return "Caution:  zero files tested in " + p +
              ".1 file skipped because of unsupported compression or encoding.";
     }},
    {"ordertest.zip", 0, 0, NoErr, [](const std::string& p) { return Ok("23", p); }},
    {"password-encrypted.zip", 1, 1,
     [](const std::string&) { return Skips(kEncryptedNames, "encrypted (not supported)"); },
     [](const std::string& p) {
       return Ok("3", p) + "10 files skipped because of unsupported compression or encoding.";
     }},
    {"test-winzip.zip", 0, 0, NoErr, [](const std::string& p) { return Ok("5", p); }},
    {"utf8-7zip-test.zip", 0, 0, NoErr, [](const std::string& p) { return Ok("3", p); }},
};

void PrintTo(const CorpusCase& c, std::ostream* os) { *os << c.archive; }

class Corpus : public uztest::TempDirTest,
               public ::testing::WithParamInterface<CorpusCase> {};

// kxunzip's last line, which names the result by its number and in words.
std::string ResultLine(int result) {
  const char* words = result == 1     ? "warning: something was odd or left out"
                      : result == 2   ? "error in the archive or an entry"
                      : result == 3   ? "error in the archive's structure"
                      : result == 103 ? "an entry's crc does not match"
                                      : "?";
  return "kxunzip: result " + std::to_string(result) + " (" + words + ")\n";
}

// Standard error of a run: the engine's messages, their open line ended by
// kxunzip, and the result line.
std::string Tail(int result, const std::string& err) {
  std::string s = err + (err.empty() ? "" : "\n");
  return result == 0 ? s : s + ResultLine(result);
}

// Standard output, whose open last line kxunzip ends as well.
std::string Ended(const std::string& out) { return out.empty() ? out : out + "\n"; }

TEST_P(Corpus, ExtractsAndTestsWithTheExpectedResultAndMessages) {
  SKIP_WITHOUT_CORPUS();
  const CorpusCase& c = GetParam();
  std::string path = uztest::CorpusPath(c.archive);

  RunResult x = Kxunzip({"-qqo", path}, dir_);
  EXPECT_EQ(x.status, c.status);
  std::string expected_err = c.err(path);
  // The bad-CRC lines go to standard output in both runs.
  EXPECT_EQ(x.out, Ended(c.result == 103 ? kShrunkCrc : ""));
  EXPECT_EQ(x.err, Tail(c.result, expected_err));

  RunResult t = Kxunzip({"-tq", path}, dir_);
  EXPECT_EQ(t.status, c.status);
  EXPECT_EQ(t.out, Ended(c.test_out(path)));
  EXPECT_EQ(t.err, Tail(c.result, expected_err));
}

INSTANTIATE_TEST_SUITE_P(RealWorld, Corpus, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<CorpusCase>& info) {
                           std::string n;
                           for (const char* s = info.param.archive; *s; ++s)
                             n += isalnum(static_cast<unsigned char>(*s)) ? *s : '_';
                           return n;
                         });

// Python's zipfile reads the same archives independently: every stored or
// deflated, unencrypted entry must be on disk with the same bytes, and every
// link must point where the entry says.
const char kCompareScript[] = R"PY(
import os, stat, sys, zipfile
archive, outdir = sys.argv[1], sys.argv[2]
z = zipfile.ZipFile(archive)
def raw_name(i):
    return i.filename.encode('utf-8' if i.flag_bits & 0x800 else 'cp437')
def lower(raw):
    return any(97 <= c <= 122 for c in raw)
# Names from FAT-era hosts are folded to lower case when all of them are in
# capitals only.
fold = not any(lower(raw_name(i)) for i in z.infolist() if i.create_system in (0, 4, 9))
bad = []
for i in z.infolist():
    if i.flag_bits & 1 or i.compress_type not in (0, 8) or i.extract_version > 20:
        continue
    raw = raw_name(i)
    if i.create_system in (0, 4, 9) and fold:
        raw = bytes(c + 32 if 65 <= c <= 90 else c for c in raw)
    path = os.path.join(outdir.encode(), raw)
    data = z.read(i)
    if raw.endswith(b'/'):
        if not os.path.isdir(path): bad.append(('no directory', raw))
        continue
    if i.create_system == 3 and stat.S_ISLNK(i.external_attr >> 16):
        if not os.path.islink(path) or os.readlink(path) != data: bad.append(('link', raw))
        continue
    if os.path.islink(path) or not os.path.isfile(path) or open(path, 'rb').read() != data:
        bad.append(('content', raw))
if bad:
    print(bad)
    sys.exit(1)
)PY";

class CorpusContent : public uztest::TempDirTest,
                      public ::testing::WithParamInterface<const char*> {};

TEST_P(CorpusContent, ExtractedFilesEqualWhatAnIndependentReaderGets) {
  SKIP_WITHOUT_CORPUS();
  std::string path = uztest::CorpusPath(GetParam());
  RunResult x = Kxunzip({"-qqo", path}, dir_);
  ASSERT_LE(x.status, 1) << x.err;
  RunResult py = uztest::Run({"python3", "-c", kCompareScript, path, dir_}, dir_);
  EXPECT_EQ(py.status, 0) << py.out << py.err;
}

// The archives whose entries all extract or are skipped by design.
INSTANTIATE_TEST_SUITE_P(RealWorld, CorpusContent,
                         ::testing::Values("COMPRESS-208.zip", "COMPRESS-214_unix_symlinks.zip",
                                           "bla.zip", "bzip2-zip.zip", "lorem-ipsum-deflate64.zip",
                                           "mixed.zip", "moby.zip", "ordertest.zip",
                                           "password-encrypted.zip", "test-winzip.zip",
                                           "utf8-7zip-test.zip"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           std::string n;
                           for (const char* s = info.param; *s; ++s)
                             n += isalnum(static_cast<unsigned char>(*s)) ? *s : '_';
                           return n;
                         });

}  // namespace
