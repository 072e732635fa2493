// vorn_cam_grab's time-lapse helpers against the board simulator: --exec on
// each saved file, --continue after a run's earlier files, and the files a
// numbered run meets.
#include <gtest/gtest.h>

#include <dirent.h>
#include <stdio.h>
#include <sys/stat.h>

#include <regex>
#include <string>
#include <vector>

#include "boardsim.h"
#include "grabtest.h"
#include "simrig.h"
#include "testsupport.h"

using vorntest::Result;
using vorntest::TempDir;

namespace {

using namespace grabtest;
using vorntest::Sim;

// --- Time-lapse helpers (--exec, --continue) --------------------------------

// The command runs once per saved frame, after the file is whole and in
// place: it sees the size the file ends with and a picture that decodes.
// Its words are split at blanks and the name comes last.
TEST(TimeLapse, ExecSeesEachFileWholeWithItsNameLast)
{
    TempDir dir;
    Sim s(quick());
    ASSERT_TRUE(s.up());
    const std::string script = dir.path() + "/check.sh", log = dir.path() + "/log";
    write_text(script,
               "[ \"$1\" = first ] || exit 7\n"
               "printf '%s %s\\n' \"$2\" \"$(wc -c < \"$2\")\" >> " +
                   log +
                   "\n"
                   "djpeg \"$2\" > /dev/null\n");
    Result r = grab({"-q", "-r", "medium", "-n", "3", "--exec", "sh  " + script + "\tfirst", "-o",
                     dir.path() + "/f%d.jpg", s.dev()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::string want;
    for (int k = 1; k <= 3; ++k) {
        std::string name = dir.path() + "/f" + std::to_string(k) + ".jpg";
        want += name + " " + std::to_string(read_file(name).size()) + "\n";
    }
    EXPECT_EQ(read_file(log), want);
}

// The value of --exec is split into words as sh splits them, quotes and
// backslashes and all, but no shell runs it: what a shell would expand
// arrives as it was written. A file's name that starts with '-' arrives as
// ./NAME, so that the command does not take it for an option.
struct ExecWordsCase {
    const char* name;
    std::string command;  // DIR stands for the test's folder
    std::string output;   // -o, relative to the folder the run starts in
    std::string args;     // what the command was given, [each word]; FILE stands for the frame's name
};

const ExecWordsCase EXEC_WORDS_CASES[] = {
    {"Quotes", "sh DIR/args.sh 'one two' \"three \\\"four\\\"\" five\\ six ''", "f%d.png",
     "[one two][three \"four\"][five six][][FILE]"},
    {"ShellCommand", "sh -c \"printf '[%s]' \\\"\\$0\\\" \\\"\\$@\\\" > DIR/log\" first", "f%d.png", "[first][FILE]"},
    {"NothingExpanded", "sh DIR/args.sh $HOME * a|b ~ `true` #c", "f%d.png", "[$HOME][*][a|b][~][`true`][#c][FILE]"},
    {"Backslashes", "sh DIR/args.sh \"a\\b\" 'c\\d' e\\\\f \"g\\\\h\"", "f%d.png", "[a\\b][c\\d][e\\f][g\\h][FILE]"},
    {"NameStartsWithDash", "sh DIR/args.sh", "-v%d.png", "[./FILE]"},
    {"DashInAFolderName", "sh DIR/args.sh", "sub/-v%d.png", "[FILE]"},
};

void PrintTo(const ExecWordsCase& c, std::ostream* os)
{
    *os << c.name;
}

class ExecWords : public ::testing::TestWithParam<ExecWordsCase> {};

TEST_P(ExecWords, AreSplitAsAShellWouldWithoutOne)
{
    const ExecWordsCase& c = GetParam();
    TempDir dir;
    ASSERT_EQ(mkdir((dir.path() + "/sub").c_str(), 0755), 0);
    const std::string log = dir.path() + "/log";
    write_text(dir.path() + "/args.sh", "for a in \"$@\"; do printf '[%s]' \"$a\"; done > " + log + "\n");
    Sim s(quick());
    ASSERT_TRUE(s.up());
    const std::string command = std::regex_replace(c.command, std::regex("DIR"), dir.path());
    // Run from the test's folder, where a relative name is made.
    Result r = vorntest::run({"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", dir.path(), kGrab, "-q", "-n", "1", "--exec",
                              command, "-o", c.output, s.dev()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    char name[64];
    snprintf(name, sizeof name, c.output.c_str(), 1);
    EXPECT_TRUE(read_png(dir.path() + "/" + name).ok) << name;
    EXPECT_EQ(read_file(log), std::regex_replace(c.args, std::regex("FILE"), name));
}

INSTANTIATE_TEST_SUITE_P(Each, ExecWords, ::testing::ValuesIn(EXEC_WORDS_CASES),
                         [](const ::testing::TestParamInfo<ExecWordsCase>& i) { return std::string(i.param.name); });

struct ExecFailure {
    const char* name;
    std::string command;  // DIR stands for the test's folder
    std::string line;     // the report; FILE stands for the frame's file
};

const ExecFailure EXEC_FAILURES[] = {
    {"status", "sh DIR/exit3.sh", "--exec \"sh DIR/exit3.sh\" exited with status 3 for FILE"},
    {"signal", "sh DIR/kill9.sh", "--exec \"sh DIR/kill9.sh\" was killed by signal 9 (Killed) for FILE"},
    {"missing", "DIR/no-such-program",
     "--exec could not start DIR/no-such-program (No such file or directory); FILE is saved"},
    {"not_on_path", "no-such-program-of-vorn",
     "--exec could not start no-such-program-of-vorn (not found on PATH); FILE is saved"},
    {"not_executable", "DIR/exit3.sh", "--exec could not start DIR/exit3.sh (Permission denied); FILE is saved"},
};

void PrintTo(const ExecFailure& c, std::ostream* os)
{
    *os << c.name;
}

class ExecFailures : public ::testing::TestWithParam<ExecFailure> {};

// A failing command is reported for each frame, the run saves every frame,
// and the status at the end is its own.
TEST_P(ExecFailures, AreReportedCountedAndEndWithStatus20)
{
    const ExecFailure& c = GetParam();
    TempDir dir;
    write_text(dir.path() + "/exit3.sh", "exit 3\n");
    write_text(dir.path() + "/kill9.sh", "kill -9 $$\n");
    Sim s(quick());
    ASSERT_TRUE(s.up());
    std::string command = std::regex_replace(c.command, std::regex("DIR"), dir.path());
    Result r = grab({"-q", "-n", "2", "--exec", command, "-o", dir.path() + "/f%d.png", s.dev()});
    EXPECT_EQ(r.status, 20) << r.err;
    std::string want;
    for (int k = 1; k <= 2; ++k) {
        std::string line = std::regex_replace(c.line, std::regex("DIR"), dir.path());
        want += "vorn_cam_grab: " +
                std::regex_replace(line, std::regex("FILE"), dir.path() + "/f" + std::to_string(k) + ".png") + "\n";
    }
    want += "vorn_cam_grab: --exec failed for 2 of 2 frame(s)\n";
    EXPECT_EQ(r.err, want);
    EXPECT_TRUE(read_png(dir.path() + "/f1.png").ok);
    EXPECT_TRUE(read_png(dir.path() + "/f2.png").ok);
}

INSTANTIATE_TEST_SUITE_P(Each, ExecFailures, ::testing::ValuesIn(EXEC_FAILURES),
                         [](const ::testing::TestParamInfo<ExecFailure>& i) { return std::string(i.param.name); });

// A restarted numbered run stops at its first file without --continue, and
// with it picks up after the highest number there.
TEST(TimeLapse, ARestartedRunContinuesAfterTheHighestFile)
{
    TempDir dir;
    Sim s(quick());
    ASSERT_TRUE(s.up());
    const std::string pattern = dir.path() + "/f%04d.png";
    Result r = grab({"-q", "-n", "2", "-o", pattern, s.dev()});
    ASSERT_EQ(r.status, 0) << r.err;

    r = grab({"-q", "-n", "2", "-o", pattern, s.dev()});
    EXPECT_EQ(r.status, 12) << r.err;

    r = grab({"-n", "2", "--continue", "-o", pattern, s.dev()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("continuing after " + dir.path() + "/f0002.png\n"), std::string::npos) << r.err;
    EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"f0001.png", "f0002.png", "f0003.png", "f0004.png"}));

    // Gaps and other files do not count; the highest number does, past the field's width.
    write_text(dir.path() + "/f12345.png", "");
    write_text(dir.path() + "/f99999.txt", "");
    write_text(dir.path() + "/fx0007.png", "");
    r = grab({"-q", "-n", "1", "--continue", "-o", pattern, s.dev()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_png(dir.path() + "/f12346.png").ok);

    // --start-number in an empty folder, and as the floor of --continue.
    TempDir other;
    r = grab({"-q", "-n", "2", "--start-number", "7", "--continue", "-o", other.path() + "/g%d.png", s.dev()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(list_dir(other.path()), (std::vector<std::string>{"g7.png", "g8.png"}));
}

// A numbered run that meets its own earlier files ends with status 12
// before the port opens, and says that --continue goes on after them; a
// plain name keeps its words.
struct ExistingCase {
    const char* name;
    std::vector<std::string> args;  // DIR stands for the test's folder
    std::string message;
};

const ExistingCase EXISTING_CASES[] = {
    {"Numbered",
     {"-n", "2", "-o", "DIR/f%04d.png"},
     "DIR/f0001.png exists; not overwritten (use --force, or --continue to go on after the highest file there, "
     "DIR/f0007.png)"},
    {"NumberedEndless",
     {"-n", "0", "-o", "DIR/f%04d.png"},
     "DIR/f0001.png exists; not overwritten (use --force, or --continue to go on after the highest file there, "
     "DIR/f0007.png)"},
    {"Plain", {"-n", "1", "-o", "DIR/f0001.png"}, "DIR/f0001.png exists; not overwritten (use --force)"},
};

void PrintTo(const ExistingCase& c, std::ostream* os)
{
    *os << c.name;
}

class ExistingFile : public ::testing::TestWithParam<ExistingCase> {};

TEST_P(ExistingFile, EndsWithStatus12AndSaysHowToGoOn)
{
    const ExistingCase& c = GetParam();
    TempDir dir;
    write_text(dir.path() + "/f0001.png", "");
    write_text(dir.path() + "/f0007.png", "");
    Sim s(quick());
    ASSERT_TRUE(s.up());
    std::vector<std::string> args;
    for (const std::string& a : c.args)
        args.push_back(std::regex_replace(a, std::regex("DIR"), dir.path()));
    args.push_back(s.dev());
    Result r = grab(args);
    EXPECT_EQ(r.status, 12) << r.err;
    EXPECT_EQ(r.err, "vorn_cam_grab: " + std::regex_replace(c.message, std::regex("DIR"), dir.path()) + "\n");
    EXPECT_TRUE(s.sim.received().empty()) << "the board was asked before the files were checked";
}

INSTANTIATE_TEST_SUITE_P(Each, ExistingFile, ::testing::ValuesIn(EXISTING_CASES),
                         [](const ::testing::TestParamInfo<ExistingCase>& i) { return std::string(i.param.name); });

}  // namespace
