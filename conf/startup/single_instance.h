// One configuration program per user. The first copy listens on the program's desktop socket
// (platform/desktopsocket.h); a later copy finds it there, hands it the tab to show ("show N",
// N the decimal start tab, 0 for none; "show N <path>" with the item the tab opens at) and ends.
// The installer asks it to "close" (or "reinstall-close", root only): the program then ends. The
// user's own copies and root are heard.
//
// Threads: Claim and Release on the GUI thread; `onHandOver` and `onClose` run on the listener
// thread and must only pass the request on (CallAfter).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include <wx/string.h>

#include "conf/startup/switches.h"

namespace brelloc::conf {

// The socket's path for the calling user: the desktop socket of "<code name>conf".
std::filesystem::path InstanceSocketPath();

class SingleInstance {
public:
    // The tab, and the item it opens at (empty for none).
    using HandOver = std::function<void(StartTab, const wxString& path)>;
    using CloseRequest = std::function<void()>;

    explicit SingleInstance(std::filesystem::path path = InstanceSocketPath());
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    enum class Outcome { First, HandedOver, Failed };
    // First: this copy is the instance and hears later ones through `onHandOver`, the
    // installer's close requests through `onClose`. HandedOver: another instance runs and was
    // given `tab` (and `path`, unless it holds a line break). Failed: neither (the folder cannot
    // be made).
    Outcome Claim(StartTab tab, HandOver onHandOver, CloseRequest onClose = {},
                  const wxString& path = {});
    // Stops listening (the socket goes).
    void Release();

private:
    class Listener;
    std::filesystem::path m_path;
    std::unique_ptr<Listener> m_listener;
};

}  // namespace brelloc::conf
