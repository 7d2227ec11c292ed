#include "exporter/config.h"

#include <string.h>
#include <yaml-cpp/yaml.h>

#include <set>

#include "exporter/exposition.h"
#include "exporter/yaml_file.h"

namespace vzexp {

namespace {

using yamlfile::fail;
using yamlfile::onlyKeys;
using yamlfile::scalarText;

std::vector<std::string> nameList(const YAML::Node& node, const std::string& key) {
    if (!node.IsSequence()) fail(node, key, "expected a list");
    std::vector<std::string> out;
    for (size_t i = 0; i < node.size(); ++i) {
        std::string item = key + "[" + std::to_string(i) + "]";
        std::string name = scalarText(node[i], item);
        if (name.empty() || name.size() > 127) fail(node[i], item, "a name of 1 to 127 characters");
        if (name.find_first_of(" \t\n\r:,") != std::string::npos)
            fail(node[i], item, "a name holds no blank, ':' or ','");
        out.push_back(name);
    }
    return out;
}

TableSpec readTable(const YAML::Node& node, const std::string& key) {
    if (!node.IsMap()) fail(node, key, "expected table, columns and labels");
    onlyKeys(node, key, {"table", "columns", "labels"});
    TableSpec t;
    if (!node["table"]) fail(node, key + ".table", "missing");
    std::string name = scalarText(node["table"], key + ".table");
    size_t dash = name.find('-');
    if (dash == std::string::npos || dash == 0 || dash + 1 == name.size())
        fail(node["table"], key + ".table", "expected MIB-TABLE, as if-ifTable: " + name);
    t.mib = name.substr(0, dash);
    t.table = name.substr(dash + 1);
    if (t.mib.size() > 127 || t.table.size() > 127)
        fail(node["table"], key + ".table", "MIB and table names are at most 127 characters");
    if (!node["columns"]) fail(node, key + ".columns", "missing");
    t.columns = nameList(node["columns"], key + ".columns");
    if (t.columns.empty()) fail(node["columns"], key + ".columns", "at least one column");
    if (node["labels"]) {
        t.labels = nameList(node["labels"], key + ".labels");
        std::set<std::string> taken = {"key", "value"};
        for (size_t i = 0; i < t.labels.size(); ++i) {
            std::string label = legalLabelName(t.labels[i]);
            std::string item = key + ".labels[" + std::to_string(i) + "]";
            // The row key and a text value have these labels already; two
            // columns that read as one label name would give one series twice.
            if (label.rfind("__", 0) == 0)
                fail(node["labels"][i], item, "label names starting with __ are Prometheus's own");
            if (!taken.insert(label).second)
                fail(node["labels"][i], item,
                     "label '" + label + "' is taken (by key, value or another column)");
        }
    }
    return t;
}

ScalarSpec readScalar(const YAML::Node& node, const std::string& key) {
    std::string text = scalarText(node, key);
    size_t colon = text.find(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size() ||
        text.find(':', colon + 1) != std::string::npos)
        fail(node, key, "expected MIB:OBJECT, as core:zivuPort: " + text);
    ScalarSpec s{text.substr(0, colon), text.substr(colon + 1)};
    if (s.mib.size() > 127 || s.object.size() > 127)
        fail(node, key, "MIB and object names are at most 127 characters");
    if (text.find_first_of(" \t\n\r,") != std::string::npos)
        fail(node, key, "a name holds no blank or ','");
    return s;
}

Module readModule(const std::string& name, const YAML::Node& node, const std::string& key) {
    if (!node.IsMap()) fail(node, key, "expected user, timeout, tables and scalars");
    onlyKeys(node, key, {"user", "timeout", "max_answer", "tables", "scalars"});
    Module m;
    m.name = name;
    if (!node["user"]) fail(node, key + ".user", "missing");
    m.user = scalarText(node["user"], key + ".user");
    // The wire header carries 15 characters; a longer name would go out cut.
    if (m.user.empty() || m.user.size() > 15)
        fail(node["user"], key + ".user", "a user name of 1 to 15 characters");
    if (node["timeout"]) {
        std::string t = scalarText(node["timeout"], key + ".timeout");
        m.timeoutMs = parseDuration(t);
        if (m.timeoutMs <= 0)
            fail(node["timeout"], key + ".timeout",
                 "expected a duration such as 5s or 1500ms: " + t);
    }
    if (node["max_answer"]) {
        std::string t = scalarText(node["max_answer"], key + ".max_answer");
        m.maxAnswerBytes = parseSize(t);
        if (m.maxAnswerBytes <= 0)
            fail(node["max_answer"], key + ".max_answer",
                 "expected a size below 2GiB, as 64MiB, 512KiB or 1048576: " + t);
    }
    if (node["tables"]) {
        const YAML::Node& tables = node["tables"];
        if (!tables.IsSequence()) fail(tables, key + ".tables", "expected a list");
        for (size_t i = 0; i < tables.size(); ++i)
            m.tables.push_back(readTable(tables[i], key + ".tables[" + std::to_string(i) + "]"));
    }
    if (node["scalars"]) {
        const YAML::Node& scalars = node["scalars"];
        if (!scalars.IsSequence()) fail(scalars, key + ".scalars", "expected a list");
        for (size_t i = 0; i < scalars.size(); ++i)
            m.scalars.push_back(
                readScalar(scalars[i], key + ".scalars[" + std::to_string(i) + "]"));
    }
    return m;
}

}  // namespace

long long parseDuration(const std::string& text) {
    static const struct {
        const char* unit;
        long long ms;
    } kUnits[] = {{"ms", 1}, {"s", 1000}, {"m", 60000}, {"h", 3600000}};
    if (text.empty()) return -1;
    long long total = 0;
    size_t i = 0;
    while (i < text.size()) {
        size_t start = i;
        long long n = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            n = n * 10 + (text[i] - '0');
            if (n > 1000000000LL) return -1;
            ++i;
        }
        if (i == start) return -1;
        long long unit = 0;
        for (const auto& u : kUnits) {
            size_t len = strlen(u.unit);
            // "ms" before "m": the table's order.
            if (text.compare(i, len, u.unit) == 0 &&
                !(len == 1 && u.unit[0] == 'm' && i + 1 < text.size() && text[i + 1] == 's')) {
                unit = u.ms;
                i += len;
                break;
            }
        }
        if (unit == 0) return -1;
        total += n * unit;
        if (total > 100LL * 86400 * 1000) return -1;
    }
    return total;
}

