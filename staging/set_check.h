// The checks of an installation set, shared by the launcher's
// --installer-check (on itself), 'qvpack big' (before it writes) and
// 'qvpack verify' (on a packed installer): what the launcher needs of the set
// to install it, seen as the launcher sees it. They use the engine and
// nothing else of staging, so that the packaging tool can link them alone
// (library qv_set_check).
//
// The checks collect report lines without a prefix; the program that runs
// them puts its own in front ("qvpack big: ", "qvpack verify: ", the
// launcher's name). A problem means that the set cannot install as it
// stands; a warning names something an author most likely did not mean.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

// --- Report texts -----------------------------------------------------------
inline constexpr const char kCheckNoArchive[] =
    "the set has no f0_ archive: the launcher unpacks only members whose names begin with f0_";
inline constexpr const char kCheckNoSetup[] =
    "no f0_ archive holds a file 'setup' at its top level: the launcher starts the unpacked 'setup'";
inline constexpr const char kCheckNotZip[] = "member '%s' is not a ZIP archive: it ends in no end of central directory record";
inline constexpr const char kCheckEngineFails[] = "member '%s' fails the engine's test: result %d, %s";
inline constexpr const char kCheckNotWritten[] =
    "member '%s' holds entries that the engine cannot unpack: %d of them would not be written";
inline constexpr const char kCheckEngineWarns[] = "member '%s' passes the engine's test with a warning: result %d, %s";
inline constexpr const char kCheckEngineSays[] = " (engine: %s)";
inline constexpr const char kCheckSetupNotExecutable[] = "'setup' in '%s' carries no execute bits";
inline constexpr const char kCheckTwiceInSet[] =
    "file '%s' is in both '%s' and '%s': the second stops an unattended run at the engine's replace question";
inline constexpr const char kCheckTwiceInArchive[] =
    "file '%s' is twice in '%s': the second stops an unattended run at the engine's replace question";
inline constexpr const char kCheckNotUnpacked[] =
    "member '%s' does not begin with f0_: the launcher does not unpack it";
inline constexpr const char kCheckWrongCase[] =
    "member '%s' begins with '%.3s', not 'f0_': the launcher does not unpack it";
inline constexpr const char kCheckWarningWord[] = "warning: ";
// The packed form: volumes and the archive directory.
inline constexpr const char kCheckVolumeMissing[] = "'%s' is missing";
inline constexpr const char kCheckVolumeCutShort[] = "'%s' is cut short: %llu of %llu bytes";
inline constexpr const char kCheckVolumeTooLong[] =
    "'%s' has %llu bytes, more than the first volume's %llu: the launcher reads only its first %llu";
inline constexpr const char kCheckNotPlain[] =
    "member name '%s' is not a plain file name: the launcher cannot copy it out";
inline constexpr const char kCheckSameName[] =
    "two members are named '%s' ignoring case: the launcher only ever reads the first";
inline constexpr const char kCheckPastEnd[] = "member '%s' runs past the end of '%s'";
inline constexpr const char kCheckCannotCopy[] = "member '%s' cannot be copied out for its test: %s";
// The last line: the installer, the verdict, then what was looked at.
inline constexpr const char kCheckSummary[] = "'%s': %s: %s, %s in %s, %u of %s tested, %s";

struct SetCheck {
  std::vector<std::string> lines;  // in the order found; warnings carry kCheckWarningWord
  unsigned problems = 0;
  unsigned warnings = 0;
  unsigned archives = 0;  // f0_ members seen
  unsigned tested = 0;    // f0_ members the engine tested
  unsigned failed = 0;    // of these, the ones that failed
  std::string setupIn;    // label of the first archive with a top-level 'setup'
  std::map<std::string, std::string> fileIn;  // unpacked file name -> label of its archive
  std::set<std::string> memberNames;          // member names seen, in lower case
};

// One volume of a packed set as found on disk.
struct SetVolume {
  std::string path;
  int64_t size = -1;  // -1: missing
  bool bad = false;   // missing or short: the members in it are not tested
};

void AddProblem(SetCheck& check, const std::string& line);
void AddWarning(SetCheck& check, const std::string& line);
// printf into a string, for the report texts.
std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// True for the members the launcher unpacks: names that begin with "f0_".
bool IsSetArchive(const char* name);

// Looks at a member's name: warns about members the launcher leaves alone.
// Counts the f0_ archives.
void CheckMemberName(SetCheck& check, const std::string& name, const std::string& label);

// Checks the volumes' lengths against the directory: every volume but the
// last as long as the first (volumeSize), all of them together up to
// streamEnd. A missing or short volume is a problem and marked bad; a middle
// volume longer than the first is a warning. One file cut short is one
// volume that ends before streamEnd.
void CheckVolumeLengths(SetCheck& check, std::vector<SetVolume>& volumes, uint64_t volumeSize,
                        uint64_t streamEnd);

// Looks at one member of a packed set, in directory order: a name that an
// earlier member has already, ignoring case, is a problem (the launcher only
// ever reads the first); CheckMemberName; an f0_ member whose name is not a
// plain file name is a problem. True when the member is an f0_ archive to
// test.
bool AdmitMember(SetCheck& check, const std::string& name);

// The end of central directory record (PKWARE's APPNOTE): its signature, its
// fixed size, where the size and the offset of the central directory stand
// in it, and the longest comment that may follow it.
inline constexpr uint32_t kEndSignature = 0x06054b50;
inline constexpr size_t kEndRecordSize = 22;
inline constexpr size_t kEndCentralSize = 12, kEndCentralOffset = 16;
inline constexpr size_t kMaxComment = 0xffff;
// Where the last end record that lies whole in the n bytes begins, or -1
// (its signature is all that is looked at).
int64_t FindLastEndRecord(const uint8_t* bytes, size_t n);

// Whether the file ends in a ZIP archive at all: an end record in its last
// bytes. Catches a file packed as an f0_ member by mistake, which the engine
// would only describe at length.
bool HasEndRecord(const std::string& path);

// Tests an f0_ archive at path with the engine and lists it: a failed test is
// a problem, 'setup' and the file names are noted for the checks of the whole
// set. The engine's own words go into the report line, not to the console.
void CheckArchive(SetCheck& check, const std::string& path, const std::string& label);

// The checks of the whole set, once every member has been seen; the setup
// check needs every archive tested.
void FinishSetCheck(SetCheck& check);

// "1 member", "2 members".
std::string Counted(uint64_t n, const char* one, const char* many);

// "no problems", "2 problems, 1 warning".
std::string CheckVerdict(const SetCheck& check);
// "setup in 'f0_003'", "no setup found".
std::string CheckSetupPhrase(const SetCheck& check);
// The summary line of a packed installer's check (kCheckSummary), without a
// prefix.
std::string CheckSummary(const SetCheck& check, const std::string& installer, uint64_t members,
                         uint64_t bytes, uint64_t volumes);
