// The files vorn_cam_grab keeps or replaces, and its temporary file against
// what another process plants or swaps in the folder.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "boardsim.h"
#include "grabtest.h"
#include "simrig.h"
#include "testsupport.h"

using vornsim::SimOptions;
using vorntest::Result;
using vorntest::TempDir;

namespace {

using namespace grabtest;
using vorntest::jpeg_streams;
using vorntest::Sim;

// --- Existing files --------------------------------------------------------

TEST(ExistingFiles, AreKeptUnlessForced)
{
    TempDir dir;
    Sim s(quick());
    ASSERT_TRUE(s.up());
    std::string pattern = dir.path() + "/f%d.png";
    std::string second = dir.path() + "/f2.png";
    {
        std::ofstream(second) << "keep me";
    }

    // Found before the board is touched when the run's names are known.
    Result r = grab({"-q", "-n", "2", "-o", pattern, s.dev()});
    EXPECT_EQ(r.status, 12);
    EXPECT_EQ(r.err, "vorn_cam_grab: " + second +
                         " exists; not overwritten (use --force, or --continue to go on after the highest file "
                         "there, " +
                         second + ")\n");
    EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"f2.png"}));

    // An endless run meets it at the rename, which refuses to replace it.
    r = grab({"-q", "-n", "0", "-o", pattern, s.dev()});
    EXPECT_EQ(r.status, 12);
    EXPECT_EQ(r.err, "vorn_cam_grab: " + second + " exists; not overwritten (use --force)\n");
    EXPECT_EQ(read_file(second), "keep me");
    EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"f1.png", "f2.png"}));

    r = grab({"-n", "2", "--force", "-o", pattern, s.dev()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_png(second).ok);
    EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"f1.png", "f2.png"}));
}

// --- The temporary file ----------------------------------------------------

// Whatever waits at the name the temporary file once had (".NAME.PID.tmp",
// foreseeable from the pid) neither stops the run nor is touched. The shell
// plants it under its own pid and then becomes grab, keeping that pid.
struct PlantCase {
    const char* name;
    const char* plant;  // a shell command on $P
    bool force;
};

const PlantCase PLANT_CASES[] = {
    {"Symlink", "ln -s victim \"$P\"", false},
    {"File", "echo planted > \"$P\"", false},
    {"Folder", "mkdir \"$P\"", false},
    {"Fifo", "mkfifo \"$P\"", false},
    {"SymlinkForced", "ln -s victim \"$P\"", true},
    {"FileForced", "echo planted > \"$P\"", true},
    {"FolderForced", "mkdir \"$P\"", true},
    {"FifoForced", "mkfifo \"$P\"", true},
};

void PrintTo(const PlantCase& c, std::ostream* os)
{
    *os << c.name;
}

class PlantedTemporary : public ::testing::TestWithParam<PlantCase> {};

TEST_P(PlantedTemporary, NeitherStopsTheRunNorIsTouched)
{
    const PlantCase& c = GetParam();
    TempDir dir;
    Sim s(quick());
    ASSERT_TRUE(s.up());
    std::string out = dir.path() + "/d.jpg";
    {
        std::ofstream(dir.path() + "/victim") << "victim";
    }
    if (c.force) {
        std::ofstream(out) << "the previous frame";
    }
    std::string script = "P=\"$1/.d.jpg.$$.tmp\"; " + std::string(c.plant) + " && echo \"$P\" > \"$1/planted\" && " +
                         "shift && exec \"$0\" \"$@\"";
    std::vector<std::string> argv = {"/bin/sh", "-c", script, kGrab, dir.path(), "-q", "-o", out};
    if (c.force)
        argv.push_back("--force");
    argv.push_back(s.dev());
    Result r = vorntest::run(argv, 30);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    s.sim.stop();
    auto streams = jpeg_streams(s.sim);
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(read_file(out), std::string(streams[0].begin(), streams[0].end()));

    std::string planted = read_file(dir.path() + "/planted");
    ASSERT_FALSE(planted.empty());
    planted.pop_back();
    std::string planted_name = planted.substr(planted.rfind('/') + 1);
    EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{planted_name, "d.jpg", "planted", "victim"}));
    EXPECT_EQ(read_file(dir.path() + "/victim"), "victim");
    struct stat st;
    ASSERT_EQ(lstat(planted.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode) || S_ISREG(st.st_mode) || S_ISDIR(st.st_mode) || S_ISFIFO(st.st_mode));
    if (S_ISREG(st.st_mode)) {
        EXPECT_EQ(read_file(planted), "planted\n");
    }
}

INSTANTIATE_TEST_SUITE_P(Each, PlantedTemporary, ::testing::ValuesIn(PLANT_CASES),
                         [](const ::testing::TestParamInfo<PlantCase>& i) { return i.param.name; });

// Another process that may write the folder keeps renaming every hidden
// temporary file away and putting its own file under that name. grab
// publishes the board's bytes or fails naming the temporary file that was
// replaced; the other's file is never published as a frame. The board
// pauses before each answer, so a temporary file that has a name has it long
// enough to be found.
struct SwapCase {
    const char* name;
    std::vector<std::string> args;   // OUT stands for the test's folder
    std::vector<std::string> files;  // the frames' files, in order
    size_t frames;
};

