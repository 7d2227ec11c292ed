// Judging the values and writing the one line an engine reads: the status
// word, the values, and after '|' the performance data of every number
// ('label'=value[UOM];warn;crit;min;max).
#include <stdio.h>

#include <string>

#include "check_zeq/check_zeq.h"

namespace checkzeq {

namespace {

// A number for performance data: plain decimals, no exponent (graphers
// read [-0-9.] only), no trailing zeros.
std::string plainNumber(long double v) {
    // Six decimals are kept, then the trailing zeros go: 2.5 gives "2.5" and 3 gives "3".
    char buf[128];
    snprintf(buf, sizeof buf, "%.6Lf", v);
    std::string s = buf;
    if (s.find('.') != std::string::npos) {
        while (s.back() == '0') s.pop_back();
        if (s.back() == '.') s.pop_back();
    }
    // A tiny negative value rounds to "-0", which is written as "0".
    if (s == "-0") s = "0";
    return s;
}

std::string join(const std::vector<std::string>& items, const char* sep) {
    std::string out;
    for (const std::string& item : items) {
        if (!out.empty()) out += sep;
        out += item;
    }
    return out;
}

}  // namespace

bool numericSyntax(zeqSyntax_t s) {
    return s == counter || s == gauge || s == integer || s == unsignedInteger || s == floatingPoint;
}

// The text is changed byte by byte: bytes from 0x80 up are kept, so multibyte text passes
// unchanged.
std::string oneLine(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) c = ' ';
        if (c == '|') c = '/';
    }
    return out;
}

// A quote is doubled: it's becomes 'it''s'.
std::string perfLabel(std::string_view label) {
    std::string out = "'";
    for (char c : oneLine(label)) {
        if (c == '\'') out += '\'';
        out += c;
    }
    return out + "'";
}

std::string failureLine(Status s, const std::string& why) {
    return std::string("ZEQ ") + statusWord(s) + " - " + oneLine(why);
}

Report judge(const Options& o, const std::vector<Reading>& readings) {
    Report rep;
    std::vector<std::string> shown, perf;
    bool anyText = false;
    // If readings is shorter than o.vars, the variables without a reading are left out of the
    // line.
    for (size_t i = 0; i < o.vars.size() && i < readings.size(); ++i) {
        const Variable& v = o.vars[i];
        const Reading& r = readings[i];
        const bool ranged = v.warn.set || v.crit.set;
        Status s = kOk;
        std::string item = oneLine(v.label);
        // A missing value makes the whole run at least UNKNOWN and gives no performance data.
        if (!r.present) {
            rep.status = worse(rep.status, kUnknown);
            shown.push_back(item + ": no value in the answer");
            continue;
        }
        if (!numericSyntax(r.syntax)) {
            anyText = true;
            item += "=\"" + oneLine(r.text) + "\"";
            // Only one test is made on a text value: ranges first, then -s, then -r.
            if (ranged) {
                s = kUnknown;
                item += " (text, no number for the range)";
            } else if (o.haveString && r.text != o.string) {
                s = kCritical;
                item += " (not \"" + oneLine(o.string) + "\")";
            } else if (o.regex && regexec(&o.regex->re, r.text.c_str(), 0, nullptr, 0) != 0) {
                s = kCritical;
                item += " (does not match " + oneLine(o.regexText) + ")";
            }
            rep.status = worse(rep.status, s);
            shown.push_back(item);
            continue;
        }
        long double number = 0;
        std::string perfValue, uom;
        if (r.rated) {
            // A counter without a rate yet stays OK and is shown with its note only: no thresholds
            // and no performance data.
            if (!r.haveRate) {
                shown.push_back(item + ": " + r.rateNote);
                continue;
            }
            number = r.rate;
            perfValue = plainNumber(number);
            item += "=" + perfValue + "/s";
        } else if (readDecimal(r.text, r.syntax == floatingPoint, &number)) {
            // The agent's text goes into the performance data as it is, unless it has an exponent
            // or a leading '+': "1.5e3" becomes "1500".
            bool plain = r.text.find_first_of("eE") == std::string::npos && r.text[0] != '+';
            perfValue = plain ? r.text : plainNumber(number);
            if (r.syntax == counter) uom = "c";
            item += "=" + oneLine(r.text);
        } else {
            // A numeric syntax whose text does not read is shown quoted; it counts as UNKNOWN only
            // when there are ranges to test.
            item += "=\"" + oneLine(r.text) + "\"";
            if (ranged) {
                rep.status = worse(rep.status, kUnknown);
                item += " (no number for the range)";
            }
            shown.push_back(item);
            continue;
        }
        // Critical is tested first, so a value that breaks both ranges is CRITICAL.
        if (rangeAlerts(v.crit, number)) {
            s = kCritical;
        } else if (rangeAlerts(v.warn, number)) {
            s = kWarning;
        }
        rep.status = worse(rep.status, s);
        shown.push_back(item);
        // min and max are left empty.
        perf.push_back(perfLabel(v.label) + "=" + perfValue + uom + ";" + v.warn.text + ";" +
                       v.crit.text + ";;");
    }
    std::string note;
    // -s or -r with no text value at all is UNKNOWN; when both are given, the note names -s.
    if ((o.haveString || o.regex) && !anyText) {
        rep.status = worse(rep.status, kUnknown);
        note = std::string(", no text value to compare with ") + (o.haveString ? "-s" : "-r");
    }
    rep.line = std::string("ZEQ ") + statusWord(rep.status) + " - " + join(shown, ", ") + note;
    // The part after '|' is written only when at least one number was judged.
    if (!perf.empty()) rep.line += " | " + join(perf, " ");
    return rep;
}

}  // namespace checkzeq
