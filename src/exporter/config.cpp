/*
 * Reads the exporter's YAML configuration into a Config: credentials, named auths, modules and
 * allowed targets. Each check reports one line that names the key and the place in the file,
 * raised with yamlfile::fail inside the reader given to yamlfile::readReporting. The code after
 * each fail goes on as though the check held, so fail must not come back. readModule reads a
 * module's tables, scalars and overrides, then calls checkNames, which works out every series name
 * each object can give and records it in seriesNames. That is how a name clash is refused at load
 * rather than at scrape, and modulesClash later compares those records between modules probed
 * together. loadConfigs expands glob patterns, can substitute ${VAR} from the environment, parses
 * each file with parseOne and merges the results.
 */
#include "exporter/config.h"

#include <glob.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <set>

#include "exporter/exposition.h"
#include "exporter/yaml_file.h"

namespace vzexp {

namespace {

using yamlfile::fail;
using yamlfile::onlyKeys;
using yamlfile::scalarText;

// Reads a list of names for key. Each item must be 1 to 127 characters with no blank, ':' or ','.
// A bad item is named as key[i], as "modules.m.tables[0].columns[2]". An empty list passes here,
// so callers that need at least one name check that themselves.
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

// Reads one table entry: the MIB and table from "table", the required columns, and the optional
// labels, filters, lookups and lookup_cache. Lookups are read before lookup_cache, because
// lookup_cache is refused without them.
TableSpec readTable(const YAML::Node& node, const std::string& key) {
    if (!node.IsMap()) fail(node, key, "expected table, columns and labels");
    onlyKeys(node, key, {"table", "columns", "labels", "filters", "lookups", "lookup_cache"});
    TableSpec t;
    if (!node["table"]) fail(node, key + ".table", "missing");
    std::string name = scalarText(node["table"], key + ".table");
    // The split is at the first dash, and it needs text on both sides. "if-ifTable" gives mib "if"
    // and table "ifTable", "a-b-c" gives mib "a" and table "b-c", and "-x", "x-" and "x" are
    // refused.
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
        // Labels are compared as legalLabelName makes them, so two columns whose names map to the
        // same label name clash here.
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
    // Filters are optional. When given, they must be a non-empty list of maps, each with one
    // column and its values.
    if (const YAML::Node& filters = node["filters"]) {
        if (!filters.IsSequence() || filters.size() == 0)
            fail(filters, key + ".filters", "expected a list of column and values");
        for (size_t i = 0; i < filters.size(); ++i) {
            const YAML::Node& f = filters[i];
            std::string item = key + ".filters[" + std::to_string(i) + "]";
            if (!f.IsMap()) fail(f, item, "expected column and values");
            onlyKeys(f, item, {"column", "values"});
            if (!f["column"]) fail(f, item + ".column", "missing");
            if (!f["values"]) fail(f, item + ".values", "missing");
            RowFilter rf;
            rf.column = scalarText(f["column"], item + ".column");
            if (rf.column.empty() || rf.column.size() > 127)
                fail(f["column"], item + ".column", "a name of 1 to 127 characters");
            if (rf.column.find_first_of(" \t\n\r:,") != std::string::npos)
                fail(f["column"], item + ".column", "a name holds no blank, ':' or ','");
            const YAML::Node& values = f["values"];
            // No value would keep no row: more likely a slip than meant.
            if (!values.IsSequence() || values.size() == 0)
                fail(values, item + ".values", "expected a list of one or more texts");
            // Values are kept as text, in the order given. A duplicate value is not refused.
            for (size_t j = 0; j < values.size(); ++j)
                rf.values.push_back(
                    scalarText(values[j], item + ".values[" + std::to_string(j) + "]"));
            t.filters.push_back(std::move(rf));
        }
    }
    // taken is built again from key, value and the table's own labels. A lookup's label is then
    // refused if it equals any of those or the label of an earlier lookup.
    if (const YAML::Node& lookups = node["lookups"]) {
        if (!lookups.IsSequence() || lookups.size() == 0)
            fail(lookups, key + ".lookups", "expected a list of table, column and label");
        std::set<std::string> taken = {"key", "value"};
        for (const std::string& l : t.labels) taken.insert(legalLabelName(l));
        for (size_t i = 0; i < lookups.size(); ++i) {
            const YAML::Node& l = lookups[i];
            std::string item = key + ".lookups[" + std::to_string(i) + "]";
            if (!l.IsMap()) fail(l, item, "expected table, column and label");
            onlyKeys(l, item, {"table", "column", "label"});
            if (!l["table"]) fail(l, item + ".table", "missing");
            if (!l["column"]) fail(l, item + ".column", "missing");
            LookupSpec ls;
            std::string table = scalarText(l["table"], item + ".table");
            size_t dash = table.find('-');
            // The lookup's table is MIB-TABLE, split at the first dash like the table's own. Here
            // the whole string is limited to 255 characters, and the MIB and table parts have no
            // separate limit of 127.
            if (dash == std::string::npos || dash == 0 || dash + 1 == table.size() ||
                table.size() > 255 || table.find_first_of(" \t\n\r:,") != std::string::npos)
                fail(l["table"], item + ".table", "expected MIB-TABLE, as if-ifXTable: " + table);
            ls.mib = table.substr(0, dash);
            ls.table = table.substr(dash + 1);
            ls.column = scalarText(l["column"], item + ".column");
            if (ls.column.empty() || ls.column.size() > 127 ||
                ls.column.find_first_of(" \t\n\r:,") != std::string::npos)
                fail(l["column"], item + ".column",
                     "a name of 1 to 127 characters, no blank, ':' or ','");
            // Without a label, the column's name is the label, and messages about it point at the
            // column's node.
            const YAML::Node& at = l["label"] ? l["label"] : l["column"];
            std::string raw = l["label"] ? scalarText(l["label"], item + ".label") : ls.column;
            ls.label = legalLabelName(raw);
            // An explicit empty label is refused here too, with the same message.
            if (raw.empty() || ls.label.rfind("__", 0) == 0)
                fail(at, item + ".label", "label names starting with __ are Prometheus's own");
            if (!taken.insert(ls.label).second)
                fail(at, item + ".label",
                     "label '" + ls.label + "' is taken (by key, value or another column)");
            t.lookups.push_back(std::move(ls));
        }
    }
    // The cache time is read in milliseconds, so "10m" gives 600000. parseDuration returns -1 for
    // bad text and 0 for "0s", and both are refused.
    if (const YAML::Node& cache = node["lookup_cache"]) {
        if (t.lookups.empty()) fail(cache, key + ".lookup_cache", "only with lookups");
        std::string text = scalarText(cache, key + ".lookup_cache");
        t.lookupCacheMs = parseDuration(text);
        if (t.lookupCacheMs <= 0)
            fail(cache, key + ".lookup_cache", "expected a duration such as 10m or 30s: " + text);
    }
    return t;
}

// Takes letters, digits, '_' and ':', and no digit first, so "9x", "a-b" and "" are refused.
// readOverride adds its own check against a leading "__".
bool legalFamilyName(const std::string& name) {
    if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == ':'))
            return false;
    return true;
}

