// The Prometheus text exposition format, version 0.0.4: metric and label
// names made legal, label values escaped and made valid UTF-8, values
// written so that Prometheus reads back exactly the number meant, and one
// family per name with its HELP and TYPE, no series twice.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace vzexp {

// legalMetricName: raw with every character outside [a-zA-Z0-9_:] made '_',
// and '_' put in front when it would start with a digit (or be empty).
std::string legalMetricName(std::string_view raw);
// legalLabelName: the same for label names, where ':' is not allowed either.
std::string legalLabelName(std::string_view raw);
// validUtf8: raw with every byte that does not belong to a well-formed UTF-8
// sequence (stray continuation bytes, overlong forms, surrogates, code
// points past U+10FFFF, cut sequences) replaced by U+FFFD.
std::string validUtf8(std::string_view raw);
// escapeLabelValue: valid UTF-8, then '\\', '"' and line feed escaped.
std::string escapeLabelValue(std::string_view raw);
// escapeHelp: valid UTF-8, then '\\' and line feed escaped.
std::string escapeHelp(std::string_view raw);
// formatDouble: the shortest text that reads back as v ("NaN", "+Inf", "-Inf"
// for the non-finite ones).
std::string formatDouble(double v);

// What a value text of the agent reads as. Each parse is strict: the whole
// text (blanks around it aside) must be the number, so that a value the
// agent garbled is never exported as some other number.
// parseUnsigned: decimal digits only, at most 2^64 - 1; the digits as the
// exported text.
bool parseUnsigned(std::string_view text, std::string& out);
// parseSigned: an optional '-', then decimal digits, within 64 bits.
bool parseSigned(std::string_view text, std::string& out);
// parseFloat: a finite decimal number (sign, digits, point, exponent; no
// hexadecimal, no "inf" or "nan"); written back with formatDouble.
bool parseFloat(std::string_view text, std::string& out);
// parseBool: true/false/1/0 in any case, as "1" or "0".
bool parseBool(std::string_view text, std::string& out);

using Labels = std::vector<std::pair<std::string, std::string>>;  // legal name, raw value

// Collects families and samples, and writes them in the order families were
// first declared. A sample of an undeclared family, a second declaration of
// a name with another type, and a series given twice (same name, same
// labels) are left out; each leaves a comment line at the end instead, so
// that the output stays valid whatever the agent sent.
class Exposition {
public:
    // family: declares name (made legal) with its help text and type
    // ("gauge", "counter", "histogram", "untyped"). True when the name is now
    // declared with that type (also when it already was).
    bool family(const std::string& name, std::string_view help, std::string_view type);
    // sample: one series of a declared family; name may carry a suffix of
    // the family (_bucket, _sum, _count for a histogram). value is the text
    // to write, already a number in the format's syntax. False when left out.
    bool sample(const std::string& family, const std::string& name, const Labels& labels,
                const std::string& value);
    bool sample(const std::string& family, const Labels& labels, const std::string& value) {
        return sample(family, family, labels, value);
    }
    // comment: a line "# text" (text made one valid UTF-8 line) at the end.
    void comment(std::string_view text);
    std::string text() const;
    size_t leftOut() const { return leftOut_; }

private:
    struct Family {
        std::string name, help, type;
        std::string samples;
    };
    std::vector<Family> families_;
    std::unordered_map<std::string, size_t> byName_;
    std::unordered_set<std::string> seen_;  // name and labels of every series written
    std::string comments_;
    size_t leftOut_ = 0;
};

}  // namespace vzexp
