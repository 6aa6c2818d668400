#include "service/app/registry_watch.h"

#include <cstdint>
#include <cstring>
#include <string>

#include "platform/registry.h"
#include "service/pipe/async_io.h"
#include "service/settings/rootsettings.h"
#include "service/settings/wxregkey.h"
#include "veltan/config.h"

namespace brelloc::app {

namespace {

constexpr long kNotifyLastSet = 4;  // REG_NOTIFY_CHANGE_LAST_SET

// The unsigned decimal text of a number stored in exactly sizeof(T) bytes.
template <class T>
bool numberText(const std::string& data, std::string* text) {
    if (data.size() != sizeof(T)) {
        return false;
    }
    T v;
    std::memcpy(&v, data.data(), sizeof v);
    *text = std::to_string(v);
    return true;
}

// The variable's text of a value, or false for a type or length that is skipped.
bool valueText(platform::DWORD type, const std::string& data, std::string* text) {
    switch (type) {
        case 1:    // REG_SZ
        case 2: {  // REG_EXPAND_SZ: not expanded
            std::string s = data;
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

}  // namespace

RegistryWatch::RegistryWatch() = default;

RegistryWatch::~RegistryWatch() {
    Close();
}

void RegistryWatch::Start(pipe::AsyncIOManager* manager) {
    platform::HANDLE event = nullptr;
    {
        std::lock_guard lock(m_lock);
        m_key = std::make_unique<wxRegKey>(GetMachineRootKeyPath() + "\\options");
        // Made when missing, so that values added later are seen too.
        if (!m_key->Create(true)) {
            m_key->Open(wxRegKey::Read);
        }
        event = m_key->GetChangeEvent(false, kNotifyLastSet);
    }
    if (manager && event) {
        manager->RegisterWait(event, false, [this] { Reload(); });
    }
    Reload();
}

void RegistryWatch::Reload() {
    std::lock_guard lock(m_lock);
    if (!m_key) {
        return;
    }
    // A key made after start-up (no options yet) is opened on the first reload that finds it.
    if (!m_key->IsOpened()) {
        m_key->Open(wxRegKey::Read);
    }
    if (m_key->IsOpened()) {
        std::string name;
        platform::DWORD type = 0;
        for (platform::DWORD index = 0;
             platform::RegEnumValue(m_key->GetHkey(), index, &name, &type) == 0; ++index) {
            Veltan::ConfigVarBase::ptr var = Veltan::Config::lookupByName(name);
            if (!var) {
                continue;
            }
            std::string data;
            std::string text;
            if (platform::RegQueryValueEx(m_key->GetHkey(), name, &type, &data) == 0 &&
                valueText(type, data, &text)) {
                var->fromString(text);
            }
        }
    }
    m_key->NotifyChange(false, kNotifyLastSet, true);
}

void RegistryWatch::Close() {
    std::lock_guard lock(m_lock);
    m_key.reset();
}

}  // namespace brelloc::app
