// SPDX-License-Identifier: MIT
// Parsing of outside JSON (backend answers, logged documents) with a bound on nesting.
#pragma once

#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace boundedjson {

// Deepest nesting of arrays and objects accepted from outside. Every
// document this system exchanges is flat or two levels deep; the JSON
// library's dump, copy and comparison recurse once per level, and at 64
// levels they stay a few kilobytes of stack on any thread, far from the
// hundreds of thousands of levels that overflow one.
constexpr int maxDepth = 64;

// A document nested deeper than maxDepth. Refused while parsing, before
// anything walks it.
class TooDeep : public std::invalid_argument {
public:
    TooDeep();
};

// nlohmann::json::parse (strict, exceptions on malformed text) that throws
// TooDeep for deeper documents.
nlohmann::json parse(const std::string& text);

// The same without exceptions: a discarded value for malformed or too deep text.
nlohmann::json parseOrDiscard(const std::string& text);

} // namespace boundedjson
