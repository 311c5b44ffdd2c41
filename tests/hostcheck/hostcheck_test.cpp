// Catches host checks that refuse a good system or pass a bad one: a version
// text parsed wrongly around the 2.2 rule, a library name missed because it
// straddles two reads of the loader listing, empty LD_LIBRARY_PATH elements
// ending the probe early, a release file misread, an answer to the question
// taken the wrong way, a loader cache that cannot be asked taken for one
// that lacks the library, and dialogue text that differs from the fixed one.
#include <gnu/libc-version.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "hostcheck/hostcheck.h"
#include "tests/support/test_support.h"

using qvtest::RunResult;
using qvtest::Input;
using qvtest::RunInChild;

namespace {

const char kWrongGlibc[] = "error: wrong glibc version, you need at least 2.2.0\n";

// --- C library version -------------------------------------------------------

TEST(GlibcVersion, ParsesTheLeadingNumbers) {
  struct Case {
    const char* text;
    int major, minor;
  };
  const Case cases[] = {
      {"2.2", 2, 2},  {"2.2.5", 2, 2}, {"3.0", 3, 0}, {"2.", 2, 0},     {"2", 2, 0},
      {"1.99", 1, 99}, {"2.36", 2, 36}, {"", 0, 0},   {nullptr, 0, 0}, {"10.1x", 10, 1},
  };
  for (const Case& c : cases) {
    GlibcVersion v = ParseGlibcVersion(c.text);
    EXPECT_EQ(v.major, c.major) << (c.text ? c.text : "(null)");
    EXPECT_EQ(v.minor, c.minor) << (c.text ? c.text : "(null)");
  }
}

TEST(GlibcVersion, OlderThanTwoPointTwoEndsWithStatusOne) {
  struct Case {
    const char* text;
    bool passes;
  };
  const Case cases[] = {
      {"2.2", true},    {"2.2.5", true}, {"3.0", true}, {"2.36", true}, {"2.1.3", false},
      {"2.", false},    {"2", false},    {"1.99", false}, {"", false},
  };
  for (const Case& c : cases) {
    RunResult r = RunInChild([&] {
      CheckGlibcVersionText(c.text);
      fputs("went on", stdout);
    });
    EXPECT_EQ(r.status, c.passes ? 0 : 1) << c.text;
    EXPECT_EQ(r.out, c.passes ? std::string("went on") : std::string(kWrongGlibc)) << c.text;
    EXPECT_EQ(r.err, "") << c.text;
  }
}

TEST(CheckGlibc, ReportsTheVersionOfEachLibrary) {
  struct Case {
    const char* library;
    std::string out;
    int status;
  };
  const std::string host = gnu_get_libc_version();
  const Case cases[] = {
      {"libc.so.6", "glibc version: " + host + "\n", 0},
      {QV_FAKE_LIBC_TWOTWO, "glibc version: 2.2\n", 0},
      {QV_FAKE_LIBC_OLD, std::string("glibc version: 2.1.3\n") + kWrongGlibc, 1},
      // A query that gives no text counts as version 0.
      {QV_FAKE_LIBC_NULL, std::string("glibc version: \n") + kWrongGlibc, 1},
      // No query, or no library: refused without a version line.
      {QV_NO_VERSION_QUERY, kWrongGlibc, 1},
      {"/nonexistent/libc.so.6", kWrongGlibc, 1},
  };
  for (const Case& c : cases) {
    RunResult r = RunInChild([&] { CheckGlibcWith(c.library); });
    EXPECT_EQ(r.status, c.status) << c.library;
    EXPECT_EQ(r.out, c.out) << c.library;
  }
}

TEST(CheckGlibc, PassesOnThisHostEveryRun) {
  RunResult r = RunInChild([] {
    check_glibc();
    check_glibc();
  });
  std::string line = std::string("glibc version: ") + gnu_get_libc_version() + "\n";
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, line + line);
}

// --- check_system ------------------------------------------------------------

const char kDialogueHead[] =
    "\nERROR: setup system check failed:\n\n"
    "\tlibc.so.6   library not found\n"
    "\nQuorvane 5.0 uses the new glibc2 (=libc6).\n"
    "The libraries above could not be found.\n\n"
    "The glibc_inst.tar package includes a README file which describes\n"
    "how to install these libraries. It will be made available on the Pellworth\n"
    "ftp mirror sites in the same directory as the Quorvane installation files.\n\n";
const char kNoLoader[] =
    "Since there is no /lib/ld-linux.so.2 your system probably\n"
    "does not support glibc2. Please install the glibc_inst.tar package.\n";
const char kQuestion[] =
    "You can try to run setup (and Quorvane) anyway. If it does\n"
    "not work or you experience strange crashes or get unresolved symbol errors\n"
    "we recommend installing the glibc_inst.tar package.\n"
    "\nDo you want to proceed anyway ? <y/n> ";

class CheckSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = qvtest::MakeTempDir();
    loader_ = dir_ + "/ld-linux.so.2";
    qvtest::WriteFile(loader_, "");
    release_ = dir_ + "/release";
  }
  void TearDown() override { qvtest::RemoveTree(dir_); }

  // A stand-in for the loader cache listing that prints exactly `listing`.
  std::string ListingCommand(const std::string& listing) {
    std::string data = dir_ + "/listing.txt";
    qvtest::WriteFile(data, listing);
    std::string script = dir_ + "/ldconfig";
    qvtest::WriteFile(script, "#!/bin/sh\ncat '" + data + "'\n");
    chmod(script.c_str(), 0755);
    return script + " 2> /dev/null";
  }

  // Runs the check in a child without LD_LIBRARY_PATH; a run that goes on
  // writes "[went on]" and then what is left of its input line.
  RunResult Run(const std::string& command, const std::string& input = "",
                  Input mode = Input::kText) {
    return RunInChild(
        [&] {
          ResetHostcheckState();
          unsetenv("LD_LIBRARY_PATH");
          CheckSystemWith(command.c_str(), release_.c_str(), loader_.c_str());
          fputs("[went on]", stdout);
          char rest[64];
          if (fgets(rest, sizeof(rest), stdin)) fputs(rest, stdout);
        },
        input, mode);
  }

  std::string dir_, loader_, release_;
};

// fread on the pipe fills whole chunks, so the name is cut where its bytes
// cross a multiple of the chunk size in the listing.
TEST_F(CheckSystemTest, NameAcrossTheChunkBoundaryIsFound) {
  const size_t starts[] = {0, 31991, 31992, 31995, 31999, 32000, 63995, 70000};
  for (size_t start : starts) {
    std::string listing(start, 'x');
    listing += "libc.so.6";
    listing += std::string(100, 'y');
    RunResult r = Run(ListingCommand(listing));
    EXPECT_EQ(r.status, 0) << start;
    EXPECT_EQ(r.out, "[went on]") << start;
  }
}

TEST_F(CheckSystemTest, NameNotInTheListingStartsTheDialogue) {
  // Pieces of the name in separate chunks, and a near miss, are no hit.
  std::string listing = std::string(31990, 'x') + "libc.so." + std::string(40000, 'y') +
                        "libc.so.5\nlibc.so6\n";
  RunResult r = Run(ListingCommand(listing), "y\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string(kDialogueHead) + kQuestion + "[went on]\n");
}

// A loader cache that cannot be asked says nothing about the system: the
// check passes without a word, even where the dialogue would refuse (no
// loader) or ask. A command that runs and fails is no such case.
TEST_F(CheckSystemTest, CommandThatCannotBeStartedPassesSilently) {
  loader_ = dir_ + "/no-such-loader";
  std::string notRunnable = dir_ + "/not-runnable";
  qvtest::WriteFile(notRunnable, "#!/bin/sh\necho libc.so.6\n", 0644);
  std::string failing = dir_ + "/failing";
  qvtest::WriteFile(failing, "#!/bin/sh\nexit 1\n", 0755);
  struct Case {
    const char* what;
    std::string command;
    int status;
    std::string out;
  } cases[] = {
      {"not found", dir_ + "/no-such-ldconfig -v -X -N 2> /dev/null", 0, "[went on]n\n"},
      {"not executable", notRunnable + " -v -X -N 2> /dev/null", 0, "[went on]n\n"},
      {"not found, no redirection", dir_ + "/no-such-ldconfig", 0, "[went on]n\n"},
      {"runs and fails", failing + " 2> /dev/null", 255, std::string(kDialogueHead) + kNoLoader},
  };
  for (const Case& c : cases) {
    RunResult r = Run(c.command, "n\n");
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.out, c.out) << c.what;
  }
  // Nor is LD_LIBRARY_PATH looked at then.
  std::string command = cases[0].command;
  RunResult r = RunInChild([&] {
    ResetHostcheckState();
    setenv("LD_LIBRARY_PATH", (dir_ + "/nothing-here").c_str(), 1);
    CheckSystemWith(command.c_str(), release_.c_str(), loader_.c_str());
    printf("[went on] %d", staticLibCheckList[0].bFound);
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "[went on] 0");
}

TEST_F(CheckSystemTest, MissingLoaderEndsWithStatus255) {
  loader_ = dir_ + "/no-such-loader";
  RunResult r = Run(ListingCommand(""), "y\n");
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, std::string(kDialogueHead) + kNoLoader);
  EXPECT_EQ(r.err, "");
}

