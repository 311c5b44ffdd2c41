// Catches a demo installer run that goes wrong around X: the window not
// shown (or not undecorated, centred and 264 x 54), not taken down, a broken
// font path left unrepaired for the run, the setup program's exit status
// lost on the way back, console dots printed although the window is used,
// and a run without any display that does not end with the fixed message
// and status 255 after the host checks.
#include <gnu/libc-version.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/display/x_test_support.h"
#include "tests/support/test_support.h"

using qvtest::RunResult;
using qvtest::RunInChild;

namespace {

// Taken from the running C library, so the expected text follows the host instead of a fixed
// version.
const std::string kGlibcLine = std::string("glibc version: ") + gnu_get_libc_version() + "\n";

class InstallerUnderXTest : public XServerTest {
 protected:
  void SetUp() override {
    XServerTest::SetUp();
    if (IsSkipped()) return;
    root_ = qvtest::MakeTempDir();
    tmp_ = root_ + "/tmp";
    mkdir(tmp_.c_str(), 0755);
    observer_ = XOpenDisplay(server_.name.c_str());
    ASSERT_NE(observer_, nullptr);
    // Selecting this on the root window reports creation, mapping, unmapping and destruction of
    // its children. Events are not replayed to late listeners, so the selection must be in force,
    // hence the XSync, before the installer starts. They then queue on this connection until the
    // test reads them.
    XSelectInput(observer_, DefaultRootWindow(observer_), SubstructureNotifyMask);
    XSync(observer_, False);
  }
  void TearDown() override {
    if (observer_) XCloseDisplay(observer_);
    qvtest::RemoveTree(root_);
    XServerTest::TearDown();
  }

  // Runs the demo installer from root_ with a minimal environment of its own.
  RunResult RunInstaller(const std::vector<std::string>& args,
                           const std::vector<std::string>& extraEnv) {
    // The child gets these variables and extraEnv, nothing else. A DISPLAY set for the test run
    // itself therefore cannot leak in, which NoDisplayEndsAfterTheHostChecks depends on.
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "TMP=" + tmp_, "HOME=" + root_};
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    std::vector<std::string> argv = {QV_DEMO_INSTALLER};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunInChild([&] {
      // execve needs null-terminated arrays of char pointers. These point into argv and env, which
      // stay alive in the enclosing call.
      std::vector<char*> a, e;
      for (std::string& s : argv) a.push_back(s.data());
      for (std::string& s : env) e.push_back(s.data());
      a.push_back(nullptr);
      e.push_back(nullptr);
      // Status 126 means the directory change failed and 127 that execve did, as it returns only
      // on failure. _exit keeps the child from running the test program's exit handlers.
      if (chdir(root_.c_str()) != 0) _exit(126);
      execve(QV_DEMO_INSTALLER, a.data(), e.data());
      _exit(127);
    });
  }

  std::vector<std::string> TmpEntries() {
    RunResult r = RunInChild([&] { execlp("ls", "ls", "-A", tmp_.c_str(), (char*)nullptr); });
    // The whole listing becomes one string, not one per entry, so the result is only good for
    // comparing with an empty list.
    return r.out.empty() ? std::vector<std::string>{} : std::vector<std::string>{r.out};
  }

  std::string root_, tmp_;
  Display* observer_ = nullptr;
};

