#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>

#include "cmd/issuer.h"
#include "cmd/server.h"
#include "cmd/version.h"

namespace {

// Sets TZ for the life of the object and restores it after.
class ScopedZone {
 public:
  explicit ScopedZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ScopedZone() {
    if (saved_)
      setenv("TZ", saved_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

std::chrono::sys_seconds Utc(int year, int month, int day, int hour, int minute, int second) {
  std::tm fields{};
  fields.tm_year = year - 1900;
  fields.tm_mon = month - 1;
  fields.tm_mday = day;
  fields.tm_hour = hour;
  fields.tm_min = minute;
  fields.tm_sec = second;
  return std::chrono::sys_seconds(std::chrono::seconds(timegm(&fields)));
}

// A zone with daylight saving from the second Sunday of March to the first
// Sunday of November; the rule needs no time zone database.
constexpr char kEastern[] = "EST5EDT,M3.2.0,M11.1.0";

TEST(AddTenYearsLocalTest, CalendarArithmeticInTheLocalZone) {
  struct Case {
    const char* name;
    const char* zone;
    std::chrono::sys_seconds from;
    std::chrono::sys_seconds expected;
  } cases[] = {
      {"plain date", "UTC0", Utc(2026, 12, 15, 13, 46, 21), Utc(2036, 12, 15, 13, 46, 21)},
      // 29 February does not exist ten years later: the surplus day carries.
      {"leap day becomes 1 March", "UTC0", Utc(2024, 2, 29, 23, 59, 59), Utc(2034, 3, 1, 23, 59, 59)},
      {"leap day in a zone", kEastern, Utc(2028, 2, 29, 17, 0, 0), Utc(2038, 3, 1, 17, 0, 0)},
      // 8 March 2026 is summer time (UTC-4); 8 March 2036 is still winter time
      // (UTC-5): the local time of day is kept, so UTC moves by an hour.
      {"offset differs on the later date", kEastern, Utc(2026, 3, 8, 16, 0, 0), Utc(2036, 3, 8, 17, 0, 0)},
      // 02:30 on 9 March 2036 falls in the spring gap: the offset at 02:30 UTC
      // (UTC-5) gives 07:30 UTC, which is summer time, so UTC-4 is used.
      {"local time in the spring gap", kEastern, Utc(2026, 3, 9, 6, 30, 0), Utc(2036, 3, 9, 6, 30, 0)},
      // 01:30 on 2 November 2036 happens twice: the summer-time one is taken.
      {"local time in the autumn overlap", kEastern, Utc(2026, 11, 2, 6, 30, 0), Utc(2036, 11, 2, 5, 30, 0)},
      {"far side of the epoch", "UTC0", Utc(1965, 6, 1, 0, 0, 0), Utc(1975, 6, 1, 0, 0, 0)},
      // Whole seconds reach past the clock's nanosecond range (April 2262).
      {"across 2262", "UTC0", Utc(2255, 7, 1, 12, 0, 0), Utc(2265, 7, 1, 12, 0, 0)},
      {"leap day past 2262", kEastern, Utc(2264, 2, 29, 17, 0, 0), Utc(2274, 3, 1, 17, 0, 0)},
      {"into the year 10000", "UTC0", Utc(9990, 12, 16, 5, 0, 0), Utc(10000, 12, 16, 5, 0, 0)},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    ScopedZone zone(row.zone);
    EXPECT_EQ(cmd::AddTenYearsLocal(row.from), row.expected);
  }
}

TEST(VersionTest, StampedAsDateSecondsAndRevision) {
  if (std::string(PEMWRIGHT_VERSION_OVERRIDE).empty()) {
    static const std::regex kForm("^[0-9]{4}\\.[0-9]{2}\\.[0-9]{2}-[0-9]+-[0-9a-f]{40}$");
    EXPECT_TRUE(std::regex_match(cmd::Version, kForm)) << cmd::Version;
  } else {
    EXPECT_EQ(cmd::Version, PEMWRIGHT_VERSION_OVERRIDE);
  }
}

pki::x509::IpAddress V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, a, b, c, d};
}

TEST(IpAddressesTest, ConvertsEachTextInOrder) {
  const pki::x509::IpAddress loopback6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  struct Case {
    const char* name;
    std::vector<std::string> texts;
    std::vector<pki::x509::IpAddress> expected;
  } cases[] = {
      {"IPv4 in mapped form", {"10.0.0.1"}, {V4(10, 0, 0, 1)}},
      {"IPv6 loopback", {"::1"}, {loopback6}},
      {"mapped IPv6 equals IPv4", {"::ffff:10.0.0.1"}, {V4(10, 0, 0, 1)}},
      {"upper-case hex", {"::FFFF:A00:1"}, {V4(10, 0, 0, 1)}},
      {"order kept, duplicates kept", {"::1", "127.0.0.1", "::1"}, {loopback6, V4(127, 0, 0, 1), loopback6}},
      {"commas split one text", {"10.0.0.1,10.0.0.2", "::1"}, {V4(10, 0, 0, 1), V4(10, 0, 0, 2), loopback6}},
      {"no texts", {}, {}},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    auto addresses = cmd::ipAddresses(row.texts);
    ASSERT_TRUE(addresses.ok()) << addresses.error().message;
    EXPECT_EQ(*addresses, row.expected);
  }
}

TEST(IpAddressesTest, RejectsTextsThatAreNotAddresses) {
  struct Case {
    const char* name;
    std::string text;
    const char* error;
  } cases[] = {
      {"leading zero", "010.0.0.1", "invalid IP address \"010.0.0.1\""},
      {"three fields", "1.2.3", "invalid IP address \"1.2.3\""},
      {"field above 255", "256.1.1.1", "invalid IP address \"256.1.1.1\""},
      {"port", "1.2.3.4:443", "invalid IP address \"1.2.3.4:443\""},
      {"prefix length", "10.0.0.0/8", "invalid IP address \"10.0.0.0/8\""},
      {"zone suffix", "fe80::1%eth0", "invalid IP address \"fe80::1%eth0\""},
      {"percent first", "%1.2.3.4", "invalid IP address \"%1.2.3.4\""},
      {"no separator at all", "localhost", "invalid IP address \"localhost\""},
      {"IPv4 not last in IPv6", "1.2.3.4::", "invalid IP address \"1.2.3.4::\""},
      {"double ::", "1::2::3", "invalid IP address \"1::2::3\""},
      {"nine groups", "1:2:3:4:5:6:7:8:9", "invalid IP address \"1:2:3:4:5:6:7:8:9\""},
      {"space", " 10.0.0.1", "invalid IP address \" 10.0.0.1\""},
      {"empty piece after a comma", "10.0.0.1,", "invalid IP address \"\""},
      {"empty text", "", "invalid IP address \"\""},
      {"second piece bad", "10.0.0.1,x\n", "invalid IP address \"x\\n\""},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    auto addresses = cmd::ipAddresses({"127.0.0.1", row.text});
    ASSERT_FALSE(addresses.ok());
    EXPECT_EQ(addresses.error().message, row.error);
  }
}

}  // namespace
