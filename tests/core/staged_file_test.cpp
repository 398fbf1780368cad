// Files replaced whole: a target holds its old text or its new text, never a
// part, and no temporary file outlives a failure.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

TEST_F(StagedFiles, AReplacedFileKeepsItsPermissionBits) {
  const mode_t old_umask = ::umask(077);
  for (mode_t mode : {0600, 0640, 0644, 0444}) {
    SCOPED_TRACE(::testing::Message() << std::oct << mode);
    replace_file(path("r"), "old");
    ASSERT_EQ(::chmod(path("r").c_str(), mode), 0);
    replace_file(path("r"), "new");
    struct stat st {};
    ASSERT_EQ(::stat(path("r").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode);
    EXPECT_EQ(read(path("r")), "new");
  }
  ::umask(old_umask);
}

// A process that has ended: its pid names no process until it is reused.
pid_t ended_process() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

TEST_F(StagedFiles, EndedWritersLeftoversRemoved) {
  const std::string dead = std::to_string(ended_process());
  const pid_t zombie = ::fork();  // ended, not yet reaped
  if (zombie == 0) ::_exit(0);
  ASSERT_GT(zombie, 0);
  const std::string ours = std::to_string(::getpid());
  const std::string live = std::to_string(::getppid());
  const std::vector<std::string> removed = {
      ".t." + dead + "-0.tmp",                     // its writer has ended
      ".t." + std::to_string(zombie) + "-0.tmp",  // so has this one
      ".t." + ours + "-999.tmp",                   // ours, and no writer of ours holds it
  };
  std::vector<std::string> kept = {
      ".t." + live + "-0.tmp",   // a live process other than ours may still write it
      ".t.1." + dead + "-0.tmp", // the temporary file of "t.1"
      ".u." + dead + "-0.tmp",
      ".t." + dead + "-0.tmp.x", // not of our naming
      ".t." + dead + ".tmp",
      ".t.-" + dead + "-0.tmp",
  };
  for (const auto& name : removed) std::ofstream(path(name)) << "half a report";
  for (const auto& name : kept) std::ofstream(path(name)) << "x";
  // Only regular files are removed: not a directory, nor a link (or what it names).
  fs::create_directory(path(".t." + dead + "-1.tmp"));
  std::ofstream(path("elsewhere")) << "kept";
  fs::create_symlink(path("elsewhere"), path(".t." + dead + "-2.tmp"));
  kept.insert(kept.end(), {".t." + dead + "-1.tmp", ".t." + dead + "-2.tmp", "elsewhere", "t"});

  // Wait until the zombie is one (its pid answers until it is reaped).
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, zombie, &info, WEXITED | WNOWAIT), 0);
  replace_file(path("t"), "report");
  ::waitpid(zombie, nullptr, 0);

  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(entries(), kept);
  EXPECT_EQ(read(path("elsewhere")), "kept");
}

TEST_F(StagedFiles, ATemporaryFileThatIsStillBeingWrittenIsKept) {
  // Ours: two writers of one target in this process.
  {
    StagedFile first(path("t"));
    first.write("first");
    StagedFile second(path("t"));
    second.write("second");
    EXPECT_TRUE(fs::exists(first.temp_path()));
    first.commit();
    second.commit();
  }
  EXPECT_EQ(read(path("t")), "second");
  // A writer whose pid we cannot see as alive (another pid namespace) still
  // holds its lock.
  const std::string foreign = path(".t." + std::to_string(ended_process()) + "-0.tmp");
  const int fd = ::open(foreign.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  replace_file(path("t"), "third");
  EXPECT_TRUE(fs::exists(foreign));
  ::close(fd);
  replace_file(path("t"), "fourth");
  EXPECT_FALSE(fs::exists(foreign));
  EXPECT_EQ(entries(), (std::vector<std::string>{"t"}));
}

// Different spellings of one file are the same file; what is not yet written
// is compared by its directory and name.
TEST_F(StagedFiles, ASlotKnowsTheFileHoweverItIsSpelled) {
  fs::create_directory(dir_ / "logs");
  std::ofstream(path("logs/report.xml")) << "r";
  fs::create_symlink(path("logs/report.xml"), path("link.xml"));
  fs::create_hard_link(path("logs/report.xml"), path("hard.xml"));
  fs::create_directory_symlink(path("logs"), path("alias"));
  std::ofstream(path("other.xml")) << "o";
  const std::string relative = fs::relative(dir_ / "logs", fs::current_path()).string();

  struct Case {
    std::string asked;
    std::string own;  // a file of the server's, written or not
    bool same;
  };
  const std::vector<Case> cases = {
      {path("logs//./report.xml"), path("logs/report.xml"), true},
      {relative + "/report.xml", path("logs/report.xml"), true},
      {path("link.xml"), path("logs/report.xml"), true},
      {path("hard.xml"), path("logs/report.xml"), true},
      {path("alias/report.xml"), path("logs/report.xml"), true},
      {path("alias/not-yet.xml"), path("logs/./not-yet.xml"), true},
      {path("logs/not-yet.xml"), path("logs/report.xml"), false},
      {path("other.xml"), path("logs/report.xml"), false},
      {path("report.xml"), path("logs/report.xml"), false},
      {path("not-yet.xml"), path("logs/not-yet.xml"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked + " vs " + c.own);
    EXPECT_EQ(FileSlot(c.asked).same_file_as(c.own), c.same);
  }
}

TEST_F(StagedFiles, ASlotKnowsADirectory) {
  fs::create_directory(dir_ / "d");
  fs::create_directory_symlink(path("d"), path("dlink"));
  std::ofstream(path("f")) << "f";
  for (const std::string& p : {path("d"), path("d/"), path("dlink"), path("d/."), path("d/.."), std::string()})
    EXPECT_TRUE(FileSlot(p).is_directory()) << p;
  for (const std::string& p : {path("f"), path("d/new")}) EXPECT_FALSE(FileSlot(p).is_directory()) << p;
  EXPECT_THROW(FileSlot(path("missing/f")), std::system_error);
  EXPECT_THROW(FileSlot(path("f") + std::string(1, '\0') + "x"), std::system_error);
}

}  // namespace
}  // namespace relvo