TEST_F(CheckSystemTest, ReleaseFileDecidesWhetherToAsk) {
  struct Case {
    const char* name;
    const char* content;  // null: no release file
    bool known;
  };
  const Case cases[] = {
      {"major 7", "SuSE Linux 7.3 (i386)\nVERSION = 7.3\n", true},
      {"no blanks", "SuSE Linux 7.3 (i386)\nVERSION=7.3\n", true},
      {"tabs", "SuSE Linux 6.0 (i386)\nVERSION\t=\t6.0\n", true},
      {"major 5", "SuSE Linux 5.3 (i386)\nVERSION = 5.3\n", false},
      {"not the second line", "SuSE Linux 7.3 (i386)\nCODE = 1\nVERSION = 7.3\n", false},
      {"indented", "SuSE Linux 7.3 (i386)\n VERSION = 7.3\n", false},
      {"one line only", "SuSE Linux 7.3 (i386)\n", false},
      {"no file", nullptr, false},
  };
  for (const Case& c : cases) {
    unlink(release_.c_str());
    if (c.content) qvtest::WriteFile(release_, c.content);
    RunResult r = Run(ListingCommand("nothing here\n"), "y\n");
    std::string tail;
    if (c.known) {
      std::string first(c.content, strchr(c.content, '\n'));
      tail = "Since you seem to use\n\t\"" + first +
             "\"\nas distribution this is probably not a problem.\n\n[went on]y\n";
    } else {
      tail = std::string(kQuestion) + "[went on]\n";
    }
    EXPECT_EQ(r.status, 0) << c.name;
    EXPECT_EQ(r.out, kDialogueHead + tail) << c.name;
  }
}

TEST_F(CheckSystemTest, AnswerToTheQuestion) {
  struct Case {
    const char* name;
    std::string input;
    Input mode;
    int status;
    std::string after;  // output behind the question
  };
  const Case cases[] = {
      {"no", "no\n", Input::kText, 1, ""},
      {"N", "N\n", Input::kText, 1, ""},
      // Only the first character is taken; the rest of the line stays unread.
      {"yes", "yes\n", Input::kText, 0, "[went on]es\n"},
      {"x", "x\n", Input::kText, 0, "[went on]\n"},
      {"Enter", "\n", Input::kText, 0, "[went on]"},
      {"end of input", "", Input::kText, 0, "[went on]"},
      {"closed input", "", Input::kClosed, 0, "[went on]"},
  };
  for (const Case& c : cases) {
    RunResult r = Run(ListingCommand(""), c.input, c.mode);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.out, std::string(kDialogueHead) + kQuestion + c.after) << c.name;
  }
}

TEST_F(CheckSystemTest, LibraryPathElementsAreProbed) {
  std::string a = dir_ + "/a", b = dir_ + "/b";
  mkdir(a.c_str(), 0755);
  mkdir(b.c_str(), 0755);
  qvtest::WriteFile(b + "/libc.so.6", "");
  struct Case {
    std::string value;
    bool found;
  };
  const std::vector<Case> cases = {
      {a + "::" + b, true}, {":" + b, true},          {a + "::", false},
      {b + "/", true},      {a + ":" + a, false},     {"", false},
      {b, true},            {b + "/libc.so.6", false},
  };
  for (const Case& c : cases) {
    RunResult r = RunInChild([&] {
      ResetHostcheckState();
      setenv("LD_LIBRARY_PATH", c.value.c_str(), 1);
      ProbeLibraryPath(getenv("LD_LIBRARY_PATH"));
      printf("%d %s", staticLibCheckList[0].bFound, getenv("LD_LIBRARY_PATH"));
    });
    EXPECT_EQ(r.out, std::string(c.found ? "1 " : "0 ") + c.value) << c.value;
  }
}

TEST_F(CheckSystemTest, LibraryFoundThroughTheSearchPathIsSilent) {
  std::string a = dir_ + "/a", b = dir_ + "/b";
  mkdir(a.c_str(), 0755);
  mkdir(b.c_str(), 0755);
  qvtest::WriteFile(b + "/libc.so.6", "");
  std::string command = ListingCommand("");
  std::string value = a + "::" + b;
  RunResult r = RunInChild([&] {
    ResetHostcheckState();
    setenv("LD_LIBRARY_PATH", value.c_str(), 1);
    CheckSystemWith(command.c_str(), release_.c_str(), loader_.c_str());
    printf("[went on] %s", getenv("LD_LIBRARY_PATH"));
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "[went on] " + value);
}

TEST(ChopNewline, CutsAtTheFirstNewline) {
  char a[] = "one\ntwo\n";
  char b[] = "plain";
  char c[] = "\n";
  ChopNewline(a);
  ChopNewline(b);
  ChopNewline(c);
  EXPECT_STREQ(a, "one");
  EXPECT_STREQ(b, "plain");
  EXPECT_STREQ(c, "");
}

}  // namespace
