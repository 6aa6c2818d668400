/*
 * Turns the command line into a Switches value in two passes. The first walks all arguments and
 * picks up the switches allowed anywhere, the second looks only at the first argument, with the
 * one after it as its possible value. The two helpers at the end map the result to what the window
 * shows: a folder for the restore tab and a tab id.
 */
#include "conf/startup/switches.h"

namespace brelloc::conf {

namespace {

// A switch that ParseSwitches learns belongs in this list too, or "/restore" followed by it would
// take it for a path.
bool IsSwitch(const wxString& argument) {
    static const char* const kSwitches[] = {
        "/d",           "/username",      "/password",     "/elevate",         "/firstboot",
        "/proxydialog", "/seedselect",    "/startbackup",  "/restore",         "/schedule",
        "/backupsets",  "/fileselection", "/autoactivate", "/assistedactivate"};
    for (const char* name : kSwitches) {
        if (argument.IsSameAs(name, false)) {
            return true;
        }
    }
    return false;
}

}  // namespace

Switches ParseSwitches(const std::vector<wxString>& arguments) {
    Switches out;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const wxString& argument = arguments[i];
        const bool hasNext = i + 1 < arguments.size();
        if (argument.IsSameAs("/d", false)) {
            out.waitForDebugger = true;
        } else if (argument.IsSameAs("/username", false) && hasNext) {
            // Stepping the index past the value keeps it from being read as a switch: "/username
            // /password" names a user "/password".
            out.userName = arguments[++i];
        } else if (argument.IsSameAs("/password", false) && hasNext) {
            const wxString& value = arguments[++i];
            // The two flags are opposites once a value was given. The value itself is not kept,
            // and with several "/password" switches the last decides.
            out.passwordFromInput = value == "-";
            out.passwordRefused = !out.passwordFromInput;
        } else if (argument.IsSameAs("/elevate", false)) {
            out.elevated = true;
        }
    }
    // The code below reads arguments[0], which needs at least one argument.
    if (arguments.empty()) {
        return out;
    }
    const wxString& first = arguments[0];
    const wxString second = arguments.size() > 1 ? arguments[1] : wxString();
    if (first.IsSameAs("/firstboot", false)) {
        out.firstBoot = true;
    } else if (first.IsSameAs("/proxydialog", false)) {
        out.proxyDialog = true;
        unsigned long long window = 0;
        // Text that is not a number leaves proxyWindow at 0 while the dialog mode stays on.
        if (second.ToULongLong(&window)) {
            out.proxyWindow = window;
        }
    } else if (first.IsSameAs("/seedselect", false)) {
        out.seedSelect = true;
        out.startBackup = second.IsSameAs("/startbackup", false);
    } else if (first.IsSameAs("/restore", false)) {
        out.tab = StartTab::Restore;
        // Switches start with a slash just like absolute paths, so "/restore /Schedule" must be
        // told apart by name and leaves the path empty.
        if (second.StartsWith("/") && !IsSwitch(second)) {
            out.restorePath = second;
        }
    } else if (first.IsSameAs("/schedule", false)) {
        out.tab = StartTab::Schedule;
    } else if (first.IsSameAs("/backupsets", false)) {
        out.tab = StartTab::BackupSets;
    } else if (first.IsSameAs("/fileselection", false)) {
        out.tab = StartTab::FileSelection;
    } else if (first.IsSameAs("/autoactivate", false)) {
        out.autoActivate = true;
    } else if (first.IsSameAs("/assistedactivate", false)) {
        out.assistedActivate = true;
    }
    return out;
}

wxString RestoreFolderFor(const wxString& path, bool isFolder) {
    wxString folder = path;
    // The length test stops at a lone "/", which would otherwise become empty: "/home/ann/tree/"
    // loses its last slash, "/" stays.
    while (folder.length() > 1 && folder.EndsWith("/")) {
        folder.RemoveLast();
    }
    if (isFolder || folder == "/") {
        return folder;
    }
    folder = folder.BeforeLast('/');
    // For "/top" nothing stands before the last slash, and the folder is the root. An item without
    // any slash ends there as well.
    return folder.empty() ? wxString("/") : folder;
}

TabId TabForStart(StartTab tab, TabId otherwise) {
    switch (tab) {
        case StartTab::Restore:
            return TabId::Restore;
        case StartTab::Schedule:
            return TabId::Options;
        case StartTab::BackupSets:
            return TabId::Sets;
        case StartTab::FileSelection:
            return TabId::Files;
        // None comes here, so a start without a tab keeps the caller's choice.
        default:
            return otherwise;
    }
}

}  // namespace brelloc::conf
