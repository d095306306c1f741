#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/json_value.h"

namespace Tavrin {

// The packed work envelope: a 4-byte big-endian metadata length, that many bytes of JSON
// metadata, then the raw work records. The pool answers "/work" with it (content type
// kPackedWorkContentType) so that records travel as bytes instead of Base64. Stateless.

inline constexpr const char* kPackedWorkContentType = "application/x-qor-work";
inline constexpr std::size_t kPackedWorkMaxMetadata = 16384;
// Member of the unpacked object that holds the record bytes.
inline constexpr const char* kPackedWorkMember = "packed_work";

// Splits an envelope: returns the metadata object with the record bytes under "packed_work".
// Throws std::runtime_error "short packed work envelope", "invalid packed work metadata", the
// JSON reader's message, or "JsonValue type is not OBJECT" when the metadata is not an object.
Common::JsonValue unpackWorkEnvelope(const std::string& body);

// Builds an envelope from metadata text and record bytes (what a pool sends).
std::string packWorkEnvelope(const std::string& metadata, const std::string& records);

}  // namespace Tavrin
