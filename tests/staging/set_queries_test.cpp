// Faults caught in the installer's own options, run as a user runs them on
// the built launcher, in big and in plain mode: info, list or check that
// misreport a set (a member, a size, the unpacked total, the archive with
// setup, a volume), that call a set sound when an archive is no ZIP, fails
// its CRC or holds bad data, when the installer was cut short or a volume is
// missing, or that stop at the first fault instead of naming each; an
// extract that writes the raw archives instead of the files, writes through
// a link planted in its target, follows a target that is itself a link,
// waits for an answer, or leaves a copy behind; and any of them that starts
// the setup program or leaves a staging directory under TMP.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "tests/launcher/harness.h"
#include "tests/support/test_support.h"

namespace {

using namespace qvtest;

// The ZIP format keeps the Unix mode in the upper 16 bits of the external attributes, hence the
// shift: 0100644 is 0x81A4 and becomes 0x81A40000. The mode includes the file type bits (0100000
// for a regular file), so a caller passes 0100755 for a program, not 0755.
ZipEntry File(const std::string& name, const std::string& data, uint32_t mode = 0100644, bool deflate = false) {
  ZipEntry e = deflate ? DeflatedEntry(name, data) : StoredEntry(name, data);
  e.external_attributes = mode << 16;
  return e;
}
// The name passed in must end in a slash: UnpackedOf tells directories from files by that last
// character alone.
ZipEntry Directory(const std::string& name) { return File(name, "", 040755); }

// Gives the plural for everything but one: "0 files", "1 file", "2 files". The expected texts
// depend on this, for example "1 problem" beside "2 warnings".
std::string Counted(uint64_t n, const std::string& one) {
  return std::to_string(n) + " " + one + (n == 1 ? "" : "s");
}

// The format must take the size first, as %llu with any width, then one or two %s. An argument
// without a conversion is ignored, so b may be left out when the format has a single %s. A line
// longer than 1023 characters would be cut, since snprintf never writes past the buffer.
std::string Printf(const char* fmt, unsigned long long size, const std::string& a, const std::string& b = "") {
  char line[1024];
  snprintf(line, sizeof line, fmt, size, a.c_str(), b.c_str());
  return line;
}

// The engine's words for a CRC that does not match.
std::string BadCrc(const std::string& found, const std::string& stored) {
  char text[64];
  // Both checksums are computed from the texts, so a test states the altered and the original
  // content and no number. The order matters: the content as it is now comes first, the content
  // the archive was built from second.
  snprintf(text, sizeof text, "Bad CRC %08x (should be %08x)", Crc32(found), Crc32(stored));
  return text;
}

// One archive of a test set: its name and entries.
struct Archive {
  std::string name;
  std::vector<ZipEntry> entries;
};

// Make builds an installer and records in names_ and big_ what it built; InfoHead, MemberLines and
// CheckSummary derive the expected output from those two and from the files on disk. Make
// therefore has to come before them, and a test that alters the installer afterwards must know
// which sizes they read. Tests start the launcher through Run, which adds the checks that hold for
// every option.
class SetQueries : public InstallSetTest {
 protected:
  void SetUp() override {
    InstallSetTest::SetUp();
    marker_ = set_.root + "/setup-ran";
    // The packed setup program leaves a trace if it is ever started: it appends to marker_, whose
    // absence Run checks after each launch.
    script_ = "#!/bin/sh\necho ran >> " + marker_ + "\n";
    // Two entries are deflated and the others stored, so both ways of unpacking are used.
    // README.txt has to stay stored: other tests find its text in the packed bytes and change a
    // letter there. The sizes, 25, the script's length, 14, 0 and 3001, appear again as literals
    // in Done and in the first test.
    good_ = {{"f0_001", {File("libkor.so.3.1.0", "runtime library stand-in\n")}},
             {"f0_002", {File("setup", script_, 0100755, true)}},
             {"f0_003",
              {File("README.txt", "Demo product.\n"), Directory("docs/"),
               File("docs/about.txt", std::string(3000, 'a') + "\n", 0100644, true)}}};
  }

  // Writes the archives into setDir_ (raw bytes for those in `raw`) and
  // makes the installer: big mode packs them without qvpack's checks, plain
  // mode puts them beside the plain launcher.
  void Make(const std::string& mode, const std::vector<Archive>& archives,
            const std::map<std::string, std::string>& raw = {}, const std::vector<std::string>& extra = {}) {
    // Tests call Make repeatedly, switching between modes and sets. Without emptying both
    // directories, an archive of the previous set would still lie beside the plain launcher and be
    // taken for a member of this one.
    RemoveTree(set_.inst);
    MakeDir(set_.inst);
    RemoveTree(setDir_);
    MakeDir(setDir_);
    names_.clear();
    std::vector<std::string> paths;
    for (const Archive& a : archives) {
      WriteFile(setDir_ + "/" + a.name, BuildZip(a.entries));
      names_.push_back(a.name);
    }
    // Raw members follow all archives, in the sorted order of the map, so "README" comes before
    // "patch.inf". The order of names_ is the order of packing, and MemberLines expects the
    // launcher to report members in it.
    for (const auto& [name, bytes] : raw) {
      WriteFile(setDir_ + "/" + name, bytes);
      names_.push_back(name);
    }
    for (const std::string& n : names_) paths.push_back(setDir_ + "/" + n);
    big_ = mode == "big";
    if (big_) {
      // Several sets are faulty on purpose, and the option lets them be packed all the same. The
      // extra arguments, such as a volume size, reach the packer in big mode only.
      std::vector<std::string> args = {"--no-check"};
      args.insert(args.end(), extra.begin(), extra.end());
      InstallBigLauncher(set_, paths, args);
    } else {
      // The substring starts at the last slash and keeps it, so "/f0_001" can be appended to the
      // directory without a separator.
      for (const std::string& p : paths) CopyFileTo(p, set_.inst + p.substr(p.rfind('/')), 0644);
      InstallPlainLauncher(set_);
    }
  }

