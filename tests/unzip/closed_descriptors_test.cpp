// Catches a closed standard descriptor handing its number to a file the
// engine opens: an archive on descriptor 0 refused as not opened (or read by
// a question as its answers), an output file on descriptor 1 that receives
// the status lines, or one on descriptor 2 that receives the warnings. The
// engine moves its files above the standard descriptors; kxunzip first opens
// /dev/null on any of them that is closed.
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/unzip/unzip_test_util.h"
#include "unzip/unzip.h"

namespace {

using uztest::BuildZip;
using uztest::File;
using uztest::Member;
using uztest::Pad;
using uztest::ReadFile;
using uztest::RunResult;

// Runs kxunzip in cwd with descriptor `closed` closed; of the others,
// standard input reads /dev/null and the outputs go to files.
RunResult KxunzipWithClosed(int closed, const std::vector<std::string>& args, const std::string& cwd) {
  std::vector<std::string> argv = {QV_KXUNZIP};
  argv.insert(argv.end(), args.begin(), args.end());
  qvtest::SpawnOptions options;
  options.closed = {closed};
  return qvtest::RunProgramWith(QV_KXUNZIP, argv, qvtest::CurrentEnv(), cwd, options);
}

class ClosedDescriptors : public uztest::TempDirTest {
 protected:
  void SetUp() override {
    uztest::TempDirTest::SetUp();
    Member enc = File("secret", "xx");
    enc.flags = 1;
    uztest::WriteFile("t.zip", BuildZip({File("a", "alpha\n"), enc, File("b", "beta\n", 8)}));
  }
};

const std::string kSkipLine = " skipping: " + Pad("secret") + "  encrypted (not supported)";
const std::string kStatusLines = " Extracting: " + Pad("a") + " " + "  Inflating: " + Pad("b") + " ";

TEST_F(ClosedDescriptors, KxunzipWithStandardInputClosed) {
  RunResult r = KxunzipWithClosed(0, {"t.zip"}, dir_);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, kStatusLines + "\n");
  EXPECT_EQ(r.err, kSkipLine + "\nkxunzip: result 1 (warning: something was odd or left out)\n");
  EXPECT_EQ(ReadFile("a"), "alpha\n");
  EXPECT_EQ(ReadFile("b"), "beta\n");

  // The question about an existing file finds standard input at its end.
  uztest::WriteFile("a", "old");
  RunResult q = KxunzipWithClosed(0, {"-qq", "t.zip", "[ab]"}, dir_);
  EXPECT_EQ(q.status, 0);
  EXPECT_EQ(q.err, "replace a? [y]es, [n]o, [A]ll, [N]one, [r]ename: replace b? [y]es, [n]o, [A]ll, [N]one, [r]ename: \n");
  EXPECT_EQ(ReadFile("a"), "old");
}

TEST_F(ClosedDescriptors, KxunzipWithStandardOutputClosed) {
  RunResult r = KxunzipWithClosed(1, {"t.zip"}, dir_);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, kSkipLine + "\nkxunzip: result 1 (warning: something was odd or left out)\n");
  EXPECT_EQ(ReadFile("a"), "alpha\n");  // no status line in it
  EXPECT_EQ(ReadFile("b"), "beta\n");
}

TEST_F(ClosedDescriptors, KxunzipWithStandardErrorClosed) {
  RunResult r = KxunzipWithClosed(2, {"t.zip"}, dir_);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, kStatusLines + "\n");
  EXPECT_EQ(ReadFile("a"), "alpha\n");  // no skip line in it
  EXPECT_EQ(ReadFile("b"), "beta\n");
}

// The engine on its own, called with standard input or output closed.
TEST_F(ClosedDescriptors, EngineOpensTheArchiveWithStandardInputClosed) {
  uztest::WriteFile("a", "old");
  RunResult r = qvtest::RunInChild([] { return KXUnzip("t.zip", "*", "qq", nullptr); }, "",
                                   qvtest::Input::kClosed);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, kSkipLine + "replace a? [y]es, [n]o, [A]ll, [N]one, [r]ename: ");
  EXPECT_EQ(ReadFile("a"), "old");
  EXPECT_EQ(ReadFile("b"), "beta\n");
}

TEST_F(ClosedDescriptors, EngineKeepsOutputFilesOffStandardOutput) {
  RunResult r = qvtest::RunInChild([] {
    close(1);
    return KXUnzip("t.zip", "*", "o", nullptr);
  });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(ReadFile("a"), "alpha\n");
  EXPECT_EQ(ReadFile("b"), "beta\n");
}

}  // namespace
