// One configuration program per user. The first copy listens on a socket of its own in the
// user's runtime folder; a later copy finds it there, hands it the tab to show (a decimal
// number on one line, 0 for none) and ends. Only copies of the same user are heard
// (platform/instancesocket.h).
//
// Threads: Claim and Release on the GUI thread; `onHandOver` runs on the listener thread and
// must only pass the tab on (CallAfter).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "conf/startup/switches.h"

namespace brelloc::conf {

// The socket's path for the calling user: the runtime folder, "conf-<uid>".
std::filesystem::path InstanceSocketPath();

class SingleInstance {
public:
    using HandOver = std::function<void(StartTab)>;

    explicit SingleInstance(std::filesystem::path path = InstanceSocketPath());
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    enum class Outcome { First, HandedOver, Failed };
    // First: this copy is the instance and hears later ones through `onHandOver`. HandedOver:
    // another instance runs and was given `tab`. Failed: neither (the folder cannot be made).
    Outcome Claim(StartTab tab, HandOver onHandOver);
    // Stops listening (the socket goes).
    void Release();

private:
    class Listener;
    std::filesystem::path m_path;
    std::unique_ptr<Listener> m_listener;
};

}  // namespace brelloc::conf
