// Files and folders through the platform layer, on a throwaway folder.
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/platform.hpp"
#include "support/support.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

using namespace vvt::platform;
using vvt::test::TempDir;
using vvt::test::read_text_file;
using vvt::test::write_text_file;

namespace {

bool ends_with_os_error(const OsError& e) {
  const std::string tail = "(os error " + std::to_string(e.code) + ")";
  return e.message.size() > tail.size() && e.message.compare(e.message.size() - tail.size(), tail.size(), tail) == 0;
}

TEST(PlatformFiles, ErrorsCarryTheSystemTextAndCode) {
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

TEST(PlatformFiles, CreateDirAllMakesParentsAndAcceptsAnExistingFolder) {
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

TEST(PlatformFiles, WriteReadCopyAndMetadata) {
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

TEST(PlatformFiles, ReadFileToStringRejectsInvalidUtf8) {
  TempDir dir;
  write_text_file(dir.join("ok.txt"), "Prefs path : file:///C:/x \xC3\xA9\n");
  EXPECT_EQ(*read_file_to_string(dir.join("ok.txt")), "Prefs path : file:///C:/x \xC3\xA9\n");
  write_text_file(dir.join("bad.txt"), "abc\xFF");
  auto bad = read_file_to_string(dir.join("bad.txt"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "stream did not contain valid UTF-8");
  EXPECT_FALSE(read_file_to_string(dir.path()).has_value());  // a folder
}

TEST(PlatformFiles, RemoveFileDeletesReadOnlyFiles) {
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

TEST(PlatformFiles, RemoveDirAllRemovesLinksWithoutFollowingThem) {
  TempDir dir;
  const Path target = dir.join("target");
  write_text_file(join_path(target, "keep.txt"), "keep");
  const Path tree = dir.join("tree");
  write_text_file(join_path(join_path(tree, "sub"), "a.txt"), "a");
  write_text_file(join_path(tree, "readonly.txt"), "r");
  ASSERT_TRUE(set_readonly(join_path(tree, "readonly.txt"), true).has_value());
  ASSERT_TRUE(create_dir_link(target, join_path(tree, "link")).has_value());
  ASSERT_EQ(read_link_metadata(join_path(tree, "link"))->kind, FileKind::Symlink);
  ASSERT_EQ(read_metadata(join_path(tree, "link"))->kind, FileKind::Directory);

  ASSERT_TRUE(remove_dir_all(tree).has_value());
  EXPECT_FALSE(path_exists(tree));
  EXPECT_EQ(read_text_file(join_path(target, "keep.txt")), "keep");

  // A link given itself goes, its target stays.
  ASSERT_TRUE(create_dir_link(target, dir.join("top-link")).has_value());
  ASSERT_TRUE(remove_dir_all(dir.join("top-link")).has_value());
  EXPECT_FALSE(read_link_metadata(dir.join("top-link")).has_value());
  EXPECT_EQ(read_text_file(join_path(target, "keep.txt")), "keep");

  EXPECT_TRUE(remove_dir_all(dir.join("missing")).error().not_found);
}

TEST(PlatformFiles, RenameReplacesFilesAndEmptyFoldersButNotFullOnes) {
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

TEST(PlatformFiles, ReadDirGivesKindsWithoutFollowingLinks) {
  TempDir dir;
  write_text_file(dir.join("file.txt"), "x");
  ASSERT_TRUE(create_dir_all(dir.join("folder")).has_value());
  ASSERT_TRUE(create_dir_link(dir.join("folder"), dir.join("link")).has_value());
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
  EXPECT_EQ(sorted(seen), (std::vector<std::string>{"file.txt:file", "folder:dir", "link:link"}));
  EXPECT_TRUE(read_dir(dir.join("missing")).error().not_found);
}

TEST(PlatformFiles, WalkYieldsRootThenEntriesToTheDepthLimit) {
  TempDir dir;
  const Path root = dir.join("Program Files");
  write_text_file(join_path(join_path(root, "Varnix Lumivex 2025"), "Lumivex.exe"), "x");
  write_text_file(join_path(root, "readme.txt"), "x");
  ASSERT_TRUE(create_dir_link(join_path(root, "Varnix Lumivex 2025"), join_path(root, "Varnix Lumivex 2026")).has_value());

  auto walk = walk_directory(root, 1);
  ASSERT_EQ(walk.size(), 4u);
  ASSERT_TRUE(walk[0].has_value());
  EXPECT_EQ(walk[0]->path, root);
  EXPECT_EQ(walk[0]->depth, 0);
  EXPECT_EQ(walk[0]->kind, FileKind::Directory);
  std::vector<std::string> children;
  for (std::size_t i = 1; i < walk.size(); ++i) {
    ASSERT_TRUE(walk[i].has_value());
    EXPECT_EQ(walk[i]->depth, 1);
    const FileKind k = walk[i]->kind;
    children.push_back(walk_entry_file_name(*walk[i]) + ":" +
                       (k == FileKind::Directory ? "dir" : k == FileKind::Symlink ? "link" : "file"));
  }
  // A junction or symbolic link to a folder is a link, not a folder.
  EXPECT_EQ(sorted(children),
            (std::vector<std::string>{"Varnix Lumivex 2025:dir", "Varnix Lumivex 2026:link", "readme.txt:file"}));

  // Depth 2 enters real folders only, each right after its own entry.
  auto deeper = walk_directory(root, 2);
  ASSERT_EQ(deeper.size(), 5u);
  for (std::size_t i = 1; i < deeper.size(); ++i) {
    ASSERT_TRUE(deeper[i].has_value());
    if (walk_entry_file_name(*deeper[i]) == "Lumivex.exe") {
      EXPECT_EQ(deeper[i]->depth, 2);
      EXPECT_EQ(walk_entry_file_name(*deeper[i - 1]), "Varnix Lumivex 2025");
    }
  }

  // The root is taken after following a link.
  auto through_link = walk_directory(join_path(root, "Varnix Lumivex 2026"), 1);
  ASSERT_EQ(through_link.size(), 2u);
  EXPECT_EQ(through_link[0]->kind, FileKind::Directory);
  EXPECT_EQ(walk_entry_file_name(*through_link[1]), "Lumivex.exe");

  auto missing = walk_directory(dir.join("missing"), 1);
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_FALSE(missing[0].has_value());
  auto file_root = walk_directory(join_path(root, "readme.txt"), 1);
  ASSERT_EQ(file_root.size(), 1u);
  EXPECT_EQ(file_root[0]->kind, FileKind::File);
}

TEST(PlatformFiles, NonAsciiNamesRoundTrip) {
  TempDir dir;
  const Path name = dir.join("J\xC3\xBCrgen \xE6\x97\xA5\xE6\x9C\xAC");
  write_text_file(join_path(name, "f.txt"), "x");
  auto walk = walk_directory(name, 1);
  ASSERT_EQ(walk.size(), 2u);
  EXPECT_EQ(walk_entry_file_name(*walk[0]), "J\xC3\xBCrgen \xE6\x97\xA5\xE6\x9C\xAC");
  EXPECT_EQ(walk[1]->path, join_path(name, "f.txt"));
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
}

}  // namespace
