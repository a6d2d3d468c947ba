// Date formatting in the C locale, independent of the process's locale (the
// window toolkit may switch it), with English month and day names.
#include <cstdio>

#include "platform/platform.hpp"

namespace vvt::platform {

namespace {

const char* const kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                               "July",    "August",   "September", "October", "November", "December"};
const char* const kDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

void append_number(std::string& out, long value, int width, char pad = '0') {
  // The sign is written before the padding and the width counts digits only, so -5 with width 2
  // gives "-05".
  std::string digits = std::to_string(value < 0 ? -value : value);
  if (value < 0) out += '-';
  if (static_cast<int>(digits.size()) < width) out.append(width - digits.size(), pad);
  out += digits;
}

}  // namespace

std::string format_date_time(const std::tm& tm, const char* pattern) {
  std::string out;
  // A month or weekday outside the tables gives no name at all instead of indexing past the
  // arrays; numeric fields are printed as stored.
  const bool month_ok = tm.tm_mon >= 0 && tm.tm_mon < 12;
  const bool day_ok = tm.tm_wday >= 0 && tm.tm_wday < 7;
  for (const char* p = pattern; *p != '\0'; ++p) {
    // A lone '%' at the very end of the pattern is copied as it is.
    if (*p != '%' || p[1] == '\0') {
      out += *p;
      continue;
    }
    ++p;
    switch (*p) {
      case 'B': if (month_ok) out += kMonths[tm.tm_mon]; break;
      // The abbreviation is the name's first three letters: "September" gives "Sep".
      case 'b': case 'h': if (month_ok) out.append(kMonths[tm.tm_mon], 3); break;
      case 'A': if (day_ok) out += kDays[tm.tm_wday]; break;
      case 'a': if (day_ok) out.append(kDays[tm.tm_wday], 3); break;
      case 'Y': append_number(out, tm.tm_year + 1900L, 4); break;  // at least four digits: "0999"
      // 2024 gives "24", and 2005 gives "05" through the padding.
      case 'y': append_number(out, (tm.tm_year + 1900L) % 100, 2); break;
      case 'm': append_number(out, tm.tm_mon + 1, 2); break;
      case 'd': append_number(out, tm.tm_mday, 2); break;
      case 'e': append_number(out, tm.tm_mday, 2, ' '); break;
      case 'j': append_number(out, tm.tm_yday + 1, 3); break;
      case 'H': append_number(out, tm.tm_hour, 2); break;
      // Hour 0 gives 12 and hour 13 gives 1, padded to "01".
      case 'I': append_number(out, tm.tm_hour % 12 == 0 ? 12 : tm.tm_hour % 12, 2); break;
      case 'M': append_number(out, tm.tm_min, 2); break;
      case 'S': append_number(out, tm.tm_sec, 2); break;
      case 'p': out += tm.tm_hour < 12 ? "AM" : "PM"; break;
      case 'F':
        // %F and %T reuse this function with fixed patterns, so their padding matches that of the
        // single fields.
        out += format_date_time(tm, "%Y-%m-%d");
        break;
      case 'T':
        out += format_date_time(tm, "%H:%M:%S");
        break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case '%': out += '%'; break;
      default:
        // Not one we know: kept as written.
        out += '%';
        out += *p;
        break;
    }
  }
  return out;
}

}  // namespace vvt::platform
