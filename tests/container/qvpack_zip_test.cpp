// Catches 'qvpack zip' ignoring its level (every archive at one level, a
// level that changes the stored bytes or loses data), and a progress line
// that is missing on a terminal, garbles it, or leaks into a log or a pipe
// when standard error is no terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "tests/container/test_util.h"

namespace {

using namespace qvtest;

const std::string kQvpack = QVPACK_PATH;

// Text that each level compresses differently: lines of words drawn from a
// small vocabulary, the same on every run.
std::string Prose(size_t size) {
  static const char* const kWords[] = {"launcher", "archive", "volume", "member", "setup", "staging",
                                       "quorvane", "marker", "directory", "engine", "deflate", "the"};
  std::string s;
  uint32_t x = 12345;
  while (s.size() < size) {
    x = x * 1103515245u + 12345u;
    s += kWords[(x >> 16) % 12];
    s += (x >> 8) % 9 == 0 ? "\n" : " ";
  }
  s.resize(size);
  return s;
}

class ZipLevelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp.path.empty());
    qvtest::MakeDir(tmp / "src");
    WriteFile(tmp / "src/prose.txt", Prose(400000));
    WriteFile(tmp / "src/small.txt", "small\n");
    qvtest::SetTimes(tmp / "src/prose.txt", 1614834368, 1614834368);
    qvtest::SetTimes(tmp / "src/small.txt", 1614834368, 1614834368);
  }

  RunResult Zip(const std::string& out, std::vector<std::string> options) {
    std::vector<std::string> args = {kQvpack, "zip", out};
    args.insert(args.end(), options.begin(), options.end());
    for (const char* a : {"-C", "src", "prose.txt", "small.txt"}) args.push_back(a);
    return RunProgram(args, tmp.path, {"TZ=UTC"});
  }

  // Every entry's method, sizes and data, from the archive's own records
  // and zlib.
  std::string Entries(const std::string& zip) {
    std::string s;
    for (const qvtest::ZipEntry& e : qvtest::ReadZip(ReadFile(tmp / zip))) {
      std::string data = e.method == 8 ? Inflate(e.data, e.uncompressed_size) : e.data;
      s += e.name + " method " + std::to_string(e.method) + " " + std::to_string(data.size()) +
           (data == ReadFile(tmp / ("src/" + e.name)) && qvtest::Crc32(data) == e.crc ? " same\n" : " differs\n");
    }
    return s;
  }

  static std::string Inflate(const std::string& raw, size_t size) {
    std::string out(size, '\0');
    z_stream z{};
    inflateInit2(&z, -MAX_WBITS);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
    z.avail_in = static_cast<uInt>(raw.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    int rc = inflate(&z, Z_FINISH);
    inflateEnd(&z);
    return rc == Z_STREAM_END ? out.substr(0, z.total_out) : "(bad deflate data)";
  }

  TempDir tmp;
};

TEST_F(ZipLevelTest, EachLevelKeepsTheDataAndSixIsTheDefault) {
  const std::string deflated = "prose.txt method 8 400000 same\nsmall.txt method 8 6 same\n";
  const std::string stored = "prose.txt method 0 400000 same\nsmall.txt method 0 6 same\n";
  struct Case {
    std::string out;
    std::vector<std::string> options;
    std::string entries;
  } cases[] = {
      {"default.zip", {}, deflated}, {"l1.zip", {"-1"}, deflated}, {"l6.zip", {"-6"}, deflated},
      {"l9.zip", {"-9"}, deflated},  {"l0.zip", {"-0"}, stored},   {"last.zip", {"-0", "-9"}, deflated},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    RunResult r = Zip(c.out, c.options);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_EQ(Entries(c.out), c.entries);
  }
  EXPECT_EQ(ReadFile(tmp / "default.zip"), ReadFile(tmp / "l6.zip"));
  EXPECT_EQ(ReadFile(tmp / "last.zip"), ReadFile(tmp / "l9.zip"));
  int64_t one = qvtest::FileSize(tmp / "l1.zip"), six = qvtest::FileSize(tmp / "l6.zip"),
          nine = qvtest::FileSize(tmp / "l9.zip");
  EXPECT_GT(one, six);
  EXPECT_GE(six, nine);
  EXPECT_NE(ReadFile(tmp / "l1.zip"), ReadFile(tmp / "l6.zip"));
}

TEST_F(ZipLevelTest, NoProgressLineWhenStandardErrorIsNoTerminal) {
  RunResult r = Zip("out.zip", {});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "");
}

// Runs qvpack with standard error on a pseudo-terminal (raw, so that the
// bytes arrive as written) and returns everything that came through it.
std::string OnTerminal(const std::vector<std::string>& args, const std::string& cwd, int* status) {
  int master = -1, slave = -1;
  struct termios raw;
  cfmakeraw(&raw);
  if (openpty(&master, &slave, nullptr, &raw, nullptr) != 0) return "(no pty)";
  pid_t pid = fork();
  if (pid == 0) {
    close(master);
    int null = open("/dev/null", O_RDWR);
    dup2(null, STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
    dup2(slave, STDERR_FILENO);
    if (chdir(cwd.c_str()) != 0) _exit(126);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(slave);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  close(master);  // read ends with EIO once the child has closed its side
  waitpid(pid, status, 0);
  return got;
}

TEST_F(ZipLevelTest, ProgressLineOnATerminalEndsWithTheTotals) {
  int status = -1;
  std::string got = OnTerminal({kQvpack, "zip", "out.zip", "-C", "src", "prose.txt", "small.txt"}, tmp.path, &status);
  ASSERT_NE(got, "(no pty)") << "no pseudo-terminal on this machine";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Redrawn in place: each state starts with a carriage return, and the
  // last one, complete, ends the line.
  const std::string last = "\rqvpack zip: out.zip: 2 of 2 entries, 0.4 of 0.4 MB (100%)\n";
  ASSERT_GE(got.size(), last.size());
  EXPECT_EQ(got.substr(got.size() - last.size()), last) << got;
  EXPECT_EQ(got[0], '\r');
  for (size_t at = 0; at < got.size(); at = got.find('\r', at + 1)) {
    std::string state = got.substr(at, got.find('\r', at + 1) - at);
    unsigned done = 0, all = 0, percent = 0;
    double mb = 0, total = 0;
    EXPECT_EQ(sscanf(state.c_str(), "\rqvpack zip: out.zip: %u of %u entries, %lf of %lf MB (%u%%)", &done, &all, &mb,
                     &total, &percent),
              5)
        << state;
    EXPECT_EQ(all, 2u) << state;
    EXPECT_LE(percent, 100u) << state;
  }
  EXPECT_EQ(Entries("out.zip"), "prose.txt method 8 400000 same\nsmall.txt method 8 6 same\n");

  // A refusal before the first entry shows no progress line.
  got = OnTerminal({kQvpack, "zip", "out.zip", "-C", "src", "prose.txt", "absent"}, tmp.path, &status);
  EXPECT_EQ(WEXITSTATUS(status), 2);
  EXPECT_EQ(got, "qvpack zip: cannot read 'src/absent': No such file or directory\n");
}

}  // namespace
