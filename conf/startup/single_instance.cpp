#include "conf/startup/single_instance.h"

#include <atomic>
#include <string>
#include <system_error>

#include <wx/log.h>

#include "platform/errors.h"
#include "platform/instancesocket.h"
#include "platform/locations.h"
#include "platform/sharedlibrary.h"
#include "service/settings/cancellablethread.h"

namespace brelloc::conf {

std::filesystem::path InstanceSocketPath() {
    const std::filesystem::path folder = platform::runtimeDir();
    if (folder.empty()) {
        return {};
    }
    return folder / ("conf-" + std::to_string(platform::effectiveUserId()));
}

class SingleInstance::Listener : public CancellableThread {
public:
    Listener(HandOver onHandOver) : m_onHandOver(std::move(onHandOver)) {}
    platform::InstanceSocket socket;

protected:
    ExitCode Body() override {
        std::string line;
        while (!TestDestroy()) {
            // A short poll: the cancel event is not one the socket can wait on.
            if (!socket.Accept(200, &line)) {
                continue;
            }
            int tab = 0;
            try {
                tab = std::stoi(line);
            } catch (const std::exception&) {
                tab = 0;
            }
            if (tab < 0 || tab > static_cast<int>(StartTab::FileSelection)) {
                tab = 0;
            }
            m_onHandOver(static_cast<StartTab>(tab));
        }
        return nullptr;
    }

private:
    HandOver m_onHandOver;
};

SingleInstance::SingleInstance(std::filesystem::path path) : m_path(std::move(path)) {}

SingleInstance::~SingleInstance() {
    Release();
}

SingleInstance::Outcome SingleInstance::Claim(StartTab tab, HandOver onHandOver) {
    if (m_path.empty()) {
        return Outcome::Failed;
    }
    std::error_code error;
    std::filesystem::create_directories(m_path.parent_path(), error);
    // Two tries: a copy that ends between our send and our listen leaves the place free.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (platform::sendInstanceLine(m_path, std::to_string(static_cast<int>(tab)))) {
            return Outcome::HandedOver;
        }
        auto listener = std::make_unique<Listener>(onHandOver);
        if (listener->socket.Listen(m_path)) {
            m_listener = std::move(listener);
            m_listener->Run();
            return Outcome::First;
        }
        if (platform::GetLastError() != platform::ERROR_ALREADY_EXISTS) {
            wxLogError("Cannot listen for other copies of the program at %s (error %u)",
                       m_path.string(), static_cast<unsigned>(platform::GetLastError()));
            return Outcome::Failed;
        }
    }
    return Outcome::Failed;
}

void SingleInstance::Release() {
    if (m_listener) {
        m_listener->Delete();
        m_listener->socket.Close();
        m_listener.reset();
    }
}

}  // namespace brelloc::conf
