// Whole-file output: what stands at the name decides where the bytes go, and a file that cannot
// be written whole is left as it was.
#include "platform/wholeFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

namespace {

std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class WholeFile : public testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/orvelis-wholefile-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        const std::string command = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(std::system(command.c_str()), 0);
    }
    // Writes `text` whole to `name`: true when every step succeeded.
    static bool Write(const std::string& name, const std::string& text) {
        tWholeFile t;
        if (WholeFileOpen(name.c_str(), &t) == nullptr) {
            return false;
        }
        const bool written = std::fwrite(text.data(), 1, text.size(), t.file) == text.size();
        return WholeFileFinish(&t, !written);
    }
    std::string dir_;
};

// A regular file in a folder where no temporary file can be created (a user's file in a
// folder of another user) is not opened at all: writing it in place would leave it cut short
// should the writer end early.
TEST_F(WholeFile, ARegularFileThatCannotBeReplacedIsLeftAsItWas) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root, to write as another user in a folder of root's";
    }
    const uid_t nobody = 65534;
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    const std::string name = dir_ + "/out.csv";
    std::ofstream(name, std::ios::binary) << "the previous output";
    ASSERT_EQ(chown(name.c_str(), nobody, nobody), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (setgid(nobody) != 0 || setuid(nobody) != 0) {
            _exit(10);
        }
        tWholeFile t;
        if (WholeFileOpen(name.c_str(), &t) != nullptr) {
            std::fputs("truncated", t.file);
            WholeFileFinish(&t, false);
            _exit(11);
        }
        _exit(errno == EACCES ? 0 : 12);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no user switch, 11: opened, 12: other error";
    EXPECT_EQ(Read(name), "the previous output");
}

// A link is followed to its target, which is replaced, or created when it does not exist yet;
// the links stay as they were, and no temporary file is left in any folder.
TEST_F(WholeFile, LinksAreFollowedToTheirTargetsWhetherOrNotThoseExist) {
    struct Case {
        const char* name;
        const char* previous;  // nullptr: the target does not exist
        std::string target;    // where the bytes are to land, under the test's folder
    };
    const Case cases[] = {
        {"ExistingTarget", "old", "target.csv"},
        {"MissingTarget", nullptr, "target.csv"},
        {"MissingTargetInAnotherFolder", nullptr, "sub/target.csv"},
        {"MissingTargetThroughTwoLinks", nullptr, "sub/second.csv"},
        {"MissingAbsoluteTarget", nullptr, "abs.csv"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = dir_ + "/" + c.name;
        ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((folder + "/sub").c_str(), 0755), 0);
        const std::string link = folder + "/out.csv";
        if (c.previous != nullptr) {
            std::ofstream(folder + "/" + c.target, std::ios::binary) << c.previous;
        }
        if (std::string(c.name) == "MissingTargetThroughTwoLinks") {
            ASSERT_EQ(symlink("sub/first.csv", link.c_str()), 0);
            ASSERT_EQ(symlink("second.csv", (folder + "/sub/first.csv").c_str()), 0);
        } else if (std::string(c.name) == "MissingAbsoluteTarget") {
            ASSERT_EQ(symlink((folder + "/" + c.target).c_str(), link.c_str()), 0);
        } else {
            ASSERT_EQ(symlink(c.target.c_str(), link.c_str()), 0);
        }
        ASSERT_TRUE(Write(link, "new bytes")) << std::strerror(errno);
        struct stat st {};
        ASSERT_EQ(lstat(link.c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
        ASSERT_EQ(lstat((folder + "/" + c.target).c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(Read(folder + "/" + c.target), "new bytes");
        const std::string leftovers =
            "ls -a '" + folder + "' '" + folder + "/sub' | grep -q '^\\.orvelis-'";
        EXPECT_NE(std::system(leftovers.c_str()), 0) << "a temporary file was left";
    }
}

// Links in a loop lead nowhere: nothing is opened, nothing created.
TEST_F(WholeFile, LinksInALoopAreNotOpened) {
    const std::string a = dir_ + "/a.csv";
    ASSERT_EQ(symlink("b.csv", a.c_str()), 0);
    ASSERT_EQ(symlink("a.csv", (dir_ + "/b.csv").c_str()), 0);
    tWholeFile t;
    EXPECT_EQ(WholeFileOpen(a.c_str(), &t), nullptr);
    EXPECT_EQ(errno, ELOOP);
    struct stat st {};
    ASSERT_EQ(lstat(a.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}

}  // namespace
