// scan_lvx_installations through the dispatcher, over a program-files folder
// of desktop-program stand-ins and a preference root.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <tuple>

#include "support/support.hpp"

namespace vvt::test {
namespace {

namespace os = platform;

// Program file names copied into installation folders. The expected rows list application, then
// server, then client within one folder, whatever order the names are copied in.
const char* const kApp = "Lumivex.exe";
const char* const kServer = "Lumivex Crewcast Server.exe";
const char* const kClient = "Lumivex Crewcast Client.exe";

// Members initialise in declaration order, so each path is built from the ones above it. The two
// environment overrides point the scan's program-files root and preference root at this temporary
// tree.
struct Sandbox {
  TempDir dir;
  std::string program_files = dir.join("Program Files");
  std::string app_data = dir.join("AppData");
  std::string varnix = os::join_path(app_data, "Varnix");
  std::shared_ptr<RecordingApp> app = std::make_shared<RecordingApp>();
  ScopedEnv pf{"ProgramFiles", program_files};
  ScopedEnv ad{"APPDATA", app_data};

  Sandbox() { EXPECT_TRUE(os::create_dir_all(program_files)); }

  // Creates a folder under the program-files root and copies the same executable into it under
  // each given name. An empty list leaves an empty folder, which the scan does not count as an
  // installation.
  std::string install(const std::string& folder, std::initializer_list<const char*> programs) {
    std::string path = os::join_path(program_files, folder);
    EXPECT_TRUE(os::create_dir_all(path));
    for (const char* program : programs) EXPECT_TRUE(os::copy_file(standin_path("lumivex"), os::join_path(path, program)));
    return path;
  }

  // Creates a preference folder under the preference root. Its name is the installation folder's
  // name plus suffixes such as "_AB", "_AB_s" or "_AB_c".
  std::string prefs(const std::string& name) {
    std::string path = os::join_path(varnix, name);
    EXPECT_TRUE(os::create_dir_all(path));
    return path;
  }

