/*
 * Copies text through unchanged except that each maximal run of at least kRedactedRunLength ASCII
 * letters and digits becomes kRedactedText.
 */
#include "monitoring/redaction.h"

namespace Monitoring {

namespace {

bool isAsciiLetterOrDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

std::string redactLongRuns(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (!isAsciiLetterOrDigit(text[i])) {
            out += text[i++];
            continue;
        }
        std::size_t end = i;
        while (end < text.size() && isAsciiLetterOrDigit(text[end])) {
            ++end;
        }
        // A 32-character hex run becomes "[redacted]" while a 31-character one is kept. Any byte
        // outside the ASCII ranges ends a run.
        if (end - i >= kRedactedRunLength) {
            out += kRedactedText;
        } else {
            out.append(text, i, end - i);
        }
        i = end;
    }
    return out;
}

}  // namespace Monitoring
