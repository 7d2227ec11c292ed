// Threshold ranges as the monitoring-plugin guidelines write them, and the
// numbers inside them.
#include <stdlib.h>

#include <string>

#include "check_zeq/check_zeq.h"

namespace checkzeq {

// Any value other than the three named ones, such as an int cast to Status, reads as "UNKNOWN".
const char* statusWord(Status s) {
    switch (s) {
        case kOk:
            return "OK";
        case kWarning:
            return "WARNING";
        case kCritical:
            return "CRITICAL";
        default:
            return "UNKNOWN";
    }
}

Status worse(Status a, Status b) {
    // UNKNOWN ranks above OK but below WARNING, so worse(kUnknown, kWarning) is kWarning; on a tie
    // a is returned.
    auto rank = [](Status s) {
        switch (s) {
            case kOk:
                return 0;
            case kUnknown:
                return 1;
            case kWarning:
                return 2;
            default:
                return 3;
        }
    };
    return rank(a) >= rank(b) ? a : b;
}

bool readDecimal(std::string_view text, bool allowExponent, long double* out) {
    size_t i = 0, n = text.size();
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    size_t digits = 0;
    while (i < n && text[i] >= '0' && text[i] <= '9') ++i, ++digits;
    if (i < n && text[i] == '.') {
        ++i;
        while (i < n && text[i] >= '0' && text[i] <= '9') ++i, ++digits;
    }
    // Digits on both sides of the point count together, so "5." and ".5" read but "+" or "." alone
    // do not.
    if (digits == 0) return false;
    // An exponent needs at least one digit of its own: "1e+3" reads when allowed, "1e" never does.
    if (allowExponent && i < n && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
        size_t expDigits = 0;
        while (i < n && text[i] >= '0' && text[i] <= '9') ++i, ++expDigits;
        if (expDigits == 0) return false;
    }
    // Anything left over, such as a blank or an exponent when allowExponent is false, makes the
    // whole text unreadable.
    if (i != n) return false;
    // Long double holds every 64-bit counter exactly, so a threshold at a
    // counter's value compares equal to it.
    std::string copy(text);
    char* end = nullptr;
    long double v = strtold(copy.c_str(), &end);
    // strtold must take the whole copy; v == v is false only for NaN.
    if (end != copy.c_str() + copy.size() || !(v == v) || v > 1e4000L || v < -1e4000L) return false;
    // A value past long double's range reads as infinity: no usable number.
    if (v - v != 0) return false;
    *out = v;
    return true;
}

bool parseRange(std::string_view text, Range* out, std::string* why) {
    Range r;
    r.text = std::string(text);
    // An empty text is not an error: it gives an unset range whose empty text goes into the
    // performance data.
    if (text.empty()) {
        *out = r;
        return true;
    }
    r.set = true;
    std::string_view rest = text;
    if (rest.front() == '@') {
        r.inside = true;
        rest.remove_prefix(1);
    }
    size_t colon = rest.find(':');
    std::string_view start, end;
    if (colon == std::string_view::npos) {
        end = rest;  // "10": 0..10
    } else {
        start = rest.substr(0, colon);
        end = rest.substr(colon + 1);
    }
    // "~" is taken only as a start, and neither end may have an exponent.
    if (start == "~") {
        r.noLow = true;
    } else if (!start.empty() && !readDecimal(start, false, &r.low)) {
        *why = "start '" + std::string(start) + "' is no number";
        return false;
    }
    if (end.empty()) {
        // With no colon an empty end means nothing was given, as with the text "@": "no end". "5:"
        // instead means 5 to infinity.
        if (colon == std::string_view::npos) {
            *why = "no end";
            return false;
        }
        r.noHigh = true;
    } else if (!readDecimal(end, false, &r.high)) {
        *why = "end '" + std::string(end) + "' is no number";
        return false;
    }
    // Equal ends are allowed: "5:5" holds the value 5 alone.
    if (!r.noLow && !r.noHigh && r.low > r.high) {
        *why = "start " + std::string(start) + " above end " + std::string(end);
        return false;
    }
    *out = r;
    return true;
}

bool rangeAlerts(const Range& r, long double value) {
    if (!r.set) return false;
    // Both ends belong: under "10:20" the value 20 raises no alert, while under "@10:20" it does.
    bool within = (r.noLow || value >= r.low) && (r.noHigh || value <= r.high);
    return r.inside ? within : !within;
}

}  // namespace checkzeq