// Reads one override. Type is read before values and scale, because both check o.type, so this
// order must stay.
Override readOverride(const YAML::Node& node, const std::string& key) {
    if (!node.IsMap())
        fail(node, key, "expected ignore, name, help, type, values, scale or regex_extracts");
    onlyKeys(node, key, {"ignore", "name", "help", "type", "values", "scale", "regex_extracts"});
    Override o;
    // Only the texts "true" and "false" are taken. "yes" and "1" are refused.
    if (const YAML::Node& n = node["ignore"]) {
        std::string t = scalarText(n, key + ".ignore");
        if (t != "true" && t != "false") fail(n, key + ".ignore", "expected true or false: " + t);
        o.ignore = t == "true";
    }
    if (const YAML::Node& n = node["name"]) {
        o.name = scalarText(n, key + ".name");
        if (!legalFamilyName(o.name) || o.name.rfind("__", 0) == 0)
            fail(n, key + ".name",
                 "not a metric name (letters, digits, '_' and ':', not a digit first, not "
                 "__ first): " +
                     o.name);
    }
    if (const YAML::Node& n = node["help"]) {
        o.help = scalarText(n, key + ".help");
        if (o.help.empty()) fail(n, key + ".help", "an empty text");
    }
    if (const YAML::Node& n = node["type"]) {
        // The names differ, so at most one entry matches, and the loop needs no break.
        static const struct {
            const char* name;
            Override::Type type;
        } kTypes[] = {{"counter", Override::Type::counter},
                      {"gauge", Override::Type::gauge},
                      {"enum", Override::Type::enumeration},
                      {"info", Override::Type::info}};
        std::string t = scalarText(n, key + ".type");
        bool known = false;
        for (const auto& k : kTypes)
            if (t == k.name) {
                o.type = k.type;
                known = true;
            }
        if (!known) fail(n, key + ".type", "expected counter, gauge, enum or info: " + t);
    }
    // Values may only be given with type enum, and type enum needs them. Each of the agent's texts
    // maps to a state, and no two texts may give the same state.
    if (const YAML::Node& n = node["values"]) {
        if (o.type != Override::Type::enumeration) fail(n, key + ".values", "only for type: enum");
        if (!n.IsMap() || n.size() == 0)
            fail(n, key + ".values", "expected the agent's texts and their states, as {1: up}");
        std::set<std::string> states;
        for (const auto& kv : n) {
            std::string text = scalarText(kv.first, key + ".values");
            std::string item = key + ".values." + text;
            std::string state = scalarText(kv.second, item);
            if (state.empty()) fail(kv.second, item, "an empty state");
            if (!states.insert(state).second)
                fail(kv.second, item, "state '" + state + "' given twice");
            o.states.emplace_back(text, state);
        }
    } else if (o.type == Override::Type::enumeration) {
        fail(node, key + ".values", "missing (type enum needs its states)");
    }
    // The whole text must be a number. "0.001" gives 0.001, "8x" stops before 'x' and is refused,
    // and "inf", "nan" and 0 are refused. scaled marks that a scale was given, so shapeOf writes
    // it only then.
    if (const YAML::Node& n = node["scale"]) {
        std::string t = scalarText(n, key + ".scale");
        char* end = nullptr;
        o.scale = strtod(t.c_str(), &end);
        if (t.empty() || *end != '\0' || !isfinite(o.scale) || o.scale == 0)
            fail(n, key + ".scale", "expected a number other than 0, as 0.001 or 8: " + t);
        // Refused when type is enum or info, as already read above.
        if (o.type == Override::Type::enumeration || o.type == Override::Type::info)
            fail(n, key + ".scale", "a text has no value to scale");
        o.scaled = true;
    }
    // Each name becomes the tail of a series name (base_NAME), so ':' is refused as well. Each
    // list item is a regex and a value, and the value defaults to "$1".
    if (const YAML::Node& n = node["regex_extracts"]) {
        if (!n.IsMap() || n.size() == 0)
            fail(n, key + ".regex_extracts", "expected names, each with a list of regex and value");
        for (const auto& kv : n) {
            std::string name = scalarText(kv.first, key + ".regex_extracts");
            std::string item = key + ".regex_extracts." + name;
            if (!legalFamilyName(name) || name.find(':') != std::string::npos)
                fail(kv.first, item, "not a part of a metric name (letters, digits and '_')");
            const YAML::Node& list = kv.second;
            if (!list.IsSequence() || list.size() == 0)
                fail(list, item, "expected a list of regex and value");
            std::vector<Override::Extract> extracts;
            for (size_t i = 0; i < list.size(); ++i) {
                std::string at = item + "[" + std::to_string(i) + "]";
                const YAML::Node& e = list[i];
                if (!e.IsMap()) fail(e, at, "expected regex and value");
                onlyKeys(e, at, {"regex", "value"});
                if (!e["regex"]) fail(e, at + ".regex", "missing");
                Override::Extract x;
                x.pattern = scalarText(e["regex"], at + ".regex");
                x.value = e["value"] ? scalarText(e["value"], at + ".value") : "$1";
                // The pattern is compiled now with std::regex's default grammar, so a bad pattern
                // is refused at load. Copies of the Override share the compiled regex through the
                // shared_ptr.
                try {
                    x.regex = std::make_shared<const std::regex>(x.pattern);
                } catch (const std::regex_error& err) {
                    fail(e["regex"], at + ".regex", "not a regular expression: " + x.pattern);
                }
                extracts.push_back(std::move(x));
            }
            o.extracts.emplace_back(name, std::move(extracts));
        }
    }
    return o;
}

