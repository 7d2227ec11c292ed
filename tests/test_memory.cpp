// Memory of a run follows the bytes that arrive, not the lengths announced.
//
// The run is the command's own code (voduzazed_main, which is all that the
// binary's main calls) in a child of this test, so that the child can tell
// its peak memory from /proc/self/status just before it ends. Peak virtual
// size is what counts here: a buffer of 2 GiB that is allocated and barely
// touched costs address space and commit charge, not resident pages.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "testutil.h"
#include "voduzazed_cli.h"

namespace {

using testutil::TempDir;

int peakFd = -1;

// Runs at the child's exit: copies the VmPeak and VmHWM lines to peakFd.
void reportPeak() {
    int fd = open("/proc/self/status", O_RDONLY);
    if (fd < 0) return;
    char buf[8192];
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0) return;
    buf[n] = '\0';
    for (const char* key : {"VmPeak:", "VmHWM:"}) {
        const char* line = strstr(buf, key);
        if (line == nullptr) continue;
        const char* end = strchr(line, '\n');
        size_t len = end ? static_cast<size_t>(end - line + 1) : strlen(line);
        ssize_t w = write(peakFd, line, len);
        (void)w;
    }
}

struct Measured {
    int status = -1;
    std::string out, err;
    long vmPeakKb = -1, vmHwmKb = -1;
};

long field(const std::string& text, const char* key) {
    size_t at = text.find(key);
    return at == std::string::npos ? -1 : atol(text.c_str() + at + strlen(key));
}

// One run of the command in a child process working in dir.
Measured runCommand(const TempDir& dir, const std::vector<std::string>& args) {
    Measured m;
    const std::string out = dir.file("run.out"), err = dir.file("run.err"),
                      peak = dir.file("run.peak");
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.path().c_str()) != 0) _exit(126);
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        peakFd = open(peak.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (o < 0 || e < 0 || peakFd < 0) _exit(126);
        dup2(o, 1);
        dup2(e, 2);
        atexit(reportPeak);
        std::vector<char*> argv;
        static char name[] = "voduzazed";
        argv.push_back(name);
        std::vector<std::string> copies(args);
        for (auto& a : copies) argv.push_back(a.data());
        argv.push_back(nullptr);
        exit(voduzazed_main(static_cast<int>(argv.size()) - 1, argv.data()));
    }
    // The command ends itself within its 10-second deadline; this is only
    // the backstop.
    int st = 0;
    bool ended = false;
    for (int i = 0; i < 3000 && !ended; ++i) {
        ended = waitpid(pid, &st, WNOHANG) == pid;
        if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &st, 0);
        return m;
    }
    if (WIFEXITED(st)) m.status = WEXITSTATUS(st);
    m.out = testutil::readFile(out);
    m.err = testutil::readFile(err);
    const std::string p = testutil::readFile(peak);
    m.vmPeakKb = field(p, "VmPeak:");
    m.vmHwmKb = field(p, "VmHWM:");
    return m;
}

const char kValues[] =
    "core:sysUpTime displayString 1 day\n"
    "core:a integer 42\n"
    "core:b counter 1000\n";

TEST(Memory, AnnouncedLengthCostsNothingUntilTheBytesArrive) {
    TempDir ca, work;
    ASSERT_TRUE(testutil::makeCa(ca.path()));
    ASSERT_TRUE(testutil::copyFile(ca.file("lanternfield.pem"), work.file("lanternfield.pem")));
    testutil::Agent good, greedy;
    ASSERT_TRUE(good.start(ca.path(), kValues));
    ASSERT_TRUE(greedy.start(ca.path(), kValues, {"--fault", "length-2g-short"}));

    // The first run makes the key; the two measured runs both reuse it.
    Measured first = runCommand(work, {good.target(), "mrtg", "core:a", "core:b"});
    ASSERT_EQ(first.status, 0) << first.err;
    Measured normal = runCommand(work, {good.target(), "mrtg", "core:a", "core:b"});
    ASSERT_EQ(normal.status, 0) << normal.err;
    EXPECT_EQ(normal.out, "42\n1000\nZEQ Daemon uptime 1 day\n127.0.0.1\n");

    // The agent announces 2,147,483,600 bytes, sends 100 and closes: past the
    // 1 MiB the command reads, refused before any of it is read, with a
    // line that names both sizes.
    Measured huge = runCommand(work, {greedy.target(), "mrtg", "core:a", "core:b"});
    EXPECT_EQ(huge.status, 255);
    EXPECT_EQ(huge.out, "");
    size_t refused = huge.err.find("2147483600");
    EXPECT_NE(refused, std::string::npos) << huge.err;
    EXPECT_NE(huge.err.find("1048576", refused == std::string::npos ? 0 : refused),
              std::string::npos)
        << huge.err;
    EXPECT_NE(huge.err.find("voduzazed: var query failed\n"), std::string::npos) << huge.err;

    ASSERT_GT(normal.vmPeakKb, 0) << "no VmPeak from the child";
    ASSERT_GT(huge.vmPeakKb, 0) << "no VmPeak from the child";
    const long fewMiB = 4 * 1024;
    EXPECT_LE(huge.vmPeakKb, normal.vmPeakKb + fewMiB)
        << "peak virtual size " << huge.vmPeakKb << " kB against " << normal.vmPeakKb
        << " kB for a normal run";
    EXPECT_LE(huge.vmHwmKb, normal.vmHwmKb + fewMiB)
        << "peak resident size " << huge.vmHwmKb << " kB against " << normal.vmHwmKb
        << " kB for a normal run";
    RecordProperty("normal_vmpeak_kb", std::to_string(normal.vmPeakKb));
    RecordProperty("greedy_vmpeak_kb", std::to_string(huge.vmPeakKb));
}

}  // namespace
