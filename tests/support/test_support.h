// Helpers every test folder needs, kept in one place so that a fault fixed
// here is fixed for all: private temporary directories, whole files,
// running a built program or a piece of code in a child process with
// everything it writes captured, raw Deflate and CRC-32 from zlib (the
// independent peer of the engine), little-endian packing, a ZIP writer and
// reader whose every header field the test may set, tmpfs mounts (root
// only), and a private Xvfb.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>
#include <zlib.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

namespace qvtest {

// --- Temporary directories ------------------------------------------------------

// A fresh directory under $TMPDIR (or /tmp), as its physical path so that it
// can be compared with what a program computes; throws when none can be made.
std::string MakeTempDir();
// A fresh empty file under $TMPDIR (or /tmp) whose name holds `what`.
std::string MakeTempFile(const std::string& what);
// Removes path and everything below it, without following links; a
// directory a test made read-only goes too.
void RemoveTree(const std::string& path);

// A MakeTempDir() directory removed with its contents when the object goes.
struct TempDir {
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string path;
  std::string operator/(const std::string& name) const { return path + "/" + name; }
};

// Makes dir the working directory for the lifetime of the object.
class InDir {
 public:
  explicit InDir(const std::string& dir);
  ~InDir();
  InDir(const InDir&) = delete;
  InDir& operator=(const InDir&) = delete;

 private:
  std::string old_;
};

// A fixture that stands in its own fresh directory dir_ during each test.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::string dir_;
  std::string old_cwd_;
};

// --- Files ---------------------------------------------------------------------

// The whole file; "<missing PATH>" when it cannot be read, so that a
// comparison with any real content fails and says why.
std::string ReadFile(const std::string& path);
// Creates or truncates path; a file that cannot be written fails the test.
void WriteFile(const std::string& path, const std::string& data);
// The same, and then sets the permission bits to mode.
void WriteFile(const std::string& path, const std::string& data, unsigned mode);
bool Exists(const std::string& path);  // without following a final link
bool IsDir(const std::string& path);   // without following a final link
unsigned ModeOf(const std::string& path);
int64_t FileSize(const std::string& path);  // -1 when it does not exist
void MakeDir(const std::string& path);      // one level, mode 0755; fails the test if it cannot
void MakeDirs(const std::string& path);     // with every missing parent
// Makes and returns a directory below base whose path is exactly `length`
// characters (without a trailing '/'), of components short enough for any
// file system; when one character is left, the last component grows by it.
std::string DirOfLength(const std::string& base, size_t length);
void CopyFileTo(const std::string& from, const std::string& to, unsigned mode);
// Names in a directory, sorted, without "." and "..".
std::vector<std::string> ListDir(const std::string& path);
void SetTimes(const std::string& path, time_t atime, time_t mtime);

// --- Processes -----------------------------------------------------------------

struct RunResult {
  bool exited = false;  // ended by exit (status valid) rather than a signal
  int status = -1;      // exit status, or -1 when it did not exit
  int signal = 0;       // the signal that ended it, if one did
  std::string out, err;
};

// Runs exe with argv (argv[0] included) and exactly the environment env, in
// cwd, with standard input from /dev/null.
RunResult RunProgram(const std::string& exe, const std::vector<std::string>& argv,
                     const std::vector<std::string>& env, const std::string& cwd);
// Runs argv[0] (looked up in PATH when it has no '/') in cwd with this
// process's environment plus extraEnv ("NAME=value", replacing an entry of
// the same name). Standard input holds `input`; with stdoutPath set,
// standard output goes to that file (and out stays empty).
RunResult RunProgram(const std::vector<std::string>& argv, const std::string& cwd,
                     const std::vector<std::string>& extraEnv = {}, const std::string& input = "",
                     const std::string& stdoutPath = "");

// This process's environment as a list of "NAME=value".
std::vector<std::string> CurrentEnv();
// Replaces or adds NAME=value.
void SetEnv(std::vector<std::string>* env, const std::string& name, const std::string& value);
void UnsetEnv(std::vector<std::string>* env, const std::string& name);

// What the child's standard input holds: the given text, or nothing at all
// (closed).
enum class Input { kText, kClosed };

// Runs body in a forked child with standard output and error going to
// files; the child ends, after stdio has been flushed, with body's result as
// its exit status (0 for a body that returns nothing).
RunResult RunInChildWith(const std::function<int()>& body, const std::string& input, Input mode);
template <class Body>
RunResult RunInChild(Body body, const std::string& input = "", Input mode = Input::kText) {
  if constexpr (std::is_void_v<std::invoke_result_t<Body&>>)
    return RunInChildWith([&] { body(); return 0; }, input, mode);
  else
    return RunInChildWith([&] { return static_cast<int>(body()); }, input, mode);
}

// Sends this process's standard output and error into files while alive;
// Stop() (or the end of the object) puts them back and fills out and err.
class CaptureOutput {
 public:
  CaptureOutput();
  ~CaptureOutput();
  CaptureOutput(const CaptureOutput&) = delete;
  CaptureOutput& operator=(const CaptureOutput&) = delete;
  void Stop();
  std::string out, err;