// What an override makes of an object's series, as text: two modules may
// give the same series only when theirs are the same.
std::string shapeOf(const Override* o) {
    // Without an override the shape is "", so two objects without one have equal shapes.
    if (o == nullptr) return "";
    // Type is written as its enum's number. The fields come in a fixed order, so equal overrides
    // give equal text.
    std::string s = "type " + std::to_string(static_cast<int>(o->type)) + "\nname " + o->name +
                    "\nhelp " + o->help + "\n";
    // formatDouble gives the text, so the same scale gives the same line in each module.
    if (o->scaled) s += "scale " + formatDouble(o->scale) + "\n";
    for (const auto& [text, state] : o->states) s += "state " + text + "\n" + state + "\n";
    for (const auto& [name, list] : o->extracts) {
        s += "extract " + name + "\n";
        for (const Override::Extract& x : list) s += x.pattern + "\n" + x.value + "\n";
    }
    return s;
}

// Where a series name comes from, for the message that names a clash.
struct NameSource {
    // object is "MIB:OBJECT". An empty object marks one of kExporterFamilies.
    std::string object, key;
};

// checkNames: refuses an object whose series could take a name of the
// exporter's own, or that of another object; an enumeration's label may not
// be one the row has already. At load, so that no scrape drops a family.
void checkNames(const YAML::Node& node, const std::string& key, Module& m) {
    const YAML::Node& tables = node["tables"];
    const YAML::Node& scalars = node["scalars"];
    const YAML::Node& overrides = node["overrides"];
    // Maps each series name to the first object that gives it. It starts with the exporter's own
    // families, each with an empty object.
    std::map<std::string, NameSource> taken;
    for (const char* own : kExporterFamilies) taken[own] = {"", ""};
    // Holds every MIB:OBJECT seen, including ignored ones. An object named twice in a module (in
    // two tables, or in a table and as a scalar) is checked once and does not clash with itself.
    std::set<std::string> done;
    // Takes the object, the node and key where it is named, and its row's labels and table. Both
    // are null for a scalar.
    auto check = [&](const std::string& mib, const std::string& obj, const YAML::Node& where,
                     const std::string& whereKey, const std::vector<std::string>* rowLabels,
                     const TableSpec* rowTable) {
        const std::string object = mib + ":" + obj;
        if (!done.insert(object).second) return;
        const Override* o = findOverride(m.overrides, mib, obj);
        if (o != nullptr && o->ignore) return;
        // Renamed objects are named where the name is given.
        YAML::Node at = where;
        std::string atKey = whereKey;
        // full is true when the override was keyed as MIB:OBJECT rather than OBJECT. The message
        // then points at that entry's name node.
        if (o != nullptr && !o->name.empty()) {
            bool full = m.overrides.count(object) > 0;
            at = overrides[full ? object : obj]["name"];
            atKey = key + ".overrides." + (full ? object : obj) + ".name";
        }
        // The base is the override's name, or else zeq_MIB_OBJECT, passed through legalMetricName.
        // For mib "if" and object "ifInOctets", that is zeq_if_ifInOctets before legalMetricName.
        std::string base =
            legalMetricName(o != nullptr && !o->name.empty() ? o->name : "zeq_" + mib + "_" + obj);
        std::vector<std::string> names;
        // Adds _total unless the base already ends in it after at least one other character.
        // "x_total" stays as it is, while a base of just "_total" becomes "_total_total".
        auto counterName = [&] {
            return base.size() > 6 && base.compare(base.size() - 6, 6, "_total") == 0
                       ? base
                       : base + "_total";
        };
        switch (o != nullptr ? o->type : Override::Type::bySyntax) {
            case Override::Type::counter:
                names = {counterName()};
                break;
            case Override::Type::gauge:
            case Override::Type::enumeration:
                names = {base};
                break;
            case Override::Type::info:
                names = {base + "_info"};
                break;
            case Override::Type::bySyntax:
                // The agent's syntax picks one of these at scrape time.
                names = {base, counterName(), base + "_info"};
                break;
        }
        // Each regex extract adds a series of its own. Base "zeq_a_b" with extract "speed" adds
        // "zeq_a_b_speed".
        if (o != nullptr)
            for (const auto& [name, list] : o->extracts) names.push_back(base + "_" + name);
        // A renamed counter may be named with its _total already.
        std::sort(names.begin(), names.end());
        // std::unique drops only adjacent repeats, so the sort above must come first.
        names.erase(std::unique(names.begin(), names.end()), names.end());
        for (const std::string& n : names) {
            // The file's name is put before it once the module is read.
            m.seriesNames[n] = {object, shapeOf(o), yamlfile::lineOf(at.Mark()) + ": " + atKey};
            // try_emplace keeps the first source. A second object with the same name is refused,
            // and the message names the first.
            auto [it, added] = taken.try_emplace(n, NameSource{object, atKey});
            if (added) continue;
            if (it->second.object.empty())
                fail(at, atKey, "series " + n + " is one of the exporter's own");
            fail(at, atKey,
                 "series " + n + " would also be that of " + it->second.object + " (" +
                     it->second.key + ")");
        }
        // An enum's states go out under a label named after the object. In a table, that label may
        // not be "key", one of the row's labels, or a lookup's label. A scalar passes nulls, so it
        // has no such clash.
        if (o != nullptr && o->type == Override::Type::enumeration) {
            std::string label = legalLabelName(obj);
            bool clash = label == "key" && rowLabels != nullptr;
            if (rowLabels != nullptr)
                for (const std::string& l : *rowLabels) clash = clash || legalLabelName(l) == label;
            if (rowTable != nullptr)
                for (const LookupSpec& l : rowTable->lookups) clash = clash || l.label == label;
            if (clash) {
                bool full = m.overrides.count(object) > 0;
                fail(overrides[full ? object : obj]["type"],
                     key + ".overrides." + (full ? object : obj) + ".type",
                     "the state's label '" + label + "' is taken by the row's labels");
            }
        }
    };
    // readTable kept the YAML order, so tables[i]["columns"][j] is the node of
    // m.tables[i].columns[j].
    for (size_t i = 0; i < m.tables.size(); ++i) {
        const TableSpec& t = m.tables[i];
        for (size_t j = 0; j < t.columns.size(); ++j)
            check(t.mib, t.columns[j], tables[i]["columns"][j],
                  key + ".tables[" + std::to_string(i) + "].columns[" + std::to_string(j) + "]",
                  &t.labels, &t);
    }
    for (size_t i = 0; i < m.scalars.size(); ++i)
        check(m.scalars[i].mib, m.scalars[i].object, scalars[i],
              key + ".scalars[" + std::to_string(i) + "]", nullptr, nullptr);
    // An override of an object the module does not name is a slip (a
    // misspelt name would otherwise change nothing without a word).
    for (const auto& kv : overrides) {
        // An override's key counts as named if it equals a checked object whole (MIB:OBJECT) or
        // equals the part after its ':'.
        std::string name = kv.first.Scalar();
        bool named = false;
        for (const std::string& object : done)
            named = named || object == name || object.substr(object.find(':') + 1) == name;
        if (!named)
            fail(kv.first, key + ".overrides." + name,
                 "no table column or scalar of this module is named so");
    }
}

