// The version key and the newest-first order of installations.
#include <gtest/gtest.h>

#include "commands/scan.hpp"

namespace vvt {
namespace {

VersionKey year(std::uint32_t n) { return {VersionKind::Year, n}; }
VersionKey release(std::uint32_t n) { return {VersionKind::Release, n}; }
const VersionKey unknown{};

TEST(VersionSortKey, Table) {
  struct Case {
    const char* version;
    VersionKey key;
  };
  const Case cases[] = {
      {"2025", year(2025)},
      {"2025.1", year(2025)},          // only the text before the first "." counts
      {"2025.1.7", year(2025)},
      {"20", unknown},                 // too short for a year
      {"2025a", unknown},
      {"2025 Beta", unknown},
      {"99999", unknown},              // a year begins with 2
      {"4294967295", unknown},         // begins with 4
      {"2999999999", year(2999999999u)},
      {"20000000000", unknown},        // eleven digits: above 32 bits
      {"R", unknown},
      {"R26", release(26)},
      {"R26.3", release(26)},
      {"R+7", release(7)},
      {"R+", unknown},
      {"R++7", unknown},               // one "+" only
      {"R-3", unknown},                // "-" is not a sign
      {"R4294967295", release(4294967295u)},
      {"R4294967296", unknown},
      {"R20000000000", unknown},
      {"R007", release(7)},
      {"r26", unknown},
      {"S26", unknown},
      {"", unknown},
      {".5", unknown},
      {"\xEF\xBC\x92\xEF\xBC\x90\xEF\xBC\x92\xEF\xBC\x95", unknown},  // full-width digits are not digits
  };
  for (const auto& c : cases) {
    VersionKey key = version_sort_key(c.version);
    EXPECT_EQ(key.kind, c.key.kind) << c.version;
    EXPECT_EQ(key.number, c.key.number) << c.version;
  }
}

LvxInstallation record(std::string version, LaunchType type = LaunchType::LVX) {
  return {std::move(version), "exe", "", type};
}

std::vector<std::string> versions(const std::vector<LvxInstallation>& list) {
  std::vector<std::string> out;
  for (const auto& r : list) out.push_back(r.version);
  return out;
}

TEST(SortNewestFirst, YearsThenReleasesThenTheRestInFoundOrder) {
  std::vector<LvxInstallation> list = {record("2024"), record("2025.1"), record("2025.2"),
                                       record("R25"),  record("R26"),    record("S26")};
  sort_installations_newest_first(list);
  EXPECT_EQ(versions(list), (std::vector<std::string>{"2025.1", "2025.2", "2024", "R26", "R25", "S26"}));

  // Unknown keys never move ahead of anything and keep their own order;
  // numbers compare as unsigned values (2999999999 is above 2^31), not as text.
  list = {record("beta"), record("R9"), record("alpha"), record("R10"), record("20000"),
          record("2999999999"), record("2999"), record("R-1")};
  sort_installations_newest_first(list);
  EXPECT_EQ(versions(list),
            (std::vector<std::string>{"2999999999", "20000", "2999", "R10", "R9", "beta", "alpha", "R-1"}));
}

TEST(SortNewestFirst, RecordsOfOneFolderStayTogetherInProgramOrder) {
  std::vector<LvxInstallation> list = {record("R26", LaunchType::LVX), record("R26", LaunchType::CWServer),
                                       record("2025", LaunchType::LVX), record("2025", LaunchType::CWServer),
                                       record("2025", LaunchType::CWClient), record("R26", LaunchType::CWClient)};
  sort_installations_newest_first(list);
  std::vector<std::pair<std::string, LaunchType>> got;
  for (const auto& r : list) got.emplace_back(r.version, r.launch_type);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, LaunchType>>{{"2025", LaunchType::LVX},
                                                                  {"2025", LaunchType::CWServer},
                                                                  {"2025", LaunchType::CWClient},
                                                                  {"R26", LaunchType::LVX},
                                                                  {"R26", LaunchType::CWServer},
                                                                  {"R26", LaunchType::CWClient}}));
}

}  // namespace
}  // namespace vvt
