// Catches MS-DOS times past 2038 wrapping into the past: an entry dated 2040
// stamped with a time in 1901, and -u or -f then keeping every existing file
// because it looks newer than the entry. The conversion must agree with the
// C library's own calendar over the whole DOS range (1980 to 2107, no leap
// day in 2100), in UTC and with a zone that has daylight saving time.
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "tests/unzip/unzip_test_util.h"
#include "unzip/unzip.h"

namespace {

using uztest::BuildZip;
using uztest::DosClock;
using uztest::DosDate;
using uztest::File;
using uztest::Member;
using uztest::ReadFile;

struct Stamp {
  int y, m, d, h, mi, s;
};

// What the C library makes of the same fields as local time.
time_t LibraryTime(const Stamp& t) {
  struct tm tm = {};
  tm.tm_year = t.y - 1900;
  tm.tm_mon = t.m - 1;
  tm.tm_mday = t.d;
  tm.tm_hour = t.h;
  tm.tm_min = t.mi;
  tm.tm_sec = t.s;
  tm.tm_isdst = -1;
  return mktime(&tm);
}

class FileTimes : public uztest::EngineTest {
 protected:
  int Unzip(const std::vector<Member>& m, const char* options) {
    return RunEngine("t.zip", BuildZip(m), "*", options);
  }
  uztest::ZoneGuard zone_{"UTC"};
};

const Stamp kStamps[] = {
    {1980, 1, 1, 0, 0, 0},     {2000, 3, 1, 0, 0, 0},     {2038, 1, 19, 3, 14, 6},
    {2038, 1, 19, 3, 14, 8},   {2040, 1, 1, 0, 0, 0},     {2040, 2, 29, 12, 0, 0},
    {2040, 7, 1, 12, 30, 58},  {2099, 12, 31, 23, 59, 58}, {2100, 2, 28, 0, 0, 0},
    {2100, 3, 1, 0, 0, 0},     {2101, 1, 1, 0, 0, 0},     {2104, 2, 29, 6, 0, 0},
    {2107, 12, 31, 23, 59, 58},
};

TEST_F(FileTimes, AgreeWithTheLibraryOverTheWholeRange) {
  for (const char* zone : {"UTC", "CET-1CEST,M3.5.0,M10.5.0/3", "EST5EDT,M3.2.0,M11.1.0"}) {
    zone_.Set(zone);
    for (const Stamp& t : kStamps) {
      SCOPED_TRACE(std::string(zone) + " " + std::to_string(t.y) + "-" + std::to_string(t.m) + "-" +
                   std::to_string(t.d));
      EXPECT_EQ(dos_to_unix_time(DosDate(t.y, t.m, t.d), DosClock(t.h, t.mi, t.s)), LibraryTime(t));
    }
  }
}

TEST_F(FileTimes, EntriesPast2038KeepTheirDate) {
  Member m2040 = File("in2040", "x");
  m2040.date = DosDate(2040, 1, 1);
  m2040.time = 0;
  Member m2107 = File("in2107", "y");
  m2107.date = DosDate(2107, 12, 31);
  m2107.time = DosClock(23, 59, 58);
  ASSERT_EQ(Unzip({m2040, m2107}, "qqo"), 0) << err_;
  EXPECT_EQ(uztest::StMtime("in2040"), 2208988800);  // 2040-01-01 00:00:00 UTC
  EXPECT_EQ(uztest::StMtime("in2107"), 4354819198);  // 2107-12-31 23:59:58 UTC
}

TEST_F(FileTimes, UpdateAndFreshenCompareDatesPast2038) {
  Member m = File("f", "new");
  m.date = DosDate(2040, 1, 1);
  m.time = 0;
  // An existing file from 2030 is older than the entry: replaced.
  uztest::WriteFile("f", "old");
  qvtest::SetTimes("f", 1893456000, 1893456000);  // 2030-01-01
  ASSERT_EQ(Unzip({m}, "qquo"), 0) << err_;
  EXPECT_EQ(ReadFile("f"), "new");
  uztest::WriteFile("f", "old");
  qvtest::SetTimes("f", 1893456000, 1893456000);
  ASSERT_EQ(Unzip({m}, "qqfo"), 0) << err_;
  EXPECT_EQ(ReadFile("f"), "new");
  // One from 2041 is newer: kept.
  uztest::WriteFile("f", "old");
  qvtest::SetTimes("f", 2240611200, 2240611200);  // 2041-01-01
  ASSERT_EQ(Unzip({m}, "qquo"), 0) << err_;
  EXPECT_EQ(ReadFile("f"), "old");
}

}  // namespace
