// The installation-set checks. The engine is the launcher's own, run in test
// mode with the quiet level the launcher uses; it writes its findings to the
// console, so they are caught in a temporary file and become part of the
// report line of the member they concern.
#include "staging/set_check.h"

#include <strings.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "common/common.h"
#include "unzip/unzip.h"

namespace {

constexpr int kHostVms = 2;
constexpr int kHostUnix = 3;
constexpr uint32_t kAnyExecuteBit = 0111;

// Runs fn with standard output and error going into a temporary file and
// returns what was written there, with every run of white space made one
// space: the engine pads its columns and none of its messages ends a line.
std::string Quietly(const std::function<void()>& fn) {
  FILE* sink = tmpfile();
  fflush(stdout);
  fflush(stderr);
  int savedOut = dup(STDOUT_FILENO), savedErr = dup(STDERR_FILENO);
  if (sink) {
    dup2(fileno(sink), STDOUT_FILENO);
    dup2(fileno(sink), STDERR_FILENO);
  }
  fn();
  fflush(stdout);
  fflush(stderr);
  dup2(savedOut, STDOUT_FILENO);
  dup2(savedErr, STDERR_FILENO);
  close(savedOut);
  close(savedErr);
  std::string text;
  if (!sink) return text;
  rewind(sink);
  bool space = false;
  for (int c; (c = fgetc(sink)) != EOF;) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      space = !text.empty();
    } else {
      if (space) text.push_back(' ');
      space = false;
      text.push_back(static_cast<char>(c));
    }
  }
  fclose(sink);
  return text;
}

}  // namespace

bool HasEndRecord(const std::string& path) {
  FILE* in = fopen(path.c_str(), "rb");
  if (!in) return true;  // the engine says why it cannot be read
  std::string tail(kEndRecordSize + kMaxComment, '\0');
  size_t got = 0;
  if (fseeko(in, 0, SEEK_END) == 0) {
    off_t size = ftello(in);
    off_t from = size > static_cast<off_t>(tail.size()) ? size - static_cast<off_t>(tail.size()) : 0;
    if (fseeko(in, from, SEEK_SET) == 0) got = fread(tail.data(), 1, tail.size(), in);
  }
  fclose(in);
  return FindLastEndRecord(reinterpret_cast<const uint8_t*>(tail.data()), got) >= 0;
}

int64_t FindLastEndRecord(const uint8_t* bytes, size_t n) {
  for (size_t i = n >= kEndRecordSize ? n - kEndRecordSize + 1 : 0; i-- > 0;)
    if (LoadLe32(bytes + i) == kEndSignature) return static_cast<int64_t>(i);
  return -1;
}

namespace {

// One file of an archive as the engine lists it.
struct Listed {
  std::string name;
  bool executable;
};
std::vector<Listed>* gpListing = nullptr;

// The engine calls this with its central record of the entry in hand; the
// mode is taken from it as the engine takes it when it extracts.
void CollectEntry(const char* name, uint32_t, int32_t) {
  int host = crec.version_made_by[1];
  bool modes = host == kHostUnix || host == kHostVms;
  gpListing->push_back({name, modes && ((crec.external_file_attributes >> 16) & kAnyExecuteBit) != 0});
}

void NoteFiles(SetCheck& check, const std::vector<Listed>& files, const std::string& label) {
  for (const Listed& f : files) {
    if (f.name.empty() || f.name.back() == '/') continue;  // directories may be shared
    if (f.name == "setup" && check.setupIn.empty()) {
      check.setupIn = label;
      if (!f.executable) AddWarning(check, Format(kCheckSetupNotExecutable, label.c_str()));
    }
    auto [it, fresh] = check.fileIn.emplace(f.name, label);
    if (fresh) continue;
    if (it->second == label)
      AddWarning(check, Format(kCheckTwiceInArchive, f.name.c_str(), label.c_str()));
    else
      AddWarning(check, Format(kCheckTwiceInSet, f.name.c_str(), it->second.c_str(), label.c_str()));
  }
}

}  // namespace

void AddProblem(SetCheck& check, const std::string& line) {
  check.lines.push_back(line);
  ++check.problems;
}

void AddWarning(SetCheck& check, const std::string& line) {
  check.lines.push_back(kCheckWarningWord + line);
  ++check.warnings;
}

std::string Format(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  char* text = nullptr;
  int n = vasprintf(&text, fmt, ap);
  va_end(ap);
  std::string s = n >= 0 ? std::string(text, static_cast<size_t>(n)) : std::string();
  free(text);
  return s;
}

bool IsSetArchive(const char* name) { return strncmp(name, "f0_", 3) == 0; }