 private:
  int saved_out_ = -1, saved_err_ = -1;
  std::string out_path_, err_path_;
  bool stopped_ = false;
};

// Runs fn in this process with standard output and error going to files and
// hands back what it wrote there.
void CaptureStdio(const std::function<void()>& fn, std::string* out, std::string* err);
// The same, with fn's result as the status (0 for a fn that returns nothing).
template <class Fn>
RunResult Capture(Fn fn) {
  RunResult r;
  CaptureStdio([&] {
    if constexpr (std::is_void_v<std::invoke_result_t<Fn&>>) {
      fn();
      r.status = 0;
    } else {
      r.status = static_cast<int>(fn());
    }
  }, &r.out, &r.err);
  r.exited = true;
  return r;
}

// --- Test data -------------------------------------------------------------------

// n bytes drawn one by one from std::mt19937 seeded with seed: incompressible
// and the same on every run.
std::string RandomBytes(size_t n, uint32_t seed);

// --- zlib and byte packing -----------------------------------------------------

// Raw Deflate data (window bits -15, no header) made by zlib.
std::string RawDeflate(const std::string& data, int level = 9, int strategy = Z_DEFAULT_STRATEGY);
// zlib's CRC-32 of data.
uint32_t Crc32(const std::string& data);
// Appends v least significant byte first.
void PutLe16(std::string& s, uint32_t v);
void PutLe32(std::string& s, uint32_t v);

// --- ZIP archives ---------------------------------------------------------------
// Records as PKWARE's APPNOTE lays them out: local file header, central
// directory header, end of central directory record.

// One member with every header field given, so that what the headers say
// may differ from the data.
struct ZipEntry {
  std::string name;
  uint16_t version_made_by = 0x0314;  // Unix, 2.0
  uint16_t version_needed = 20;
  uint16_t flags = 0;
  uint16_t method = 0;
  uint16_t time = 12 << 11;                          // 12:00:00
  uint16_t date = ((2020 - 1980) << 9) | (1 << 5) | 1;  // 2020-01-01
  uint32_t crc = 0;
  uint32_t uncompressed_size = 0;
  uint32_t external_attributes = 0100644u << 16;  // a plain file
  std::string data;  // the bytes as stored (compressed or not)
};
// A member whose headers tell the truth about data.
ZipEntry StoredEntry(const std::string& name, const std::string& data);
ZipEntry DeflatedEntry(const std::string& name, const std::string& data, int level = 9);
// A deflated member of `chunks` times 16 MiB of zero bytes (at most 127, so
// that the size fits in 2 GiB), made without holding the zeros: each MiB
// takes about a kilobyte.
ZipEntry ZerosEntry(const std::string& name, uint32_t chunks);
// Local headers with data, central directory, end record.
std::string BuildZip(const std::vector<ZipEntry>& entries);
// The members of an archive from its central directory, each one's data
// read at its local header; throws std::runtime_error on a damaged archive.
std::vector<ZipEntry> ReadZip(const std::string& archive);

// --- tmpfs (root only) -----------------------------------------------------------

// Mounts a fresh tmpfs on the existing dir with comma-separated options
// ("size=...", and "noexec" as the mount flag); false, with the reason, when
// that is not possible, e.g. without root.
bool MountTmpfs(const std::string& dir, const std::string& options, std::string* why);
void Unmount(const std::string& dir);

// A tmpfs of `bytes` on dir for one test; detached when the guard goes, also
// when the test stops early.
struct TmpfsMount {
  TmpfsMount(const std::string& dir, size_t bytes);
  ~TmpfsMount();
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;
  bool mounted = false;
  std::string error;  // why it could not be mounted
  std::string dir;
};

// --- A private X server --------------------------------------------------------
// A free display number, a font path the test chooses, and no server reset
// when the last client leaves (a reset would put the font path back and hide
// what a test changed).

struct XvfbServer {
  pid_t pid = -1;
  std::string name;  // ":<number>"
};

// Why X tests cannot run here (Xvfb or the 9x15 font missing), or "".
std::string XvfbUnavailableReason();
// Starts the server and waits until it accepts connections. fontPath is the
// server's comma-separated font path. Returns false if no server came up.
bool StartXvfb(XvfbServer* server, const std::string& fontPath);
void StopXvfb(XvfbServer* server);
// The directory that holds the "9x15" font.
const char* MiscFontDir();

// --- Starts with descriptors closed ----------------------------------------------
// Starting a program the way a shell or a careless parent would: with some
// of the standard descriptors closed, or with the working directory taken
// away between the fork and the start.

struct SpawnOptions {
  // Of 0, 1 and 2, the ones the program starts without. Output that goes to
  // a closed descriptor is not seen (out or err stays empty).
  std::vector<int> closed;
  // Runs in the child after it has changed into cwd, just before exec.
  std::function<void()> beforeExec;
};

// Like RunProgram(exe, argv, env, cwd): exactly env, standard input from
// /dev/null, unless options say otherwise.
RunResult RunProgramWith(const std::string& exe, const std::vector<std::string>& argv,
                         const std::vector<std::string>& env, const std::string& cwd,
                         const SpawnOptions& options);

}  // namespace qvtest
