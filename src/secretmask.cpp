// SPDX-License-Identifier: MIT
// Masking of the private key's pass phrase in logged documents.
#include "secretmask.h"

#include <vector>

#include "boundedjson.h"

using nlohmann::json;

namespace secretmask {

const char* const passPhraseKey = "Backend.ClientPrivateKeyPassword";

namespace {

// Replaces the pass phrase members at any depth; true when one was found.
// Walks with a stack of its own, so the document's depth never sets the
// depth of the call stack.
bool maskMembers(json& document)
{
    bool found = false;
    std::vector<json*> pending { &document };
    while (!pending.empty()) {
        json& value = *pending.back();
        pending.pop_back();
        if (value.is_object()) {
            for (auto it = value.begin(); it != value.end(); ++it) {
                if (it.key() == passPhraseKey) {
                    it.value() = "***";
                    found = true;
                } else if (it.value().is_structured()) {
                    pending.push_back(&it.value());
                }
            }
        } else if (value.is_array()) {
            for (auto& element : value)
                if (element.is_structured())
                    pending.push_back(&element);
        }
    }
    return found;
}

} // namespace

std::string mask(const std::string& passPhrase)
{
    return passPhrase.empty() ? std::string() : std::string("***");
}

bool mayHoldPassPhrase(const std::string& text)
{
    // A JSON key can be spelled with \u escapes; such a text is parsed before
    // it is trusted not to name the key.
    return text.find("ClientPrivateKeyPassword") != std::string::npos
        || text.find("\\u") != std::string::npos;
}

std::string forLog(const std::string& text)
{
    if (!mayHoldPassPhrase(text))
        return text;
    json document = boundedjson::parseOrDiscard(text);
    if (document.is_discarded())
        return "<not shown: the text is not JSON of at most " + std::to_string(boundedjson::maxDepth)
            + " levels and may hold " + std::string(passPhraseKey) + ">";
    if (!maskMembers(document))
        return text;
    return document.dump(-1, ' ', false, json::error_handler_t::replace);
}

} // namespace secretmask
