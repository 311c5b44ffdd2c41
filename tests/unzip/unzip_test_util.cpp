#include "tests/unzip/unzip_test_util.h"

#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "unzip/unzip.h"

namespace uztest {

namespace {

std::string TempRoot() {
  const char* t = getenv("TMPDIR");
  return t && *t ? t : "/tmp";
}

int RemoveOne(const char* path, const struct stat*, int type, struct FTW*) {
  // Only directories: chmod on a link would change whatever it points at.
  if (type == FTW_DP) chmod(path, 0700);
  return remove(path);
}

void Add16(std::string& s, uint16_t v) {
  s.push_back(static_cast<char>(v & 0xFF));
  s.push_back(static_cast<char>(v >> 8));
}

void Add32(std::string& s, uint32_t v) {
  Add16(s, static_cast<uint16_t>(v & 0xFFFF));
  Add16(s, static_cast<uint16_t>(v >> 16));
}

std::string MemberBytes(const Member& m) {
  if (m.raw) return m.raw_bytes;
  if (m.method == 8) return Deflate(m.data);
  return m.data;
}

}  // namespace

void TempDirTest::SetUp() {
  std::string tmpl = TempRoot() + "/uztest.XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  ASSERT_NE(mkdtemp(buf.data()), nullptr);
  dir_ = buf.data();
  char cwd[PATH_MAX];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  old_cwd_ = cwd;
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  KX_ResetState();
}

void TempDirTest::TearDown() {
  KX_ResetState();
  if (!old_cwd_.empty()) {
    EXPECT_EQ(chdir(old_cwd_.c_str()), 0);
  }
  if (!dir_.empty()) RemoveTree(dir_);
}

void RemoveTree(const std::string& path) {
  nftw(path.c_str(), RemoveOne, 16, FTW_DEPTH | FTW_PHYS);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

std::string Deflate(const std::string& data) {
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

uint32_t Crc32(const std::string& data) {
  return static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

void Put16(std::string& s, size_t at, uint16_t v) {
  s[at] = static_cast<char>(v & 0xFF);
  s[at + 1] = static_cast<char>(v >> 8);
}

void Put32(std::string& s, size_t at, uint32_t v) {
  Put16(s, at, static_cast<uint16_t>(v & 0xFFFF));
  Put16(s, at + 2, static_cast<uint16_t>(v >> 16));
}

std::string BuildZip(const std::vector<Member>& members, const ZipOptions& opts,
                     ZipLayout* layout) {
  std::vector<std::string> locals(members.size());
  std::vector<std::string> datas(members.size());
  for (size_t i = 0; i < members.size(); ++i) {
    const Member& m = members[i];
    datas[i] = MemberBytes(m);
    uint32_t crc = m.crc_set ? m.crc : Crc32(m.data);
    std::string& h = locals[i];
    h += "PK\x03\x04";
    h.push_back(static_cast<char>(m.version_needed));  // version needed
    h.push_back(static_cast<char>(m.version_host));
    Add16(h, m.flags);
    Add16(h, m.method);
    Add16(h, m.time);
    Add16(h, m.date);
    Add32(h, crc);
    Add32(h, static_cast<uint32_t>(datas[i].size()));
    Add32(h, static_cast<uint32_t>(m.data.size()));
    Add16(h, static_cast<uint16_t>(m.name.size()));
    Add16(h, static_cast<uint16_t>(m.extra.size()));
    h += m.name;
    h += m.extra;
    h += datas[i];
  }
  std::vector<size_t> order = opts.local_order;
  if (order.empty())
    for (size_t i = 0; i < members.size(); ++i) order.push_back(i);

  std::string body;
  std::vector<uint32_t> offsets(members.size());
  uint32_t base = opts.offsets_include_prefix ? static_cast<uint32_t>(opts.prefix.size()) : 0;
  for (size_t i : order) {
    offsets[i] = base + static_cast<uint32_t>(body.size());
    body += locals[i];
  }
  std::string central;
  for (size_t i = 0; i < members.size(); ++i) {
    const Member& m = members[i];
    uint32_t crc = m.crc_set ? m.crc : Crc32(m.data);
    central += "PK\x01\x02";
    central.push_back(20);  // version made by
    central.push_back(static_cast<char>(m.host));
    central.push_back(static_cast<char>(m.version_needed));
    central.push_back(static_cast<char>(m.version_host));
    Add16(central, m.flags);
    Add16(central, m.method);
    Add16(central, m.time);
    Add16(central, m.date);
    Add32(central, crc);
    Add32(central, static_cast<uint32_t>(datas[i].size()));
    Add32(central, static_cast<uint32_t>(m.data.size()));
    Add16(central, static_cast<uint16_t>(m.name.size()));
    Add16(central, static_cast<uint16_t>(m.extra.size()));
    Add16(central, static_cast<uint16_t>(m.comment.size()));
    Add16(central, 0);  // disk number start
    Add16(central, 0);  // internal attributes
    Add32(central, m.attributes);
    Add32(central, offsets[i]);
    central += m.name;
    central += m.extra;
    central += m.comment;
  }
  uint32_t central_offset = base + static_cast<uint32_t>(body.size());
  std::string end = "PK\x05\x06";
  Add16(end, 0);  // this disk
  Add16(end, 0);  // disk with the central directory
  Add16(end, static_cast<uint16_t>(members.size()));
  Add16(end, static_cast<uint16_t>(members.size()));
  Add32(end, static_cast<uint32_t>(central.size()));
  Add32(end, central_offset);
  Add16(end, static_cast<uint16_t>(opts.comment.size()));
  end += opts.comment;
  if (layout) {
    layout->local_offsets = offsets;
    layout->central_offset = central_offset;
    layout->central_size = static_cast<uint32_t>(central.size());
    layout->end_offset = static_cast<uint32_t>(opts.prefix.size() + body.size() + central.size());
  }
  return opts.prefix + body + central + end + opts.trailer;
}

CaptureOutput::CaptureOutput() {
  fflush(stdout);
  fflush(stderr);
  std::string o = TempRoot() + "/uzout.XXXXXX", e = TempRoot() + "/uzerr.XXXXXX";
  int fo = mkstemp(o.data()), fe = mkstemp(e.data());
  out_path_ = o;
  err_path_ = e;
  saved_out_ = dup(1);
  saved_err_ = dup(2);
  dup2(fo, 1);
  dup2(fe, 2);
  close(fo);
  close(fe);
}

void CaptureOutput::Stop() {
  if (stopped_) return;
  stopped_ = true;
  fflush(stdout);
  fflush(stderr);
  dup2(saved_out_, 1);
  dup2(saved_err_, 2);
  close(saved_out_);
  close(saved_err_);
  out = ReadFile(out_path_);
  err = ReadFile(err_path_);
  unlink(out_path_.c_str());
  unlink(err_path_.c_str());
}

CaptureOutput::~CaptureOutput() { Stop(); }

RunResult Run(const std::vector<std::string>& argv, const std::string& cwd,
              const std::string& input, const std::string& stdout_path) {
  RunResult r;
  int in[2], out[2], err[2];
  if (pipe(in) || pipe(out) || pipe(err)) return r;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    if (!stdout_path.empty()) {
      int fd = open(stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd < 0) _exit(125);
      dup2(fd, 1);
      close(fd);
    }
    dup2(err[1], 2);
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
    if (chdir(cwd.c_str()) != 0) _exit(126);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  size_t written = 0;
  int in_fd = in[1];
  if (input.empty()) {
    close(in_fd);
    in_fd = -1;
  } else {
    fcntl(in_fd, F_SETFL, O_NONBLOCK);
  }
  bool out_open = true, err_open = true;
  char buf[65536];
  while (out_open || err_open) {
    struct pollfd fds[3];
    int n = 0;
    if (out_open) fds[n++] = {out[0], POLLIN, 0};
    if (err_open) fds[n++] = {err[0], POLLIN, 0};
    if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
    if (poll(fds, static_cast<nfds_t>(n), -1) < 0 && errno != EINTR) break;
    for (int i = 0; i < n; ++i) {
      if (!fds[i].revents) continue;
      if (fds[i].fd == in_fd) {
        ssize_t w = write(in_fd, input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        if (w < 0 || written == input.size()) {
          close(in_fd);
          in_fd = -1;
        }
        continue;
      }
      ssize_t got = read(fds[i].fd, buf, sizeof buf);
      std::string& dst = fds[i].fd == out[0] ? r.out : r.err;
      if (got > 0) {
        dst.append(buf, static_cast<size_t>(got));
      } else {
        if (fds[i].fd == out[0]) out_open = false; else err_open = false;
      }
    }
  }
  if (in_fd >= 0) close(in_fd);
  close(out[0]);
  close(err[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

RunResult Kxunzip(const std::vector<std::string>& args, const std::string& cwd,
                  const std::string& input, const std::string& stdout_path) {
  std::vector<std::string> argv = {QV_KXUNZIP};
  argv.insert(argv.end(), args.begin(), args.end());
  return Run(argv, cwd, input, stdout_path);
}

void Python(const std::string& script, const std::string& cwd) {
  RunResult r = Run({"python3", "-c", script}, cwd);
  ASSERT_EQ(r.status, 0) << "python fixture failed:\n" << r.err;
}

std::string CorpusPath(const std::string& name) { return std::string(QV_CORPUS_DIR) + "/" + name; }

bool CorpusPresent() {
  struct stat st;
  return QV_CORPUS_DIR[0] != '\0' && stat(QV_CORPUS_DIR, &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace uztest
