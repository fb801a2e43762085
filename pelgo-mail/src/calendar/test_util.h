// Helpers shared by the calendar's tests.
#pragma once

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace pelgo::testing {

// One calendar with one event made of the given property lines.
inline std::string cal_text(const std::string& props, const std::string& uid = "UID:x\r\n") {
  return "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\n" + uid + props + "END:VEVENT\r\nEND:VCALENDAR\r\n";
}

inline std::string read_testdata(const std::string& name) {
  std::ifstream in(std::string(CALENDAR_TESTDATA) + "/" + name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::string show_day(std::chrono::sys_days d) {
  const std::chrono::year_month_day ymd{d};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  return buf;
}

// "YYYYMMDDTHHMMSS" read as UTC by the C library, in ms.
inline std::int64_t utc_ms(std::string_view v) {
  std::tm tm{};
  tm.tm_year = std::stoi(std::string(v.substr(0, 4))) - 1900;
  tm.tm_mon = std::stoi(std::string(v.substr(4, 2))) - 1;
  tm.tm_mday = std::stoi(std::string(v.substr(6, 2)));
  tm.tm_hour = std::stoi(std::string(v.substr(9, 2)));
  tm.tm_min = std::stoi(std::string(v.substr(11, 2)));
  tm.tm_sec = std::stoi(std::string(v.substr(13, 2)));
  return static_cast<std::int64_t>(timegm(&tm)) * 1000;
}

}  // namespace pelgo::testing