  // Runs the command with no arguments and expects exactly one answer. A failed scan still
  // answers, with ok false, so callers check ok themselves.
  Answer scan() {
    Answer answer = invoke(app, "scan_lvx_installations");
    EXPECT_TRUE(answer.answered);
    EXPECT_EQ(answer.answer_count, 1);
    return answer;
  }
};

// (version, executable_path, app_data_path, launch_type) of each record.
using Row = std::tuple<std::string, std::string, std::string, std::string>;

// Turns each record into a tuple so a whole result compares with one EXPECT_EQ. A non-array value,
// as on an error, yields no rows after the ok check has logged the raw reply.
std::vector<Row> rows(const Answer& answer) {
  std::vector<Row> out;
  EXPECT_TRUE(answer.ok) << answer.raw;
  if (!answer.value.is_array()) return out;
  for (const auto& r : answer.value) {
    out.emplace_back(r.at("version").get<std::string>(), r.at("executable_path").get<std::string>(),
                     r.at("app_data_path").get<std::string>(), r.at("launch_type").get<std::string>());
  }
  return out;
}

std::vector<std::string> versions(const Answer& answer) {
  std::vector<std::string> out;
  for (const auto& r : rows(answer)) out.push_back(std::get<0>(r));
  return out;
}

TEST(Scan, NewestFirstAndEqualKeysInListingOrder) {
  Sandbox s;
  for (const char* v : {"2024", "2025.1", "2025.2", "R25", "R26", "S26"}) s.install(std::string("Varnix Lumivex ") + v, {kApp});
  // 2025.1 and 2025.2 share their key: they keep the order the folder lists them in.
  std::vector<std::string> years;
  auto listing = os::read_dir(s.program_files);
  ASSERT_TRUE(listing);
  // The folder is read in the platform's own listing order, which fixes the expected order of the
  // two tied folders. Entries that failed to read are skipped.
  for (const auto& e : *listing) {
    if (e && (e->file_name == "Varnix Lumivex 2025.1" || e->file_name == "Varnix Lumivex 2025.2")) {
      // The folder prefix is 15 characters long, so the 2025.1 folder yields "2025.1", the version
      // the scan reports for it.
      years.push_back(e->file_name.substr(15));
    }
  }
  ASSERT_EQ(years.size(), 2u);
  // Numbered years come first, newest first, then R names from R26 down to R25, and the S folder
  // last.
  EXPECT_EQ(versions(s.scan()), (std::vector<std::string>{years[0], years[1], "2024", "R26", "R25", "S26"}));
}

TEST(Scan, ProgramsOfAFolderAndTheirPreferenceFolders) {
  Sandbox s;
  // The names are copied client first. The expected rows still begin with the application, so the
  // order within a folder comes from the scan.
  std::string all = s.install("Varnix Lumivex 2025", {kClient, kServer, kApp});
  std::string client_only = s.install("Varnix Lumivex R7", {kClient});
  // A folder under a program's name counts as the program.
  s.install("Varnix Lumivex R6", {});
  // A directory under the application's name takes the place of the file.
  ASSERT_TRUE(os::create_dir_all(os::join_path(os::join_path(s.program_files, "Varnix Lumivex R6"), kApp)));
  // Preference folders pair with programs by suffix: none for the application, "_s" for the
  // server, "_c" for the client. The "_x" folder matches no program and appears in no row.
  std::string app_prefs = s.prefs("Varnix Lumivex 2025_AB");
  std::string server_prefs = s.prefs("Varnix Lumivex 2025_AB_s");
  std::string client_prefs = s.prefs("Varnix Lumivex 2025_AB_c");
  s.prefs("Varnix Lumivex 2025_AB_x");
  // The text between the version and the program suffix may be anything, here "Q".
  std::string r7_prefs = s.prefs("Varnix Lumivex R7_Q_c");

  // Keeps the scan's console output out of the test log.
  ConsoleCapture quiet;
  // R6 has no preference folder, so its preference path is empty. R7 is listed before R6, newest
  // first.
  EXPECT_EQ(rows(s.scan()),
            (std::vector<Row>{
                {"2025", os::join_path(all, kApp), app_prefs, "LVX"},
                {"2025", os::join_path(all, kServer), server_prefs, "CWServer"},
                {"2025", os::join_path(all, kClient), client_prefs, "CWClient"},
                {"R7", os::join_path(client_only, kClient), r7_prefs, "CWClient"},
                {"R6", os::join_path(os::join_path(s.program_files, "Varnix Lumivex R6"), kApp), "", "LVX"},
            }));
}

TEST(Scan, WhatIsNotAnInstallationFolder) {
  Sandbox s;
  s.install("Varnix Lumivex 2025 Varnix Lumivex Beta", {kApp});  // every prefix goes from the version
  s.install("Varnix LumivexR9", {kApp});                         // no blank needed after the start
  s.install("varnix lumivex 2026", {kApp});                      // case counts
  s.install("Common Files", {kApp});
  s.install("Varnix Lumivex 2027", {});                          // no program in it
  write_text_file(os::join_path(s.program_files, "Varnix Lumivex 2028"), "a file");
  // Only the first two folders are reported. The lowercase name, the other folder, the empty
  // folder and the plain file are all left out.
  auto got = versions(s.scan());
  std::sort(got.begin(), got.end());  // both Unknown: their order is the listing's
  // The R9 folder has no blank after the prefix, so nothing is cut and its whole name becomes its
  // version.
  EXPECT_EQ(got, (std::vector<std::string>{"2025 Beta", "Varnix LumivexR9"}));
}

TEST(Scan, ALinkNamedLikeAnInstallationIsNotListed) {
  Sandbox s;
  s.install("Varnix Lumivex 2025", {kApp});
  // A link (a junction on Windows) named like an installation is not followed,
  // even though its target holds a program.
  TempDir elsewhere;
  ASSERT_TRUE(os::copy_file(standin_path("lumivex"), elsewhere.join(kApp)));
  // The link's target does hold the application, so only the scan's refusal to follow links keeps
  // 2030 out of the result.
  auto link = os::create_dir_link(elsewhere.path(), os::join_path(s.program_files, "Varnix Lumivex 2030"));
#ifdef _WIN32
  // wine 8 has no junctions on its own drives (ERROR_NOT_SUPPORTED).
  if (!link && link.error().code == 50) GTEST_SKIP() << "no junctions here: " << link.error().message;
#endif
  ASSERT_TRUE(link) << link.error().message;

  EXPECT_EQ(versions(s.scan()), (std::vector<std::string>{"2025"}));
}

TEST(Scan, NothingFoundIsAnError) {
  Sandbox s;
  s.install("Common Files", {kApp});
  s.install("Varnix Lumivex 2027", {});
  Answer answer = s.scan();
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.error(), "No Lumivex installations found.");

