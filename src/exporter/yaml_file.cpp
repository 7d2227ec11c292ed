#include "exporter/yaml_file.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace vzexp::yamlfile {

void fail(const YAML::Node& node, const std::string& key, const std::string& what) {
    throw Problem{node.Mark(), key, what};
}

std::string scalarText(const YAML::Node& node, const std::string& key) {
    if (!node.IsScalar()) fail(node, key, "expected a single value");
    return node.Scalar();
}

void onlyKeys(const YAML::Node& map, const std::string& prefix,
              std::initializer_list<const char*> known, bool (*unsupported)(const std::string&)) {
    for (const auto& kv : map) {
        std::string k = kv.first.IsScalar() ? kv.first.Scalar() : std::string();
        bool ok = false;
        for (const char* n : known) ok = ok || k == n;
        if (ok) continue;
        fail(kv.first, prefix.empty() ? k : prefix + "." + k,
             unsupported != nullptr && unsupported(k) ? "not supported by this exporter"
                                                      : "unknown key");
    }
}

std::string lineOf(const YAML::Mark& mark) {
    return std::to_string(mark.line >= 0 ? mark.line + 1 : 1);
}

bool readWhole(const std::string& path, std::string& out, std::string& why) {
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        why = "cannot read: is a folder";
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        why = std::string("cannot read: ") + strerror(errno);
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) {
        why = std::string("cannot read: ") + strerror(errno);
        return false;
    }
    out = text.str();
    return true;
}

std::string folderOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

std::string pathFrom(const std::string& folder, const std::string& path) {
    if (path.empty() || path[0] == '/' || folder.empty()) return path;
    return folder + "/" + path;
}

}  // namespace vzexp::yamlfile