  // Adds to every launch what no option may do: die by a signal, start the setup program or leave
  // something under TMP. The checks are EXPECT, not ASSERT, because GoogleTest's fatal assertions
  // return without a value and so cannot stand in a function that returns a result.
  RunResult Run(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    RunResult r = RunLauncher(set_, args, env);
    EXPECT_TRUE(r.exited) << "ended by signal " << r.signal;
    EXPECT_FALSE(Exists(marker_)) << "the setup program ran";
    EXPECT_EQ(ListDir(set_.tmp), std::vector<std::string>{}) << "left under TMP";
    return r;
  }

  std::string Self() const { return set_.Launcher(); }
  // A member's size: as packed, or as it lies beside the plain launcher.
  int64_t MemberSize(const std::string& name) const { return FileSize((big_ ? setDir_ : set_.inst) + "/" + name); }

  // What --installer-list prints for these archives.
  static std::string ListOf(const std::vector<Archive>& archives) {
    // One line per entry in the order of archives and entries, directories included with size 0.
    // The size is the uncompressed_size field, so an entry whose data a test replaces afterwards
    // is still expected with the size its header declares.
    std::string out;
    for (const Archive& a : archives)
      for (const ZipEntry& e : a.entries) out += Printf("%10llu  %s  %s\n", e.uncompressed_size, a.name, e.name);
    return out;
  }
  static std::string UnpackedOf(const std::vector<Archive>& archives) {
    uint64_t bytes = 0, files = 0;
    for (const Archive& a : archives)
      for (const ZipEntry& e : a.entries) {
        bytes += e.uncompressed_size;
        // Directories add neither to the files nor to the bytes: the good set has five entries but
        // counts four files. Every name must be non-empty, because back() on an empty string is
        // undefined.
        files += e.name.back() != '/';
      }
    return Counted(bytes, "byte") + " in " + Counted(files, "file") + " from " +
           Counted(archives.size(), "f0_ archive");
  }
  // The head of --installer-info, up to the member lines.
  std::string InfoHead() const {
    std::string head = std::string("mode:             ") + (big_ ? "big" : "plain") + "\n" +
                       "installer:        " + Self() + "\n" + "launcher version: " + QV_PROJECT_VERSION + "\n";
    // The size of the installer is read from the disk at this moment, so a test that edits the
    // file must call this while the file is still as the launcher saw it. It describes one
    // complete volume; the tests with a cut or split installer write out their own volume lines.
    if (big_)
      return head + "volumes:          1\n" + Printf("  %10llu  %s\n", FileSize(Self()), Self()) +
             "members:          " + std::to_string(names_.size()) + "\n";
    return head + "set directory:    " + set_.inst + "\n" + "archives:         " + std::to_string(names_.size()) +
           "\n";
  }
  // In big mode the sizes come from the files in setDir_, not from the installer. They remain the
  // full sizes even after a test has cut the installer short, which is what info should still
  // print from the set's directory. No notes such as "(not unpacked)" are added, so this suits
  // only sets made up of f0_ archives.
  std::string MemberLines() const {
    std::string out;
    for (const std::string& n : names_) out += Printf("  %10llu  %s%s\n", MemberSize(n), n, "");
    return out;
  }
  // The check's last line.
  std::string CheckSummary(const std::string& verdict, size_t tested, const std::string& setup) const {
    // Uses the number of names both as members and as f0_ archives, so it holds only when every
    // member is such an archive. The launcher's path comes twice: once as the prefix of the
    // message, once as the name of the set.
    std::string archives = Counted(names_.size(), "f0_ archive");
    if (big_)
      return Self() + ": '" + Self() + "': " + verdict + ": " + Counted(names_.size(), "member") + ", " +
             Counted(FileSize(Self()), "byte") + " in 1 volume, " + std::to_string(tested) + " of " + archives +
             " tested, " + setup + "\n";
    // A plain set has no single file to measure, so its byte count is the sum of the archives
    // beside the launcher, as they lie there now. An archive shortened by a test counts with its
    // shortened size.
    uint64_t bytes = 0;
    for (const std::string& n : names_) bytes += MemberSize(n);
    return Self() + ": '" + Self() + "': " + verdict + ": " + archives + " beside it, " + Counted(bytes, "byte") +
           ", " + std::to_string(tested) + " of them tested, " + setup + "\n";
  }

  // The extract's last line for the good set.
  std::string Done(const std::string& dir) const {
    // The terms are the sizes in good_: 25 for the library, the script, 14 for README.txt and 3001
    // for docs/about.txt. The entry docs/ is not counted among the 4 files. A change to good_ has
    // to be carried over here.
    return "4 files (" + Counted(25 + script_.size() + 14 + 3001, "byte") + ") from 3 f0_ archives extracted into " +
           dir + "\n";
  }

