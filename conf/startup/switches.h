// The configuration program's command line. Switches are compared without regard to case; a
// switch that takes a value consumes the next argument and is ignored as the last one. The
// mode switches count only as the first argument.
#pragma once

#include <cstdint>
#include <vector>

#include <wx/string.h>

namespace brelloc::conf {

// Tab numbers a copy passes to the running instance ("/restore" 1 ... "/fileselection" 4).
enum class StartTab : int {
    None = 0,
    Restore = 1,
    Schedule = 2,
    BackupSets = 3,
    FileSelection = 4
};

// The main window's tab ids.
enum class TabId : int { Sets = 0, Files = 1, Options = 2, History = 3, Restore = 4, Welcome = 5 };

struct Switches {
    bool waitForDebugger = false;  // "/d"
    wxString userName;             // "/username" value
    // "/password -": the password is read from standard input, never taken from the command
    // line, which every user of the machine can read; any other value is refused.
    bool passwordFromInput = false;
    bool passwordRefused = false;
    bool elevated = false;     // "/elevate"
    bool firstBoot = false;    // "/firstboot"
    bool proxyDialog = false;  // "/proxydialog" [window]
    std::uint64_t proxyWindow = 0;
    bool seedSelect = false;  // "/seedselect" ["/startbackup"]
    bool startBackup = false;
    bool autoActivate = false;      // "/autoactivate"
    bool assistedActivate = false;  // "/assistedactivate"
    StartTab tab = StartTab::None;
    // "/restore" <path>: the item the restore tab opens at (the file manager's "restore previous
    // versions"); an absolute path that is not one of the switches.
    wxString restorePath;
};

Switches ParseSwitches(const std::vector<wxString>& arguments);

// The restore tab's folder for the item `path`: the item itself when it is a folder, else the
// folder that holds it.
wxString RestoreFolderFor(const wxString& path, bool isFolder);

// The main window's tab for a start tab; Sets's options sub-page 100 goes with Schedule.
TabId TabForStart(StartTab tab, TabId otherwise);

}  // namespace brelloc::conf
