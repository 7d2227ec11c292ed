// The exporter's configuration file (YAML): the credentials folder and the
// modules, each a user name, an optional time limit, tables and scalars.
#pragma once

#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "exporter/allowed_targets.h"

namespace vzexp {

// A row is kept only when the text of its column is one of values.
struct RowFilter {
    std::string column;
    std::vector<std::string> values;
};

// A label taken from a column of another table of the same agent, by the
// row's key.
struct LookupSpec {
    std::string mib, table, column;
    std::string label;  // legal label name
};

struct TableSpec {
    std::string mib, table;            // "if-ifTable": mib "if", table "ifTable"
    std::vector<std::string> columns;  // exported as values
    std::vector<std::string> labels;   // text columns put as labels on the row's series
    std::vector<RowFilter> filters;    // every one must hold for a row to be kept
    std::vector<LookupSpec> lookups;
    long long lookupCacheMs = 0;  // 0: looked up every scrape
};

// What an object's series are made of, when the agent's syntax does not say
// it well: kept out, renamed, retyped, scaled, or numbers read out of a text.
struct Override {
    enum class Type { bySyntax, counter, gauge, enumeration, info };
    struct Extract {
        std::shared_ptr<const std::regex> regex;
        std::string pattern, value;  // value with $1..$9 for the match's groups
    };
    bool ignore = false;
    std::string name;  // the family's name (a counter's gets _total); empty: zeq_MIB_OBJECT
    std::string help;  // empty: the object's name and syntax
    Type type = Type::bySyntax;
    // An enumeration's states: the agent's text, and the state it stands for,
    // in the order written.
    std::vector<std::pair<std::string, std::string>> states;
    double scale = 1;
    bool scaled = false;
    // Each a series NAME_<extract name>: the first regex whose value reads
    // as a number gives it.
    std::vector<std::pair<std::string, std::vector<Extract>>> extracts;
};

// By "mib:object" or "object" alone; the first form wins.
using Overrides = std::map<std::string, Override>;

// findOverride: the override of mib:object in overrides, or null.
const Override* findOverride(const Overrides& overrides, const std::string& mib,
                             const std::string& object);

// The families every probe answers with; no agent object may take them.
extern const char* const kExporterFamilies[5];

struct ScalarSpec {
    std::string mib, object;  // "core:zivuPort"
};

// The largest answer a module takes from an agent unless its max_answer
// says otherwise, and the most it may say (a frame's length is below 2 GiB).
constexpr long long kDefaultMaxAnswerBytes = 64LL << 20;
constexpr long long kMaxMaxAnswerBytes = (2LL << 30) - 1;

// What gives one series name of a module: the object, how its override
// shapes it (empty without one), and where, for the messages that name a
// clash between modules probed together.
struct SeriesSource {
    std::string object;  // mib:object
    std::string shape;
    std::string where;  // FILE:LINE: KEY
};

struct Module {
    std::string name;
    std::string place;        // FILE:LINE, for messages
    std::string user;         // authenUser of every message, 1..15 characters
    long long timeoutMs = 0;  // 0: none given
    // An answer announcing more bytes is refused before its body is read.
    long long maxAnswerBytes = kDefaultMaxAnswerBytes;
    std::vector<TableSpec> tables;
    std::vector<ScalarSpec> scalars;
    Overrides overrides;
    // Every series name its objects may give (each of the three a syntax may
    // pick when no override fixes the type).
    std::map<std::string, SeriesSource> seriesNames;
};

// Named credentials: an agent reached with /probe?...&auth=NAME is reached
// with the TLS context of this folder, and as user when one is given.
struct Auth {
    std::string name;
    std::string credentials;  // as written; a relative one is taken from the default's folder
    std::string place;        // FILE:LINE, for messages
    std::string user;         // empty: each module's own
};

struct Config {
    std::string credentials;        // as written; empty when not given
    std::string credentialsFolder;  // of the file that gives it
    std::map<std::string, Auth> auths;
    std::map<std::string, Module> modules;
    // The targets a probe may name; empty when not given: any target.
    std::vector<AllowedTarget> targets;
};

// modulesClash: true, with why naming both modules, the series and its two
// sources, when two of modules would give one series name from different
// objects or from one object shaped differently (the page would hold two
// families of one name, or one's series in place of the other's). False when
// they may be probed together. Modules are checked alone at load; this is
// for those a probe names together.
bool modulesClash(const std::vector<const Module*>& modules, std::string& why);

// parseDuration: Prometheus's duration form, one or more of a number and a
// unit (ms, s, m, h), as "5s", "1m30s", "1500ms"; the milliseconds, or -1.
long long parseDuration(const std::string& text);

// parseSize: a number of bytes, alone or with a unit KiB, MiB or GiB
// ("65536", "512KiB", "64MiB", "1GiB"); the bytes, or -1 for anything else
// or more than kMaxMaxAnswerBytes.
long long parseSize(const std::string& text);

// parseConfig: reads the YAML text of the file named fileName. True with out
// filled; false with error holding one line "FILE:LINE: KEY: what is wrong"
// (KEY the path to the key, as modules.if.timeout).
bool parseConfig(const std::string& text, const std::string& fileName, Config& out,
                 std::string& error);
// loadConfig: the same for a file read from disk ("FILE: cannot read: WHY").
bool loadConfig(const std::string& path, Config& out, std::string& error);
// loadConfigs: the files named by patterns (each a file, or a glob whose
// matches are taken in name order; one that matches nothing fails), their
// modules, auths and targets together. A module or auth defined twice fails
// naming both places; so does a second credentials. With expandEnv, ${VAR}
// in a file is replaced by the variable's value before it is read; one not
// set fails ("FILE:LINE: ${VAR}: not set").
bool loadConfigs(const std::vector<std::string>& patterns, bool expandEnv, Config& out,
                 std::string& error);
// expandEnvironment: text with every ${VAR} replaced; false with error
// naming the first variable not set, and its line.
bool expandEnvironment(const std::string& text, const std::string& fileName, std::string& out,
                       std::string& error);

}  // namespace vzexp