// Needs exactly one ':' with text on each side. "a:b:c", ":b" and "a:" are refused.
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

// Reads one module. user is required and must be 1 to 15 characters. timeout and max_answer are
// optional, and the module's own defaults stand when they are absent.
Module readModule(const std::string& name, const YAML::Node& node, const std::string& key) {
    if (!node.IsMap()) fail(node, key, "expected user, timeout, tables and scalars");
    onlyKeys(node, key, {"user", "timeout", "max_answer", "tables", "scalars", "overrides"});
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
        // "64MiB" gives 67108864. -1 for bad text and 0 for "0" are both refused.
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
    // Keys are OBJECT or MIB:OBJECT, with at most one ':' and text on each side. The same key
    // given twice is refused.
    if (const YAML::Node& overrides = node["overrides"]) {
        if (!overrides.IsMap() || overrides.size() == 0)
            fail(overrides, key + ".overrides",
                 "expected objects by name, as ifInOctets or if:ifInOctets");
        for (const auto& kv : overrides) {
            std::string name = scalarText(kv.first, key + ".overrides");
            std::string item = key + ".overrides." + name;
            size_t colon = name.find(':');
            if (name.empty() || name.find_first_of(" \t\n\r,") != std::string::npos ||
                (colon != std::string::npos && (colon == 0 || colon + 1 == name.size() ||
                                                name.find(':', colon + 1) != std::string::npos)))
                fail(kv.first, item, "expected OBJECT or MIB:OBJECT");
            if (m.overrides.count(name)) fail(kv.first, item, "given twice");
            m.overrides[name] = readOverride(kv.second, item);
        }
    }
    // Last, because it needs the tables, scalars and overrides all read.
    checkNames(node, key, m);
    return m;
}

}  // namespace

