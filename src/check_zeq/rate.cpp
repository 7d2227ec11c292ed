// --rate: the last reading of each counter, one small file per host and
// variable. The folder may be shared with other users' plugins, so a file is
// never opened through a symbolic link, and a new one is written beside the
// old and renamed over it: a run killed halfway leaves the old file or the
// new one, never a part. Anything that does not read exactly is taken as no
// file at all: the check then starts again, which costs one run's rate.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "check_zeq/check_zeq.h"

namespace checkzeq {

namespace {

const char kMagic[] = "check_zeq rate 1";
const size_t kMaxStateBytes = 8192;  // the key is at most a few hundred bytes

// FNV-1a, 64 bits: a short name for a long key. The key itself is in the
// file, so two keys with one hash read each other's file as damaged.
unsigned long long hashOf(const std::string& text) {
    unsigned long long h = 1469598103934665603ULL;
    for (unsigned char c : text) {
        h ^= c;
        h *= 1099511628211ULL;
    }
    return h;
}

bool readUnsigned(const std::string& text, unsigned long long* out) {
    if (text.empty() || text.size() > 20 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    unsigned long long v = 0;
    for (char c : text) {
        unsigned d = static_cast<unsigned>(c - '0');
        if (v > (~0ULL - d) / 10) return false;
        v = v * 10 + d;
    }
    *out = v;
    return true;
}

std::string keyLine(const std::string& key) {
    return oneLine(key);  // one line whatever the key holds
}

}  // namespace

std::string stateFileName(const std::string& key) {
    static const char hex[] = "0123456789ABCDEF";
    std::string name;
    for (unsigned char c : key) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '.' || c == '_' || c == '-') {
            name += static_cast<char>(c);
        } else {
            name += '%';
            name += hex[c >> 4];
            name += hex[c & 15];
        }
    }
    // "." and ".." are no files of ours; a leading dot hides one.
    if (!name.empty() && name[0] == '.') name = "%2E" + name.substr(1);
    if (name.size() > 200) {
        char tail[24];
        snprintf(tail, sizeof tail, "~%016llx", hashOf(key));
        name = name.substr(0, 200 - strlen(tail)) + tail;
    }
    return name;
}

StateRead readState(int dirFd, const std::string& name, const std::string& key, Sample* out,
                    std::string* why) {
    // O_NONBLOCK: a FIFO put in the file's place must not stop the run.
    int fd = openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT) return kStateMissing;
        if (errno == ELOOP) return kStateLink;
        *why = strerror(errno);
        return kStateUnreadable;
    }
    struct stat st;
    std::string text;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
              static_cast<size_t>(st.st_size) <= kMaxStateBytes;
    if (ok) {
        char buf[kMaxStateBytes + 1];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0 && text.size() <= kMaxStateBytes)
            text.append(buf, static_cast<size_t>(n));
        ok = n == 0 && text.size() <= kMaxStateBytes;
    }
    close(fd);
    if (!ok) return kStateDamaged;
    // Three lines exactly: the magic, the key, "MILLISECONDS VALUE".
    std::string expectedHead = std::string(kMagic) + "\n" + keyLine(key) + "\n";
    if (text.compare(0, expectedHead.size(), expectedHead) != 0) return kStateDamaged;
    std::string last = text.substr(expectedHead.size());
    if (last.empty() || last.back() != '\n') return kStateDamaged;
    last.pop_back();
    size_t blank = last.find(' ');
    if (blank == std::string::npos) return kStateDamaged;
    unsigned long long ms = 0, value = 0;
    if (!readUnsigned(last.substr(0, blank), &ms) ||
        !readUnsigned(last.substr(blank + 1), &value) ||
        ms > static_cast<unsigned long long>(9223372036854775807LL))
        return kStateDamaged;
    out->ms = static_cast<long long>(ms);
    out->value = value;
    return kStateFound;
}

bool writeState(int dirFd, const std::string& name, const std::string& key, const Sample& s,
                std::string* why) {
    std::string tmp = name + ".tmp" + std::to_string(getpid());
    // A temporary name left by a killed run of the same process number is
    // ours to replace; O_EXCL after unlinking never follows a link there.
    unlinkat(dirFd, tmp.c_str(), 0);
    int fd = openat(dirFd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        *why = std::string("cannot create ") + tmp + ": " + strerror(errno);
        return false;
    }
    std::string text = std::string(kMagic) + "\n" + keyLine(key) + "\n" + std::to_string(s.ms) +
                       " " + std::to_string(s.value) + "\n";
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    int writeErr = done == text.size() ? 0 : errno;
    if (close(fd) != 0 && writeErr == 0) writeErr = errno;
    if (writeErr != 0 || done != text.size()) {
        *why = std::string("cannot write ") + tmp + ": " + strerror(writeErr ? writeErr : EIO);
        unlinkat(dirFd, tmp.c_str(), 0);
        return false;
    }
    // rename replaces a symbolic link at name itself, not what it points to.
    if (renameat(dirFd, tmp.c_str(), dirFd, name.c_str()) != 0) {
        *why = std::string("cannot rename ") + tmp + " to " + name + ": " + strerror(errno);
        unlinkat(dirFd, tmp.c_str(), 0);
        return false;
    }
    return true;
}

void rateOf(StateRead found, const Sample& last, const Sample& now, Reading* r) {
    r->rated = true;
    r->haveRate = false;
    switch (found) {
        case kStateFound:
            break;
        case kStateLink:
            r->rateNote = "first run (the state file was a symbolic link, not followed)";
            return;
        case kStateDamaged:
            r->rateNote = "first run (the state file was damaged)";
            return;
        default:
            r->rateNote = "first run, the rate comes with the next";
            return;
    }
    if (now.value < last.value) {
        r->rateNote = "counter went back from " + std::to_string(last.value) + " to " +
                      std::to_string(now.value) + ", the rate comes with the next run";
        return;
    }
    if (now.ms <= last.ms) {
        r->rateNote = "no time passed since the last run, the rate comes with the next";
        return;
    }
    r->haveRate = true;
    r->rate = static_cast<long double>(now.value - last.value) * 1000.0L /
              static_cast<long double>(now.ms - last.ms);
}

}  // namespace checkzeq