  std::string marker_, script_;
  std::vector<Archive> good_;
  // Names of the members in the order they were packed, raw ones last. Make refills it, and the
  // builders of expected text take their counts and lines from it.
  std::vector<std::string> names_;
  // The mode of the latest Make. It selects the form of the expected texts and the directory in
  // which member sizes are looked up.
  bool big_ = true;
};

// The extract's standard output: the heading, the dots of the console
// progress (how many depends on how far each report jumps) and the last line.
void ExpectExtractOutput(const std::string& out, const std::string& dir, const std::string& done) {
  std::string head = "extracting the installation set into " + dir + "\n";
  // The heading has to match before the dots are counted, since the search below starts at the
  // heading's length. A failed ASSERT leaves only this helper; the calling test goes on.
  ASSERT_EQ(out.substr(0, head.size()), head) << out;
  size_t dots = out.find_first_not_of('.', head.size());
  ASSERT_NE(dots, std::string::npos) << out;
  EXPECT_GT(dots, head.size()) << "no dots: " << out;
  // Here dots is a position in the output, so the number of dots is that position less the
  // heading's length. Between 1 and 20 are accepted, and the last comparison then requires a
  // newline, the closing line and nothing after it.
  EXPECT_LE(dots - head.size(), 20u) << out;
  EXPECT_EQ(out.substr(dots), "\n" + done);
}

TEST_F(SetQueries, EveryOptionOnAGoodSet) {
  for (const char* mode : {"big", "plain"}) {
    SCOPED_TRACE(mode);
    Make(mode, good_);
    RunResult info = Run({"--installer-info"});
    EXPECT_EQ(info.status, 0);
    EXPECT_EQ(info.err, "");
    EXPECT_EQ(info.out, InfoHead() + MemberLines() + "unpacked:         " + UnpackedOf(good_) + "\n" +
                            "setup:            in f0_002\n");

    RunResult list = Run({"--installer-list"});
    EXPECT_EQ(list.status, 0);
    EXPECT_EQ(list.err, "");
    EXPECT_EQ(list.out, ListOf(good_));
    // ListOf takes its sizes from the same entries the archives are built from, so a mistake in it
    // could go unseen. Spelling the lines out once, with 14, 0 and 3001 as literals, ties both the
    // helper and the launcher to fixed text.
    EXPECT_EQ(list.out, Printf("%10llu  %s  %s\n", 25, "f0_001", "libkor.so.3.1.0") +
                            Printf("%10llu  %s  %s\n", script_.size(), "f0_002", "setup") +
                            "        14  f0_003  README.txt\n"
                            "         0  f0_003  docs/\n"
                            "      3001  f0_003  docs/about.txt\n");

    RunResult check = Run({"--installer-check"});
    EXPECT_EQ(check.status, 0);
    EXPECT_EQ(check.err, "");
    EXPECT_EQ(check.out, CheckSummary("no problems", 3, "setup in 'f0_002'"));

    // Into a directory that does not exist yet, two levels deep.
    std::string out = set_.root + "/out/" + mode + "/files";
    RunResult extract = Run({"--installer-extract", out});
    EXPECT_EQ(extract.status, 0);
    EXPECT_EQ(extract.err, "");
    ExpectExtractOutput(extract.out, out, Done(out));
    std::vector<std::string> files = {"README.txt", "docs", "libkor.so.3.1.0", "setup"};
    EXPECT_EQ(ListDir(out), files);
    EXPECT_EQ(ReadFile(out + "/README.txt"), "Demo product.\n");
    EXPECT_TRUE(ReadFile(out + "/docs/about.txt") == std::string(3000, 'a') + "\n");
    EXPECT_EQ(ReadFile(out + "/setup"), script_);
    EXPECT_EQ(ModeOf(out + "/setup"), 0755u);
    // The umask can only be read by setting it, so it is set to 0 and put back at once. The
    // launcher inherits it, and the directories it creates are expected with 0755 less those bits:
    // 0755 under 022, 0700 under 077. Both levels are checked, since both had to be created.
    mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(ModeOf(set_.root + "/out/" + mode), 0755u & ~mask);
    EXPECT_EQ(ModeOf(out), 0755u & ~mask);
  }
}

// Each fault an author or a download can put into a set, as every option
// sees it. {self} stands for the launcher's name.
struct BadSet {
  // The table below fills these fields by position, so a field added or moved here shifts the
  // meaning of every row.
  const char* what;
  std::vector<std::string> check;  // the check's lines, without the prefix
  int checkStatus;
  std::string setupIn;             // in the check's summary; "" for none
  // Counts the archives the check reports as tested, whether or not they passed: a member that is
  // no ZIP archive is included, so that row expects 3 of 3.
  size_t tested;
  std::string listErr;             // what list and info write to standard error
  int listStatus;
  std::string extractErr;
  int extractStatus;
};

std::string Expand(const std::string& text, const std::string& self) {
  std::string s = text;
  // The 6 is the length of "{self}". Each turn replaces the first occurrence that is left, and the
  // loop ends when there is none; a launcher path that itself contained "{self}" would keep it
  // going forever.
  for (size_t at; (at = s.find("{self}")) != std::string::npos;) s.replace(at, 6, self);
  return s;
}

TEST_F(SetQueries, EachBadSetIsNamedByEveryOption) {
  std::string crcZip = BuildZip(good_[2].entries);
  // The letter is changed after the archive is built, so its headers still carry the CRC of "Demo
  // product." while the stored data reads "demo product.". The length stays the same and the
  // archive can still be listed.
  crcZip[crcZip.find("Demo product.")] = 'd';
  ZipEntry unknown = StoredEntry("y.txt", "y");
  unknown.method = 14;  // no decoder: the engine's test and its unpacking pass it over
  ZipEntry reserved = StoredEntry("x.txt", "x");
  reserved.method = 8;
  // In 0x07 the lowest bit, 1, marks the final block and the next two, 11, give type 3. The
  // explicit length of 2 is needed because the second byte is zero and would otherwise end the
  // string. The declared size and CRC remain those of "x".
  reserved.data = std::string("\x07\x00", 2);  // a deflate block of the reserved type 3
  // Extract is expected to fail with the same "cannot list" text as list, because it reads the
  // directories of the whole set before it unpacks. The loop below also compares against this
  // string to pick out the case in which nothing may have been written.
  const std::string notZip = "{self}: cannot list f0_bad (not a ZIP archive: it ends in no end of central directory record)\n";
  // A case pairs the expected results with the set that causes them. Contents that BuildZip would
  // not produce go into raw, under the member's name; the other faults are expressed as entries.
  struct Case {
    BadSet expect;
    std::vector<Archive> archives;
    std::map<std::string, std::string> raw;
  } cases[] = {
      {{"a member that is no ZIP archive",
        {"member 'f0_bad' is not a ZIP archive: it ends in no end of central directory record"}, 255,
        "setup in 'f0_002'", 3, notZip, 255, notZip, 255},
       {good_[0], good_[1]}, {{"f0_bad", std::string(3000, 'z')}}},
      {{"a stored entry whose CRC does not match",
        {"member 'f0_bad' fails the engine's test: result 103, an entry's crc does not match (engine: README.txt : " +
         BadCrc("demo product.\n", "Demo product.\n") + ")"},
        255, "setup in 'f0_002'", 3, "", 0, "{self}: cannot unpack f0_bad (error 103: an entry's crc does not match)\n",
        255},
       {good_[0], good_[1]}, {{"f0_bad", crcZip}}},
      {{"invalid deflated data",
        {"member 'f0_bad' fails the engine's test: result 2, error in the archive or an entry (engine: error: invalid "
         "compressed (deflated) data for x.txt)"},
        255, "setup in 'f0_002'", 3, "", 0,
        "  error:  invalid compressed (deflated) data for x.txt\n"
        "{self}: cannot unpack f0_bad (error 2: error in the archive or an entry)\n",
        255},
       {good_[0], good_[1], {"f0_bad", {reserved}}}, {}},
      {{"an entry the engine skips",
        {"member 'f0_skip' holds entries that the engine cannot unpack: 1 of them would not be written (engine: "
         "skipping: y.txt compression method 14)"},
        255, "setup in 'f0_002'", 3, "", 0,
        " skipping: y.txt                   compression method 14\n"
        "{self}: cannot unpack f0_skip (1 entries were not written)\n",
        255},
       {good_[0], good_[1], {"f0_skip", {File("z.txt", "z"), unknown}}}, {}},
      {{"no setup", {"no f0_ archive holds a file 'setup' at its top level: the launcher starts the unpacked 'setup'"},
        255, "", 2, "", 0, "", 0},
       {good_[0], good_[2]}, {}},
      {{"setup without execute bits", {"warning: 'setup' in 'f0_noexec' carries no execute bits"}, 0,
        "setup in 'f0_noexec'", 2, "", 0, "", 0},
       {good_[0], {"f0_noexec", {File("setup", "#!/bin/sh\n", 0100644)}}}, {}},
      {{"a file in two archives",
        {"warning: file 'README.txt' is in both 'f0_003' and 'f0_dup': the second stops an unattended run at the "
         "engine's replace question"},
        0, "setup in 'f0_002'", 4, "", 0, "", 0},
       {good_[0], good_[1], good_[2], {"f0_dup", {File("README.txt", "other\n")}}}, {}},
      {{"an empty archive",
        {"warning: member 'f0_empty' passes the engine's test with a warning: result 1, warning: something was odd or left "
         "out (engine: warning: zipfile is empty)"},
        0, "setup in 'f0_002'", 2, "warning:  zipfile is empty\n", 0, "warning:  zipfile is empty\n", 0},
       {good_[1], {"f0_empty", {}}}, {}},
  };
  for (const char* mode : {"big", "plain"}) {
    for (const Case& c : cases) {
      const BadSet& e = c.expect;
      SCOPED_TRACE(std::string(mode) + ": " + e.what);
      Make(mode, c.archives, c.raw);
      std::string lines;
      // Each expected line is counted by its prefix, and the verdict is put together from the
      // counts: one faulty member gives "1 problem", a lone warning gives "no problems, 1
      // warning". Problems go with exit status 255, while warnings alone leave it at 0.
      size_t problems = 0, warnings = 0;
      for (const std::string& l : e.check) {
        lines += Self() + ": " + l + "\n";
        (l.rfind("warning: ", 0) == 0 ? warnings : problems)++;
      }
      std::string verdict = problems ? Counted(problems, "problem") : "no problems";
      if (warnings) verdict += ", " + Counted(warnings, "warning");
      RunResult check = Run({"--installer-check"});
      EXPECT_EQ(check.status, e.checkStatus);
      EXPECT_EQ(check.err, "");
      EXPECT_EQ(check.out, lines + CheckSummary(verdict, e.tested, e.setupIn.empty() ? "no setup found" : e.setupIn));

      RunResult list = Run({"--installer-list"});
      EXPECT_EQ(list.status, e.listStatus);
      EXPECT_EQ(list.err, Expand(e.listErr, Self()));
      std::vector<Archive> listed = c.archives;
      // The archive with the altered letter is passed as raw bytes and so is not in c.archives,
      // but its directory is intact and list must show it like f0_003. The member that is no ZIP
      // archive has the same name, and its list status of 255 keeps it out.
      if (c.raw.count("f0_bad") && e.listStatus == 0) listed.push_back(Archive{"f0_bad", good_[2].entries});
      EXPECT_EQ(list.out, ListOf(listed));

      RunResult info = Run({"--installer-info"});
      EXPECT_EQ(info.status, e.listStatus);
      EXPECT_EQ(info.err, Expand(e.listErr, Self()));
      std::string all = UnpackedOf(listed);
      // When an archive cannot be read the total is only a lower bound. The text is then cut
      // before " from ", which leaves "N bytes in 2 files", and the number of unreadable archives
      // follows.
      std::string unpacked = e.listStatus == 0 ? all
                                               : "at least " + all.substr(0, all.find(" from ")) + "; 1 of " +
                                                     Counted(names_.size(), "f0_ archive") + " could not be read";
      // Takes the archive's name out of the check's wording. In "setup in 'f0_002'" the name
      // begins after 10 characters; of the 17 in all, 11 are not part of it, which leaves the 6 of
      // f0_002.
      std::string setup = !e.setupIn.empty() ? "in " + e.setupIn.substr(10, e.setupIn.size() - 11)
                          : e.listStatus      ? "not in the archives that could be read"
                                              : "none: no f0_ archive holds a top-level 'setup'";
      EXPECT_EQ(info.out, InfoHead() + MemberLines() + "unpacked:         " + unpacked + "\n" +
                              "setup:            " + setup + "\n");

      std::string out = set_.root + "/out";
      // The directory may hold the files of the previous case. It has to be gone for the later
      // test that a refused extract created nothing.
      RemoveTree(out);
      RunResult extract = Run({"--installer-extract", out});
      EXPECT_EQ(extract.status, e.extractStatus);
      EXPECT_EQ(extract.err, Expand(e.extractErr, Self()));
      if (e.extractErr == notZip) {
        EXPECT_FALSE(Exists(out)) << "written before the set was read";
      }
      if (e.extractStatus == 0) {
        EXPECT_NE(extract.out.find(" extracted into " + out + "\n"), std::string::npos);
      }
    }
  }
}

// Big mode only: members the launcher leaves alone, and directories that
// qvpack never writes (made by editing a packed one).
TEST_F(SetQueries, MembersTheLauncherDoesNotUnpackAndEditedDirectories) {
  Make("big", {good_[0], good_[1], {"F0_004", {File("b.txt", "b")}}},
       {{"README", "text\n"}, {"patch.inf", "Quorvane 6.1\n"}});
  RunResult info = Run({"--installer-info"});
  EXPECT_EQ(info.status, 0);
  // The lines are written out because MemberLines knows no notes. F0_004 is a sound archive, but
  // the prefix is matched with case, so it counts as not unpacked and adds nothing to the total
  // below.
  EXPECT_EQ(info.out, InfoHead() + Printf("  %10llu  %s%s\n", MemberSize("f0_001"), "f0_001") +
                          Printf("  %10llu  %s%s\n", MemberSize("f0_002"), "f0_002") +
                          Printf("  %10llu  %s%s\n", MemberSize("F0_004"), "F0_004", " (not unpacked)") +
                          "           5  README (not unpacked)\n"
                          "          13  patch.inf (patch list)\n"
                          "unpacked:         " + UnpackedOf({good_[0], good_[1]}) + "\n" +
                          "setup:            in f0_002\n");
  RunResult list = Run({"--installer-list"});
  EXPECT_EQ(list.out, ListOf({good_[0], good_[1]}));
  RunResult check = Run({"--installer-check"});
  EXPECT_EQ(check.status, 0);
  // CheckSummary would take all five members for f0_ archives, while only two are. The patch list
  // is a known kind of member and draws no warning, unlike README and F0_004.
  EXPECT_EQ(check.out, Self() + ": warning: member 'F0_004' begins with 'F0_', not 'f0_': the launcher does not unpack it\n" +
                           Self() + ": warning: member 'README' does not begin with f0_: the launcher does not unpack it\n" +
                           Self() + ": '" + Self() + "': no problems, 2 warnings: 5 members, " +
                           Counted(FileSize(Self()), "byte") + " in 1 volume, 2 of 2 f0_ archives tested, setup in 'f0_002'\n");
  std::string out = set_.root + "/out";
  EXPECT_EQ(Run({"--installer-extract", out}).status, 0);
  EXPECT_EQ(ListDir(out), (std::vector<std::string>{"libkor.so.3.1.0", "setup"}));

  struct Case {
    const char* what;
    // Both names must have the same length: the replacement overwrites bytes in the packed file,
    // and a different length would move everything behind it.
    std::string from, to;  // a name in the directory, rewritten in place
    std::string line;
    // How many archives are tested and how many the summary counts. The name with a slash still
    // counts as an archive but cannot be tested, giving 3 of 4; the second of two equal names is
    // not counted at all, giving 3 of 3.
    size_t tested, archives;
  } cases[] = {
      {"a name with a slash", "f0_abc", "f0_/bc",
       "member name 'f0_/bc' is not a plain file name: the launcher cannot copy it out", 3, 4},
      {"two names the same but for case", "f0_xyz", "f0_ABC",
       "two members are named 'f0_ABC' ignoring case: the launcher only ever reads the first", 3, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Make("big", {good_[0], good_[1], {"f0_abc", {File("x", "x")}}, {"f0_xyz", {File("y", "y")}}});
    std::string packed = ReadFile(Self());
    // The zero byte is part of the search, so it finds the name as the directory stores it,
    // terminated, and not a longer name that starts the same way.
    size_t at = packed.find(c.from + '\0');
    ASSERT_NE(at, std::string::npos);
    packed.replace(at, c.to.size(), c.to);
    WriteFile(Self(), packed, 0755);
    RunResult r = Run({"--installer-check"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, Self() + ": " + c.line + "\n" + Self() + ": '" + Self() + "': 1 problem: 4 members, " +
                         Counted(packed.size(), "byte") + " in 1 volume, " + std::to_string(c.tested) + " of " +
                         Counted(c.archives, "f0_ archive") + " tested, setup in 'f0_002'\n");
  }

  // A member whose size runs past the end of the file; the last entry still
  // ends where the file does.
  Make("big", {good_[0], good_[1]});
  std::string packed = ReadFile(Self());
  size_t name = packed.find(std::string("f0_001") + '\0');
  ASSERT_NE(name, std::string::npos);
  // The member's size is stored in the four bytes just before its name. Read as little-endian, the
  // new value is 0x000FFFFF, or 1048575. The length 4 is given because the last byte is zero and
  // would be lost from a plain literal.
  packed.replace(name - 4, 4, std::string("\xff\xff\x0f\x00", 4));
  WriteFile(Self(), packed, 0755);
  check = Run({"--installer-check"});
  EXPECT_EQ(check.status, 255);
  EXPECT_EQ(check.out, Self() + ": member 'f0_001' runs past the end of '" + Self() + "'\n" + Self() + ": '" + Self() +
                           "': 1 problem: 2 members, " + Counted(packed.size(), "byte") +
                           " in 1 volume, 1 of 2 f0_ archives tested, setup in 'f0_002'\n");
  list = Run({"--installer-list"});
  EXPECT_EQ(list.status, 255);
  EXPECT_EQ(list.err, Self() + ": cannot list f0_001 (its bytes run past the end of the installer)\n");
}

// A byte flipped inside an archive after packing: the directories still
// read, so info and list are as before; check and extract find the CRC.
TEST_F(SetQueries, AFlippedByte) {
  for (const char* mode : {"big", "plain"}) {
    SCOPED_TRACE(mode);
    Make(mode, good_);
    std::string file = big_ ? Self() : set_.inst + "/f0_003";
    std::string bytes = ReadFile(file);
    // Searches from the end, because in big mode the launcher's own bytes come before the set. In
    // plain mode the file is the archive itself. Only one letter changes, so all sizes and offsets
    // still hold.
    bytes[bytes.rfind("Demo product.")] = 'd';
    // The mode matters in big mode, where the file rewritten is the launcher about to be run.
    WriteFile(file, bytes, 0755);
    RunResult info = Run({"--installer-info"});
    EXPECT_EQ(info.status, 0);
    EXPECT_EQ(info.out, InfoHead() + MemberLines() + "unpacked:         " + UnpackedOf(good_) + "\n" +
                            "setup:            in f0_002\n");
    RunResult list = Run({"--installer-list"});
    EXPECT_EQ(list.status, 0);
    EXPECT_EQ(list.out, ListOf(good_));
    RunResult check = Run({"--installer-check"});
    EXPECT_EQ(check.status, 255);
    EXPECT_EQ(check.out, Self() + ": member 'f0_003' fails the engine's test: result 103, an entry's crc does not "
                                  "match (engine: README.txt : " +
                             BadCrc("demo product.\n", "Demo product.\n") + ")\n" +
                             CheckSummary("1 problem", 3, "setup in 'f0_002'"));
    RunResult extract = Run({"--installer-extract", set_.root + "/out"});
    EXPECT_EQ(extract.status, 255);
    EXPECT_EQ(extract.err, Self() + ": cannot unpack f0_003 (error 103: an entry's crc does not match)\n");
  }
}

// An installer cut short in a download: what lies before the cut is still
// listed and tested, what lies behind it is named, and extract writes
// nothing.
TEST_F(SetQueries, ACutCopy) {
  std::vector<Archive> set = good_;
  // The random data is stored uncompressed, so f0_big takes up over 200000 bytes. It sits between
  // f0_002 and f0_003, which gives the cut below two whole archives before it and one after it.
  set.insert(set.begin() + 2, Archive{"f0_big", {File("data.bin", RandomBytes(200000, 3))}});
  Make("big", set);
  std::string whole = ReadFile(Self());
  // f0_003 is far smaller than 100000 bytes, so removing that many takes all of it and part of
  // f0_big, whose remaining bytes are not enough to read it.
  size_t half = whole.size() - 100000;  // inside f0_big
  WriteFile(Self(), whole.substr(0, half), 0755);
  const std::string cut = "'" + Self() + "' is cut short: " + std::to_string(half) + " of " +
                          std::to_string(whole.size()) + " bytes";
  const std::string behind = Self() + ": cannot list f0_big (its bytes lie in a missing or short volume)\n" + Self() +
                             ": cannot list f0_003 (its bytes lie in a missing or short volume)\n";

  RunResult info = Run({"--installer-info"});
  EXPECT_EQ(info.status, 255);
  EXPECT_EQ(info.err, behind);
  // Info reports the cut in its volume lines rather than on standard error, which carries only the
  // archives it could not read. The member lines keep their full sizes, since these come from the
  // directory at the front of the set.
  EXPECT_EQ(info.out, "mode:             big\ninstaller:        " + Self() + "\nlauncher version: " + QV_PROJECT_VERSION +
                          "\nvolumes:          1 (one file, cut short)\n" +
                          Printf("  %10llu  %s (cut short: %s bytes expected)\n", half, Self(),
                                 std::to_string(whole.size())) +
                          "members:          4\n" + MemberLines() + "unpacked:         at least " +
                          Counted(25 + script_.size(), "byte") + " in 2 files; 2 of 4 f0_ archives could not be read\n" +
                          "setup:            in f0_002\n");

  RunResult list = Run({"--installer-list"});
  EXPECT_EQ(list.status, 255);
  EXPECT_EQ(list.err, Self() + ": " + cut + "\n" + behind);
  EXPECT_EQ(list.out, ListOf({good_[0], good_[1]}));

  RunResult check = Run({"--installer-check"});
  EXPECT_EQ(check.status, 255);
  EXPECT_EQ(check.err, "");
  // The byte count is the size the installer should have, not what is left of it. The cut is one
  // problem; the two archives behind it show up only as untested and are not counted again.
  EXPECT_EQ(check.out, Self() + ": " + cut + "\n" + Self() + ": '" + Self() + "': 1 problem: 4 members, " +
                           Counted(whole.size(), "byte") + " in 1 volume, 2 of 4 f0_ archives tested, setup in 'f0_002'\n");

  RunResult extract = Run({"--installer-extract", set_.root + "/out"});
  EXPECT_EQ(extract.status, 255);
  EXPECT_EQ(extract.out, "");
  EXPECT_EQ(extract.err, Self() + ": " + cut + "\n");
  EXPECT_FALSE(Exists(set_.root + "/out"));

  // Plain mode: an archive beside the launcher cut to half has lost its end
  // record.
  Make("plain", good_);
  std::string archive = ReadFile(set_.inst + "/f0_003");
  // A ZIP archive is read from its end record, so losing the second half makes the whole archive
  // unreadable, even the entries whose data is still there.
  WriteFile(set_.inst + "/f0_003", archive.substr(0, archive.size() / 2));
  const std::string noZip = Self() + ": cannot list f0_003 (not a ZIP archive: it ends in no end of central directory record)\n";
  info = Run({"--installer-info"});
  EXPECT_EQ(info.status, 255);
  EXPECT_EQ(info.err, noZip);
  list = Run({"--installer-list"});
  EXPECT_EQ(list.status, 255);
  EXPECT_EQ(list.err, noZip);
  EXPECT_EQ(list.out, ListOf({good_[0], good_[1]}));
  check = Run({"--installer-check"});
  EXPECT_EQ(check.status, 255);
  EXPECT_EQ(check.out, Self() + ": member 'f0_003' is not a ZIP archive: it ends in no end of central directory record\n" +
                           CheckSummary("1 problem", 3, "setup in 'f0_002'"));
  extract = Run({"--installer-extract", set_.root + "/out"});
  EXPECT_EQ(extract.status, 255);
  EXPECT_EQ(extract.err, noZip);
  EXPECT_FALSE(Exists(set_.root + "/out"));

  // Cut inside the directory: nothing to read, as for a run.
  Make("big", set);
  // The set's directory begins right after the launcher program, whose size is that of SETUP_BIN,
  // so ten bytes more end inside the directory. The launcher itself is complete and still runs.
  WriteFile(Self(), whole.substr(0, FileSize(SETUP_BIN) + 10), 0755);
  for (const char* option : {"--installer-info", "--installer-list", "--installer-check"}) {
    SCOPED_TRACE(option);
    RunResult r = Run({option});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, Self() + ": cannot open archivefile " + Self() + "\n");
  }
}

// A set in volumes: whole, every option reads across the boundary; with a
// volume missing, each option names it.
TEST_F(SetQueries, ASplitSetWithAVolumeMissing) {
  std::vector<Archive> set = good_;
  set.insert(set.begin() + 2, Archive{"f0_big", {File("data.bin", RandomBytes(200000, 4))}});
  Make("big", set);
  uint64_t total = FileSize(Self());
  // The set is packed once in a single file just to learn its total size. Leaving 150000 bytes for
  // the second volume puts the boundary inside f0_big, because the small f0_003 is all that
  // follows its 200000 bytes.
  uint64_t volume = total - 150000;  // f0_big runs on into volume 1, which holds f0_003
  Make("big", set, {}, {"--volume-size", std::to_string(volume)});
  // From here on Self() must name the first volume, which is the file to start and the prefix of
  // every message. The mode is set as well so that it can be executed.
  set_.exe = set_.inst + "/setup-000.bin";
  chmod(Self().c_str(), 0755);
  const std::string v0 = Self(), v1 = set_.inst + "/setup-001.bin";
  ASSERT_EQ(ListDir(set_.inst), (std::vector<std::string>{"setup-000.bin", "setup-001.bin"}));

  RunResult list = Run({"--installer-list"});
  EXPECT_EQ(list.status, 0);
  EXPECT_EQ(list.err, "");
  EXPECT_EQ(list.out, ListOf(set));
  RunResult check = Run({"--installer-check"});
  EXPECT_EQ(check.status, 0);
  EXPECT_EQ(check.out, v0 + ": '" + v0 + "': no problems: 4 members, " + Counted(total, "byte") +
                           " in 2 volumes, 4 of 4 f0_ archives tested, setup in 'f0_002'\n");
  std::string out = set_.root + "/out";
  RunResult extract = Run({"--installer-extract", out});
  EXPECT_EQ(extract.status, 0) << extract.err;
  // This file's archive lies across the two volumes, so equal content shows that the parts were
  // joined in the right order and without a gap.
  EXPECT_TRUE(ReadFile(out + "/data.bin") == set[2].entries[0].data);

  std::string second = ReadFile(v1);
  unlink(v1.c_str());
  const std::string missing = v0 + ": '" + v1 + "' is missing\n";
  const std::string behind = v0 + ": cannot list f0_big (its bytes lie in a missing or short volume)\n" + v0 +
                             ": cannot list f0_003 (its bytes lie in a missing or short volume)\n";
  RunResult info = Run({"--installer-info"});
  EXPECT_EQ(info.status, 255);
  EXPECT_EQ(info.err, behind);
  EXPECT_NE(info.out.find("volumes:          2\n" + Printf("  %10llu  %s\n", volume, v0) + "           -  " + v1 +
                          " (missing: " + std::to_string(total - volume) + " bytes expected)\nmembers:          4\n"),
            std::string::npos)
      << info.out;
  list = Run({"--installer-list"});
  EXPECT_EQ(list.status, 255);
  EXPECT_EQ(list.err, missing + behind);
  EXPECT_EQ(list.out, ListOf({good_[0], good_[1]}));
  check = Run({"--installer-check"});
  EXPECT_EQ(check.status, 255);
  // As with a cut file, the total and the number of volumes describe the complete set, and the
  // missing volume is the single problem.
  EXPECT_EQ(check.out, missing + v0 + ": '" + v0 + "': 1 problem: 4 members, " + Counted(total, "byte") +
                           " in 2 volumes, 2 of 4 f0_ archives tested, setup in 'f0_002'\n");
  // The earlier extract filled this directory. It has to go first, or its existence would say
  // nothing about the refused run.
  RemoveTree(out);
  extract = Run({"--installer-extract", out});
  EXPECT_EQ(extract.status, 255);
  EXPECT_EQ(extract.err, missing);
  EXPECT_FALSE(Exists(out));

  // A volume cut short is named as such.
  WriteFile(v1, second.substr(0, 1000), 0644);
  check = Run({"--installer-check"});
  EXPECT_EQ(check.status, 255);
  // Only the first line is compared, up to and including its newline. The expected size is what
  // the first volume leaves over, 150000 bytes.
  EXPECT_EQ(check.out.substr(0, check.out.find('\n') + 1), v0 + ": '" + v1 + "' is cut short: 1000 of " +
                                                               std::to_string(total - volume) + " bytes\n");
}

// --- Extract into directories that hold something already -------------------------

class ExtractTarget : public SetQueries {
 protected:
  void SetUp() override {
    SetQueries::SetUp();
    out_ = set_.root + "/out";
    victim_ = set_.root + "/victim";
    MakeDir(out_);
    MakeDir(victim_);
    // The name is the same as that of a file in the set, so an extract that went through a link to
    // this directory would overwrite it and be noticed.
    WriteFile(victim_ + "/README.txt", "not yours\n", 0644);
  }
  std::string out_, victim_;
};

TEST_F(ExtractTarget, APlantedLinkIsReplacedNeverFollowed) {
  for (const char* mode : {"big", "plain"}) {
    SCOPED_TRACE(mode);
    Make(mode, good_);
    // The first pass turns the links into regular files. Without a fresh directory the symlink
    // calls of the second pass would fail because the names are taken.
    RemoveTree(out_);
    MakeDir(out_);
    ASSERT_EQ(symlink((victim_ + "/README.txt").c_str(), (out_ + "/README.txt").c_str()), 0);
    // This link leads to a file that does not exist. Opening it for writing would create that
    // file, so the test looks for "none" afterwards; the other link covers overwriting a file that
    // is there.
    ASSERT_EQ(symlink((victim_ + "/none").c_str(), (out_ + "/setup").c_str()), 0);
    RunResult r = Run({"--installer-extract", out_});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(ReadFile(victim_ + "/README.txt"), "not yours\n");
    EXPECT_FALSE(Exists(victim_ + "/none"));
    EXPECT_FALSE(IsDir(out_ + "/README.txt"));
    EXPECT_EQ(ReadFile(out_ + "/README.txt"), "Demo product.\n");
    EXPECT_EQ(ReadFile(out_ + "/setup"), script_);
  }
}

TEST_F(ExtractTarget, ALinkedDirectoryIsNotEntered) {
  Make("big", good_);
  // A link where the set has a directory: the engine refuses the directory
  // and the file in it.
  ASSERT_EQ(symlink(victim_.c_str(), (out_ + "/docs").c_str()), 0);
  RunResult r = Run({"--installer-extract", out_});
  EXPECT_EQ(r.status, 255);
  // The engine ends its first message without a newline, so the two run together in the expected
  // text. There is one for the directory entry and one for the file below it, and the run fails
  // with the engine's error 2.
  EXPECT_EQ(r.err, "mapname:  conversion of [docs/] failedmapname:  conversion of [docs/about.txt] failed\n" +
                       Self() + ": cannot unpack f0_003 (error 2: error in the archive or an entry)\n");
  EXPECT_EQ(ListDir(victim_), std::vector<std::string>{"README.txt"});

  // The target itself a link: refused before anything is written.
  std::string link = set_.root + "/link";
  ASSERT_EQ(symlink(victim_.c_str(), link.c_str()), 0);
  // With a slash at the end the system resolves the link and reports the directory behind it, so
  // looking at the name exactly as given would miss the link. The message must repeat the target
  // as it was typed, slashes included.
  for (const std::string& target : {link, link + "/", link + "//"}) {
    SCOPED_TRACE(target);
    r = Run({"--installer-extract", target});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, Self() + ": will not extract into " + target +
                         ": it is a symbolic link; give the directory it leads to\n");
    EXPECT_EQ(ListDir(victim_), std::vector<std::string>{"README.txt"});
  }
  // A file where the directory should be.
  WriteFile(set_.root + "/file", "x");
  r = Run({"--installer-extract", set_.root + "/file/sub"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, Self() + ": cannot create the directory " + set_.root + "/file/sub (Not a directory)\n");
}

// Files already there are replaced without a question, so a run with its
// standard input closed (a script, a service) neither waits nor skips.
TEST_F(ExtractTarget, ReplacesWhatIsThereWithStandardInputClosed) {
  for (const char* mode : {"big", "plain"}) {
    SCOPED_TRACE(mode);
    Make(mode, good_);
    RemoveTree(out_);
    MakeDirs(out_ + "/docs");
    WriteFile(out_ + "/README.txt", "old\n");
    WriteFile(out_ + "/docs/about.txt", "old\n");
    // A file the set does not contain: the extract may replace its own names but must not clear
    // the directory.
    WriteFile(out_ + "/mine.txt", "kept\n");
    SpawnOptions options;
    // Descriptor 0 is standard input. A question put to the user could get no answer here, so the
    // old files are replaced only if nothing is asked.
    options.closed = {0};
    // Run cannot close descriptors, so the program is started directly with its own path as the
    // first argument. Run's checks on the marker and on TMP are therefore repeated at the end of
    // the loop.
    RunResult r = RunProgramWith(Self(), {Self(), "--installer-extract", out_}, LauncherEnv(set_.tmp), set_.inst,
                                 options);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    ExpectExtractOutput(r.out, out_, Done(out_));
    EXPECT_EQ(ReadFile(out_ + "/README.txt"), "Demo product.\n");
    EXPECT_TRUE(ReadFile(out_ + "/docs/about.txt") == std::string(3000, 'a') + "\n");
    EXPECT_EQ(ReadFile(out_ + "/mine.txt"), "kept\n");
    EXPECT_FALSE(Exists(marker_));
    EXPECT_EQ(ListDir(set_.tmp), std::vector<std::string>{});
  }
}

// The copies the engine reads go to TMP; where TMP cannot take them the
// option says so instead of reading something else.
TEST_F(SetQueries, ATemporaryDirectoryThatIsNotThere) {
  Make("big", good_);
  RunResult r = RunLauncher(set_, {"--installer-list"}, {"TMP=" + set_.root + "/gone"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "");
  // Each of the three archives gets its own line: the failure to copy one does not stop the
  // attempt at the next. Nothing is listed on standard output.
  EXPECT_EQ(r.err, Self() + ": cannot copy f0_001 into the temporary directory " + set_.root +
                       "/gone (No such file or directory)\n" + Self() +
                       ": cannot copy f0_002 into the temporary directory " + set_.root +
                       "/gone (No such file or directory)\n" + Self() +
                       ": cannot copy f0_003 into the temporary directory " + set_.root +
                       "/gone (No such file or directory)\n");
}

}  // namespace
