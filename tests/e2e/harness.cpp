#include "harness.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace {

void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream f(path, std::ios::binary);
    f << content;
}

std::string MakeTempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/orvelis-e2e-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) {
        return "";
    }
    return buf.data();
}

}  // namespace

std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        return "";
    }
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::string Fixture(const std::string& name) {
    return ReadFile(std::string(ORVELIS_FIXTURES) + "/" + name);
}
std::string OrvelisBinary() {
    return ORVELIS_BINARY;
}
std::string SimulatorBinary() {
    return ORVELIS_SIM_BINARY;
}

std::string RunResult::File(const std::string& name) const {
    return ReadFile(dir + "/" + name);
}

bool RunResult::Has(const std::string& name) const {
    struct stat st;
    return stat((dir + "/" + name).c_str(), &st) == 0;
}

RunResult RunProgram(const RunSpec& spec) {
    RunResult r;
    r.dir = MakeTempDir();
    if (r.dir.empty()) {
        return r;
    }
    for (const auto& [name, content] : spec.files) {
        WriteFile(r.dir + "/" + name, content);
    }
    std::vector<std::string> argvStore = spec.wrapper;
    argvStore.push_back(spec.binary.empty() ? OrvelisBinary() : spec.binary);
    argvStore.insert(argvStore.end(), spec.args.begin(), spec.args.end());
    std::vector<char*> argv;
    for (auto& a : argvStore) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);

    const std::string outPath = r.dir + "/.stdout";
    const std::string errPath = r.dir + "/.stderr";
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(r.dir.c_str()) != 0) {
            _exit(126);
        }
        const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int in = open("/dev/null", O_RDONLY);
        if (out < 0 || err < 0 || in < 0) {
            _exit(126);
        }
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        for (const auto& name : spec.unsetEnv) {
            unsetenv(name.c_str());
        }
        for (const auto& kv : spec.env) {
            putenv(strdup(kv.c_str()));
        }
        execvp(argv[0], argv.data());
        _exit(127);
    }
    if (pid < 0) {
        return r;
    }
    if (spec.interruptAfterMs >= 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(spec.interruptAfterMs));
        kill(pid, SIGINT);
    }
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    if (WIFEXITED(wstatus)) {
        r.status = WEXITSTATUS(wstatus);
    } else if (WIFSIGNALED(wstatus)) {
        r.status = 128 + WTERMSIG(wstatus);
    }
    r.out = ReadFile(outPath);
    r.err = ReadFile(errPath);
    unlink(outPath.c_str());
    unlink(errPath.c_str());
    return r;
}
