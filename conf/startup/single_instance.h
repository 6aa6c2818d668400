// One configuration program per user. The first copy listens on the program's desktop socket
// (platform/desktopsocket.h); a later copy finds it there, hands it the tab to show ("show N",
// N the decimal start tab, 0 for none) and ends. The installer asks it to "close" (or
// "reinstall-close", root only): the program then ends. The user's own copies and root are heard.
//
// Threads: Claim and Release on the GUI thread; `onHandOver` and `onClose` run on the listener
// thread and must only pass the request on (CallAfter).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "conf/startup/switches.h"

namespace brelloc::conf {

// The socket's path for the calling user: the desktop socket of "<code name>conf".
std::filesystem::path InstanceSocketPath();

class SingleInstance {
public:
    using HandOver = std::function<void(StartTab)>;
    using CloseRequest = std::function<void()>;

    explicit SingleInstance(std::filesystem::path path = InstanceSocketPath());
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    enum class Outcome { First, HandedOver, Failed };
    // First: this copy is the instance and hears later ones through `onHandOver`, the
    // installer's close requests through `onClose`. HandedOver: another instance runs and was
    // given `tab`. Failed: neither (the folder cannot be made).
    Outcome Claim(StartTab tab, HandOver onHandOver, CloseRequest onClose = {});
    // Stops listening (the socket goes).
    void Release();

private:
    class Listener;
    std::filesystem::path m_path;
    std::unique_ptr<Listener> m_listener;
};

}  // namespace brelloc::conf