// Kept as probe() declares them.
const char* const kExporterFamilies[5] = {"zeq_up", "zeq_scrape_duration_seconds",
                                          "zeq_scrape_timeout_seconds", "zeq_agent_info",
                                          "zeq_tls_agent_cert_expiry_timestamp_seconds"};

// The exact MIB:OBJECT key is tried first, then the bare OBJECT, so a full key wins when both are
// given. The result points into overrides and stays valid only while that map is unchanged.
const Override* findOverride(const Overrides& overrides, const std::string& mib,
                             const std::string& object) {
    if (overrides.empty()) return nullptr;
    auto it = overrides.find(mib + ":" + object);
    if (it == overrides.end()) it = overrides.find(object);
    return it == overrides.end() ? nullptr : &it->second;
}

// Two modules may give the same series only for the same object with the same shape. For example,
// both reading if:ifInOctets unchanged is allowed, but one scaling it is a clash. The first clash
// found sets why and returns true. With fewer than two modules there is nothing to compare.
bool modulesClash(const std::vector<const Module*>& modules, std::string& why) {
    if (modules.size() < 2) return false;
    std::map<std::string, std::pair<const Module*, const SeriesSource*>> given;
    for (const Module* m : modules)
        for (const auto& [series, source] : m->seriesNames) {
            auto [it, added] = given.try_emplace(series, m, &source);
            // The same module cannot clash with itself.
            if (added || it->second.first == m) continue;
            const SeriesSource& first = *it->second.second;
            if (first.object == source.object && first.shape == source.shape) continue;
            why = "modules '" + it->second.first->name + "' and '" + m->name +
                  "' cannot be probed together: series " + series + " would be " + first.object +
                  " (" + first.where + ") and " + source.object +
                  (first.object == source.object ? " shaped otherwise" : "") + " (" + source.where +
                  ")";
            // A module's name may hold any character YAML can quote; the
            // answer stays one line.
            why = validUtf8(why);
            // Control characters left after validUtf8 become '?', so the message stays on one
            // line.
            for (char& c : why)
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
            return true;
        }
    return false;
}

