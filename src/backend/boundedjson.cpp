// SPDX-License-Identifier: MIT
// Depth-checked JSON parsing: the parser is iterative, the check runs as each level opens.
#include "boundedjson.h"

using nlohmann::json;

namespace boundedjson {

TooDeep::TooDeep()
    : std::invalid_argument("the JSON document is nested deeper than " + std::to_string(maxDepth) + " levels")
{
}

namespace {

bool checkDepth(int depth, json::parse_event_t event, json& /*parsed*/)
{
    // depth counts the levels already open around the one that starts here.
    if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start)
        && depth >= maxDepth)
        throw TooDeep();
    return true;
}

} // namespace

json parse(const std::string& text)
{
    return json::parse(text, checkDepth);
}

json parseOrDiscard(const std::string& text)
{
    try {
        return json::parse(text, checkDepth, false);
    } catch (const TooDeep&) {
        return json(json::value_t::discarded);
    }
}

} // namespace boundedjson
