/*
 * Copies text from the environment or from a registry key into configuration variables. Both ways
 * end in setVariable, which looks the variable up by name and hands it the text to parse. They
 * differ in what comes before: environment names are folded to variable names, while registry
 * names stay as they are and the data is turned into text by its type. When both are loaded, the
 * later call wins.
 */
#include "service/configload/configload.h"

#include <wx/utils.h>

#include <cstdint>
#include <cstring>

#include "platform/errors.h"
#include "veltan/config.h"
#include "veltan/exception.h"

namespace brelloc::configload {

namespace {

// The unsigned decimal text of a number stored in exactly sizeof(T) bytes.
template <class T>
bool numberText(const std::string& data, std::string* text) {
    // A size mismatch is refused rather than padded or cut, so the copy below neither reads past
    // the data nor leaves part of v unset.
    if (data.size() != sizeof(T)) {
        return false;
    }
    T v;
    std::memcpy(&v, data.data(), sizeof v);
    *text = std::to_string(v);
    return true;
}

void setVariable(const std::string& name, const std::string& text) {
    // The lookup only finds variables already registered, so a load that runs before registration
    // has no effect on them.
    if (Veltan::ConfigVarBase::ptr var = Veltan::Config::lookupByName(name)) {
        var->fromString(text);
    }
}

}  // namespace

std::string VariableNameOfEnvironment(const std::string& name) {
    std::string out;
    out.reserve(name.size());
    for (char c : name) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        } else if (c == '_') {
            c = '.';
        }
        // Tested after folding, so capitals and "_" have already become valid; the "2" of "LABEL2"
        // rejects the whole name.
        if ((c < 'a' || c > 'z') && c != '.') {
            return {};
        }
        out += c;
    }
    return out;
}

void LoadFromEnvironment(const std::map<std::string, std::string>& entries) {
    for (const auto& [name, value] : entries) {
        const std::string variable = VariableNameOfEnvironment(name);
        if (!variable.empty()) {
            setVariable(variable, value);
        }
    }
}

void LoadFromEnvironment() {
    wxEnvVariableHashMap environment;
    if (!wxGetEnvMap(&environment)) {
        return;
    }
    // The sorted map settles clashes: "A_B" and "a.b" both name a.b, and "a.b" is applied last
    // because capitals sort first.
    std::map<std::string, std::string> entries;
    for (const auto& [name, value] : environment) {
        entries[name.utf8_string()] = value.utf8_string();
    }
    LoadFromEnvironment(entries);
}

bool RegistryValueText(platform::DWORD type, const std::string& data, std::string* text) {
    switch (type) {
        case 1:    // REG_SZ
        case 2: {  // REG_EXPAND_SZ: not expanded
            std::string s = data;
            // Writers differ in how many terminators they store.
            while (!s.empty() && s.back() == '\0') {
                s.pop_back();
            }
            *text = s;
            return true;
        }
        case 4:  // REG_DWORD
            return numberText<std::uint32_t>(data, text);
        case 11:  // REG_QWORD
            return numberText<std::uint64_t>(data, text);
        default:
            return false;
    }
}

void LoadFromKey(platform::HKEY key) {
    for (platform::DWORD index = 0;; ++index) {
        std::string name;
        platform::DWORD type = 0;
        const platform::LONG listed = platform::RegEnumValue(key, index, &name, &type);
        if (listed == static_cast<platform::LONG>(platform::ERROR_NO_MORE_ITEMS)) {
            return;
        }
        if (listed != 0) {
            VELTAN_THROW_EXCEPTION_FROM_ERROR_API(static_cast<platform::DWORD>(listed),
                                                  "RegEnumValueW");
        }
        // The query fetches the type again together with the data, so the two match even if the
        // value changed after it was listed.
        std::string data;
        std::string text;
        // A value removed since it was listed is skipped.
        if (platform::RegQueryValueEx(key, name, &type, &data) == 0 &&
            RegistryValueText(type, data, &text)) {
            setVariable(name, text);
        }
    }
}

}  // namespace brelloc::configload