// Adds up number-and-unit pairs into milliseconds. "1m30s" gives 60000 + 30000 = 90000, and
// "1500ms" gives 1500. A number without a unit, as "5", a unit without a number, and empty text
// all give -1.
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
            // Each number is capped at 1000000000, so n * unit stays within long long even in
            // hours.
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
        // The total is capped at 100 days (8640000000 ms). Above that, the result is -1.
        if (total > 100LL * 86400 * 1000) return -1;
    }
    return total;
}

// Takes 1 to 10 leading digits, then exactly "", "KiB", "MiB" or "GiB" up to the end. "512KiB"
// gives 524288. "64 MiB" and "64mib" give -1.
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
            // Comparing before the shift keeps n << shift from overflowing, and it caps the result
            // at kMaxMaxAnswerBytes.
            if (n > (kMaxMaxAnswerBytes >> u.shift)) return -1;
            return n << u.shift;
        }
    return -1;
}

namespace {

bool parseOne(const std::string& text, const std::string& fileName, bool needModules, Config& out,
              std::string& error);

}  // namespace

// A single file must hold modules.
bool parseConfig(const std::string& text, const std::string& fileName, Config& out,
                 std::string& error) {
    return parseOne(text, fileName, true, out, error);
}

namespace {

// Gives "FILE:LINE" for messages about a node.
std::string placeOf(const std::string& fileName, const YAML::Node& node) {
    return fileName + ":" + yamlfile::lineOf(node.Mark());
}

// Parses one file's text. needModules false lets a file without modules pass so that it can be
// merged. Everything is built in a local Config, and out is set only at the end, so out is left
// unchanged when parsing fails.
bool parseOne(const std::string& text, const std::string& fileName, bool needModules, Config& out,
              std::string& error) {
    return yamlfile::readReporting(fileName, error, [&] {
        YAML::Node root = YAML::Load(text);
        if (!root.IsMap()) fail(root, "(top)", "expected credentials and modules");
        onlyKeys(root, "", {"credentials", "auths", "modules", "targets"});
        Config c;
        if (root["credentials"]) {
            c.credentials = scalarText(root["credentials"], "credentials");
            // The folder of the config file is kept along with the folder name.
            c.credentialsFolder = yamlfile::folderOf(fileName);
            if (c.credentials.empty())
                fail(root["credentials"], "credentials", "an empty folder name");
        }
        if (const YAML::Node& auths = root["auths"]) {
            if (!auths.IsMap() || auths.size() == 0)
                fail(auths, "auths", "expected credentials by name, as site-b: {credentials: DIR}");
            for (const auto& kv : auths) {
                // A key that is not a scalar gives an empty name, which is refused below.
                std::string name = kv.first.IsScalar() ? kv.first.Scalar() : std::string();
                std::string key = "auths." + name;
                if (name.empty() || name.size() > 64 ||
                    name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                           "0123456789_.-") != std::string::npos)
                    fail(kv.first, key, "a name of 1 to 64 letters, digits, '_', '.' or '-'");
                // The credentials without auth= are shown as this one.
                if (name == "default")
                    fail(kv.first, key, "the name of the credentials without auth=");
                if (c.auths.count(name)) fail(kv.first, key, "given twice");
                const YAML::Node& a = kv.second;
                if (!a.IsMap()) fail(a, key, "expected credentials and user");
                onlyKeys(a, key, {"credentials", "user"});
                Auth auth;
                auth.name = name;
                // The place is kept for the "defined twice" message in loadConfigs.
                auth.place = placeOf(fileName, kv.first);
                if (!a["credentials"]) fail(a, key + ".credentials", "missing");
                auth.credentials = scalarText(a["credentials"], key + ".credentials");
                if (auth.credentials.empty())
                    fail(a["credentials"], key + ".credentials", "an empty folder name");
                if (a["user"]) {
                    auth.user = scalarText(a["user"], key + ".user");
                    if (auth.user.empty() || auth.user.size() > 15)
                        fail(a["user"], key + ".user", "a user name of 1 to 15 characters");
                }
                c.auths[name] = std::move(auth);
            }
        }
        if (!root["modules"] && needModules) fail(root, "modules", "missing");
        if (const YAML::Node& modules = root["modules"]) {
            if (!modules.IsMap() || modules.size() == 0)
                fail(modules, "modules", "expected at least one module by name");
            for (const auto& kv : modules) {
                std::string name = kv.first.IsScalar() ? kv.first.Scalar() : std::string();
                if (name.empty()) fail(kv.first, "modules", "a module needs a name");
                if (c.modules.count(name)) fail(kv.first, "modules." + name, "given twice");
                // m refers to the stored module, so the place and the file-name prefixes set below
                // land in c.modules.
                Module& m = c.modules[name] = readModule(name, kv.second, "modules." + name);
                m.place = placeOf(fileName, kv.first);
                for (auto& [series, source] : m.seriesNames)
                    source.where = fileName + ":" + source.where;
            }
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
                // parseAllowedTarget gives the reason, and the target's text is added after it.
                if (!parseAllowedTarget(text, t, why)) fail(targets[i], item, why + ": " + text);
                c.targets.push_back(t);
            }
        }
        out = std::move(c);
    });
}

}  // namespace

