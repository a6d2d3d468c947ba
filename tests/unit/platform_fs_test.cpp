// Files and folders through the platform layer, on a throwaway folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "platform/platform.hpp"
#include "support/support.hpp"

#ifdef _WIN32
#include <windows.h>

#include "platform/win32/reparse.hpp"
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

using namespace vvt::platform;
using vvt::test::TempDir;
using vvt::test::read_text_file;
using vvt::test::write_text_file;

namespace {

#ifdef _WIN32
// Wine 8 cannot make junctions ("not supported") but shows the host's
// symbolic links as reparse points; there the tests make their folder links
// that way, so the Win32 link handling still runs.
std::optional<std::string> unix_path_under_wine(const Path& path) {
  using ToUnix = char*(__cdecl*)(const wchar_t*);
  auto to_unix = reinterpret_cast<ToUnix>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (to_unix == nullptr) return std::nullopt;
  std::wstring wide(path.begin(), path.end());  // the tests' paths are ASCII
  char* unix_path = to_unix(wide.c_str());
  if (unix_path == nullptr) return std::nullopt;
  std::string out(unix_path);
  HeapFree(GetProcessHeap(), 0, unix_path);
  return out;
}

bool host_links = false;               // links were made on the host's side
std::vector<Path> host_links_made;     // removed after each test

// Runs a host program; it carries on after wine's side of it has ended, so
// the caller waits for its effect.
bool run_host_program(const char* program, std::initializer_list<std::string> args) {
  Command c = new_command(program);
  for (const auto& a : args) add_command_arg(c, a);
  auto started = spawn_child_process(c);
  return started.has_value();
}

OsStatus host_symlink_under_wine(const Path& target, const Path& link, const OsError& refused) {
  auto unix_target = unix_path_under_wine(target);
  auto unix_link = unix_path_under_wine(link);
  if (!unix_target || !unix_link || !path_exists("Z:\\bin\\ln")) return vvt::unexpected(refused);
  if (!run_host_program("/bin/ln", {"-s", *unix_target, *unix_link})) return vvt::unexpected(refused);
  if (!vvt::test::wait_until([&] { return read_link_metadata(link).has_value(); })) return vvt::unexpected(refused);
  host_links = true;
  host_links_made.push_back(link);
  return {};
}
#endif

// Wine leaves host links that a test's sandbox still holds: the host removes
// them, then the sandbox goes.
class PlatformFiles : public ::testing::Test {
 protected:
  void TearDown() override {
#ifdef _WIN32
    const std::string temp = get_temp_dir();
    for (const Path& link : host_links_made) {
      if (auto unix_link = unix_path_under_wine(link)) run_host_program("/bin/rm", {"-f", *unix_link});
      (void)vvt::test::wait_until([&] { return !read_link_metadata(link).has_value(); });
      if (link.rfind(temp, 0) == 0) {
        const std::string rest = link.substr(temp.size());
        const Path sandbox = join_path(temp, rest.substr(0, rest.find('\\')));
        if (path_exists(sandbox)) (void)remove_dir_all(sandbox);
      }
    }
    host_links_made.clear();
#endif
  }
};

// Checks the removal of a folder holding (or being) a link, whose target must stay.
// Wine cannot delete a host symbolic link by any Win32 call (it answers
// "directory not empty" for the target): there the refusal is expected, and
// the link goes by the host's own rm.
void expect_removed_without_following(const OsStatus& removed, const Path& link, const Path& kept_file) {
#ifdef _WIN32
  if (host_links) {
    EXPECT_FALSE(removed.has_value());
    EXPECT_EQ(read_text_file(kept_file), "keep");
    auto unix_link = unix_path_under_wine(link);
    ASSERT_TRUE(unix_link && run_host_program("/bin/rm", {"-f", *unix_link}));
    (void)vvt::test::wait_until([&] { return !read_link_metadata(link).has_value(); });
    return;
  }
#endif
  EXPECT_TRUE(removed.has_value()) << removed.error().message;
  EXPECT_FALSE(read_link_metadata(link).has_value());
  EXPECT_EQ(read_text_file(kept_file), "keep");
}

OsStatus dir_link(const Path& target, const Path& link) {
  auto made = create_dir_link(target, link);
#ifdef _WIN32
  if (!made && (made.error().code == ERROR_NOT_SUPPORTED || made.error().code == ERROR_INVALID_FUNCTION))
    return host_symlink_under_wine(target, link, made.error());
#endif
  return made;
}

// Makes a folder link, failing the test with the system's text when it cannot.
void make_dir_link(const Path& target, const Path& link) {
  auto made = dir_link(target, link);
  ASSERT_TRUE(made.has_value()) << made.error().message;
}

bool dir_links_supported() {
  static const bool supported = [] {
    TempDir dir;
    write_text_file(dir.join("keep.txt"), "keep");
    auto made = dir_link(dir.path(), dir.join("probe"));
    if (made) expect_removed_without_following(remove_dir_all(dir.join("probe")), dir.join("probe"), dir.join("keep.txt"));
    return made.has_value();
  }();
  return supported;
}

bool ends_with_os_error(const OsError& e) {
  const std::string tail = "(os error " + std::to_string(e.code) + ")";
  return e.message.size() > tail.size() && e.message.compare(e.message.size() - tail.size(), tail.size(), tail) == 0;
}

TEST_F(PlatformFiles, ErrorsCarryTheSystemTextAndCode) {
  TempDir dir;
  auto missing = read_metadata(dir.join("missing"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().not_found);
  EXPECT_TRUE(ends_with_os_error(missing.error())) << missing.error().message;
  EXPECT_GT(missing.error().message.size(), std::string(" (os error 2)").size());
#ifdef _WIN32
  EXPECT_TRUE(missing.error().code == ERROR_FILE_NOT_FOUND || missing.error().code == ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(os_error_from_code(ERROR_DIR_NOT_EMPTY).code, 145);
  EXPECT_TRUE(os_error_from_code(145).dir_not_empty);
  EXPECT_EQ(os_error_from_code(5).message.find("(os error 5)") != std::string::npos, true);
#else
  EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");
#endif
  EXPECT_FALSE(read_file_bytes(dir.join("missing")).has_value());
  EXPECT_FALSE(path_exists(dir.join("missing")));
}

TEST_F(PlatformFiles, CreateDirAllMakesParentsAndAcceptsAnExistingFolder) {
  TempDir dir;
  const Path deep = join_path(join_path(dir.join("a"), "b"), "c");
  ASSERT_TRUE(create_dir_all(deep).has_value());
  EXPECT_EQ(read_metadata(deep)->kind, FileKind::Directory);
  EXPECT_TRUE(create_dir_all(deep).has_value());
  EXPECT_TRUE(create_dir_all(dir.path()).has_value());
  write_text_file(dir.join("file"), "x");
  EXPECT_FALSE(create_dir_all(dir.join("file")).has_value());
  EXPECT_FALSE(create_dir_all(join_path(dir.join("file"), "under")).has_value());
}

TEST_F(PlatformFiles, WriteReadCopyAndMetadata) {
  TempDir dir;
  const std::string bytes = std::string("line\r\n\0binary", 13);
  ASSERT_TRUE(write_file(dir.join("f.bin"), bytes).has_value());
  EXPECT_EQ(*read_file_bytes(dir.join("f.bin")), bytes);
  auto meta = read_metadata(dir.join("f.bin"));
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ(meta->kind, FileKind::File);
  EXPECT_EQ(meta->size, bytes.size());
  ASSERT_TRUE(meta->modified.has_value());
  const auto age = std::chrono::system_clock::now() - *meta->modified;
  EXPECT_LT(std::chrono::abs(age), std::chrono::minutes(5));

  // Copy replaces an existing, longer target.
  write_text_file(dir.join("copy.bin"), std::string(1000, 'z'));
  ASSERT_TRUE(copy_file(dir.join("f.bin"), dir.join("copy.bin")).has_value());
  EXPECT_EQ(*read_file_bytes(dir.join("copy.bin")), bytes);
  // A read-only source stays read-only in the copy.
  ASSERT_TRUE(set_readonly(dir.join("f.bin"), true).has_value());
  ASSERT_TRUE(copy_file(dir.join("f.bin"), dir.join("ro-copy.bin")).has_value());
  EXPECT_TRUE(read_metadata(dir.join("ro-copy.bin"))->readonly);
  EXPECT_FALSE(copy_file(dir.join("missing"), dir.join("x")).has_value());
  EXPECT_FALSE(path_exists(dir.join("x")));
  ASSERT_TRUE(set_readonly(dir.join("f.bin"), false).has_value());
  EXPECT_FALSE(read_metadata(dir.join("f.bin"))->readonly);
  // Writing replaces.
  ASSERT_TRUE(write_file(dir.join("f.bin"), "short").has_value());
  EXPECT_EQ(read_text_file(dir.join("f.bin")), "short");
}

TEST_F(PlatformFiles, ReadFileToStringRejectsInvalidUtf8) {
  TempDir dir;
  write_text_file(dir.join("ok.txt"), "Prefs path : file:///C:/x \xC3\xA9\n");
  EXPECT_EQ(*read_file_to_string(dir.join("ok.txt")), "Prefs path : file:///C:/x \xC3\xA9\n");
  write_text_file(dir.join("bad.txt"), "abc\xFF");
  auto bad = read_file_to_string(dir.join("bad.txt"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "stream did not contain valid UTF-8");
  EXPECT_FALSE(read_file_to_string(dir.path()).has_value());  // a folder
}

TEST_F(PlatformFiles, RemoveFileDeletesReadOnlyFiles) {
  TempDir dir;
  const Path prf = dir.join("licensetype.prf");
  write_text_file(prf, "node");
  ASSERT_TRUE(set_readonly(prf, true).has_value());
  EXPECT_TRUE(read_metadata(prf)->readonly);
  ASSERT_TRUE(remove_file(prf).has_value());
  EXPECT_FALSE(path_exists(prf));
  auto again = remove_file(prf);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().not_found);
}

TEST_F(PlatformFiles, RemoveDirAllRemovesReadOnlyFilesAndLinksWithoutFollowingThem) {
  TempDir dir;
  const bool links = dir_links_supported();
  const Path target = dir.join("target");
  write_text_file(join_path(target, "keep.txt"), "keep");
  const Path tree = dir.join("tree");
  write_text_file(join_path(join_path(tree, "sub"), "a.txt"), "a");
  write_text_file(join_path(tree, "readonly.txt"), "r");
  ASSERT_TRUE(set_readonly(join_path(tree, "readonly.txt"), true).has_value());
  if (links) {
    ASSERT_NO_FATAL_FAILURE(make_dir_link(target, join_path(tree, "link")));
    ASSERT_EQ(read_link_metadata(join_path(tree, "link"))->kind, FileKind::Symlink);
    ASSERT_EQ(read_metadata(join_path(tree, "link"))->kind, FileKind::Directory);
  }

  auto removed = remove_dir_all(tree);
  if (links) {
    ASSERT_NO_FATAL_FAILURE(expect_removed_without_following(removed, join_path(tree, "link"), join_path(target, "keep.txt")));
    if (path_exists(tree)) removed = remove_dir_all(tree);  // what is left once the link has gone
  }
  ASSERT_TRUE(removed.has_value()) << removed.error().message;
  EXPECT_FALSE(path_exists(tree));
  EXPECT_EQ(read_text_file(join_path(target, "keep.txt")), "keep");

  if (links) {
    // A link given itself goes, its target stays.
    ASSERT_NO_FATAL_FAILURE(make_dir_link(target, dir.join("top-link")));
    ASSERT_NO_FATAL_FAILURE(expect_removed_without_following(remove_dir_all(dir.join("top-link")), dir.join("top-link"),
                                                             join_path(target, "keep.txt")));
  }

  EXPECT_TRUE(remove_dir_all(dir.join("missing")).error().not_found);
}

// A folder swapped for a link to another folder while the deletion runs, after
// its parent was listed and before it is entered (as any process of the
// user can): the deletion stays in its tree and the other folder's files stay.
TEST_F(PlatformFiles, RemoveDirAllNeverLeavesItsTreeThroughAFolderSwappedForALink) {
  if (!dir_links_supported()) GTEST_SKIP() << "this system cannot make folder links (junctions)";
  TempDir dir;
  const Path victim = dir.join("victim");
  write_text_file(join_path(victim, "keep.txt"), "keep");
  const Path tree = dir.join("Varnix");
  write_text_file(join_path(join_path(tree, "prefs"), "a.txt"), "a");
  bool swapped = false;
  set_remove_dir_listed_hook([&](const Path& folder) {
    if (folder != tree || swapped) return;
    swapped = true;
    ASSERT_TRUE(rename_path(join_path(tree, "prefs"), dir.join("prefs moved")));
    ASSERT_NO_FATAL_FAILURE(make_dir_link(victim, join_path(tree, "prefs")));
  });
  auto removed = remove_dir_all(tree);
  set_remove_dir_listed_hook({});
  ASSERT_TRUE(swapped);
  EXPECT_EQ(read_text_file(join_path(victim, "keep.txt")), "keep");
#ifndef _WIN32
  // The link went in place of the folder.
  EXPECT_TRUE(removed.has_value()) << removed.error().message;
  EXPECT_FALSE(read_link_metadata(tree).has_value());
#endif
}

TEST_F(PlatformFiles, FolderLinksAreLinksNotFolders) {
  if (!dir_links_supported()) GTEST_SKIP() << "this system cannot make folder links (junctions)";
  TempDir dir;
  write_text_file(join_path(dir.join("target"), "inside.txt"), "x");
  write_text_file(join_path(dir.join("target"), "keep.txt"), "keep");
  ASSERT_NO_FATAL_FAILURE(make_dir_link(dir.join("target"), dir.join("link")));
  EXPECT_EQ(read_link_metadata(dir.join("link"))->kind, FileKind::Symlink);
  EXPECT_EQ(read_metadata(dir.join("link"))->kind, FileKind::Directory);
  EXPECT_EQ(read_text_file(join_path(dir.join("link"), "inside.txt")), "x");
  auto entries = read_dir(dir.path());
  ASSERT_TRUE(entries.has_value());
  for (const auto& e : *entries) {
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(*e->kind, e->file_name == "link" ? FileKind::Symlink : FileKind::Directory) << e->file_name;
  }
  // Walked: a link, not entered.
  auto walk = walk_directory(dir.path(), 2);
  std::vector<std::string> names;
  for (const auto& w : walk) names.push_back(walk_entry_file_name(*w) + "@" + std::to_string(w->depth));
  EXPECT_EQ(std::count(names.begin(), names.end(), "inside.txt@2"), 1) << ::testing::PrintToString(names);
  ASSERT_NO_FATAL_FAILURE(expect_removed_without_following(remove_dir_all(dir.join("link")), dir.join("link"),
                                                           join_path(dir.join("target"), "keep.txt")));
}

#ifndef _WIN32
// A shared temporary folder where another local user (root here) was first,
// with a folder or a link at the names this user's own would have: this
// user's files land in a folder of their own that nobody else can enter, and
// never through a link, so the files the links name keep their contents.
TEST_F(PlatformFiles, PrivateTempFilesNeverLandInWhatAnotherUserLeft) {
  const auto user = vvt::test::ordinary_user();
  if (!user || !user->switch_needed) GTEST_SKIP() << "needs root, to play the other user beside \"nobody\"";
  TempDir dir;
  const Path home = dir.join("home");
  write_text_file(join_path(home, "prefs.txt"), "mine");
  const Path runtime = dir.join("run");
  ASSERT_TRUE(create_dir_all(runtime));
  ASSERT_EQ(::chmod(runtime.c_str(), 0700), 0);
  vvt::test::give_to_ordinary_user(*user, home);
  vvt::test::give_to_ordinary_user(*user, runtime);
  const std::string own = "varnix-viduruz-" + std::to_string(user->uid);
  const Path prefs = join_path(home, "prefs.txt");

  struct Case {
    const char* name;
    std::function<void(const Path& shared)> plant;  // as the other user
    std::optional<std::string> runtime_dir;
    std::function<std::string(const Path& shared, const Path& got)> expect;  // empty when right
  };
  auto in_shared = [&](const Path& shared, const Path& got) {
    return got == join_path(shared, own) ? "" : got + " is not " + join_path(shared, own);
  };
  auto fresh_beside = [&](const Path& shared, const Path& got) {
    return got.rfind(join_path(shared, own) + "-", 0) == 0 ? "" : got + " is not a fresh folder in " + shared;
  };
  const Case cases[] = {
      {"nothing there yet", [](const Path&) {}, std::nullopt, in_shared},
      {"another user's folder at the name",
       [&](const Path& shared) {
         ASSERT_TRUE(create_dir_all(join_path(shared, own)));
         ASSERT_EQ(::chmod(join_path(shared, own).c_str(), 0777), 0);
       },
       std::nullopt, fresh_beside},
      {"a link at the name to the user's own folder",
       [&](const Path& shared) { ASSERT_EQ(::symlink(home.c_str(), join_path(shared, own).c_str()), 0); },
       std::nullopt, fresh_beside},
      {"a private runtime folder", [](const Path&) {}, runtime,
       [&](const Path&, const Path& got) { return got == join_path(runtime, "varnix-viduruz") ? "" : got; }},
      {"a runtime folder that is not the user's", [](const Path&) {}, dir.path(), in_shared},
  };
  int row = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Path shared = dir.join("tmp" + std::to_string(row++));
    ASSERT_TRUE(create_dir_all(shared));
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    ASSERT_NO_FATAL_FAILURE(c.plant(shared));
    vvt::test::ScopedEnv tmpdir("TMPDIR", shared);
    vvt::test::ScopedEnv xdg("XDG_RUNTIME_DIR", c.runtime_dir);
    auto answer = vvt::test::run_as_ordinary_user(*user, [&]() -> std::string {
      auto folder = private_temp_dir("varnix-viduruz");
      if (!folder) return "no folder: " + folder.error().message;
      if (auto wrong = c.expect(shared, *folder); !wrong.empty()) return wrong;
      struct stat st;
      if (::lstat(folder->c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() ||
          (st.st_mode & 07777) != 0700)
        return *folder + " is not a folder of this user's alone";
      // A link of the user's own at the file's name is replaced, not followed.
      const Path scene = join_path(*folder, "scene.lvx");
      if (::symlink(prefs.c_str(), scene.c_str()) != 0) return "cannot plant the user's own link";
      for (int i = 0; i < 2; ++i) {
        if (auto written = write_file_replacing(scene, "scene"); !written) return "not written: " + written.error().message;
      }
      auto text = read_file_bytes(scene);
      if (!text || *text != "scene" || ::lstat(scene.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return "the scene is not a file of its own";
      auto entries = read_dir(*folder);
      if (!entries || entries->size() != 1) return "something beside the scene was left";
      return "";
    });
    if (!answer) GTEST_SKIP() << "cannot become uid " << user->uid << " here";
    EXPECT_EQ(*answer, "");
    EXPECT_EQ(read_text_file(prefs), "mine");
  }
}
#endif

TEST_F(PlatformFiles, RenameReplacesFilesAndEmptyFoldersButNotFullOnes) {
  TempDir dir;
  // File onto file.
  write_text_file(dir.join("a.txt"), "new");
  write_text_file(dir.join("b.txt"), "old");
  ASSERT_TRUE(rename_path(dir.join("a.txt"), dir.join("b.txt")).has_value());
  EXPECT_EQ(read_text_file(dir.join("b.txt")), "new");
  EXPECT_FALSE(path_exists(dir.join("a.txt")));

  // Folder to a new name, then onto an empty folder.
  const Path varnix = dir.join("Varnix");
  write_text_file(join_path(varnix, "prefs.txt"), "mine");
  ASSERT_TRUE(rename_path(varnix, dir.join("Varnix_old")).has_value());
  EXPECT_EQ(read_text_file(join_path(dir.join("Varnix_old"), "prefs.txt")), "mine");
  ASSERT_TRUE(create_dir_all(varnix).has_value());
  ASSERT_TRUE(rename_path(dir.join("Varnix_old"), varnix).has_value());
  EXPECT_EQ(read_text_file(join_path(varnix, "prefs.txt")), "mine");
  EXPECT_FALSE(path_exists(dir.join("Varnix_old")));

  // Folder onto a folder that is not empty: "directory not empty", nothing moved.
  write_text_file(join_path(dir.join("Varnix_old"), "other.txt"), "other");
  auto refused = rename_path(varnix, dir.join("Varnix_old"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().dir_not_empty) << refused.error().message;
#ifdef _WIN32
  EXPECT_EQ(refused.error().code, 145);
#endif
  EXPECT_EQ(read_text_file(join_path(varnix, "prefs.txt")), "mine");
  EXPECT_EQ(read_text_file(join_path(dir.join("Varnix_old"), "other.txt")), "other");

  auto missing = rename_path(dir.join("nothing"), dir.join("else"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().not_found);
  EXPECT_FALSE(missing.error().dir_not_empty);
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST_F(PlatformFiles, ReadDirGivesKindsWithoutFollowingLinks) {
  TempDir dir;
  write_text_file(dir.join("file.txt"), "x");
  ASSERT_TRUE(create_dir_all(dir.join("folder")).has_value());
  const bool links = dir_links_supported();
  if (links) {
    ASSERT_NO_FATAL_FAILURE(make_dir_link(dir.join("folder"), dir.join("link")));
  }
  auto entries = read_dir(dir.path());
  ASSERT_TRUE(entries.has_value());
  std::vector<std::string> seen;
  for (const auto& e : *entries) {
    ASSERT_TRUE(e.has_value());
    ASSERT_TRUE(e->kind.has_value());
    EXPECT_EQ(e->path, dir.join(e->file_name));
    const FileKind kind = *e->kind;
    seen.push_back(e->file_name + ":" +
                   (kind == FileKind::File ? "file" : kind == FileKind::Directory ? "dir" : kind == FileKind::Symlink ? "link" : "other"));
  }
  std::vector<std::string> expected = {"file.txt:file", "folder:dir"};
  if (links) expected.push_back("link:link");
  EXPECT_EQ(sorted(seen), expected);
  EXPECT_TRUE(read_dir(dir.join("missing")).error().not_found);
}

TEST_F(PlatformFiles, WalkYieldsRootThenEntriesToTheDepthLimit) {
  TempDir dir;
  const bool links = dir_links_supported();
  const Path root = dir.join("Program Files");
  write_text_file(join_path(join_path(root, "Varnix Lumivex 2025"), "Lumivex.exe"), "x");
  write_text_file(join_path(root, "readme.txt"), "x");
  if (links) {
    ASSERT_NO_FATAL_FAILURE(
        make_dir_link(join_path(root, "Varnix Lumivex 2025"), join_path(root, "Varnix Lumivex 2026")));
  }

  auto walk = walk_directory(root, 1);
  ASSERT_EQ(walk.size(), links ? 4u : 3u);
  ASSERT_TRUE(walk[0].has_value());
  EXPECT_EQ(walk[0]->path, root);
  EXPECT_EQ(walk[0]->depth, 0);
  EXPECT_EQ(walk[0]->kind, FileKind::Directory);
  std::vector<std::string> children;
  for (std::size_t i = 1; i < walk.size(); ++i) {
    ASSERT_TRUE(walk[i].has_value());
    EXPECT_EQ(walk[i]->depth, 1);
    EXPECT_EQ(walk[i]->path, join_path(root, walk_entry_file_name(*walk[i])));
    const FileKind k = walk[i]->kind;
    children.push_back(walk_entry_file_name(*walk[i]) + ":" +
                       (k == FileKind::Directory ? "dir" : k == FileKind::Symlink ? "link" : "file"));
  }
  // A junction or symbolic link to a folder is a link, not a folder.
  std::vector<std::string> expected = {"Varnix Lumivex 2025:dir", "readme.txt:file"};
  if (links) expected.insert(expected.begin() + 1, "Varnix Lumivex 2026:link");
  EXPECT_EQ(sorted(children), expected);

  // Depth 2 enters real folders only, each right after its own entry.
  auto deeper = walk_directory(root, 2);
  ASSERT_EQ(deeper.size(), walk.size() + 1);
  for (std::size_t i = 1; i < deeper.size(); ++i) {
    ASSERT_TRUE(deeper[i].has_value());
    if (walk_entry_file_name(*deeper[i]) == "Lumivex.exe") {
      EXPECT_EQ(deeper[i]->depth, 2);
      EXPECT_EQ(walk_entry_file_name(*deeper[i - 1]), "Varnix Lumivex 2025");
    }
  }

  if (links) {
    // The root is taken after following a link.
    auto through_link = walk_directory(join_path(root, "Varnix Lumivex 2026"), 1);
    ASSERT_EQ(through_link.size(), 2u);
    EXPECT_EQ(through_link[0]->kind, FileKind::Directory);
    EXPECT_EQ(walk_entry_file_name(*through_link[1]), "Lumivex.exe");
  }

  auto missing = walk_directory(dir.join("missing"), 1);
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_FALSE(missing[0].has_value());
  auto file_root = walk_directory(join_path(root, "readme.txt"), 1);
  ASSERT_EQ(file_root.size(), 1u);
  EXPECT_EQ(file_root[0]->kind, FileKind::File);
}

TEST_F(PlatformFiles, NonAsciiNamesRoundTrip) {
  TempDir dir;
  const Path name = dir.join("J\xC3\xBCrgen \xE6\x97\xA5\xE6\x9C\xAC");
  write_text_file(join_path(name, "f.txt"), "x");
  auto walk = walk_directory(name, 1);
  ASSERT_EQ(walk.size(), 2u);
  EXPECT_EQ(walk_entry_file_name(*walk[0]), "J\xC3\xBCrgen \xE6\x97\xA5\xE6\x9C\xAC");
  EXPECT_EQ(walk[1]->path, join_path(name, "f.txt"));
}

TEST_F(PlatformFiles, PathsHoldingANulAreRefusedAndTouchNothing) {
  // Cut at the NUL, each of these would reach "cut", "cut/in.txt" or "other".
  TempDir dir;
  const Path cut = dir.join("cut");
  const Path inner = join_path(cut, "in.txt");
  const Path other = dir.join("other");
  write_text_file(inner, "kept");
  write_text_file(other, "other");
  const Path nul_dir = cut + std::string("\0/../x", 6);
  const Path nul_file = inner + std::string("\0x", 2);
  const Path nul_other = other + std::string("\0x", 2);

  auto error_of = [](const auto& result) { return result ? std::string("succeeded") : result.error().message; };
  const std::pair<const char*, std::function<std::string()>> cases[] = {
      {"read_metadata", [&] { return error_of(read_metadata(nul_file)); }},
      {"read_link_metadata", [&] { return error_of(read_link_metadata(nul_file)); }},
      {"create_dir_all", [&] { return error_of(create_dir_all(join_path(nul_dir, "new"))); }},
      {"copy_file from", [&] { return error_of(copy_file(nul_other, inner)); }},
      {"copy_file to", [&] { return error_of(copy_file(other, nul_file)); }},
      {"remove_file", [&] { return error_of(remove_file(nul_file)); }},
      {"remove_dir_all", [&] { return error_of(remove_dir_all(nul_dir)); }},
      {"rename_path from", [&] { return error_of(rename_path(nul_dir, dir.join("moved"))); }},
      {"rename_path to", [&] { return error_of(rename_path(other, nul_file)); }},
      {"read_file_to_string", [&] { return error_of(read_file_to_string(nul_file)); }},
      {"read_file_bytes", [&] { return error_of(read_file_bytes(nul_file)); }},
      {"write_file", [&] { return error_of(write_file(nul_file, "replaced")); }},
      {"set_readonly", [&] { return error_of(set_readonly(nul_file, true)); }},
      {"sync_to_disk", [&] { return error_of(sync_to_disk(nul_file)); }},
      {"read_dir", [&] { return error_of(read_dir(nul_dir)); }},
      {"walk_directory", [&] { auto walk = walk_directory(nul_dir, 1); return walk.size() == 1 ? error_of(walk[0]) : std::string("walked"); }},
      {"create_dir_link", [&] { return error_of(create_dir_link(cut, dir.join("link") + std::string("\0x", 2))); }},
  };
  for (const auto& [name, run] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(run(), "file name contained an unexpected NUL byte");
  }
  EXPECT_EQ(read_text_file(inner), "kept");
  EXPECT_EQ(read_text_file(other), "other");
  EXPECT_FALSE(read_metadata(inner)->readonly);
  auto entries = read_dir(dir.path());
  ASSERT_TRUE(entries);
  EXPECT_EQ(entries->size(), 2u);  // nothing made, moved or linked beside them
}

TEST(PlatformEnvironment, ReadEnvVarTexts) {
  {
    vvt::test::ScopedEnv set("VVT_PLATFORM_TEST_VAR", "C:\\Users\\J\xC3\xBCrgen");
    EXPECT_EQ(*read_env_var("VVT_PLATFORM_TEST_VAR"), "C:\\Users\\J\xC3\xBCrgen");
  }
  auto missing = read_env_var("VVT_PLATFORM_TEST_VAR");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "environment variable not found");

#ifdef _WIN32
  const wchar_t bad[] = {L'a', 0xD800, L'b', 0};
  ASSERT_TRUE(SetEnvironmentVariableW(L"VVT_PLATFORM_TEST_VAR", bad));
#else
  set_env_var("VVT_PLATFORM_TEST_VAR", "a\xFF" "b");
#endif
  auto invalid = read_env_var("VVT_PLATFORM_TEST_VAR");
  unset_env_var("VVT_PLATFORM_TEST_VAR");
  ASSERT_FALSE(invalid.has_value());
#ifdef _WIN32
  EXPECT_EQ(invalid.error(), "environment variable was not valid unicode: \"a\\u{D800}b\"");
#else
  EXPECT_EQ(invalid.error(), "environment variable was not valid unicode: \"a\\xFFb\"");
#endif
  EXPECT_TRUE(is_valid_utf8(invalid.error()));
}

TEST(PlatformEnvironment, CurrentAndTemporaryFolders) {
  auto cwd = get_current_dir();
  ASSERT_TRUE(cwd.has_value());
  EXPECT_TRUE(is_absolute(*cwd)) << *cwd;
  EXPECT_EQ(read_metadata(*cwd)->kind, FileKind::Directory);
  const std::string temp = get_temp_dir();
  EXPECT_EQ(read_metadata(temp)->kind, FileKind::Directory) << temp;
#ifdef _WIN32
  // Longer than MAX_PATH: still the folder the variable names, with its
  // separator, not the system's folder.
  std::string deep = "C:\\vvt";
  while (deep.size() <= 300) deep += "\\a folder name of some length";
  vvt::test::ScopedEnv tmp("TMP", deep);
  EXPECT_EQ(get_temp_dir(), deep + "\\");
  auto own = private_temp_dir("varnix-viduruz");
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(*own, deep + "\\");
#endif
}

#ifdef _WIN32
TEST(PlatformWin32, ReparsePointsCountAsLinksOnlyWhenTheyNameAnotherPath) {
  using vvt::platform::win32::kind_from_attributes;
  const std::uint32_t dir = FILE_ATTRIBUTE_DIRECTORY, reparse = FILE_ATTRIBUTE_REPARSE_POINT;
  EXPECT_EQ(kind_from_attributes(dir | reparse, 0xA0000003u), FileKind::Symlink);  // junction
  EXPECT_EQ(kind_from_attributes(dir | reparse, 0xA000000Cu), FileKind::Symlink);  // folder symbolic link
  EXPECT_EQ(kind_from_attributes(reparse, 0xA000000Cu), FileKind::Symlink);        // file symbolic link
  EXPECT_EQ(kind_from_attributes(dir | reparse, 0x9000001Au), FileKind::Directory);  // cloud placeholder folder
  EXPECT_EQ(kind_from_attributes(reparse, 0x80000013u), FileKind::File);             // deduplicated file
  EXPECT_EQ(kind_from_attributes(dir, 0), FileKind::Directory);
  EXPECT_EQ(kind_from_attributes(FILE_ATTRIBUTE_READONLY, 0), FileKind::File);
}

TEST(PlatformWin32, JunctionDataFollowsTheMountPointLayout) {
  const auto data = vvt::platform::win32::junction_reparse_data(L"C:\\t");
  auto u16 = [&](std::size_t at) { return data[at] | (data[at + 1] << 8); };
  auto u32 = [&](std::size_t at) { return static_cast<std::uint32_t>(u16(at) | (u16(at + 2) << 16)); };
  // Header of 8 bytes, 4 name fields, "\\??\\C:\\t" NUL, "C:\\t" NUL in UTF-16.
  ASSERT_EQ(data.size(), 8u + 8u + (8u + 1u + 4u + 1u) * 2u);
  EXPECT_EQ(u32(0), 0xA0000003u);
  EXPECT_EQ(u16(4), data.size() - 8);
  EXPECT_EQ(u16(6), 0);
  EXPECT_EQ(u16(8), 0);    // substitute name offset
  EXPECT_EQ(u16(10), 16);  // its length in bytes, without the NUL
  EXPECT_EQ(u16(12), 18);  // print name offset
  EXPECT_EQ(u16(14), 8);
  std::wstring names;
  for (std::size_t at = 16; at < data.size(); at += 2) names += static_cast<wchar_t>(u16(at));
  EXPECT_EQ(names, std::wstring(L"\\??\\C:\\t", 8) + L'\0' + L"C:\\t" + L'\0');
}
#endif

}  // namespace