  // A program-files root that does not exist gives the same error, not a separate one.
  ScopedEnv missing_root("ProgramFiles", s.dir.join("no such folder"));
  answer = s.scan();
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.error(), "No Lumivex installations found.");
}

TEST(Scan, WithoutAppDataEveryRecordHasNoPreferenceFolder) {
  for (bool unset : {true, false}) {
    Sandbox s;
    s.install("Varnix Lumivex 2025", {kApp, kServer});
    s.prefs("Varnix Lumivex 2025_AB");
    s.prefs("Varnix Lumivex 2025_AB_s");
    // Runs once with APPDATA removed and once with it set to an empty string. Both must give the
    // same rows and the same console lines.
    ScopedEnv no_app_data("APPDATA", unset ? std::nullopt : std::optional<std::string>(""));
    ConsoleCapture console;
    auto got = rows(s.scan());
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(std::get<2>(got[0]), "");
    EXPECT_EQ(std::get<2>(got[1]), "");
    // One preference search is logged per program, each with that program's suffix, and each
    // returns an empty path.
    EXPECT_EQ(console.out_lines(), (std::vector<std::string>{
                                       "[Debug][find_app_data] Searching for version: '2025', suffix: ''",
                                       "[Debug][find_app_data] Returning path: ''",
                                       "[Debug][find_app_data] Searching for version: '2025', suffix: '_s'",
                                       "[Debug][find_app_data] Returning path: ''",
                                   }))
        << (unset ? "unset" : "empty");
  }
}

TEST(Scan, WithoutProgramFilesTheWindowsDefaultIsListed) {
  Sandbox s;
  // With ProgramFiles removed, the scan falls back to its built-in default root.
  ScopedEnv no_program_files("ProgramFiles", std::nullopt);
#ifdef _WIN32
  // wine's own "C:\Program Files" holds no installation.
  Answer answer = s.scan();
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.error(), "No Lumivex installations found.");
#else
  // Here the default is a relative name: one folder literally called so.
  std::string fallback = s.dir.join("C:\\Program Files");
  ASSERT_TRUE(os::create_dir_all(os::join_path(fallback, "Varnix Lumivex 2025")));
  ASSERT_TRUE(os::copy_file(standin_path("lumivex"), os::join_path(os::join_path(fallback, "Varnix Lumivex 2025"), kApp)));
  auto old_cwd = std::filesystem::current_path();
  // The default is resolved against the working directory. The test moves there and moves back
  // before any assertion can end it early.
  std::filesystem::current_path(s.dir.path());
  ConsoleCapture quiet;
  auto got = rows(s.scan());
  std::filesystem::current_path(old_cwd);
  ASSERT_EQ(got.size(), 1u);
  // The reported path keeps the default's backslash and joins the remaining parts with forward
  // slashes.
  EXPECT_EQ(std::get<1>(got[0]), "C:\\Program Files/Varnix Lumivex 2025/Lumivex.exe");
#endif
}

}  // namespace
}  // namespace vvt::test
