#include "exporter/exposition.h"

#include <math.h>
#include <stdlib.h>

#include <charconv>
#include <climits>

#include "internal/util.h"

namespace vzexp {

namespace {

bool nameChar(char c, bool colonAllowed) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           (colonAllowed && c == ':');
}

std::string legalName(std::string_view raw, bool colonAllowed) {
    std::string out;
    out.reserve(raw.size() + 1);
    if (raw.empty() || (raw[0] >= '0' && raw[0] <= '9')) out.push_back('_');
    for (char c : raw) out.push_back(nameChar(c, colonAllowed) ? c : '_');
    return out;
}

std::string_view trimBlanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool allDigits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace

std::string legalMetricName(std::string_view raw) {
    return legalName(raw, true);
}

std::string legalLabelName(std::string_view raw) {
    return legalName(raw, false);
}

std::string validUtf8(std::string_view raw) {
    static const char kReplacement[] = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(raw.size());
    const auto* p = reinterpret_cast<const unsigned char*>(raw.data());
    size_t n = raw.size(), i = 0;
    while (i < n) {
        unsigned char c = p[i];
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        size_t good = 0;
        size_t len = vz::utf8Sequence(p + i, n - i, &good);
        if (len > 0) {
            out.append(raw.substr(i, len));
            i += len;
        } else {
            out += kReplacement;
            i += good;  // a cut sequence counts as one fault
        }
    }
    return out;
}

std::string escapeLabelValue(std::string_view raw) {
    std::string valid = validUtf8(raw);
    std::string out;
    out.reserve(valid.size() + 8);
    for (char c : valid) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '"') {
            out += "\\\"";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::string escapeHelp(std::string_view raw) {
    std::string valid = validUtf8(raw);
    std::string out;
    out.reserve(valid.size());
    for (char c : valid) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::string formatDouble(double v) {
    if (isnan(v)) return "NaN";
    if (isinf(v)) return v > 0 ? "+Inf" : "-Inf";
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

bool parseUnsigned(std::string_view text, std::string& out) {
    text = trimBlanks(text);
    if (!allDigits(text)) return false;
    unsigned long long v = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), v);
    if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return false;
    out = std::to_string(v);
    return true;
}

bool parseSigned(std::string_view text, std::string& out) {
    text = trimBlanks(text);
    long long v = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), v);
    if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return false;
    out = std::to_string(v);
    return true;
}

bool parseFloat(std::string_view text, std::string& out) {
    text = trimBlanks(text);
    if (text.empty()) return false;
    // from_chars reads the decimal form only, whatever the locale; "inf" and
    // "nan", which it also reads, are refused as not finite.
    // A leading '+' is taken off here: from_chars reads only '-'. One sign.
    size_t from = text[0] == '+' ? 1 : 0;
    if (from == 1 && text.size() > 1 && text[1] == '-') return false;
    double v = 0;
    auto r = std::from_chars(text.data() + from, text.data() + text.size(), v,
                             std::chars_format::general);
    if (r.ec != std::errc() || r.ptr != text.data() + text.size() || !isfinite(v)) return false;
    out = formatDouble(v);
    return true;
}

bool parseBool(std::string_view text, std::string& out) {
    text = trimBlanks(text);
    auto is = [&](std::string_view word) {
        if (text.size() != word.size()) return false;
        for (size_t i = 0; i < word.size(); ++i)
            if ((text[i] | 0x20) != word[i]) return false;
        return true;
    };
    if (is("true") || text == "1") {
        out = "1";
    } else if (is("false") || text == "0") {
        out = "0";
    } else {
        return false;
    }
    return true;
}

bool Exposition::family(const std::string& name, std::string_view help, std::string_view type) {
    std::string legal = legalMetricName(name);
    auto it = byName_.find(legal);
    if (it != byName_.end()) {
        if (families_[it->second].type == type) return true;
        comment("left out: " + legal + " declared as " + std::string(type) + " and as " +
                families_[it->second].type);
        return false;
    }
    byName_.emplace(legal, families_.size());
    families_.push_back(Family{legal, escapeHelp(help), std::string(type), {}});
    return true;
}

bool Exposition::sample(const std::string& family, const std::string& name, const Labels& labels,
                        const std::string& value) {
    std::string legalFamily = legalMetricName(family);
    auto it = byName_.find(legalFamily);
    std::string line = legalMetricName(name);
    if (!labels.empty()) {
        line.push_back('{');
        for (size_t i = 0; i < labels.size(); ++i) {
            if (i > 0) line.push_back(',');
            line += legalLabelName(labels[i].first);
            line += "=\"";
            line += escapeLabelValue(labels[i].second);
            line.push_back('"');
        }
        line.push_back('}');
    }
    if (it == byName_.end()) {
        comment("left out: " + line + " (no family " + legalFamily + ")");
        return false;
    }
    if (!seen_.insert(line).second) {
        comment("left out: " + line + " (given twice)");
        return false;
    }
    std::string& out = families_[it->second].samples;
    out += line;
    out.push_back(' ');
    out += value;
    out.push_back('\n');
    return true;
}

void Exposition::comment(std::string_view text) {
    if (text.rfind("left out: ", 0) == 0) ++leftOut_;
    std::string line = validUtf8(text);
    for (char& c : line)
        if (c == '\n' || c == '\r') c = ' ';
    comments_ += "# " + line + "\n";
}

std::string Exposition::text() const {
    std::string out;
    for (const Family& f : families_) {
        if (f.samples.empty()) continue;
        out += "# HELP " + f.name + " " + f.help + "\n";
        out += "# TYPE " + f.name + " " + f.type + "\n";
        out += f.samples;
    }
    return out + comments_;
}

}  // namespace vzexp
