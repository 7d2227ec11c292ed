/* Preloaded into a program under test (LD_PRELOAD): records the calls by
 * which it creates, writes, syncs, locks and renames files named by relative
 * paths (the program's own files in its working folder), and can stop it at
 * one of those calls or plant a file where it is about to create one.
 *
 *   FSTRACE_LOG=FILE     one line per call, appended (one write each):
 *                          open PATH [creat] [excl] [trunc] [append] [nofollow]
 *                               [cloexec] [directory] -> ok|ERRNO-NAME
 *                          flock PATH -> ok|ERRNO-NAME    (an exclusive lock)
 *                          fsync PATH
 *                          rename FROM TO
 *                          unlink PATH
 *                        Opens without O_CREAT or O_DIRECTORY (plain reads)
 *                        are not recorded.
 *   FSTRACE_STOP="CALL PATH"
 *                        after the first such call ("fsync voduzazed.pem.tmp",
 *                        "rename voduzazed.csr.tmp", "flock voduzazed.pem.lock",
 *                        "open voduzazed.csr.tmp"), writes "stopped" to the
 *                        log and stops the process (SIGSTOP); for rename,
 *                        PATH is the source.
 *   FSTRACE_PLANT=PATH   just before the first open that would create PATH,
 *                        puts a file there ("planted\n"), or with
 *   FSTRACE_PLANT_LINK=TARGET  a symbolic link to TARGET.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#define MAX_FD 4096
static char fd_path[MAX_FD][256];
static int stopped_once;
static int planted_once;

typedef int (*open_fn)(const char*, int, ...);
typedef int (*openat_fn)(int, const char*, int, ...);

static open_fn real_open(void) {
    static open_fn f;
    if (!f) f = (open_fn)dlsym(RTLD_NEXT, "open");
    return f;
}

static int relative(const char* p) {
    return p != NULL && p[0] != '/';
}

static void record(const char* line) {
    const char* log = getenv("FSTRACE_LOG");
    if (log == NULL) return;
    int saved = errno;
    int fd = real_open()(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
        ssize_t n = write(fd, line, strlen(line));
        (void)n;
        close(fd);
    }
    errno = saved;
}

/* Stops the process when CALL on PATH is the one FSTRACE_STOP names. */
static void maybe_stop(const char* call, const char* path) {
    const char* want = getenv("FSTRACE_STOP");
    if (want == NULL || stopped_once || path == NULL) return;
    size_t n = strlen(call);
    if (strncmp(want, call, n) != 0 || want[n] != ' ' || strcmp(want + n + 1, path) != 0) return;
    stopped_once = 1;
    record("stopped\n");
    raise(SIGSTOP);
}

static void plant(const char* path, int flags) {
    const char* where = getenv("FSTRACE_PLANT");
    if (planted_once || where == NULL || !(flags & O_CREAT) || strcmp(where, path) != 0) return;
    planted_once = 1;
    const char* target = getenv("FSTRACE_PLANT_LINK");
    int saved = errno;
    if (target != NULL) {
        if (symlink(target, path) != 0) record("plant failed\n");
    } else {
        int fd = real_open()(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0 || write(fd, "planted\n", 8) != 8) record("plant failed\n");
        if (fd >= 0) close(fd);
    }
    errno = saved;
}

static int after_open(const char* path, int flags, int fd) {
    if (!relative(path)) return fd;
    int err = errno;
    if (fd >= 0 && fd < MAX_FD) snprintf(fd_path[fd], sizeof fd_path[fd], "%s", path);
    if (flags & (O_CREAT | O_DIRECTORY)) {
        char line[512];
        snprintf(line, sizeof line, "open %s%s%s%s%s%s%s%s -> %s\n", path,
                 (flags & O_CREAT) ? " creat" : "", (flags & O_EXCL) ? " excl" : "",
                 (flags & O_TRUNC) ? " trunc" : "", (flags & O_APPEND) ? " append" : "",
                 (flags & O_NOFOLLOW) ? " nofollow" : "", (flags & O_CLOEXEC) ? " cloexec" : "",
                 (flags & O_DIRECTORY) ? " directory" : "", fd >= 0 ? "ok" : strerrorname_np(err));
        record(line);
        if (fd >= 0) maybe_stop("open", path);
    }
    errno = err;
    return fd;
}

