// SPDX-License-Identifier: MIT
// Build-time helper: copies a manual page's scdoc source, replacing the line @SETTINGS@ with
// every known settings key (name, who may set it, default, meaning) from the daemon's own table.
#include <fstream>
#include <iostream>
#include <string>

#include "knownkeys.h"

namespace {

// scdoc reads * and _ as emphasis and \ as an escape.
std::string escaped(const std::string& text)
{
    std::string out;
    for (const char c : text) {
        if (c == '*' || c == '_' || c == '\\')
            out += '\\';
        out += c;
    }
    return out;
}

// The table writes "(none)"; inside the parentheses of the page it reads "none".
std::string defaultText(const std::string& text)
{
    if (text.size() > 2 && text.front() == '(' && text.back() == ')')
        return text.substr(1, text.size() - 2);
    return text;
}

// The table's meanings are phrases for a table cell; the page makes each a sentence.
std::string sentence(std::string text)
{
    if (!text.empty() && text[0] >= 'a' && text[0] <= 'z')
        text[0] = static_cast<char>(text[0] - 'a' + 'A');
    return text + ".";
}

void writeSettings(std::ostream& out)
{
    for (const KnownKey* key = knownKeysBegin(); key != knownKeysEnd(); ++key) {
        out << "*" << escaped(key->name) << "* (default: " << escaped(defaultText(key->defaultText)) << "; "
            << (key->source == KeySource::Anywhere ? "settings file or backend" : "settings file only")
            << ")\n"
            << "\t" << escaped(sentence(key->meaning)) << "\n\n";
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::cerr << "usage: settings_page TEMPLATE.scd OUTPUT.scd\n";
        return 2;
    }
    std::ifstream in(argv[1]);
    if (!in) {
        std::cerr << "settings_page: cannot read " << argv[1] << "\n";
        return 1;
    }
    std::ofstream out(argv[2]);
    bool replaced = false;
    for (std::string line; std::getline(in, line);) {
        if (line == "@SETTINGS@") {
            writeSettings(out);
            replaced = true;
        } else {
            out << line << "\n";
        }
    }
    out.close();
    if (!replaced || !out) {
        std::cerr << "settings_page: "
                  << (replaced ? "cannot write " + std::string(argv[2])
                               : std::string("no @SETTINGS@ line in ") + argv[1])
                  << "\n";
        return 1;
    }
    return 0;
}
