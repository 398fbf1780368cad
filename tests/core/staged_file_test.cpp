// Files replaced whole: a target holds its old text or its new text, never a
// part, and no temporary file outlives a failure.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/staged_file.hpp"

namespace relvo {
namespace {

namespace fs = std::filesystem;

class StagedFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("staged_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  static std::string read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  fs::path dir_;
};

TEST_F(StagedFiles, TargetsChangeOnlyWhenEveryTextIsComplete) {
  replace_files({{path("a"), "old a"}, {path("b"), "old b"}});
  // The second file cannot be created: the first keeps its old text.
  EXPECT_THROW(replace_files({{path("a"), "new a"}, {path("missing/b"), "new b"}}), std::system_error);
  EXPECT_EQ(read(path("a")), "old a");
  EXPECT_EQ(entries(), (std::vector<std::string>{"a", "b"}));
  replace_files({{path("a"), "new a"}, {path("b"), ""}});
  EXPECT_EQ(read(path("a")), "new a");
  EXPECT_EQ(read(path("b")), "");
  EXPECT_EQ(entries(), (std::vector<std::string>{"a", "b"}));
}

TEST_F(StagedFiles, TheTargetIsUntouchedUntilCommit) {
  replace_file(path("t"), "old");
  {
    StagedFile f(path("t"));
    f.write("new text");
    EXPECT_EQ(read(path("t")), "old");
    EXPECT_EQ(fs::path(f.temp_path()).parent_path(), dir_);
    EXPECT_EQ(read(f.temp_path()), "new text");
  }  // dropped without commit
  EXPECT_EQ(read(path("t")), "old");
  EXPECT_EQ(entries(), (std::vector<std::string>{"t"}));
}

TEST_F(StagedFiles, DirectoryInTheWayLeavesNoTemp) {
  fs::create_directories(dir_ / "d" / "inner");
  {
    StagedFile f(path("d"));
    f.write("x");
    EXPECT_THROW(f.commit(), std::system_error);
  }
  EXPECT_EQ(entries(), (std::vector<std::string>{"d"}));
}

TEST_F(StagedFiles, NewFilesGetTheUsualPermissions) {
  const mode_t old = ::umask(022);
  replace_file(path("p"), "x");
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat(path("p").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

}  // namespace
}  // namespace relvo
