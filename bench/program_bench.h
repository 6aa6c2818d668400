// What the desktop programs' benchmarks share: the toolkit's events served until a condition,
// their arguments ("--runs N", "--tree DIR"), and the service signed in with the demo account
// and the tree selected for backup.
#pragma once

#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/frame.h>
#include <wx/stattext.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "testing/support/service_run.h"
#include "testing/support/testing.h"

namespace program_bench {

// Serves the toolkit's events until `done` or `bound` has passed; false then.
inline bool PumpFor(const std::function<bool()>& done, std::chrono::seconds bound,
                    unsigned long dispatchMs = 50) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    wxEventLoopBase* loop = wxEventLoopBase::GetActive();
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        loop->DispatchTimeout(dispatchMs);
        wxTheApp->ProcessPendingEvents();
        loop->ProcessIdle();
    }
    return true;
}

// The reference a program's window is measured against: a plain frame with a label, shown on
// the screen; null when it never showed.
inline wxFrame* ShowBareFrame() {
    auto* frame = new wxFrame(nullptr, wxID_ANY, "bare");
    new wxStaticText(frame, wxID_ANY, "A label");
    frame->Show();
    if (!PumpFor([&] { return frame->IsShownOnScreen(); }, std::chrono::seconds(60))) {
        frame->Destroy();
        return nullptr;
    }
    return frame;
}

struct Arguments {
    int runs = 5;
    std::filesystem::path tree;
};

// "--runs N" and "--tree DIR"; without a tree, a copy of `source` in HOME (made once: the
// service leaves /usr out).
inline Arguments ReadArguments(int argc, char** argv, const std::filesystem::path& source) {
    Arguments arguments;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::string(argv[i]) == "--runs") {
            arguments.runs = std::max(1, std::atoi(argv[i + 1]));
        } else if (std::string(argv[i]) == "--tree") {
            arguments.tree = argv[i + 1];
        }
    }
    if (arguments.tree.empty()) {
        const char* home = std::getenv("HOME");
        arguments.tree = std::filesystem::path(home == nullptr ? "." : home) / source.filename();
        if (!std::filesystem::exists(arguments.tree)) {
            testing_support::runCommand("cp -r '" + source.string() + "' '" +
                                        arguments.tree.string() + "' 2>/dev/null; true");
        }
    }
    return arguments;
}

// Starts the service, signs it in and selects `tree`; false (said on standard error) when a
// step failed.
inline bool SelectTree(testing_support::DemoServices& services, const std::filesystem::path& tree) {
    testing_support::ServiceRun& service = services.service();
    service.Start();
    if (services.Activate() != 0) {
        std::fprintf(stderr, "sign-in failed: %s\n", service.CliOutput().c_str());
        return false;
    }
    testing_support::writeWhole(
        service.root() / "tree.set",
        "SET\nname: Tree\nguid: {5a3e1c00-0000-4000-8000-000000000003}\nselected: yes\n\n"
        "PATHS\ninclude: " +
            tree.string() + "\n");
    if (service.Cli({"/addbackupset", (service.root() / "tree.set").string()}) != 0 ||
        service.Cli({"/performance", "100"}) != 0) {
        std::fprintf(stderr, "selection failed: %s\n", service.CliOutput().c_str());
        return false;
    }
    return true;
}

}  // namespace program_bench
