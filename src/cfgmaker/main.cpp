// voduzazed-cfgmaker: writes an MRTG configuration from what ZEQ agents
// serve (see cfgmaker.h for the rooms of the program).
#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "cfgmaker/cfgmaker.h"
#include "ssl/ssl_utils.h"
#include "zeq/zeq_session.h"

// Process-wide records that the libraries expect the application to define.
int zeq_session_verbose = 0;
zeqStats_t zeqStats;

namespace cfgmaker {
const char kProg[] = "voduzazed-cfgmaker";
}  // namespace cfgmaker

using namespace cfgmaker;

int main(int argc, char** argv) {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr) {
        fprintf(stderr, "%s: cannot tell the current folder: %s\n", kProg, strerror(errno));
        return 1;
    }
    // The command line as given, for the head of the configuration (option
    // parsing reorders argv).
    std::string created = "# " + std::string(kProg);
    for (int i = 1; i < argc; ++i) created += " " + shellQuote(argv[i]);
    Options o = parseOptions(argc, argv, cwd);
    // An agent that goes away while we write is a failed agent, not our end.
    signal(SIGPIPE, SIG_IGN);

    // The credentials are voduzazed's own: the same files in the same
    // folder, made on first use the same way.
    if (chdir(o.credentials.c_str()) != 0) {
        fprintf(stderr, "%s: cannot use the credentials folder %s: %s\n", kProg,
                o.credentials.c_str(), strerror(errno));
        return 1;
    }
    // A folder given relative to this one (the default is this one) goes
    // into the targets as the absolute path it stands for.
    if (!o.credentialsAbsolute) {
        char here[PATH_MAX];
        if (getcwd(here, sizeof here) != nullptr) o.credentials = here;
    }
    if (const char* bad = mrtgCannotCarry(o.credentials)) {
        fprintf(stderr,
                "%s: the credentials folder '%s' holds %s, which no MRTG target can carry\n", kProg,
                visible(o.credentials).c_str(), bad);
        return 2;
    }
    if (setup_credentials() < 0) {
        fprintf(stderr, "%s: no usable credentials in %s\n", kProg, o.credentials.c_str());
        return 1;
    }

    Writer w{o, "", {}};
    w.head(created);

    bool all = true;
    for (const Agent& agent : o.agents) all = w.agent(agent, askAgentWithLimit(o, agent)) && all;
    if (!writeOutput(o.output, w.text)) return 1;
    return all ? 0 : 1;
}