// Reads one file whole, with no environment expansion. A read failure gives "PATH: why".
bool loadConfig(const std::string& path, Config& out, std::string& error) {
    std::string text, why;
    if (!yamlfile::readWhole(path, text, why)) {
        error = path + ": " + why;
        return false;
    }
    return parseConfig(text, path, out, error);
}

}  // namespace vzexp

namespace vzexp {

// Replaces each ${NAME}, where NAME is letters, digits and '_' with no digit first. For example,
// "${HOME}/x" becomes HOME's value followed by "/x". A value is put in as it is and not scanned
// again. An unset variable fails with FILE:LINE, while a set but empty one gives "".
bool expandEnvironment(const std::string& text, const std::string& fileName, std::string& out,
                       std::string& error) {
    std::string result;
    size_t line = 1;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n') ++line;
        // "$x" and a '$' at the end are copied as they are.
        if (text[i] != '$' || i + 1 >= text.size() || text[i + 1] != '{') {
            result.push_back(text[i]);
            continue;
        }
        size_t end = text.find('}', i + 2);
        std::string name = end == std::string::npos ? "" : text.substr(i + 2, end - i - 2);
        bool legal = !name.empty() && !(name[0] >= '0' && name[0] <= '9');
        for (char c : name)
            legal = legal && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                              (c >= '0' && c <= '9') || c == '_');
        // Only the '$' is copied here. The loop then goes on from '{', so "${1x}" or a "${"
        // without '}' stays as written.
        if (!legal) {
            // Not a variable's form: left as written.
            result.push_back(text[i]);
            continue;
        }
        const char* value = getenv(name.c_str());
        if (value == nullptr) {
            error = fileName + ":" + std::to_string(line) + ": ${" + name + "}: not set";
            return false;
        }
        result += value;
        // Skips to the '}'. The name holds no newline, so line stays right.
        i = end;
    }
    // The result is built apart and moved at the end, so text and out may be the same string, as
    // loadConfigs passes them.
    out = std::move(result);
    return true;
}

