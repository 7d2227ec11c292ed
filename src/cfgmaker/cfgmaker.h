// voduzazed-cfgmaker: writes an MRTG configuration from what ZEQ agents serve.
//
// For every agent named on the command line it opens a session the way
// voduzazed does (same credentials folder, same key files), asks for the
// agent's description and, with --table, selects the table with the key "*"
// to learn its rows. Each row (or, without --table, each agent) becomes one
// MRTG target whose command runs voduzazed for that row.
//
// The program in four rooms: the command line (args.cpp), asking the agents
// (discovery.cpp), writing the configuration and quoting what goes into it
// (config.cpp), and main (main.cpp) that runs them in that order.
#ifndef CFGMAKER_CFGMAKER_H
#define CFGMAKER_CFGMAKER_H

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "sock/socklib.h"
#include "zeq/zeq_session.h"

namespace cfgmaker {

extern const char kProg[];

constexpr unsigned long long kDefaultMaxBytes = 125000000ULL;
constexpr int kDefaultTimeout = 10;
constexpr int kConnectSeconds = 3;
// The largest answer taken from an agent, in MiB, unless --max-reply says
// otherwise; a table of many rows is large, but not without end.
constexpr long long kDefaultMaxReplyMiB = 64;
// Message lengths are ints on the wire's receiving side.
constexpr long long kMaxMaxReplyMiB = 2047;
// MRTG names its files after the target (NAME-month.png is the longest):
// keep names well inside the 255 bytes a file name may have.
constexpr size_t kMaxNameLength = 200;
// Descriptions shown in titles and pages are cut to this many bytes.
constexpr size_t kMaxShownText = 200;

struct Agent {
    std::string arg;   // as given
    std::string user;  // before the last '@'
    vzHostArg_t host;  // after it, taken apart as voduzazed takes its host argument
    // The host argument the targets give voduzazed: always with the port.
    std::string hostPort() const {
        return std::string(host.shown) + ":" + std::to_string(host.port);
    }
    std::string label() const { return user + "@" + hostPort(); }
};

struct Options {
    std::string tableArg, tableMib, tableName;
    std::string in, out, descr;
    std::string inMib, inVar, outMib, outVar;  // scalars mode
    unsigned long long maxBytes = kDefaultMaxBytes;
    std::string credentials;           // absolute
    bool credentialsAbsolute = false;  // given as an absolute path
    std::vector<std::string> globals;
    std::string output;   // absolute, or empty for standard output
    std::string program;  // as written into the targets
    int timeout = kDefaultTimeout;
    long long maxReplyBytes = kDefaultMaxReplyMiB * 1024 * 1024;
    std::vector<Agent> agents;
    bool tableMode() const { return !tableArg.empty(); }
};

// ---- The command line (args.cpp) -----------------------------------------------

// Reads the command line; a usage error ends the process with status 2.
// startDir is the folder the program was started in: relative paths are
// taken from there.
Options parseOptions(int argc, char** argv, const std::string& startDir);
// The specification voduzazed is given for one column of a row, when it
// reads it back as exactly that column and row.
bool rowSpec(const Options& o, const std::string& column, const std::string& key,
             std::string& spec);

// ---- Asking the agents (discovery.cpp) -----------------------------------------

struct Row {
    std::string key, descr;
    bool recoded = false;  // the key holds characters the decoder read as Latin-1
};

struct AgentAnswer {
    bool ok = false;
    std::string reason;  // when not ok
    std::string sysDescr, version;
    std::vector<Row> rows;
};

// The whole exchange with one agent, in a child process that is ended when
// o.timeout runs out.
AgentAnswer askAgentWithLimit(const Options& o, const Agent& agent);
// askAgent: the same exchange in this process, without a time limit of its
// own beyond the session's.
AgentAnswer askAgent(const Options& o, const Agent& agent);

// ---- Writing the configuration (config.cpp) ------------------------------------

// One shell word that sh reads back as exactly `s`, for any bytes.
std::string shellQuote(std::string_view s);
// Why MRTG cannot carry `s` inside a Target line, or null when it can.
const char* mrtgCannotCarry(std::string_view s);
// Any text as it may stand in a comment or a message: one line, control
// bytes written as \n, \t, \xHH.
std::string visible(std::string_view s);

struct Writer {
    const Options& o;
    std::string text;
    std::set<std::string> used;

    void line(const std::string& s) { text += s + "\n"; }
    // The head: the command line that made it, then the global lines.
    void head(const std::string& created);
    // One agent's targets; false when it could not be written.
    bool agent(const Agent& agent, const AgentAnswer& a);

private:
    void pageTop(const std::string& name, const std::string& heading,
                 const std::vector<std::pair<std::string, std::string>>& details);
    void target(const Agent& agent, const AgentAnswer& a, const std::string& base,
                const std::string& command, const std::string& title,
                std::vector<std::pair<std::string, std::string>> details);
    void agentHeader(const Agent& agent, const AgentAnswer& a);
};

// Writes text to path (standard output when empty); false after a message.
bool writeOutput(const std::string& path, const std::string& text);

}  // namespace cfgmaker

#endif