static int do_open(const char* path, int flags, mode_t mode) {
    if (relative(path)) plant(path, flags);
    return after_open(path, flags, real_open()(path, flags, mode));
}

static int do_openat(int dirfd, const char* path, int flags, mode_t mode) {
    static openat_fn f;
    if (!f) f = (openat_fn)dlsym(RTLD_NEXT, "openat");
    if (dirfd == AT_FDCWD && relative(path)) plant(path, flags);
    int fd = f(dirfd, path, flags, mode);
    return dirfd == AT_FDCWD ? after_open(path, flags, fd) : fd;
}

static mode_t mode_arg(int flags, va_list ap) {
    return (flags & (O_CREAT | __O_TMPFILE)) ? (mode_t)va_arg(ap, int) : 0;
}

int open(const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t mode = mode_arg(flags, ap);
    va_end(ap);
    return do_open(path, flags, mode);
}
int open64(const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t mode = mode_arg(flags, ap);
    va_end(ap);
    return do_open(path, flags, mode);
}
int __open_2(const char* path, int flags) {
    return do_open(path, flags, 0);
}
int __open64_2(const char* path, int flags) {
    return do_open(path, flags, 0);
}
int openat(int dirfd, const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t mode = mode_arg(flags, ap);
    va_end(ap);
    return do_openat(dirfd, path, flags, mode);
}
int openat64(int dirfd, const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t mode = mode_arg(flags, ap);
    va_end(ap);
    return do_openat(dirfd, path, flags, mode);
}

static const char* path_of(int fd) {
    return fd >= 0 && fd < MAX_FD && fd_path[fd][0] ? fd_path[fd] : NULL;
}

int flock(int fd, int op) {
    static int (*f)(int, int);
    if (!f) f = (int (*)(int, int))dlsym(RTLD_NEXT, "flock");
    int r = f(fd, op);
    const char* path = path_of(fd);
    if (path != NULL && (op & LOCK_EX)) {
        int err = errno;
        /* A lock still held by another run is tried again: only the one
         * that is taken, or fails for good, is recorded. */
        if (r == 0 || err != EWOULDBLOCK) {
            char line[512];
            snprintf(line, sizeof line, "flock %s -> %s\n", path,
                     r == 0 ? "ok" : strerrorname_np(err));
            record(line);
            if (r == 0) maybe_stop("flock", path);
        }
        errno = err;
    }
    return r;
}

int fsync(int fd) {
    static int (*f)(int);
    if (!f) f = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
    int r = f(fd);
    const char* path = path_of(fd);
    if (path != NULL) {
        int err = errno;
        char line[512];
        snprintf(line, sizeof line, "fsync %s\n", path);
        record(line);
        maybe_stop("fsync", path);
        errno = err;
    }
    return r;
}

static void after_rename(const char* from, const char* to) {
    if (!relative(from)) return;
    int err = errno;
    char line[600];
    snprintf(line, sizeof line, "rename %s %s\n", from, to);
    record(line);
    maybe_stop("rename", from);
    errno = err;
}

int rename(const char* from, const char* to) {
    static int (*f)(const char*, const char*);
    if (!f) f = (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "rename");
    int r = f(from, to);
    if (r == 0) after_rename(from, to);
    return r;
}

int renameat2(int fromfd, const char* from, int tofd, const char* to, unsigned flags) {
    static int (*f)(int, const char*, int, const char*, unsigned);
    if (!f)
        f = (int (*)(int, const char*, int, const char*, unsigned))dlsym(RTLD_NEXT, "renameat2");
    int r = f(fromfd, from, tofd, to, flags);
    if (r == 0 && fromfd == AT_FDCWD) after_rename(from, to);
    return r;
}

int unlink(const char* path) {
    static int (*f)(const char*);
    if (!f) f = (int (*)(const char*))dlsym(RTLD_NEXT, "unlink");
    int r = f(path);
    if (relative(path)) {
        int err = errno;
        char line[512];
        snprintf(line, sizeof line, "unlink %s\n", path);
        record(line);
        errno = err;
    }
    return r;
}
