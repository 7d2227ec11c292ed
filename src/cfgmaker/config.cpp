// Writing the configuration: its text and the quoting of everything an
// agent or the command line puts into it.
//
// Everything written inside a Target's backquotes is shell text that MRTG
// hands to sh -c, and MRTG reads the Target line itself first: it turns tabs
// into blanks, ends the line at a line break, ends the command at the first
// backquote that is not escaped as \` (whatever follows is evaluated as Perl)
// and removes the backslash of every \`. So every word of the command is
// quoted for the shell, every backquote in the command is written as \`, and
// a text holding a tab or a line break is never put into a Target.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cfgmaker/cfgmaker.h"

namespace cfgmaker {

std::string shellQuote(std::string_view s) {
    static const char kPlain[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_@%+:,./-";
    if (!s.empty() && s.find_first_not_of(kPlain) == std::string_view::npos) return std::string(s);
    std::string q = "'";
    for (char c : s) {
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    q += "'";
    return q;
}

const char* mrtgCannotCarry(std::string_view s) {
    if (s.find_first_of("\n\r") != std::string_view::npos) return "a line break";
    if (s.find('\t') != std::string_view::npos) return "a tab, which MRTG reads as a blank";
    return nullptr;
}

namespace {

// The command as it stands between a Target's backquotes: MRTG removes the
// backslash of every \` before it runs the command.
std::string mrtgBackquoted(std::string_view command) {
    std::string t = "`";
    for (char c : command) {
        if (c == '`') t += '\\';
        t += c;
    }
    t += "`";
    return t;
}

}  // namespace

std::string visible(std::string_view s) {
    std::string v;
    for (unsigned char c : s) {
        if (c == '\n') {
            v += "\\n";
        } else if (c == '\t') {
            v += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            char buf[8];
            snprintf(buf, sizeof buf, "\\x%02x", c);
            v += buf;
        } else {
            v += static_cast<char>(c);
        }
    }
    return v;
}

namespace {

// Agent-supplied text for Title and PageTop: one line, HTML-escaped, cut.
// A backslash is escaped too, because MRTG turns "\n" in PageTop into a
// line break.
std::string html(std::string_view s) {
    if (s.size() > kMaxShownText) s = s.substr(0, kMaxShownText);
    std::string h;
    for (unsigned char c : s) {
        switch (c) {
            case '&':
                h += "&amp;";
                break;
            case '<':
                h += "&lt;";
                break;
            case '>':
                h += "&gt;";
                break;
            case '"':
                h += "&quot;";
                break;
            case '\'':
                h += "&#39;";
                break;
            case '\\':
                h += "&#92;";
                break;
            default:
                h += (c < 0x20 || c == 0x7f) ? ' ' : static_cast<char>(c);
        }
    }
    return h;
}

// Letters, digits, '_', '-' and '.' stay; every other byte becomes '_'.
std::string mrtgNamePart(std::string_view s) {
    std::string n;
    for (unsigned char c : s) {
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-' || c == '.';
        n += keep ? static_cast<char>(c) : '_';
    }
    return n;
}

std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Target names already given, as MRTG compares them (it lowercases them).
// A name taken already gets the first free suffix _2, _3, ...
std::string uniqueName(std::string base, std::set<std::string>& used) {
    if (base.size() > kMaxNameLength) base.resize(kMaxNameLength);
    std::string name = base;
    // "_" names MRTG's defaults, never a target.
    for (int n = 2; name == "_" || used.count(lower(name)); ++n)
        name = base + "_" + std::to_string(n);
    used.insert(lower(name));
    return name;
}

// Why voduzazed or MRTG cannot poll this row, or empty when they can.
std::string rowProblem(const Options& o, const Row& row, std::string& inSpec,
                       std::string& outSpec) {
    const std::string& key = row.key;
    if (const char* bad = mrtgCannotCarry(key)) return std::string("its key holds ") + bad;
    // "*" asks for every row: a target for it would graph another row.
    if (key == "*") return "its key is *, which selects every row of the table";
    if (row.recoded)
        return "its key came as Latin-1, and voduzazed would send it back as other bytes";
    if (key.find(',') != std::string::npos)
        return "its key holds a comma, which voduzazed takes as the start of the instance";
    if (key.size() >= VZ_INSTANCE_LEN)
        return "its key is longer than the " + std::to_string(VZ_INSTANCE_LEN - 1) +
               " characters voduzazed takes";
    if (!rowSpec(o, o.in, key, inSpec) || !rowSpec(o, o.out, key, outSpec))
        return "voduzazed would read its key differently";
    return "";
}

std::string commandFor(const Options& o, const Agent& agent, const std::string& inSpec,
                       const std::string& outSpec) {
    return "cd " + shellQuote(o.credentials) + " && " + shellQuote(o.program) + " " +
           shellQuote(agent.hostPort()) + " " + shellQuote(agent.user) + " " + shellQuote(inSpec) +
           " " + shellQuote(outSpec);
}

}  // namespace

void Writer::head(const std::string& created) {
    line("# Created by");
    line(visible(created));
    line("");
    line("### Global Config Options");
    line("");
    if (o.globals.empty()) {
        line("# MRTG needs a WorkDir; give it with --global, for example:");
        line("# WorkDir: /var/www/html/mrtg");
        line("# Options[_]: growright");
    }
    for (const auto& g : o.globals) line(g);
}

void Writer::pageTop(const std::string& name, const std::string& heading,
                     const std::vector<std::pair<std::string, std::string>>& details) {
    line("PageTop[" + name + "]: <h1>" + heading + "</h1>");
    line("\t<div id=\"sysdetails\">");
    line("\t\t<table>");
    for (const auto& [label, value] : details) {
        line("\t\t\t<tr>");
        line("\t\t\t\t<td>" + label + ":</td>");
        line("\t\t\t\t<td>" + value + "</td>");
        line("\t\t\t</tr>");
    }
    line("\t\t</table>");
    line("\t</div>");
}

void Writer::target(const Agent& agent, const AgentAnswer& a, const std::string& base,
                    const std::string& command, const std::string& title,
                    std::vector<std::pair<std::string, std::string>> details) {
    std::string name = uniqueName(base, used);
    line("Target[" + name + "]: " + mrtgBackquoted(command));
    line("MaxBytes[" + name + "]: " + std::to_string(o.maxBytes));
    line("Title[" + name + "]: " + title);
    details.insert(details.begin(), {"Agent", html(agent.hostPort())});
    details.insert(details.begin() + 1, {"Description", html(a.sysDescr)});
    if (!a.version.empty()) details.insert(details.begin() + 2, {"Version", html(a.version)});
    pageTop(name, title, details);
    line("");
}

void Writer::agentHeader(const Agent& agent, const AgentAnswer& a) {
    line("");
    line("######################################################################");
    line("# Agent: " + visible(agent.label()));
    line("# Description: " + visible(a.sysDescr));
    if (!a.version.empty()) line("# Version: " + visible(a.version));
    line("######################################################################");
    line("");
}

bool Writer::agent(const Agent& agent, const AgentAnswer& a) {
    if (!a.ok) {
        line("");
        line("# " + visible(agent.label()) +
             " is not in this configuration: " + visible(a.reason));
        fprintf(stderr, "%s: %s: %s\n", kProg, visible(agent.label()).c_str(),
                visible(a.reason).c_str());
        return false;
    }
    agentHeader(agent, a);
    // Titles show the host as voduzazed's report does ("[::1]" for an
    // IPv6 address); names take the address without its brackets.
    std::string host = html(agent.host.shown);
    if (!o.tableMode()) {
        std::string title = html(o.in) + " and " + html(o.out) + " -- " + host;
        target(agent, a, mrtgNamePart(agent.host.host), commandFor(o, agent, o.in, o.out),
               title, {{"In", html(o.in)}, {"Out", html(o.out)}});
        return true;
    }
    std::set<std::string> seen;
    size_t written = 0;
    for (const Row& row : a.rows) {
        std::string inSpec, outSpec;
        std::string why = rowProblem(o, row, inSpec, outSpec);
        if (why.empty() && !seen.insert(row.key).second) why = "its key came twice";
        line("### Row '" + visible(row.key) + "' >> Descr: '" + visible(row.descr) + "' ###");
        if (!why.empty()) {
            line("### not polled: " + why);
            line("");
            fprintf(stderr, "%s: %s: row '%s' skipped: %s\n", kProg,
                    visible(agent.label()).c_str(), visible(row.key).c_str(), why.c_str());
            continue;
        }
        bool described = o.descr != o.in && !row.descr.empty();
        std::string title = html(o.tableName) + " " + html(row.key) +
                            (described ? " (" + html(row.descr) + ")" : "") + " -- " + host;
        std::vector<std::pair<std::string, std::string>> details = {{"Table", html(o.tableArg)},
                                                                    {"Row", html(row.key)}};
        if (described) details.push_back({"Row description", html(row.descr)});
        details.push_back({"In", html(o.in)});
        details.push_back({"Out", html(o.out)});
        target(agent, a, mrtgNamePart(agent.host.host) + "_" + mrtgNamePart(row.key),
               commandFor(o, agent, inSpec, outSpec), title, details);
        ++written;
    }
    if (written > 0) return true;
    // Each row left out said why; that none is left is a failure too.
    line("# " + visible(agent.label()) + ": every row was left out");
    fprintf(stderr, "%s: %s: every row was left out\n", kProg, visible(agent.label()).c_str());
    return false;
}

// A file that cannot be written whole leaves the old one as it was: MRTG,
// reading it at any moment, sees the old configuration or the new one.
bool writeOutput(const std::string& path, const std::string& text) {
    if (path.empty()) {
        return fwrite(text.data(), 1, text.size(), stdout) == text.size() && fflush(stdout) == 0;
    }
    auto failed = [&](const std::string& why) {
        fprintf(stderr, "%s: cannot write %s: %s\n", kProg, path.c_str(), why.c_str());
        return false;
    };
    // The new file takes the place of the old one: its mode and owner, or
    // 0644 (MRTG reads it, often as another user) when there is none. A link
    // there is refused rather than followed or replaced.
    struct stat old;
    bool replacing = lstat(path.c_str(), &old) == 0;
    if (!replacing && errno != ENOENT) return failed(strerror(errno));
    if (replacing && S_ISLNK(old.st_mode))
        return failed("it is a symbolic link (give the file it points to)");
    if (replacing && !S_ISREG(old.st_mode)) return failed("it is not a regular file");

    // Made beside it under a name no one can foresee; O_EXCL follows no link.
    size_t slash = path.rfind('/');
    std::string tmp = path.substr(0, slash + 1) + "." + path.substr(slash + 1) + ".XXXXXX";
    int fd = mkstemp(tmp.data());
    if (fd < 0) return failed(strerror(errno));
    auto abandon = [&](int err) {
        close(fd);
        unlink(tmp.c_str());
        return failed(strerror(err));
    };
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return abandon(n < 0 ? errno : EIO);
        done += static_cast<size_t>(n);
    }
    if (fchmod(fd, replacing ? (old.st_mode & 07777) : 0644) != 0) return abandon(errno);
    if (replacing && (old.st_uid != geteuid() || old.st_gid != getegid()) &&
        fchown(fd, old.st_uid, old.st_gid) != 0)
        return abandon(errno);
    // On the disk before its name is: a crash leaves the old file or the
    // whole new one.
    if (fsync(fd) != 0) return abandon(errno);
    if (close(fd) != 0) {
        int err = errno;
        unlink(tmp.c_str());
        return failed(strerror(err));
    }
    if (rename(tmp.c_str(), path.c_str()) != 0) {
        int err = errno;
        unlink(tmp.c_str());
        return failed(strerror(err));
    }
    int dir = open(slash == 0 ? "/" : path.substr(0, slash).c_str(), O_RDONLY | O_DIRECTORY);
    if (dir >= 0) {
        fsync(dir);
        close(dir);
    }
    return true;
}

}  // namespace cfgmaker
