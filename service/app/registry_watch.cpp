/*
 * Copies registry values into configuration variables. Start opens the key, hands its change event
 * to the I/O manager and runs the first Reload; later changes run Reload from the manager. m_lock
 * guards m_key, which Close empties.
 */
#include "service/app/registry_watch.h"

#include <string>

#include "platform/registry.h"
#include "service/configload/configload.h"
#include "service/pipe/async_io.h"
#include "service/settings/rootsettings.h"
#include "service/settings/wxregkey.h"
#include "veltan/config.h"

namespace brelloc::app {

namespace {

constexpr long kNotifyLastSet = 4;  // REG_NOTIFY_CHANGE_LAST_SET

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
    // Done after the lock is released: the callback runs Reload, which takes m_lock, and so does
    // the direct call below. The mutex is not recursive.
    if (manager && event) {
        manager->RegisterWait(event, false, [this] { Reload(); });
    }
    Reload();
}

void RegistryWatch::Reload() {
    std::lock_guard lock(m_lock);
    // A notification that arrives after Close ends here.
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
                configload::RegistryValueText(type, data, &text)) {
                // Runs with m_lock held, so nothing that fromString sets off on this thread may
                // call back into the watch.
                var->fromString(text);
            }
        }
    }
    // One notification covers one change, so it is asked for again after each pass.
    m_key->NotifyChange(false, kNotifyLastSet, true);
}

void RegistryWatch::Close() {
    std::lock_guard lock(m_lock);
    m_key.reset();
}

}  // namespace brelloc::app
