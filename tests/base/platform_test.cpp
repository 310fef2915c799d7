/*
 * Time conversion, zone offset, zeroing and random bytes are called twice, once as the base::posix
 * fallback and once as the base function that the build uses, and both must meet the same
 * expectations. Renaming goes through base::RenameAt alone, where kPosixFallbacks picks the
 * outcome to expect from an exchange. The zone test changes TZ for the whole process and the
 * rename tests work in a fresh temporary folder; a destructor and TearDown undo these.
 */
#include "base/platform.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

struct TimeRow {
  const char* name;
  int year, month, day, hour, minute, second;  // month 1-based, as written
  std::time_t want;
};

// std::tm counts years from 1900 and months from 0, so month 13 of 2023 becomes tm_year 123 and
// tm_mon 12, which TimeGm has to carry into January 2024.
std::tm Fields(const TimeRow& row) {
  std::tm fields{};
  fields.tm_year = row.year - 1900;
  fields.tm_mon = row.month - 1;
  fields.tm_mday = row.day;
  fields.tm_hour = row.hour;
  fields.tm_min = row.minute;
  fields.tm_sec = row.second;
  return fields;
}

// The fallback's calendar arithmetic and the call that the build uses, on
// the dates that the validity code meets and the carries it relies on.
TEST(PlatformTest, TimeGmReadsFieldsAsUtcAndCarriesOver) {
  const TimeRow rows[] = {
      {"the epoch", 1970, 1, 1, 0, 0, 0, 0},
      {"a second before the epoch", 1969, 12, 31, 23, 59, 59, -1},
      {"a leap day", 2000, 2, 29, 12, 0, 0, 951825600},
      {"29 February of a common year is 1 March", 2023, 2, 29, 0, 0, 0, 1677628800},
      {"month 13 is January of the next year", 2023, 13, 1, 0, 0, 0, 1704067200},
      {"month 0 is December of the year before", 2024, 0, 1, 0, 0, 0, 1701388800},
      {"day 0 is the last of the month before", 2024, 3, 0, 0, 0, 0, 1709164800},
      {"past the end of nanosecond time points", 2262, 6, 1, 0, 0, 0, 9227692800},
      {"the last second of year 9999", 9999, 12, 31, 23, 59, 59, 253402300799},
      {"a century that is not a leap year", 2100, 2, 29, 0, 0, 0, 4107542400},
  };
  for (const TimeRow& row : rows) {
    SCOPED_TRACE(row.name);
    std::tm fallback = Fields(row);
    EXPECT_EQ(base::posix::TimeGm(&fallback), row.want);
    // Built afresh, since the first call has normalised its own copy, which would hide a carry
    // that this call gets wrong.
    std::tm used = Fields(row);
    EXPECT_EQ(base::TimeGm(&used), row.want);
    // Both normalise the fields as timegm does.
    std::tm want{};
    const std::time_t instant = row.want;
    gmtime_r(&instant, &want);
    EXPECT_EQ(fallback.tm_year, want.tm_year);
    EXPECT_EQ(fallback.tm_mon, want.tm_mon);
    EXPECT_EQ(fallback.tm_mday, want.tm_mday);
    EXPECT_EQ(fallback.tm_wday, want.tm_wday);
    EXPECT_EQ(used.tm_mon, want.tm_mon);
    EXPECT_EQ(used.tm_mday, want.tm_mday);
  }
}

