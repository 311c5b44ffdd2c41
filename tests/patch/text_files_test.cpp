// Catches faults in reading the launcher's small text files: line endings
// that split or merge lines wrongly (CR LF, LF CR, LF LF, CR CR), blanks not
// dropped at the start of a line, 0xFF bytes kept, a full buffer that loses
// the rest of the line, profile keys matched as plain prefixes
// ('Quorvane 6.1' must not find 'Quorvane 6.10'), sections that do not end
// at the next '[', URL escapes decoded wrongly, and SourcePath values cut at
// the wrong quote.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "patch/patch.h"
#include "patch_test_support.h"

namespace {

// Reads a whole text the way the launcher's readers do: line after line
// until the stream is used up.
std::vector<std::string> ReadAllLines(const std::string& text, unsigned size) {
  // fmemopen takes a writable pointer and reads from that memory for as long as the stream is
  // open, so the const text is copied into a local string that outlives the stream.
  std::string data = text;
  FILE* stream = fmemopen(data.data(), data.size(), "r");
  std::vector<std::string> lines;
  std::vector<char> buffer(size);
  // The end is asked for before each read, and a fresh stream must not count as used up: that is
  // why the empty text still yields one empty line. After "a\nb\n" it must be reported once "b" is
  // read, or an extra empty line would follow.
  while (!ReadLineDone(stream)) {
    int n = ReadLine(stream, buffer.data(), size);
    // The returned count leaves out the terminator, and it would differ from strlen if a zero byte
    // got into the line.
    EXPECT_EQ(static_cast<size_t>(n), strlen(buffer.data()));
    lines.emplace_back(buffer.data());
  }
  fclose(stream);
  return lines;
}

// size is the whole buffer given to ReadLine, terminator included, so a line piece holds at most
// size - 1 characters.
struct LineCase {
  const char* name;
  std::string text;
  unsigned size;
  std::vector<std::string> lines;
};

// Two line-end characters in a row count as one line end, whatever their mix. In "a\n\n\nb" the
// first two end "a", the third ends an empty line, then "b" follows. With size 4, "abc\nxy" fills
// the buffer before the line feed is seen, so the next call meets only that line feed and gives
// "". The 0xFF literals are split because b and c are hexadecimal digits and would otherwise join
// the escape.
const LineCase kLineCases[] = {
    {"CR LF ends one line", "a\r\nb", 1024, {"a", "b"}},
    {"LF CR ends one line", "a\n\rb", 1024, {"a", "b"}},
    {"LF LF swallows the blank line", "a\n\nb", 1024, {"a", "b"}},
    {"CR CR swallows the blank line", "a\r\rb", 1024, {"a", "b"}},
    {"three LF leave one empty line", "a\n\n\nb", 1024, {"a", "", "b"}},
    {"CR LF CR LF leave one empty line", "a\r\n\r\nb", 1024, {"a", "", "b"}},
    {"final line feed adds no line", "a\nb\n", 1024, {"a", "b"}},
    {"leading blanks and tabs dropped", " \t  key=value\n\t\tnext", 1024, {"key=value", "next"}},
    {"inner and trailing blanks kept", "a b\t c \n", 1024, {"a b\t c "}},
    {"0xFF bytes dropped", "a\xff" "b\xff\n\xff" "c", 1024, {"ab", "c"}},
    {"full buffer leaves the rest for the next call", "abcdefg\nxy", 4, {"abc", "def", "g", "xy"}},
    {"line of exactly size - 1 characters leaves an empty rest", "abc\nxy", 4, {"abc", "", "xy"}},
    {"empty text", "", 1024, {""}},
};

TEST(ReadLine, LineEndingsBlanksAndBufferSize) {
  for (const LineCase& c : kLineCases) {
    EXPECT_EQ(c.lines, ReadAllLines(c.text, c.size)) << c.name;
  }
}

TEST(ReadLine, SizeOneStoresNothingAndConsumesNothing) {
  std::string data = "abc";
  FILE* stream = fmemopen(data.data(), data.size(), "r");
  // Starts as 'x' so that the check below proves the terminator was written.
  char buffer[1] = {'x'};
  EXPECT_EQ(0, ReadLine(stream, buffer, 1));
  EXPECT_EQ('\0', buffer[0]);
  // The first character is still unread, so the call took nothing from the stream.
  EXPECT_EQ('a', fgetc(stream));
  fclose(stream);
}

TEST(ReadLine, NoStreamGivesAnEmptyLine) {
  char buffer[8] = "junk";
  EXPECT_EQ(0, ReadLine(nullptr, buffer, sizeof buffer));
  EXPECT_STREQ("", buffer);
}

// A directory opened as a file fails every read without reaching its end;
// the reader must come back instead of waiting for an end that never comes.
TEST(ReadLine, ReadErrorEndsTheText) {
  TempDir dir;
  // On Linux fopen can open a directory for reading; it is the read that fails, setting the
  // stream's error flag and not its end-of-file flag.
  FILE* stream = fopen(dir.path.c_str(), "r");
  ASSERT_NE(nullptr, stream);
  char buffer[16];
  EXPECT_EQ(0, ReadLine(stream, buffer, sizeof buffer));
  // ReadLineDone has to report an error as well as the end, or a loop such as the one in
  // ReadAllLines would never finish.
  EXPECT_TRUE(ReadLineDone(stream));
  fclose(stream);
}

// value is compared only in rows where found is true.
struct ProfileCase {
  const char* name;
  std::string text;
  const char* key;
  bool found;
  const char* value;
};

const ProfileCase kProfileCases[] = {
    {"plain entry", "[Versions]\nQuorvane 6.1=file:///opt/q61\n", "Quorvane 6.1", true,
     "file:///opt/q61"},
    {"longer key is not the key", "[Versions]\nQuorvane 6.10=file:///a\n", "Quorvane 6.1", false, ""},
    {"longer key skipped, right key found", "[Versions]\nQuorvane 6.10=file:///a\nQuorvane 6.1=file:///b\n",
     "Quorvane 6.1", true, "file:///b"},
    {"white space before '='", "[Versions]\nQuorvane 6.1 \t =file:///c\n", "Quorvane 6.1", true,
     "file:///c"},
    {"space after '=' is part of the value", "[Versions]\nQuorvane 6.1= file:///d \n", "Quorvane 6.1",
     true, " file:///d "},
    {"key without '=' is skipped", "[Versions]\nQuorvane 6.1\nQuorvane 6.1=z\n", "Quorvane 6.1", true, "z"},
    {"entry in another section", "[Other]\nQuorvane 6.1=file:///x\n", "Quorvane 6.1", false, ""},
    {"second '[' ends the section", "[Versions]\n[Other]\nQuorvane 6.1=file:///x\n", "Quorvane 6.1",
     false, ""},
    {"section after another one", "[Other]\nQuorvane 6.1=x\n[Versions]\nQuorvane 6.1=y\n",
     "Quorvane 6.1", true, "y"},
    {"header compared over its length", "[Versions] ; installed\nQuorvane 6.1=y\n", "Quorvane 6.1",
     true, "y"},
    {"section name is case-sensitive", "[versions]\nQuorvane 6.1=y\n", "Quorvane 6.1", false, ""},
    {"key is case-sensitive", "[Versions]\nquorvane 6.1=y\n", "Quorvane 6.1", false, ""},
    {"leading tab before the key", "[Versions]\n\tQuorvane 6.1=y\n", "Quorvane 6.1", true, "y"},
    {"CR LF line ends", "[Versions]\r\nQuorvane 6.1=file:///e\r\nx=y\r\n", "Quorvane 6.1", true,
     "file:///e"},
    {"value may contain '='", "[Versions]\nk=a=b\n", "k", true, "a=b"},
    {"empty value", "[Versions]\nk=\n", "k", true, ""},
};

TEST(ReadStringFromProfile, SectionsAndKeys) {
  TempDir dir;
  std::string path = dir / "profile";
  for (const ProfileCase& c : kProfileCases) {
    WriteFile(path, c.text);
    char value[kPathSize] = "";
    EXPECT_EQ(c.found, ReadStringFromProfile(path.c_str(), "Versions", c.key, value, sizeof value))
        << c.name;
    if (c.found) {
      EXPECT_STREQ(c.value, value) << c.name;
    }
  }
}

TEST(ReadStringFromProfile, ValueCutToTheBuffer) {
  TempDir dir;
  WriteFile(dir / "profile", "[Versions]\nk=abcdefgh\n");
  // Five bytes hold four characters and the terminator, so "abcdefgh" becomes "abcd"; a cut value
  // still counts as found.
  char value[5];
  EXPECT_TRUE(ReadStringFromProfile((dir / "profile").c_str(), "Versions", "k", value, sizeof value));
  EXPECT_STREQ("abcd", value);
}

TEST(ReadStringFromProfile, MissingFile) {
  TempDir dir;
  // The preset text shows that a failed call leaves the caller's buffer alone.
  char value[16] = "untouched";
  EXPECT_FALSE(ReadStringFromProfile((dir / "none").c_str(), "Versions", "k", value, sizeof value));
  EXPECT_STREQ("untouched", value);
}

struct UrlCase {
  const char* url;
  const char* path;
};

const UrlCase kUrlCases[] = {
    {"file:///home/u/My%20Office", "/home/u/My Office"},
    {"file:///opt/q", "/opt/q"},
    {"file:///a%3Ab", "/a:b"},
    {"file:///%7euser", "/~user"},
    {"file:///%7Euser", "/~user"},
    {"   file:///x", "/x"},
    {"/plain/path", "/plain/path"},
    {"file:///a\r\n", "/a"},
    {"file:///a\rb", "/ab"},
    {"file://localhost/x", "localhost/x"},
    {"FILE:///x", "FILE:///x"},
    // A '%' without two hexadecimal digits stays as it is.
    {"file:///a%2", "/a%2"},
    {"file:///a%zz", "/a%zz"},
    {"file:///100%", "/100%"},
    {"file:///%41%42", "/AB"},
};

TEST(unEscapeStr, DecodesFileUrls) {
  for (const UrlCase& c : kUrlCases) {
    // unEscapeStr is given no size, so the caller must provide enough room.
    char out[kPathSize];
    int n = unEscapeStr(c.url, out);
    EXPECT_STREQ(c.path, out) << c.url;
    // The result is the decoded length: 3 for "/AB", not the length of the URL.
    EXPECT_EQ(static_cast<int>(strlen(c.path)), n) << c.url;
  }
}

struct InstDbCase {
  const char* name;
  std::string text;
  bool found;
  const char* value;
};

// The first SourcePath line decides, even when it is unusable: with one quote only, the search
// fails although the next line holds "/y". The value runs from the first quote to the last, so
// inner quotes are kept and the ';' behind them is not.
const InstDbCase kInstDbCases[] = {
    {"SourcePath with quotes", "Installation\nSourcePath = \"/net/q61\"\nEnd\n", true, "/net/q61"},
    {"SourcePath as the last line", "a\nb\nSourcePath = \"/net/last\"", true, "/net/last"},
    {"End before SourcePath", "a\nEnd\nSourcePath = \"/net/q61\"\n", false, ""},
    {"End with more text is no end", "End of header\nSourcePath = \"/n\"\n", true, "/n"},
    {"between first and last quote", "SourcePath = \"/a \"b\" c\";\n", true, "/a \"b\" c"},
    {"one quote only", "SourcePath = \"/x\nSourcePath = \"/y\"\n", false, ""},
    {"no quotes", "SourcePath = /x\n", false, ""},
    {"leading blanks dropped", "  \tSourcePath = \"/x\"\n", true, "/x"},
    {"case-sensitive key", "Sourcepath = \"/x\"\n", false, ""},
    {"key compared over ten characters", "SourcePathX = \"/y\"\n", true, "/y"},
    {"first SourcePath wins", "SourcePath = \"/first\"\nSourcePath = \"/second\"\n", true, "/first"},
    {"empty value", "SourcePath = \"\"\n", true, ""},
    {"no SourcePath", "a\nb\n", false, ""},
};

TEST(ReadInstDBInf, SourcePathLine) {
  TempDir dir;
  for (const InstDbCase& c : kInstDbCases) {
    // ReadInstDBInf gets only the directory; the file name instdb.ins is fixed.
    WriteFile(dir / "instdb.ins", c.text);
    char out[kPathSize] = "";
    EXPECT_EQ(c.found, ReadInstDBInf(dir.path.c_str(), out)) << c.name;
    if (c.found) {
      EXPECT_STREQ(c.value, out) << c.name;
    }
  }
}

TEST(ReadInstDBInf, MissingFile) {
  TempDir dir;
  char out[kPathSize] = "untouched";
  EXPECT_FALSE(ReadInstDBInf(dir.path.c_str(), out));
  EXPECT_STREQ("untouched", out);
}

TEST(GetHomeDir, CopiesHomeBounded) {
  RunResult r = RunInChild([] {
    // Room for seven characters and the terminator: "/home/someone" is cut to "/home/s", and the
    // call still reports success.
    char out[8];
    setenv("HOME", "/home/someone", 1);
    if (!GetHomeDir(out, sizeof out) || strcmp(out, "/home/s") != 0) return 1;
    unsetenv("HOME");
    // With HOME unset the call must fail and leave "keep" in place. The status tells the halves
    // apart: 1 for the bounded copy, 2 for this one.
    strcpy(out, "keep");
    if (GetHomeDir(out, sizeof out) || strcmp(out, "keep") != 0) return 2;
    return 0;
  });
  EXPECT_EQ(0, r.status);
}

}  // namespace
