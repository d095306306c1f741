#pragma once

// A strict JSON reader for the tests, independent of the code under test: Boost.PropertyTree's
// JSON parser, which follows RFC 8259 (no control characters in strings, well-formed UTF-8, only
// the standard escapes, nothing after the value) and decodes escapes. Header-only.

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <sstream>
#include <string>

namespace MonitoringTest {

// Throws boost::property_tree::json_parser_error when `text` is not valid JSON.
inline boost::property_tree::ptree parseStrictJson(const std::string& text) {
    std::istringstream in(text);
    boost::property_tree::ptree tree;
    boost::property_tree::read_json(in, tree);
    return tree;
}

// A number member, read as its text: the tree keeps every value as text, and its own
// conversions through boost::optional trip GCC's maybe-uninitialized warning.
inline double numberAt(const boost::property_tree::ptree& tree, const std::string& path) {
    return std::stod(tree.get<std::string>(path));
}

inline bool isStrictJson(const std::string& text) {
    try {
        parseStrictJson(text);
        return true;
    } catch (const boost::property_tree::json_parser_error&) {
        return false;
    }
}

}  // namespace MonitoringTest