// Loads and merges several files. A pattern without '*', '?' or '[' is taken as a path, and
// reading it later shows whether it exists. A glob must match at least one file, and glob gives
// its matches sorted. The order of files decides which one counts as "first" in messages.
bool loadConfigs(const std::vector<std::string>& patterns, bool expandEnv, Config& out,
                 std::string& error) {
    std::vector<std::string> files;
    for (const std::string& p : patterns) {
        if (p.find_first_of("*?[") == std::string::npos) {
            files.push_back(p);
            continue;
        }
        glob_t g;
        memset(&g, 0, sizeof g);
        int r = glob(p.c_str(), 0, nullptr, &g);
        if (r != 0 || g.gl_pathc == 0) {
            globfree(&g);
            error = p + ": no file matches";
            return false;
        }
        for (size_t i = 0; i < g.gl_pathc; ++i) files.push_back(g.gl_pathv[i]);
        globfree(&g);
    }
    Config all;
    std::string firstCredentials;
    for (size_t f = 0; f < files.size(); ++f) {
        std::string text, why;
        if (!yamlfile::readWhole(files[f], text, why)) {
            error = files[f] + ": " + why;
            return false;
        }
        // Without expandEnv the text is parsed as read.
        if (expandEnv && !expandEnvironment(text, files[f], text, error)) return false;
        Config one;
        // One file may hold only auths; the modules may be in another.
        if (!parseOne(text, files[f], files.size() == 1, one, error)) return false;
        // Credentials may come from one file only, and its folder goes with them.
        if (!one.credentials.empty()) {
            if (!all.credentials.empty()) {
                error = files[f] + ": credentials: given again (first in " + firstCredentials + ")";
                return false;
            }
            all.credentials = one.credentials;
            all.credentialsFolder = one.credentialsFolder;
            firstCredentials = files[f];
        }
        // Modules and auths are merged by name. A name defined in two files is refused, and the
        // message gives both places.
        for (auto& [name, m] : one.modules) {
            auto [it, added] = all.modules.try_emplace(name, m);
            if (!added) {
                error = m.place + ": modules." + name + ": defined twice (first at " +
                        it->second.place + ")";
                return false;
            }
        }
        for (auto& [name, a] : one.auths) {
            auto [it, added] = all.auths.try_emplace(name, a);
            if (!added) {
                error = a.place + ": auths." + name + ": defined twice (first at " +
                        it->second.place + ")";
                return false;
            }
        }
        // Targets from all files are joined in file order.
        all.targets.insert(all.targets.end(), one.targets.begin(), one.targets.end());
    }
    // At least one file must hold modules. With no files at all, the message names "(no file)".
    if (all.modules.empty()) {
        error = (files.empty() ? std::string("(no file)") : files[0]) +
                ":1: modules: missing in every file";
        return false;
    }
    out = std::move(all);
    return true;
}

}  // namespace vzexp
