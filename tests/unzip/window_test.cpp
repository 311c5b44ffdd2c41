// Catches faults of reading an archive where it lies inside a larger file
// (an installer's member): positions taken from the file's start instead of
// the archive's, reads that run on past the archive's end into what follows
// it (another archive's end record there must not be found), the size of
// the file taken for the archive's, messages that name the file instead of
// the archive, and a window outside the file read anyway. Every case runs
// once on the archive as a file of its own and once in place, and the two
// runs must agree in result, output, messages, progress and files.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/unzip/unzip_test_util.h"
#include "unzip/unzip.h"

namespace {

using uztest::BuildZip;
using uztest::CaptureOutput;
using uztest::File;
using uztest::g_progress;
using uztest::Member;
using uztest::Progress;
using uztest::ReadFile;
using uztest::ZipOptions;

std::vector<std::string> g_listed;
void Listed(const char* name, uint32_t size, int32_t extra) {
  g_listed.push_back(std::string(name) + " " + std::to_string(size) + " " + std::to_string(extra));
}

struct Outcome {
  int result = -1;
  int32_t not_written = -1;
  std::string out, err;
  std::vector<int32_t> progress;
  std::vector<std::string> listed;
  std::vector<std::string> files;  // path and content of everything extracted
};

void Collect(const std::string& dir, const std::string& rel, std::vector<std::string>* out) {
  for (const std::string& n : qvtest::ListDir(dir + "/" + rel)) {
    std::string r = rel.empty() ? n : rel + "/" + n;
    std::string p = dir + "/" + r;
    if (qvtest::IsDir(p)) {
      out->push_back(r + "/");
      Collect(dir, r, out);
    } else {
      out->push_back(r + ": " + ReadFile(p));
    }
  }
}

bool operator==(const Outcome& a, const Outcome& b) {
  return a.result == b.result && a.not_written == b.not_written && a.out == b.out &&
         a.err == b.err && a.progress == b.progress && a.listed == b.listed && a.files == b.files;
}

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  os << "result " << o.result << ", not written " << o.not_written << ", out [" << o.out
     << "], err [" << o.err << "], " << o.progress.size() << " progress calls, listed";
  for (const std::string& l : o.listed) os << " [" << l << "]";
  os << ", files";
  for (const std::string& f : o.files) os << " [" << f << "]";
  return os;
}

// The bytes around the archive in the installer: before it a whole other
// archive, behind it another one, whose end record a read past the window
// would find.
const std::string& Before() {
  static const std::string s = BuildZip({File("before.txt", "not this one")}) + "junk";
  return s;
}
const std::string& After() {
  static const std::string s = BuildZip({File("after.txt", "nor this one")});
  return s;
}

class Window : public uztest::TempDirTest {
 protected:
  // Runs the call on `archive` as the file f0_t and in place in inst.bin,
  // each in a fresh directory; `cut` shortens both to that many bytes.
  void Compare(const std::string& archive, const char* options, bool list = false,
               size_t cut = std::string::npos) {
    std::string bytes = archive.substr(0, cut);
    uztest::WriteFile("f0_t", bytes);
    uztest::WriteFile("inst.bin", Before() + bytes + After());
    Outcome file = Run(false, bytes.size(), options, list);
    Outcome window = Run(true, bytes.size(), options, list);
    EXPECT_EQ(file, window);
  }
  Outcome Run(bool in_place, size_t size, const char* options, bool list) {
    std::string dir = in_place ? "w" : "f";
    uztest::RemoveTree(dir_ + "/" + dir);
    EXPECT_EQ(mkdir(dir.c_str(), 0700), 0);
    EXPECT_EQ(chdir(dir.c_str()), 0);
    g_progress.clear();
    g_listed.clear();
    Outcome o;
    CaptureOutput cap;
    if (list)
      o.result = in_place ? KXUnzipEnumFilesWindow("../inst.bin", static_cast<int64_t>(Before().size()),
                                                   static_cast<int64_t>(size), "../f0_t", "*", Listed, 7)
                          : KXUnzipEnumFiles("../f0_t", "*", Listed, 7);
    else
      o.result = in_place ? KXUnzipWindow("../inst.bin", static_cast<int64_t>(Before().size()),
                                          static_cast<int64_t>(size), "../f0_t", "*", options, Progress)
                          : KXUnzip("../f0_t", "*", options, Progress);
    cap.Stop();
    o.not_written = kx_entries_not_written;
    o.out = cap.out;
    o.err = cap.err;
    o.progress = g_progress;
    o.listed = g_listed;
    Collect(dir_ + "/" + dir, "", &o.files);
    EXPECT_EQ(chdir(".."), 0);
    return o;
  }
};

std::vector<Member> Mixed() {
  std::string big;
  for (int i = 0; i < 9000; ++i) big += static_cast<char>('a' + i * 7 % 26);
  std::vector<Member> m = {File("dir/", ""), File("dir/a.txt", "stored text"),
                           File("dir/sub/b.bin", big, 8), File("empty", ""),
                           uztest::Link("ln", "dir/a.txt"), File("c.txt", big.substr(0, 3000), 8)};
  return m;
}

