// Builds one entry of mixed real files from this machine (text and
// binaries under /usr/share and /usr/lib, chosen in sorted path order),
// stores it deflated with zlib level 6 in a ZIP archive in a temporary
// directory, and times in alternation:
//   engine test     KXUnzip(archive, "*", "tqq", nullptr)
//   engine extract  KXUnzip(archive, "*", "qqo", nullptr) into the directory
//   zlib            inflate (32 KiB window) and crc32 over the same bytes
// It prints the speed of each and the median ratio of paired times
// (engine / zlib: below 1 is faster than zlib).
//
//   bench_inflate [MB] [rounds]        timing (default 50 MB, 7 rounds)
//   bench_inflate --callgrind [MB]     instructions per output byte of the
//                                      engine's test mode and of zlib, each
//                                      counted by valgrind's callgrind over
//                                      the decoding call only (default 5 MB)
#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/test_support.h"
#include "unzip/unzip.h"

namespace {

const char* const kRoots[] = {"/usr/share", "/usr/lib"};
// Already-compressed files say nothing about the decoder's speed.
const char* const kSkipSuffixes[] = {".gz", ".xz", ".bz2", ".zst", ".zip", ".jar", ".png",
                                     ".jpg", ".svgz", ".lz4", ".br"};
constexpr size_t kMaxPerFile = 512 * 1024;

bool Skipped(const std::string& name) {
  for (const char* s : kSkipSuffixes) {
    size_t n = strlen(s);
    if (name.size() >= n && name.compare(name.size() - n, n, s) == 0) return true;
  }
  return false;
}

void ListFiles(const std::string& dir, std::vector<std::string>& out, int depth) {
  if (depth > 12) return;
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  std::vector<std::string> names;
  while (dirent* e = readdir(d))
    if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) names.push_back(e->d_name);
  closedir(d);
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    std::string p = dir + "/" + n;
    struct stat st;
    if (lstat(p.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode))
      ListFiles(p, out, depth + 1);
    else if (S_ISREG(st.st_mode) && st.st_size > 0 && !Skipped(n))
      out.push_back(p);
  }
}

std::string ReadAll(const std::string& path, size_t limit) {
  std::ifstream f(path, std::ios::binary);
  std::string s(limit, '\0');
  f.read(s.data(), static_cast<std::streamsize>(limit));
  s.resize(static_cast<size_t>(f.gcount()));
  return s;
}

// Takes files from both roots in turn, each root in sorted path order,
// spread over the whole list by a fixed stride, until size bytes are had.
std::string MixedData(size_t size) {
  std::vector<std::vector<std::string>> lists;
  for (const char* r : kRoots) {
    lists.emplace_back();
    ListFiles(r, lists.back(), 0);
  }
  std::string data;
  std::vector<size_t> at(lists.size(), 0);
  bool any = true;
  while (data.size() < size && any) {
    any = false;
    for (size_t i = 0; i < lists.size() && data.size() < size; i++) {
      if (at[i] >= lists[i].size()) continue;
      any = true;
      data += ReadAll(lists[i][at[i]], kMaxPerFile);
      at[i] += 7;  // a fixed stride spreads the choice over each tree
    }
  }
  data.resize(std::min(size, data.size()));
  return data;
}

struct Fixture {
  std::string dir;
  std::string zip;
  std::string stream;
  size_t size = 0;
  uint32_t crc = 0;
};

Fixture Prepare(size_t size) {
  Fixture fx;
  fx.dir = qvtest::MakeTempDir();
  std::string data = MixedData(size);
  fx.size = data.size();
  fx.crc = qvtest::Crc32(data);
  fx.stream = qvtest::RawDeflate(data, 6);
  fx.zip = fx.dir + "/mixed.zip";
  // One deflated entry "mixed.bin".
  qvtest::ZipEntry entry;
  entry.name = "mixed.bin";
  entry.method = 8;
  entry.time = entry.date = 0;
  entry.crc = fx.crc;
  entry.uncompressed_size = static_cast<uint32_t>(fx.size);
  entry.data = fx.stream;
  qvtest::WriteFile(fx.zip, qvtest::BuildZip({entry}));
  return fx;
}

void Cleanup(const Fixture& fx) { qvtest::RemoveTree(fx.dir); }

}  // namespace

// The measured calls, by name so that callgrind can count them alone.
extern "C" __attribute__((noinline)) int qv_bench_engine(const char* zip, const char* options) {
  return KXUnzip(zip, "*", options, nullptr);
}

extern "C" __attribute__((noinline)) uint32_t qv_bench_zlib(const std::string* stream) {
  static unsigned char out[32768];
  z_stream z{};
  inflateInit2(&z, -15);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream->data()));
  z.avail_in = static_cast<uInt>(stream->size());
  uLong crc = crc32(0, nullptr, 0);
  int r;
  do {
    z.next_out = out;
    z.avail_out = sizeof out;
    r = inflate(&z, Z_NO_FLUSH);
    crc = crc32(crc, out, static_cast<uInt>(sizeof out - z.avail_out));
  } while (r == Z_OK);
  inflateEnd(&z);
  return static_cast<uint32_t>(crc);
}