TEST_F(InstallerUnderXTest, WindowIsShownAndTheSetupStatusComesBack) {
  // Status 3 differs from both success and the 255 of a failed connection, so it can only pass if
  // the setup program's own status is handed on.
  RunResult r = RunInstaller({}, {"DISPLAY=" + server_.name, "QV_DEMO_EXIT=3"});
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_EQ(r.err, "");
  // Nothing but the version line comes before the setup program's output.
  ASSERT_EQ(r.out.compare(0, kGlibcLine.size(), kGlibcLine), 0) << r.out;
  const std::string setupStart = std::string("setup: argv[0]=") + QV_DEMO_INSTALLER + "\n";
  EXPECT_EQ(r.out.compare(kGlibcLine.size(), setupStart.size(), setupStart), 0) << r.out;
  EXPECT_NE(r.out.find("\nsetup: staging=" + tmp_ + "/kx001.tmp\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Initializing"), std::string::npos);
  EXPECT_EQ(TmpEntries(), std::vector<std::string>{}) << "staging directory left behind";

  std::vector<XEvent> events = EventsUntilDestroyed(observer_, 0);
  ASSERT_FALSE(events.empty()) << "no window was created and destroyed";
  const XCreateWindowEvent& created = events.front().xcreatewindow;
  ASSERT_EQ(events.front().type, CreateNotify);
  EXPECT_EQ(created.width, 264);
  EXPECT_EQ(created.height, 54);
  // 262 x 52 is the inside, and a one-pixel border on each side makes 264 x 54. The inside is
  // centred and the border moves the corner out by one: 378 / 2 - 1 = 188 across and 428 / 2 - 1 =
  // 213 down.
  EXPECT_EQ(created.x, (640 - 262) / 2 - 1);
  EXPECT_EQ(created.y, (480 - 52) / 2 - 1);
  EXPECT_TRUE(created.override_redirect);
  // Keeps just these three types, so creation or configure events do not matter, while a second
  // mapping or a wrong order fails the comparison.
  std::vector<int> lifecycle;
  for (const XEvent& e : events)
    if (e.xany.type == MapNotify || e.xany.type == UnmapNotify || e.xany.type == DestroyNotify)
      lifecycle.push_back(e.type);
  EXPECT_EQ(lifecycle, (std::vector<int>{MapNotify, UnmapNotify, DestroyNotify}));
}

TEST_F(InstallerUnderXTest, BrokenFontPathIsRepairedOnTheServer) {
  std::string gone = root_ + "/gone", kept = root_ + "/kept";
  for (const std::string& dir : {gone, kept}) {
    mkdir(dir.c_str(), 0755);
    qvtest::WriteFile(dir + "/fonts.dir", "0\n");
  }
  // The broken entry stands first, so the repair must move the others up: entries 1 and 2 are what
  // should remain. MiscFontDir stays in the path so that the window's font can still be found.
  std::vector<std::string> path = {gone, MiscFontDir(), kept};
  std::vector<char*> list;
  for (std::string& entry : path) list.push_back(entry.data());
  XSetFontPath(observer_, list.data(), static_cast<int>(list.size()));
  XSync(observer_, False);
  int count = 0;
  char** before = XGetFontPath(observer_, &count);
  ASSERT_EQ(count, 3);
  std::vector<std::string> expected = {before[1], before[2]};
  XFreeFontPath(before);
  qvtest::RemoveTree(gone);

  RunResult r = RunInstaller({"-display", server_.name}, {});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The font path belongs to the server, not to a client, so the observer sees the installer's
  // change after that has exited. Its open connection also means the installer is not the last
  // client to leave, which could make a server reset its path.
  char** after = XGetFontPath(observer_, &count);
  EXPECT_EQ(std::vector<std::string>(after, after + count), expected);
  XFreeFontPath(after);
}

TEST_F(InstallerUnderXTest, NoDisplayEndsAfterTheHostChecks) {
  // The fixture's server is running, but neither an option nor DISPLAY names it. The display name
  // in the message is therefore empty, leaving a space before the newline.
  RunResult r = RunInstaller({}, {});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, kGlibcLine);
  const std::string self = QV_DEMO_INSTALLER;
  EXPECT_EQ(r.err, self + ": cannot connect to X server \n" + self +
                       ": without X, install unattended with -r or -r:FILE, or set DISPLAY; see " + self +
                       " --installer-help\n");
  EXPECT_EQ(TmpEntries(), std::vector<std::string>{});
}

}  // namespace