long long parseSize(const std::string& text) {
    static const struct {
        const char* unit;
        int shift;
    } kUnits[] = {{"", 0}, {"KiB", 10}, {"MiB", 20}, {"GiB", 30}};
    size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    if (digits == 0 || digits > 10) return -1;
    long long n = std::stoll(text.substr(0, digits));
    for (const auto& u : kUnits)
        if (text.compare(digits, std::string::npos, u.unit) == 0) {
            if (n > (kMaxMaxAnswerBytes >> u.shift)) return -1;
            return n << u.shift;
        }
    return -1;
}

bool parseConfig(const std::string& text, const std::string& fileName, Config& out,
                 std::string& error) {
    return yamlfile::readReporting(fileName, error, [&] {
        YAML::Node root = YAML::Load(text);
        if (!root.IsMap()) fail(root, "(top)", "expected credentials and modules");
        onlyKeys(root, "", {"credentials", "modules", "targets"});
        Config c;
        if (root["credentials"]) {
            c.credentials = scalarText(root["credentials"], "credentials");
            if (c.credentials.empty())
                fail(root["credentials"], "credentials", "an empty folder name");
        }
        if (!root["modules"]) fail(root, "modules", "missing");
        const YAML::Node& modules = root["modules"];
        if (!modules.IsMap() || modules.size() == 0)
            fail(modules, "modules", "expected at least one module by name");
        for (const auto& kv : modules) {
            std::string name = kv.first.IsScalar() ? kv.first.Scalar() : std::string();
            if (name.empty()) fail(kv.first, "modules", "a module needs a name");
            if (c.modules.count(name)) fail(kv.first, "modules." + name, "given twice");
            c.modules[name] = readModule(name, kv.second, "modules." + name);
        }
        if (const YAML::Node& targets = root["targets"]) {
            // An empty list would read as "no list": every target. It is
            // refused rather than taken either way.
            if (!targets.IsSequence() || targets.size() == 0)
                fail(targets, "targets",
                     "expected a list of hosts, addresses and ranges (leave the key out to "
                     "allow any target)");
            for (size_t i = 0; i < targets.size(); ++i) {
                std::string item = "targets[" + std::to_string(i) + "]";
                std::string text = scalarText(targets[i], item), why;
                AllowedTarget t;
                if (!parseAllowedTarget(text, t, why)) fail(targets[i], item, why + ": " + text);
                c.targets.push_back(t);
            }
        }
        out = std::move(c);
    });
}

bool loadConfig(const std::string& path, Config& out, std::string& error) {
    std::string text, why;
    if (!yamlfile::readWhole(path, text, why)) {
        error = path + ": " + why;
        return false;
    }
    return parseConfig(text, path, out, error);
}

}  // namespace vzexp