TEST_F(Window, ExtractsTestsAndListsAsTheArchiveFileDoes) {
  ZipOptions with_comment;
  with_comment.comment = "the set's comment";
  std::string archive = BuildZip(Mixed(), with_comment);
  for (const char* options : {"qq", "qqo", "", "t", "tq", "cqq"}) {
    SCOPED_TRACE(options);
    Compare(archive, options);
  }
  Compare(archive, nullptr, true);
}

TEST_F(Window, OddArchivesGiveTheSameResultsAndMessages) {
  std::vector<Member> bad_crc = {File("good", "fine"), File("bad", "bytes", 8)};
  bad_crc[1].crc_set = true;
  bad_crc[1].crc = 0x12345678;
  ZipOptions leading;
  leading.prefix = "a stub in front of the archive";
  ZipOptions counted = leading;
  counted.offsets_include_prefix = true;
  ZipOptions trailing;
  trailing.trailer = "bytes behind the end record";
  // The first entry's local header claims far more data than the archive
  // holds: the copy runs on to the archive's end, and not beyond.
  std::string overlong = BuildZip({File("first", "short data"), File("second", "more")});
  uztest::Put32(overlong, 18, 100000);
  uztest::Put32(overlong, 22, 100000);
  // Names of a DOS host, one in capitals and one in mixed case: whether the
  // capitals are folded depends on a look at every name of the central
  // directory, read apart from the input.
  std::vector<Member> dos = {File("README.TXT", "r"), File("Setup.ini", "s")};
  for (Member& m : dos) {
    m.host = 0;
    m.attributes = 0;
  }
  struct Case {
    const char* what;
    std::string archive;
  } cases[] = {
      {"bad crc", BuildZip(bad_crc)},
      {"leading bytes", BuildZip(Mixed(), leading)},
      {"leading bytes counted in the offsets", BuildZip(Mixed(), counted)},
      {"trailing bytes", BuildZip(Mixed(), trailing)},
      {"an entry that claims more than the archive holds", overlong},
      {"DOS names in mixed case", BuildZip(dos)},
      {"no entries", BuildZip({})},
      {"not an archive", std::string(5000, 'x')},
      {"nothing at all", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* options : {"qq", "t"}) Compare(c.archive, options);
    Compare(c.archive, nullptr, true);
  }
}

TEST_F(Window, ACutArchiveEndsWhereTheWindowEnds) {
  // The window stops short of the archive's end; what follows in the file
  // (the rest of the archive, another archive) must not be read.
  std::string archive = BuildZip(Mixed());
  for (size_t cut : {archive.size() - 1, archive.size() - 30, archive.size() / 2, size_t{100}}) {
    SCOPED_TRACE(cut);
    Compare(archive, "qq", false, cut);
    Compare(archive, "t", false, cut);
  }
}

TEST_F(Window, AWindowOutsideTheFileIsNotFound) {
  std::string archive = BuildZip(Mixed());
  uztest::WriteFile("inst.bin", archive);
  int64_t size = static_cast<int64_t>(archive.size());
  struct Case {
    const char* path;
    int64_t offset, size;
  } cases[] = {
      {"inst.bin", 0, size + 1}, {"inst.bin", 1, size}, {"inst.bin", -1, 10},
      {"inst.bin", 0, -1},       {"inst.bin", size + 1, 0}, {"missing.bin", 0, 10},
      {".", 0, 0},
  };
  for (const Case& c : cases) {
    CaptureOutput cap;
    int r = KXUnzipWindow(c.path, c.offset, c.size, "f0_t", "*", "qq", nullptr);
    cap.Stop();
    EXPECT_EQ(r, 1001) << c.path << " " << c.offset << " " << c.size;
    EXPECT_EQ(cap.err, "");
  }
  EXPECT_EQ(qvtest::ListDir(dir_), std::vector<std::string>{"inst.bin"});
  // The whole file as the window is the archive itself.
  EXPECT_EQ(KXUnzipWindow("inst.bin", 0, size, "f0_t", "*", "qq", nullptr), 0);
  EXPECT_EQ(ReadFile("dir/a.txt"), "stored text");
}

TEST_F(Window, RealWorldArchivesReadInPlaceAsFromTheirFiles) {
  SKIP_WITHOUT_CORPUS();
  for (const std::string& name : qvtest::ListDir(QV_CORPUS_DIR)) {
    if (name.size() < 4 || (name.compare(name.size() - 4, 4, ".zip") && name.compare(name.size() - 4, 4, ".ZIP")))
      continue;
    SCOPED_TRACE(name);
    std::string archive = ReadFile(uztest::CorpusPath(name));
    Compare(archive, "t");
    Compare(archive, "qqo");
  }
}

}  // namespace