namespace {

double Seconds(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

int Timing(size_t mb, int rounds) {
  Fixture fx = Prepare(mb << 20);
  printf("entry: %zu bytes of mixed files, %zu bytes deflated (level 6)\n", fx.size,
         fx.stream.size());
  char cwd[4096];
  if (!getcwd(cwd, sizeof cwd) || chdir(fx.dir.c_str()) != 0) return 1;
  std::vector<double> t_test, t_extract, t_zlib, r_test, r_extract;
  for (int i = 0; i < rounds; i++) {
    auto a = std::chrono::steady_clock::now();
    int rt = qv_bench_engine(fx.zip.c_str(), "tqq");
    auto b = std::chrono::steady_clock::now();
    int rx = qv_bench_engine(fx.zip.c_str(), "qqo");
    auto c = std::chrono::steady_clock::now();
    uint32_t zc = qv_bench_zlib(&fx.stream);
    auto d = std::chrono::steady_clock::now();
    if (rt != 0 || rx != 0 || zc != fx.crc) {
      fprintf(stderr, "bad run: test %d, extract %d, zlib crc %08x (want %08x)\n", rt, rx, zc,
              fx.crc);
      return 1;
    }
    t_test.push_back(Seconds(a, b));
    t_extract.push_back(Seconds(b, c));
    t_zlib.push_back(Seconds(c, d));
    r_test.push_back(t_test.back() / t_zlib.back());
    r_extract.push_back(t_extract.back() / t_zlib.back());
  }
  if (chdir(cwd) != 0) return 1;
  double mbytes = static_cast<double>(fx.size) / 1e6;
  printf("engine test (tqq):     %8.1f MB/s\n", mbytes / Median(t_test));
  printf("engine extract (qqo):  %8.1f MB/s\n", mbytes / Median(t_extract));
  printf("zlib inflate + crc32:  %8.1f MB/s\n", mbytes / Median(t_zlib));
  printf("median time ratio engine test / zlib:    %.3f\n", Median(r_test));
  printf("median time ratio engine extract / zlib: %.3f\n", Median(r_extract));
  Cleanup(fx);
  return 0;
}

// Runs this program under callgrind, counting only the named function.
long long Instructions(const char* self, const char* function, const std::vector<std::string>& args,
                       const std::string& dir) {
  std::string out = dir + "/callgrind." + function;
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<std::string> argv = {"valgrind",
                                     "--tool=callgrind",
                                     "--collect-atstart=no",
                                     std::string("--toggle-collect=") + function,
                                     "--callgrind-out-file=" + out,
                                     self};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& s : argv) cargv.push_back(s.data());
    cargv.push_back(nullptr);
    freopen("/dev/null", "w", stderr);
    execvp("valgrind", cargv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  std::ifstream f(out);
  std::string line;
  long long total = -1;
  while (std::getline(f, line))
    if (line.rfind("summary:", 0) == 0 || line.rfind("totals:", 0) == 0)
      total = std::atoll(line.c_str() + line.find(':') + 1);
  unlink(out.c_str());
  return total;
}

int Callgrind(const char* self, size_t mb) {
  Fixture fx = Prepare(mb << 20);
  std::string raw = fx.dir + "/mixed.raw";
  {
    std::ofstream f(raw, std::ios::binary);
    f.write(fx.stream.data(), static_cast<std::streamsize>(fx.stream.size()));
  }
  printf("entry: %zu bytes of mixed files, %zu bytes deflated (level 6)\n", fx.size,
         fx.stream.size());
  long long engine = Instructions(self, "qv_bench_engine", {"--run-engine", fx.zip}, fx.dir);
  long long zlib = Instructions(self, "qv_bench_zlib", {"--run-zlib", raw}, fx.dir);
  unlink(raw.c_str());
  Cleanup(fx);
  if (engine < 0 || zlib < 0) {
    fprintf(stderr, "valgrind --tool=callgrind did not run\n");
    return 1;
  }
  double n = static_cast<double>(fx.size);
  printf("engine test (tqq):     %6.2f instructions per output byte\n", engine / n);
  printf("zlib inflate + crc32:  %6.2f instructions per output byte\n", zlib / n);
  printf("ratio engine / zlib:   %6.3f\n", static_cast<double>(engine) / static_cast<double>(zlib));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && !strcmp(argv[1], "--run-engine")) return qv_bench_engine(argv[2], "tqq");
  if (argc == 3 && !strcmp(argv[1], "--run-zlib")) {
    std::ifstream f(argv[2], std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    std::string stream = ss.str();
    qv_bench_zlib(&stream);
    return 0;
  }
  if (argc >= 2 && !strcmp(argv[1], "--callgrind"))
    return Callgrind(argv[0], argc >= 3 ? static_cast<size_t>(atoi(argv[2])) : 5);
  size_t mb = argc >= 2 ? static_cast<size_t>(atoi(argv[1])) : 50;
  int rounds = argc >= 3 ? atoi(argv[2]) : 7;
  return Timing(mb ? mb : 50, rounds > 0 ? rounds : 7);
}