const SwapCase SWAP_CASES[] = {
    {"LatestFrameForced", {"-n", "6", "--force", "-o", "OUT/f.jpg"}, {"f.jpg"}, 6},
    {"Numbered", {"-n", "4", "-o", "OUT/f%d.jpg"}, {"f1.jpg", "f2.jpg", "f3.jpg", "f4.jpg"}, 4},
};

void PrintTo(const SwapCase& c, std::ostream* os)
{
    *os << c.name;
}

class SwappedTemporary : public ::testing::TestWithParam<SwapCase> {};

TEST_P(SwappedTemporary, NeverGetsTheOthersFilePublished)
{
    const SwapCase& c = GetParam();
    TempDir dir;
    SimOptions o = quick();
    o.stall_s = 0.2;
    Sim s(o);
    ASSERT_TRUE(s.up());
    const std::string theirs = dir.path() + "/theirs";
    const std::string their_bytes = "not the board's picture";
    {
        std::ofstream(theirs) << their_bytes;
    }

    // The other process: runs until told to stop, and keeps the names it replaced.
    std::atomic<bool> stop(false);
    std::vector<std::string> replaced;
    std::thread other([&] {
        unsigned long k = 0;
        while (!stop) {
            for (auto& name : list_dir(dir.path())) {
                if (name[0] != '.' || !ends_with(name, ".tmp"))
                    continue;
                std::string full = dir.path() + "/" + name;
                if (rename(full.c_str(), (dir.path() + "/stolen-" + std::to_string(++k)).c_str()) == 0 &&
                    link(theirs.c_str(), full.c_str()) == 0)
                    replaced.push_back(full);
            }
        }
    });

    std::vector<std::string> args = c.args;
    for (auto& a : args)
        if (a.compare(0, 3, "OUT") == 0)
            a.replace(0, 3, dir.path());
    args.insert(args.begin(), "-q");
    args.push_back(s.dev());
    Result r = grab(args);
    stop = true;
    other.join();
    s.sim.stop();

    for (auto& f : c.files) {
        std::string bytes = read_file(dir.path() + "/" + f);
        if (r.status == 0) {
            EXPECT_NE(bytes, their_bytes) << f << " holds the other's file and the run succeeded";
        }
    }
    if (r.status == 0) {
        auto streams = jpeg_streams(s.sim);
        ASSERT_EQ(streams.size(), c.frames);
        std::string last = read_file(dir.path() + "/" + c.files.back());
        EXPECT_TRUE(last == std::string(streams.back().begin(), streams.back().end()))
            << c.files.back() << " is not the last frame the board sent";
        return;
    }
    // A failure names the temporary file that was replaced.
    EXPECT_EQ(r.status, 13) << r.err;
    std::smatch m;
    std::regex said(
        "vorn_cam_grab: cannot write (.*): its temporary file (.*) was replaced by another process(; "
        "nothing was published|\\s+as it was renamed; .* holds that process's file)\n");
    ASSERT_TRUE(std::regex_match(r.err, m, said)) << r.err;
    EXPECT_EQ(m[1].str().substr(0, dir.path().size()), dir.path());
    EXPECT_NE(std::find(replaced.begin(), replaced.end(), m[2].str()), replaced.end())
        << m[2].str() << " is not one the other process replaced";
}

INSTANTIATE_TEST_SUITE_P(Each, SwappedTemporary, ::testing::ValuesIn(SWAP_CASES),
                         [](const ::testing::TestParamInfo<SwapCase>& i) { return i.param.name; });

// A folder that others may write and that has no sticky bit earns one
// warning a run, however many frames; a sticky or private one none.
struct SharedFolderCase {
    const char* name;
    mode_t mode;
    bool warned;
};

const SharedFolderCase SHARED_FOLDER_CASES[] = {
    {"WorldWritable", 0777, true},
    {"GroupWritable", 0770, true},
    {"WorldWritableSticky", 01777, false},
    {"Private", 0755, false},
};

void PrintTo(const SharedFolderCase& c, std::ostream* os)
{
    *os << c.name;
}

class SharedFolder : public ::testing::TestWithParam<SharedFolderCase> {};

TEST_P(SharedFolder, WarnsOnceWhereOthersCanReplaceTheFiles)
{
    const SharedFolderCase& c = GetParam();
    TempDir dir;
    std::string folder = dir.path() + "/out";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(chmod(folder.c_str(), c.mode), 0);
    Sim s(quick());
    ASSERT_TRUE(s.up());
    Result r = grab({"-q", "-n", "3", "-o", folder + "/f%d.jpg", s.dev()});
    EXPECT_EQ(r.status, 0) << r.err;
    std::string warning = c.warned ? "vorn_cam_grab: the folder " + folder +
                                         " may be written by other users and has no sticky bit: another user can "
                                         "replace the files saved there once they are written\n"
                                   : "";
    EXPECT_EQ(r.err, warning);
    EXPECT_EQ(list_dir(folder), (std::vector<std::string>{"f1.jpg", "f2.jpg", "f3.jpg"}));
}

INSTANTIATE_TEST_SUITE_P(Each, SharedFolder, ::testing::ValuesIn(SHARED_FOLDER_CASES),
                         [](const ::testing::TestParamInfo<SharedFolderCase>& i) { return i.param.name; });

}  // namespace
