#pragma once

// A small JSON writer for the monitoring endpoints: compact text, members in the order written,
// and every string escaped so that the result is valid JSON (RFC 8259) whatever bytes it was
// given: quotation marks, backslashes and control characters are escaped, and bytes that are not
// well-formed UTF-8 become U+FFFD. The pool protocol keeps its own unescaped writer
// (Common::JsonValue); this one is for texts that come from outside, such as pool error texts.
// One writer per document; not thread-safe.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Monitoring {

class JsonWriter {
  public:
    JsonWriter& beginObject();
    JsonWriter& endObject();
    JsonWriter& beginArray();
    JsonWriter& endArray();
    // The member name of the next value (inside an object only).
    JsonWriter& key(std::string_view name);

    JsonWriter& string(std::string_view text);
    JsonWriter& integer(std::int64_t value);
    JsonWriter& count(std::uint64_t value);
    // Non-finite values are written as null: JSON has no text for them.
    JsonWriter& number(double value);
    JsonWriter& boolean(bool value);
    JsonWriter& null();

    const std::string& text() const { return out; }

  private:
    // Writes the comma between values of one container.
    void beforeValue();

    std::string out;
    std::vector<bool> containerHasValue;  // one entry per open object or array
    bool afterKey = false;
};

// `text` as a JSON string literal, quotation marks included.
std::string jsonQuoted(std::string_view text);

}  // namespace Monitoring
