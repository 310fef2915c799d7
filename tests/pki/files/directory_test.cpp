#include "pki/files/directory.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

// A scratch folder, open as `fd`, removed afterwards.
class DirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/pemwright-directory-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    fd_ = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override {
    ::close(fd_);
    ASSERT_EQ(std::system(("rm -rf '" + root_ + "'").c_str()), 0);
  }

  std::string Path(const std::string& name) const { return root_ + "/" + name; }

  // The inode that `path` (from the scratch folder) opens, or the error.
  std::string Walk(const std::string& path) const {
    const auto dir = pki::files::Directory::Open(fd_, path, path, "MSG");
    if (!dir) return dir.error().message;
    return std::to_string((*dir)->status().st_ino);
  }

  std::string Inode(const std::string& name) const {
    struct stat st {};
    EXPECT_EQ(::stat(Path(name).c_str(), &st), 0) << name;
    return std::to_string(st.st_ino);
  }

  std::string root_;
  int fd_ = -1;
};

TEST_F(DirectoryTest, WalksLinksAsTheKernelDoes) {
  ASSERT_EQ(::mkdir(Path("a").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(Path("a/b").c_str(), 0755), 0);
  ASSERT_EQ(::close(::open(Path("file").c_str(), O_CREAT | O_WRONLY, 0644)), 0);
  ASSERT_EQ(::symlink("a", Path("to-a").c_str()), 0);
  ASSERT_EQ(::symlink("to-a/b", Path("chain").c_str()), 0);
  ASSERT_EQ(::symlink("b/..", Path("a/up").c_str()), 0);
  ASSERT_EQ(::symlink(Path("a/b").c_str(), Path("absolute").c_str()), 0);
  ASSERT_EQ(::symlink("loop", Path("loop").c_str()), 0);
  ASSERT_EQ(::symlink("missing", Path("dangling").c_str()), 0);

  const struct {
    const char* path;
    std::string expected;
  } cases[] = {
      {".", Inode(".")},
      {"a", Inode("a")},
      {"a/b/../b/.", Inode("a/b")},
      {"to-a", Inode("a")},
      {"to-a/b", Inode("a/b")},
      {"chain", Inode("a/b")},
      {"chain/..", Inode("a")},  // ".." of the link's target, not of the link
      {"to-a/up", Inode("a")},
      {"absolute", Inode("a/b")},
      {"a//b/", Inode("a/b")},
      {"loop", "open MSG: too many levels of symbolic links"},
      {"dangling", "open MSG: no such file or directory"},
      {"missing/a", "open MSG: no such file or directory"},
      {"file", "open MSG: not a directory"},
      {"file/a", "open MSG: not a directory"},
  };
  for (const auto& c : cases) EXPECT_EQ(Walk(c.path), c.expected) << c.path;
}

TEST_F(DirectoryTest, FollowsOnlyTheCallersOrOwnersLinksInSharedFolders) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user's link needs root";
  constexpr uid_t kOther = 65534;
  ASSERT_EQ(::mkdir(Path("shared").c_str(), 0), 0);
  ASSERT_EQ(::mkdir(Path("target").c_str(), 0755), 0);
  const std::string refused = "open MSG: refusing to follow a link owned by another user in a shared folder";
  const struct {
    const char* name;
    mode_t folder_mode;
    uid_t folder_owner;
    uid_t link_owner;
    bool followed;
  } cases[] = {
      {"another user's link in a sticky folder anyone may write", 01777, 0, kOther, false},
      {"the caller's own link", 01777, kOther, 0, true},
      {"the folder owner's link", 01777, kOther, kOther, true},
      {"not sticky", 0777, 0, kOther, true},
      {"sticky, not writable by all", 01775, 0, kOther, true},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(::chown(Path("shared").c_str(), c.folder_owner, 0), 0);
    ASSERT_EQ(::chmod(Path("shared").c_str(), c.folder_mode), 0);
    ::unlink(Path("shared/link").c_str());
    ASSERT_EQ(::symlink("../target", Path("shared/link").c_str()), 0);
    ASSERT_EQ(::lchown(Path("shared/link").c_str(), c.link_owner, 0), 0);
    EXPECT_EQ(Walk("shared/link"), c.followed ? Inode("target") : refused) << c.name;
    // The same link met at the end of another link's target.
    ::unlink(Path("via").c_str());
    ASSERT_EQ(::symlink("shared/link/.", Path("via").c_str()), 0);
    EXPECT_EQ(Walk("via"), c.followed ? Inode("target") : refused) << c.name;
  }
}

}  // namespace
