// What the exporter's two YAML files (its configuration and its web
// configuration) are read with: a walk that stops at the first problem, and
// the one line that names it, file and line first.
#pragma once

#include <yaml-cpp/yaml.h>

#include <initializer_list>
#include <string>

namespace vzexp::yamlfile {

// The first problem found; thrown out of the walk.
struct Problem {
    YAML::Mark mark;
    std::string key, what;
};

[[noreturn]] void fail(const YAML::Node& node, const std::string& key, const std::string& what);

// The node's text; a list or a map fails.
std::string scalarText(const YAML::Node& node, const std::string& key);

// Keys other than the known ones fail: a misspelt key would otherwise be
// ignored without a word. Those for which unsupported holds fail as "not
// supported by this exporter", the rest as "unknown key".
void onlyKeys(const YAML::Node& map, const std::string& prefix,
              std::initializer_list<const char*> known,
              bool (*unsupported)(const std::string&) = nullptr);

// Lines counted from 1; a node without a place (an empty file) is line 1.
std::string lineOf(const YAML::Mark& mark);

// Runs walk; false, with "FILE:LINE: KEY: WHAT" (or yaml-cpp's own words
// for a syntax error) in error, when it throws. The line stays one line
// whatever the file's keys hold.
template <class Walk>
bool readReporting(const std::string& fileName, std::string& error, Walk walk) {
    try {
        walk();
        return true;
    } catch (const Problem& e) {
        error = fileName + ":" + lineOf(e.mark) + ": " + e.key + ": " + e.what;
    } catch (const YAML::Exception& e) {
        error = fileName + ":" + lineOf(e.mark) + ": " + e.msg;
    }
    for (char& c : error)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    return false;
}

// The whole file; false with "cannot read: WHY" in why.
bool readWhole(const std::string& path, std::string& out, std::string& why);

// The folder of a path ("." for a bare name), and a path taken from a
// folder unless it is absolute (or the folder is not given).
std::string folderOf(const std::string& path);
std::string pathFrom(const std::string& folder, const std::string& path);

}  // namespace vzexp::yamlfile
