// Reading a submission, whatever its directory holds: only the layout's sources are read, and
// nothing that leads out of it, blocks, or is huge; each refusal is kept for the Part that
// needs the file, and a build that lacks one says which and why without running anything.
#include "tools/pthread_grade/submission.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/scratch_dir.hpp"
#include "tools/pthread_grade/build.hpp"

namespace {

namespace fs = std::filesystem;
using pthread_grade::read_submission;
using testing_support::ScratchDir;

void write(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

TEST(Submission, OnlyTheLayoutsSourcesAreRead) {
  const ScratchDir scratch("ptk_submission");
  const std::string dir = scratch.file("learner");
  write(dir + "/2_barrier/barrier.cpp", "body");
  write(dir + "/2_barrier/barrier.hpp", "header");
  write(dir + "/nlocks.cpp", "counters");
  write(dir + "/Makefile", "all: evil");
  write(dir + "/3_race/notes.txt", "not a source");
  write(dir + "/3_race/.hidden.cpp", "hidden");
  write(dir + "/elsewhere/x.cpp", "not the layout's directory");
  write(dir + "/3_race/bar\nrier.cpp", "a newline in its name");
  const auto s = read_submission(dir);
  EXPECT_EQ(s.error, "");
  ASSERT_EQ(s.files.size(), 3u);
  EXPECT_EQ(s.files.at("2_barrier/barrier.cpp"), "body");
  EXPECT_EQ(s.files.at("nlocks.cpp"), "counters");
  EXPECT_TRUE(s.problems.empty());
}

struct Hostile {
  const char* name;
  void (*make)(const std::string& dir);
  const char* path;     // the problem's key
  const char* problem;  // what it says
};

class HostileSubmission : public ::testing::TestWithParam<Hostile> {};

TEST_P(HostileSubmission, IsRefusedWithItsReason) {
  const ScratchDir scratch("ptk_submission");
  const std::string dir = scratch.file("learner");
  write(dir + "/nlocks.cpp", "counters");
  GetParam().make(dir);
  const auto s = read_submission(dir);
  ASSERT_EQ(s.problems.count(GetParam().path), 1u) << GetParam().path;
  EXPECT_EQ(s.problems.at(GetParam().path), GetParam().problem);
  EXPECT_EQ(s.files.count(GetParam().path), 0u);
  EXPECT_EQ(s.files.at("nlocks.cpp"), "counters");  // the rest is still read
}

INSTANTIATE_TEST_SUITE_P(
    Submission, HostileSubmission,
    ::testing::Values(
        Hostile{"ASymlinkOutOfTheDirectory",
                [](const std::string& d) {
                  fs::create_directories(d + "/2_barrier");
                  fs::create_symlink("/etc/passwd", d + "/2_barrier/barrier.cpp");
                },
                "2_barrier/barrier.cpp", "a symbolic link"},
        Hostile{"ASymlinkedDirectory",
                [](const std::string& d) {
                  fs::create_directory_symlink("/usr/include", d + "/3_race");
                },
                "3_race/", "a symbolic link or not a directory"},
        Hostile{"AFifoThatNobodyWrites",
                [](const std::string& d) {
                  fs::create_directories(d + "/3_race");
                  ASSERT_EQ(mkfifo((d + "/3_race/hare_tortoise.cpp").c_str(), 0600), 0);
                },
                "3_race/hare_tortoise.cpp", "not a regular file"},
        Hostile{"A4GiBSourceFile",
                [](const std::string& d) {
                  fs::create_directories(d + "/3_race");
                  const int fd = open((d + "/3_race/hare_tortoise.cpp").c_str(),
                                      O_WRONLY | O_CREAT | O_TRUNC, 0600);
                  ASSERT_GE(fd, 0);
                  ASSERT_EQ(ftruncate(fd, off_t{4} << 30), 0);  // sparse: no disk taken
                  close(fd);
                },
                "3_race/hare_tortoise.cpp", "larger than 1 MiB (4294967296 bytes)"},
        Hostile{"ADirectoryNamedAsASource",
                [](const std::string& d) { fs::create_directories(d + "/common/must.hpp"); },
                "common/must.hpp", "not a regular file"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Submission, ThatCannotBeReadSaysWhy) {
  const ScratchDir scratch("ptk_submission");
  EXPECT_EQ(read_submission(scratch.file("missing")).error, "No such file or directory");
  write(scratch.file("a_file"), "x");
  EXPECT_EQ(read_submission(scratch.file("a_file")).error, "not a directory");
  fs::create_directories(scratch.file("empty"));
  EXPECT_EQ(read_submission(scratch.file("empty")).error,
            "no sources of the exercise's layout (2_barrier/, 3_race/, nlocks.cpp)");
}

TEST(Build, ThatLacksASourceSaysWhichAndWhyWithoutRunningAnything) {
  const ScratchDir scratch("ptk_submission");
  const std::string dir = scratch.file("learner");
  write(dir + "/2_barrier/barrier.hpp", "header");
  fs::create_symlink("/etc/passwd", dir + "/2_barrier/barrier.cpp");
  const auto s = read_submission(dir);
  pthread_grade::Builder builder(s, scratch.path(), {});  // no tools: nothing may run
  const auto barrier =
      builder.build({"barrier_sum", pthread_grade::Sources::barrier_sum, false, false});
  EXPECT_FALSE(barrier.built);
  EXPECT_EQ(barrier.reason, "2_barrier/barrier.cpp: a symbolic link");
  const auto counters =
      builder.build({"lock_counters", pthread_grade::Sources::lock_counters, false, false});
  EXPECT_EQ(counters.reason, "nlocks.cpp: missing");
  // On the kit's barrier, the learner's own barrier is not needed.
  const auto kit =
      builder.build({"barrier_sum.kit", pthread_grade::Sources::barrier_sum, true, false});
  EXPECT_EQ(kit.reason, "2_barrier/barrier-testcase4.cpp: missing");
}

}  // namespace
