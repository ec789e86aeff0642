// SPDX-License-Identifier: MIT
// Masking of the private key's pass phrase in logged documents.
#include "secretmask.h"

#include <mutex>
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

// Few values: the configured pass phrase and what the backend sent since.
constexpr size_t maxRemembered = 8;
std::mutex rememberedMutex;
std::vector<std::string> remembered;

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

void remember(const std::string& passPhrase)
{
    if (passPhrase.empty())
        return;
    std::lock_guard<std::mutex> lock(rememberedMutex);
    for (const std::string& known : remembered)
        if (known == passPhrase)
            return;
    if (remembered.size() == maxRemembered)
        remembered.erase(remembered.begin());
    remembered.push_back(passPhrase);
}

bool knowsAny()
{
    std::lock_guard<std::mutex> lock(rememberedMutex);
    return !remembered.empty();
}

std::string redact(std::string text)
{
    std::lock_guard<std::mutex> lock(rememberedMutex);
    for (const std::string& known : remembered) {
        for (size_t at = text.find(known); at != std::string::npos; at = text.find(known, at + 3))
            text.replace(at, known.size(), "***");
    }
    return text;
}

std::string parseError(const std::string& message, const std::string& text)
{
    const size_t lastRead = message.find("; last read:");
    if (lastRead == std::string::npos || !(mayHoldPassPhrase(text) || knowsAny()))
        return message;
    return message.substr(0, lastRead);
}

} // namespace secretmask