// Sets TZ for the test's duration; POSIX zone rules, so no zone files are
// needed.
class ZoneScope {
 public:
  explicit ZoneScope(const char* zone) {
    const char* old = std::getenv("TZ");
    // Tells an unset TZ from an empty one, so that the destructor can restore either.
    had_ = old != nullptr;
    // Copied because the setenv below may invalidate the pointer from getenv.
    if (had_) old_ = old;
    setenv("TZ", zone, 1);
    // localtime_r need not reread TZ by itself, so tzset has to follow each change.
    tzset();
  }
  ~ZoneScope() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

TEST(PlatformTest, UtcOffsetOfFollowsTheZoneAndItsChanges) {
  struct Row {
    const char* name;
    const char* zone;
    std::time_t when;
    long want;
  };
  // A POSIX rule names what to add to local time to reach UTC, so its sign is the reverse of the
  // offset: CET-1 gives 3600, and EST5 gives -18000, or -14400 in daylight time.
  const Row rows[] = {
      {"UTC", "UTC0", 1700000000, 0},
      {"central Europe in winter", "CET-1CEST,M3.5.0,M10.5.0/3", 1704067200, 3600},
      {"central Europe in summer", "CET-1CEST,M3.5.0,M10.5.0/3", 1719792000, 7200},
      {"a half-hour zone", "<+0530>-5:30", 1700000000, 19800},
      {"west of Greenwich in summer", "EST5EDT,M3.2.0,M11.1.0", 1719792000, -14400},
      {"before the epoch", "EST5EDT,M3.2.0,M11.1.0", -86400 * 365, -18000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Lives for one pass of the loop, so a row's zone is undone before the next row starts.
    ZoneScope zone(row.zone);
    std::tm local{};
    ASSERT_NE(localtime_r(&row.when, &local), nullptr);
    EXPECT_EQ(base::posix::UtcOffsetOf(local, row.when), row.want);
    EXPECT_EQ(base::UtcOffsetOf(local, row.when), row.want);
  }
}

TEST(PlatformTest, SecureZeroClearsEveryByte) {
  std::array<unsigned char, 77> fallback;
  std::array<unsigned char, 77> used;
  fallback.fill(0xa5);
  used.fill(0x5a);
  // Leaves out one byte at each end: of the 77 bytes, indexes 1 to 75 are cleared, while 0 and 76
  // must keep their fill.
  base::posix::SecureZero(fallback.data() + 1, fallback.size() - 2);
  base::SecureZero(used.data() + 1, used.size() - 2);
  for (size_t i = 1; i + 1 < fallback.size(); ++i) {
    ASSERT_EQ(fallback[i], 0) << i;
    ASSERT_EQ(used[i], 0) << i;
  }
  // Only the bytes asked for.
  EXPECT_EQ(fallback.front(), 0xa5);
  EXPECT_EQ(fallback.back(), 0xa5);
  EXPECT_EQ(used.front(), 0x5a);
  EXPECT_EQ(used.back(), 0x5a);
}

TEST(PlatformTest, RandomBytesFillTheBuffer) {
  // 32 bytes from a working source repeat, or stay zero, with negligible
  // probability.
  for (auto draw : {base::posix::RandomBytes, base::RandomBytes}) {
    std::array<unsigned char, 32> a{};
    std::array<unsigned char, 32> b{};
    ASSERT_TRUE(draw(a.data(), a.size()));
    ASSERT_TRUE(draw(b.data(), b.size()));
    EXPECT_NE(a, b);
    EXPECT_NE(a, (std::array<unsigned char, 32>{}));
  }
}

class RenameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An array, because mkdtemp writes the chosen name over the Xs in place.
    char pattern[] = "/tmp/pemwright-platform-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    path_ = pattern;
    dir_ = open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir_, 0);
    Write("a", "first");
    Write("b", "second");
  }
  void TearDown() override {
    unlinkat(dir_, "a", 0);
    unlinkat(dir_, "b", 0);
    close(dir_);
    rmdir(path_.c_str());
  }
  // A failed ASSERT here returns from Write alone; its caller goes on.
  void Write(const char* name, const std::string& text) {
    const int fd = openat(dir_, name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
  }
  // Any failure to open reads as "(missing)", and an empty file or a failed read as an empty
  // string. At most 64 bytes come back, enough for the short texts used here.
  std::string Read(const char* name) {
    const int fd = openat(dir_, name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "(missing)";
    char buffer[64];
    const ssize_t got = read(fd, buffer, sizeof buffer);
    close(fd);
    return std::string(buffer, got > 0 ? static_cast<size_t>(got) : 0);
  }

  std::string path_;
  int dir_ = -1;
};

TEST_F(RenameTest, ReplacesTheTarget) {
  ASSERT_EQ(base::RenameAt(dir_, "a", "b", 0), 0);
  EXPECT_EQ(Read("a"), "(missing)");
  EXPECT_EQ(Read("b"), "first");
  // The first rename took "a" away, so the same call now finds no source. The errno value is the
  // return value itself.
  EXPECT_EQ(base::RenameAt(dir_, "a", "b", 0), ENOENT);
}

// Linux swaps two names in one call (on file systems that can, as /tmp's
// can here); POSIX has no such call, and the fallback says so with ENOSYS,
// leaving both names as they were, so that the caller keeps the old file by
// a hard link instead.
TEST_F(RenameTest, ExchangesTwoNamesWhereTheSystemCan) {
  const int error = base::RenameAt(dir_, "a", "b", base::kRenameExchange);
  if (base::kPosixFallbacks) {
    EXPECT_EQ(error, ENOSYS);
    EXPECT_EQ(Read("a"), "first");
    EXPECT_EQ(Read("b"), "second");
  } else {
    ASSERT_EQ(error, 0);
    EXPECT_EQ(Read("a"), "second");
    EXPECT_EQ(Read("b"), "first");
  }
}

}  // namespace