void CheckMemberName(SetCheck& check, const std::string& name, const std::string& label) {
  if (IsSetArchive(name.c_str())) {
    ++check.archives;
    return;
  }
  // The patch list is read by the launcher itself, in any case.
  if (strcasecmp(name.c_str(), "patch.inf") == 0) return;
  if (strncasecmp(name.c_str(), "f0_", 3) == 0)
    AddWarning(check, Format(kCheckWrongCase, label.c_str(), name.c_str()));
  else
    AddWarning(check, Format(kCheckNotUnpacked, label.c_str()));
}

void CheckVolumeLengths(SetCheck& check, std::vector<SetVolume>& volumes, uint64_t volumeSize,
                        uint64_t streamEnd) {
  for (size_t k = 0; k < volumes.size(); ++k) {
    SetVolume& vol = volumes[k];
    bool last = k + 1 == volumes.size();
    uint64_t want = last ? streamEnd - k * volumeSize : volumeSize;
    uint64_t have = static_cast<uint64_t>(vol.size);
    if (vol.size < 0) {
      AddProblem(check, Format(kCheckVolumeMissing, vol.path.c_str()));
      vol.bad = true;
    } else if (have < want) {
      AddProblem(check, Format(kCheckVolumeCutShort, vol.path.c_str(), static_cast<unsigned long long>(have),
                               static_cast<unsigned long long>(want)));
      vol.bad = true;
    } else if (!last && have > volumeSize) {
      AddWarning(check, Format(kCheckVolumeTooLong, vol.path.c_str(), static_cast<unsigned long long>(have),
                               static_cast<unsigned long long>(volumeSize),
                               static_cast<unsigned long long>(volumeSize)));
    }
  }
}

bool AdmitMember(SetCheck& check, const std::string& name) {
  std::string folded = name;
  for (char& c : folded) c = AsciiLower(c);
  if (!check.memberNames.insert(folded).second) {
    AddProblem(check, Format(kCheckSameName, name.c_str()));
    return false;
  }
  CheckMemberName(check, name, name);
  if (!IsSetArchive(name.c_str())) return false;
  bool plain = !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
  if (!plain) AddProblem(check, Format(kCheckNotPlain, name.c_str()));
  return plain;
}

void CheckArchive(SetCheck& check, const std::string& path, const std::string& label) {
  ++check.tested;
  if (!HasEndRecord(path)) {
    AddProblem(check, Format(kCheckNotZip, label.c_str()));
    ++check.failed;
    return;
  }
  int result = PK_OK, notWritten = 0;
  std::string said = Quietly([&] {
    result = KXUnzip(path.c_str(), "*", "tqq", nullptr);
    notWritten = kx_entries_not_written;
  });
  std::string engine = said.empty() ? "" : Format(kCheckEngineSays, said.c_str());
  if (result > PK_WARN) {
    AddProblem(check, Format(kCheckEngineFails, label.c_str(), result, kx_result_text(result)) + engine);
    ++check.failed;
  } else if (notWritten > 0) {
    // Entries the engine skips (encrypted, an unknown method) pass its test
    // with a warning, but the launcher's run fails on them.
    AddProblem(check, Format(kCheckNotWritten, label.c_str(), notWritten) + engine);
    ++check.failed;
  } else if (result == PK_WARN)
    AddWarning(check, Format(kCheckEngineWarns, label.c_str(), result, kx_result_text(result)) + engine);

  std::vector<Listed> files;
  gpListing = &files;
  Quietly([&] { KXUnzipEnumFiles(path.c_str(), "*", CollectEntry, 0); });
  gpListing = nullptr;
  NoteFiles(check, files, label);
}

void FinishSetCheck(SetCheck& check) {
  if (check.archives == 0) {
    AddProblem(check, kCheckNoArchive);
    return;
  }
  // A damaged or untested archive may be the one that holds it.
  if (check.setupIn.empty() && check.tested == check.archives && check.failed == 0) AddProblem(check, kCheckNoSetup);
}

std::string Counted(uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string CheckVerdict(const SetCheck& check) {
  std::string verdict = check.problems == 0 ? "no problems" : Counted(check.problems, "problem", "problems");
  if (check.warnings) verdict += ", " + Counted(check.warnings, "warning", "warnings");
  return verdict;
}

std::string CheckSetupPhrase(const SetCheck& check) {
  return check.setupIn.empty() ? "no setup found" : "setup in '" + check.setupIn + "'";
}

std::string CheckSummary(const SetCheck& check, const std::string& installer, uint64_t members,
                         uint64_t bytes, uint64_t volumes) {
  return Format(kCheckSummary, installer.c_str(), CheckVerdict(check).c_str(),
                Counted(members, "member", "members").c_str(), Counted(bytes, "byte", "bytes").c_str(),
                Counted(volumes, "volume", "volumes").c_str(), check.tested,
                Counted(check.archives, "f0_ archive", "f0_ archives").c_str(), CheckSetupPhrase(check).c_str());
}
