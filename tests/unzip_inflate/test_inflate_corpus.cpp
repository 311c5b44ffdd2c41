// Faults caught: deflate streams written by other tools (Java's and WinZip's
// deflaters) that decode wrongly, caught by the entries' CRCs and by an
// archive holding the same text both stored and deflated.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "tests/unzip_inflate/test_inflate_util.h"

#ifndef QV_CORPUS_DIR
#define QV_CORPUS_DIR ""
#endif

namespace inftest {
namespace {

class InflateCorpus : public TempDirTest {
 protected:
  std::string Archive(const char* name) {
    std::string path = std::string(QV_CORPUS_DIR) + "/" + name;
    struct stat st;
    if (stat(path.c_str(), &st) != 0) path.clear();
    return path;
  }
};

TEST_F(InflateCorpus, DeflatedEntriesTestClean) {
  for (const char* name : {"bla.zip", "mixed.zip", "ordertest.zip", "test-winzip.zip"}) {
    std::string zip = Archive(name);
    if (zip.empty()) GTEST_SKIP() << "no corpus archive " << name << " in " << QV_CORPUS_DIR;
    ArchiveRun run = RunArchive(zip, "tqq");
    EXPECT_EQ(run.result, 0) << name;
    EXPECT_EQ(run.out, "") << name;
    EXPECT_EQ(run.err, "") << name;
  }
}

TEST_F(InflateCorpus, DeflatedCopyEqualsStoredCopy) {
  std::string zip = Archive("mixed.zip");
  if (zip.empty()) GTEST_SKIP() << "no corpus archive mixed.zip in " << QV_CORPUS_DIR;
  ArchiveRun run = RunArchive(zip, "qqo");
  ASSERT_EQ(run.result, 0);
  std::string inflated = ReadFile("inflated.txt");
  EXPECT_EQ(inflated.size(), 48891u);
  EXPECT_TRUE(inflated == ReadFile("stored.txt"));
}

}  // namespace
}  // namespace inftest
