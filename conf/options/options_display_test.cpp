// The options tab on a virtual display against the real service (console mode, a private root)
// and the test services: every page changed through its controls and saved; the service's
// settings then hold the new values and the service acts on them. Every page and dialog leaves a
// screenshot, unchanged and changed, in screenshots/conf/options/ of the build folder. Runs as a
// user other than root in the admin group (CMake starts it so).
#include <unistd.h>

#include <gtk/gtk.h>

#include <gtest/gtest.h>
#include <wx/activityindicator.h>
#include <wx/app.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/combobox.h>
#include <wx/frame.h>
#include <wx/gauge.h>
#include <wx/hyperlink.h>
#include <wx/listctrl.h>
#include <wx/log.h>
#include <wx/radiobox.h>
#include <wx/radiobut.h>
#include <wx/sizer.h>
#include <wx/slider.h>
#include <wx/spinctrl.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/valtext.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "conf/controls/skinned_button.h"
#include "conf/controls/tabbed_view.h"
#include "conf/options/bandwidth_measure.h"
#include "conf/options/error_dialog.h"
#include "conf/options/mobile_rules_panel.h"
#include "conf/options/option_pages.h"
#include "conf/options/options_panel.h"
#include "conf/options/proxy_dialog.h"
#include "conf/options/quota_dialogs.h"
#include "conf/options/scanning_files_dialog.h"
#include "conf/options/share_check_dialog.h"
#include "conf/options/time_of_day_ctrl.h"
#include "conf/selection/selection_session.h"
#include "conf/startup/elevation.h"
#include "gui/serviceclient/service_client.h"
#include "gui/testing/display.h"
#include "gui/testing/program_service.h"
#include "gui/testing/share_checks.h"
#include "gui/widgets/hyperlink.h"
#include "gui/widgets/stall_probe.h"
#include "platform/desktopsocket.h"
#include "platform/locations.h"
#include "platform/proxyscript.h"
#include "service/branding/branding.h"
#include "service/db/configuration_schema.h"
#include "service/pipe/credential_messages.h"
#include "service/pipe/login_messages.h"
#include "service/pipe/pipe_events.h"
#include "service/pipe/pipe_message.h"
#include "service/results/errorcodes.h"
#include "service/settings/cachesettings.h"
#include "service/settings/optionssettings.h"
#include "service/settings/rootsettings.h"
#include "service/settings/schedulingsettings.h"
#include "service/settings/settings_testing.h"
#include "service/settings/settingsaccess.h"
#include "service/settings/statesettings.h"
#include "service/settings/userinfosettings.h"
#include "testing/support/account_service.h"
#include "testing/support/beside_program.h"
#include "testing/support/http_peers.h"
#include "testing/support/network_manager_stand_in.h"
#include "testing/support/service_run.h"
#include "testing/support/storage_server.h"
#include "testing/support/testing.h"

namespace {

namespace fs = std::filesystem;
using brelloc::conf::OptionsPanel;
using brelloc::guitesting::PumpUntil;
using brelloc::guitesting::Screenshot;
using brelloc::guitesting::Settle;

// ---- a person's changes, as the controls report them ----

void SpinTo(wxSpinCtrl* spin, int value) {
    spin->SetValue(value);
    wxSpinEvent event(wxEVT_SPINCTRL, spin->GetId());
    event.SetEventObject(spin);
    event.SetPosition(value);
    spin->ProcessWindowEvent(event);
}

void Command(wxWindow* control, wxEventType type, int value) {
    wxCommandEvent event(type, control->GetId());
    event.SetEventObject(control);
    event.SetInt(value);
    control->ProcessWindowEvent(event);
}

void Tick(wxCheckBox* box, bool on) {
    box->SetValue(on);
    Command(box, wxEVT_CHECKBOX, on ? 1 : 0);
}

void Choose(wxChoice* choice, int index) {
    choice->SetSelection(index);
    Command(choice, wxEVT_CHOICE, index);
}

void Select(wxRadioButton* radio) {
    radio->SetValue(true);
    Command(radio, wxEVT_RADIOBUTTON, 1);
}

void Slide(wxSlider* slider, int value) {
    slider->SetValue(value);
    Command(slider, wxEVT_SLIDER, value);
}

void SetTime(brelloc::conf::TimeOfDayCtrl* time, int hours, int minutes) {
    Choose(time->Hours(), hours);
    Choose(time->Minutes(), minutes);
}

void Press(wxButton* button) {
    ASSERT_TRUE(button->IsEnabled()) << button->GetLabel();
    Command(button, wxEVT_BUTTON, 0);
}

// A value as the service's process reads it: a section object of its own, read from the store.
wxString Stored(const char* section, const char* name) {
    SettingsSection fresh(section, true);
    return fresh.GetString(name, "(none)");
}
std::int32_t StoredNumber(const char* section, const char* name) {
    SettingsSection fresh(section, true);
    return fresh.GetInt(name, -999);
}

class OptionsDisplay : public brelloc::guitesting::ProgramWithService {
protected:
    OptionsDisplay() : ProgramWithService(BRELLOCSVC_PATH) {}

    void SetUp() override {
        ProgramWithService::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        service->Start();
        OptionsSettings::Init();
        SchedulingSettings::Init();
        StateSettings::Init();
        CacheSettings::Init();
        UserInfoSettings::Init();
        client = std::make_unique<brelloc::gui::ServiceClient>(*wxTheApp);
        client->Start();
        ASSERT_TRUE(PumpUntil([this] { return client->Connected(); }, "the service's pipe"));
        brelloc::guitesting::QuietToolkit();
        frame = new wxFrame(nullptr, wxID_ANY, "Options", wxDefaultPosition, wxSize(820, 640));
        frame->SetName("options-frame");
    }
    void TearDown() override {
        if (frame != nullptr) {
            frame->Destroy();
            wxTheApp->ProcessPendingEvents();
        }
        if (client) {
            client->Stop();
        }
        UserInfoSettings::Shutdown();
        CacheSettings::Shutdown();
        StateSettings::Shutdown();
        SchedulingSettings::Shutdown();
        OptionsSettings::Shutdown();
        ProgramWithService::TearDown();
    }

    OptionsPanel* MakePanel(brelloc::conf::SelectionSession* selection = nullptr) {
        auto* panel = new OptionsPanel(
            frame,
            [this](const brelloc::pipe::PipeMessageBase& m) { return client->SendPipeMessage(m); },
            selection);
        auto* sizer = new wxBoxSizer(wxVERTICAL);
        sizer->Add(panel, 1, wxEXPAND);
        frame->SetSizer(sizer);
        frame->Show();
        frame->Layout();
        return panel;
    }

    // A secret the service stored: there, sealed, and never in its log.
    void ExpectStoredSealed(const char* section, const char* name, const std::string& secret) {
        SettingsSection stored(section, true);
        wxMemoryBuffer sealed;
        ASSERT_TRUE(stored.ReadBinary(stored.MachineKey(), name, sealed)) << name;
        const std::string bytes(static_cast<const char*>(sealed.GetData()), sealed.GetDataLen());
        EXPECT_FALSE(bytes.empty()) << name;
        EXPECT_EQ(std::string::npos, bytes.find(secret)) << name << " stored sealed";
        EXPECT_EQ(std::string::npos, service->Log().find(secret)) << name << " logged";
    }

    void Shoot(OptionsPanel* panel, int page, const std::string& name) {
        panel->Pages().SelectTab(page);
        Settle(frame);
        Screenshot(frame, "conf/options/" + name);
    }

    void ShootEveryPage(OptionsPanel* panel, const std::string& prefix) {
        const std::pair<int, const char*> pages[] = {
            {OptionsPanel::kNotificationsPage, "notifications"},
            {OptionsPanel::kSchedulePage, "schedule"},
            {OptionsPanel::kPerformancePage, "performance"},
            {OptionsPanel::kLocalBackupPage, "localbackup"},
            {OptionsPanel::kNetworksPage, "networks"},
            {OptionsPanel::kPreferencesPage, "preferences"}};
        for (const auto& [page, name] : pages) {
            Shoot(panel, page, prefix + name);
        }
    }

    std::unique_ptr<brelloc::gui::ServiceClient> client;
    wxFrame* frame = nullptr;
};

TEST_F(OptionsDisplay, EveryPageChangedAndSavedReachesTheService) {
    // What the administrator forced shows locked.
    {
        SettingsSection scheduling("scheduling", true);
        ASSERT_TRUE(scheduling.SetForced("automatic_min_idle", true));
    }
    ASSERT_EQ(0, service->Cli({"/nextbackup"}));
    EXPECT_EQ("auto\n", service->CliOutput());

    // The tab is made from an event, as the main window makes it, under the stall probe: the
    // network list's lookup runs on the page's worker, not on the GUI thread.
    StallProbe probe;
    probe.Start();
    ASSERT_TRUE(PumpUntil([&probe] { return probe.Samples() > 0; }, "the stall probe"));
    probe.Reset();
    OptionsPanel* panel = nullptr;
    std::chrono::milliseconds built{0};
    wxTheApp->CallAfter([&] {
        const auto opening = std::chrono::steady_clock::now();
        panel = MakePanel();
        built = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - opening);
    });
    ASSERT_TRUE(PumpUntil([&] { return panel != nullptr && !panel->Networks().Loading(); },
                          "the options tab with its network list"));
    const long before = probe.Samples();
    ASSERT_TRUE(PumpUntil([&] { return probe.Samples() > before; }, "the stall probe"));
    std::printf(
        "options tab built and filled from the store: %lld ms; longest GUI stall: %lld ms\n",
        static_cast<long long>(built.count()), static_cast<long long>(probe.Longest().count()));
    probe.Stop();
    EXPECT_FALSE(panel->IsModified());
    EXPECT_FALSE(panel->SaveButton()->IsEnabled());
    ShootEveryPage(panel, "");
    auto& schedule = panel->Schedule();
    EXPECT_TRUE(schedule.automatic->GetValue());
    EXPECT_FALSE(schedule.minIdle->IsEnabled()) << "forced";
    EXPECT_TRUE(schedule.maxLoad->IsEnabled());

    // Schedule: daily at 21:30.
    Select(schedule.scheduled);
    EXPECT_FALSE(schedule.maxLoad->IsEnabled());
    EXPECT_TRUE(schedule.time->IsEnabled());
    Choose(schedule.frequency, 0);
    SetTime(schedule.time, 21, 30);
    EXPECT_TRUE(panel->IsModified());
    EXPECT_TRUE(panel->SaveButton()->IsEnabled());
    EXPECT_EQ("You have unsaved changes.", panel->StatusText());
    Shoot(panel, OptionsPanel::kSchedulePage, "schedule-changed");

    // Performance: 128 kbit/s from 8:00 to 18:00 on working days; 40 % while in use.
    auto& performance = panel->Performance();
    EXPECT_FALSE(performance.rate->IsEnabled()) << "no limit stored";
    Tick(performance.throttle, true);
    EXPECT_TRUE(performance.rate->IsEnabled());
    Select(performance.window);
    SetTime(performance.start, 8, 0);
    SetTime(performance.end, 18, 0);
    Slide(performance.rate, 2);
    Tick(performance.days[0], false);
    Tick(performance.days[6], false);
    EXPECT_EQ("28800:64800:128000:62", panel->Model().throttle.schedule.Get());
    Slide(performance.factor, 40);
    Shoot(panel, OptionsPanel::kPerformancePage, "performance-changed");

    // Local backup: in a folder of this computer's disk, checked by the service (a link to it
    // is refused, and the refusal shown), on, with at most 2048 MB of earlier versions.
    const char* home = std::getenv("HOME");
    ASSERT_NE(nullptr, home);
    const fs::path disk = fs::path(home) / "options-disk";
    fs::remove_all(disk);
    fs::remove(fs::path(home) / "options-disk-link");
    fs::create_directories(disk);
    fs::create_directory_symlink(disk, fs::path(home) / "options-disk-link");
    // The store's folder as the service names it (an administrator's setting; the program has
    // no brand loaded here to name it by).
    ASSERT_TRUE(RootSettings::SetLocalBackupDirectoryName("Backups"));
    auto& local = panel->LocalBackup();
    EXPECT_FALSE(local.location->IsEnabled()) << "the location only once the backup is to be on";
    Tick(local.enabled, true);
    EXPECT_TRUE(local.location->IsEnabled());
    local.location->SetValue((fs::path(home) / "options-disk-link").string());
    Press(panel->SaveButton());
    ASSERT_TRUE(PumpUntil([&] { return !panel->Model().AwaitingResults(); },
                          "the service's answer to the local backup location"));
    EXPECT_NE(wxNOT_FOUND, panel->StatusText().Find("local backup location"))
        << panel->StatusText();
    EXPECT_TRUE(panel->IsModified()) << "refused: still to save";
    EXPECT_EQ("(none)", Stored("options", "localbackuppath"));
    EXPECT_EQ("(none)", Stored("options", "localbackupuserenabled"))
        << "not turned on without its location";
    Shoot(panel, OptionsPanel::kLocalBackupPage, "localbackup-refused");
    Tick(local.enabled, true);
    local.location->SetValue(disk.string());
    Tick(local.archiveLimit.box, true);
    local.archiveLimit.value->SetValue("2048");
    Choose(local.archiveLimit.unit, brelloc::conf::kUnitMB);
    Shoot(panel, OptionsPanel::kLocalBackupPage, "localbackup-changed");

    // Notifications: no warning when the account is nearly full, a fortnight's warning before
    // it ends (the user's own settings), and the service logs everything.
    auto& notifications = panel->Notifications();
    Tick(notifications.Box("quotawarn"), false);
    SpinTo(notifications.warningDays, 14);
    Select(notifications.customLog);
    EXPECT_TRUE(notifications.logMask->IsEnabled());
    Select(notifications.debugLog);
    EXPECT_FALSE(notifications.logMask->IsEnabled());
    Shoot(panel, OptionsPanel::kNotificationsPage, "notifications-changed");
    // Preferences: notices at the end of every backup off.
    auto& preferences = panel->Preferences();
    Tick(preferences.Box("notify"), false);
    // The versions view left out of the file manager takes the file menus' commands with it.
    wxCheckBox* fileMenus = preferences.Box("disableshellcontextmenu");
    EXPECT_TRUE(fileMenus->IsEnabled());
    Tick(preferences.disableNse, true);
    EXPECT_TRUE(fileMenus->GetValue());
    EXPECT_FALSE(fileMenus->IsEnabled());
    Shoot(panel, OptionsPanel::kPreferencesPage, "preferences-changed");

    Press(panel->SaveButton());
    ASSERT_TRUE(PumpUntil([&] { return !panel->Model().AwaitingResults(); },
                          "the service's answer to the throttle factor"));
    EXPECT_FALSE(panel->IsModified()) << panel->StatusText();
    EXPECT_EQ("All changes are saved.", panel->StatusText());
    Shoot(panel, OptionsPanel::kSchedulePage, "saved");

    // The service's settings hold them, and the service acts on the schedule.
    EXPECT_EQ("28800:64800:128000:62", Stored("options", "throttle"));
    EXPECT_EQ(40, StoredNumber("options", "pelkfactor")) << "written by the service";
    EXPECT_EQ(std::to_string(2048LL << 20), Stored("options", "localbackupmaxarchivesize"));
    EXPECT_EQ(1, StoredNumber("options", "localbackupuserenabled"));
    EXPECT_EQ(disk.string(), Stored("options", "localbackuppath"));
    // The store the service made for it, the administrators' group's: this user may open it.
    const fs::path store = local.StoreFolder().utf8_string();
    EXPECT_EQ(disk / "Backups", store.parent_path());
    EXPECT_EQ(fs::perms(0750), fs::status(store).permissions()) << store;
    EXPECT_TRUE(local.backupFolderLink->IsEnabled());
    EXPECT_FALSE(local.archiveFolderLink->IsEnabled()) << "no archive before a backup";
    Shoot(panel, OptionsPanel::kLocalBackupPage, "localbackup-saved");
    EXPECT_EQ("21:30:00", Stored("scheduling", "scheduled_time"));
    EXPECT_EQ(5, StoredNumber("options", "loglevel"));
    EXPECT_EQ(".*", Stored("options", "log.debugmask"));
    {
        SettingsSection fresh("options", true);
        EXPECT_EQ(14, SettingsAccess::GetInt64(&fresh, "warning_days", 7, true));
        EXPECT_FALSE(SettingsAccess::GetBool(&fresh, "quotawarn", true, true));
        EXPECT_FALSE(SettingsAccess::GetBool(&fresh, "notify", true, true));
        EXPECT_TRUE(SettingsAccess::GetBool(&fresh, "disableshellcontextmenu", false, true));
        EXPECT_TRUE(SettingsAccess::GetBool(&fresh, "disableshellnse", false));
        EXPECT_TRUE(SettingsAccess::GetBool(&fresh, "disableshellnse", false, true));
    }
    EXPECT_EQ("(none)", Stored("scheduling", "automatic_max_load")) << "untouched, not written";
    ASSERT_EQ(0, service->Cli({"/nextbackup"}));
    const long long next = std::stoll(service->CliOutput());
    const wxDateTime at(static_cast<time_t>(next));
    const int minutes = at.GetHour() * 60 + at.GetMinute();
    EXPECT_GE(minutes, 21 * 60 + 30) << service->CliOutput();
    EXPECT_LE(minutes, 22 * 60 + 30) << service->CliOutput();

    // The earlier versions of the local store are deleted by the service, after a question
    // only Yes answers.
    int purges = 0;
    const auto onPurge = [&purges](wxPipeMessageEvent& event) {
        event.Skip();
        if (event.GetMessage() != nullptr &&
            event.GetMessage()->id == brelloc::pipe::PipeMessageId::QM_BEGIN_PURGE_ARCHIVE) {
            ++purges;
        }
    };
    wxTheApp->Bind(wxEVT_PIPE_MESSAGE, onPurge);
    {
        brelloc::guitesting::AlertAnswers answers({wxID_NO, wxID_YES}, "conf/options/purge");
        ASSERT_TRUE(local.purge->IsEnabled());
        Press(local.purge);
        Press(local.purge);
        EXPECT_EQ(2u, answers.asked.size());
    }
    const bool purged = PumpUntil([&] { return purges > 0; }, "the service's purge");
    Settle(frame);
    wxTheApp->Unbind(wxEVT_PIPE_MESSAGE, onPurge);
    EXPECT_TRUE(purged);
    EXPECT_EQ(1, purges) << "only the Yes";

    // A share's logon, checked by the service: a malformed path is refused before anything is
    // asked; a share nobody serves is refused by the service.
    brelloc::conf::ShareCheckDialog* shares = panel->OpenShareCheck(false);
    ASSERT_NE(nullptr, shares);
    Settle(shares);
    Screenshot(shares, "conf/options/share");
    using ShareState = brelloc::conf::ShareCheckDialog::State;
    // Typed in and checked; false when no answer came.
    const auto checkLogon = [](brelloc::conf::ShareCheckDialog* dialog, const char* share,
                               const char* user, const char* password) {
        dialog->share->SetValue(share);
        dialog->user->SetValue(user);
        dialog->password->SetValue(password);
        dialog->Check();
        return PumpUntil([dialog] { return dialog->GetState() != ShareState::Checking; },
                         "the answer on the share");
    };
    shares->share->SetValue("//server/../etc");
    Press(shares->check);
    EXPECT_EQ(ShareState::Idle, shares->GetState());
    EXPECT_FALSE(shares->outcome->GetLabel().empty());
    ASSERT_TRUE(checkLogon(shares, "//127.0.0.1/nothing", "ann", "wrong"));
    EXPECT_EQ(ShareState::Refused, shares->GetState()) << shares->outcome->GetLabel();
    Settle(shares);
    Screenshot(shares, "conf/options/share-refused");
    Press(shares->store);
    EXPECT_EQ(ShareState::Refused, shares->GetState()) << "a refused logon is not kept";
    EXPECT_NE(wxNOT_FOUND, shares->outcome->GetLabel().Find("Check the logon first"));
    shares->Close();
    EXPECT_TRUE(shares->password->GetValue().empty());

    // A logon the service accepted is kept by the service: user and sealed password, never
    // logged; the dialog then holds the password no longer. The test's Samba server listens on
    // a port of its own that the service cannot be told of, so the check's acceptance comes as
    // the service's answer would; the logon itself goes to the real service.
    const auto accepting = brelloc::guitesting::AcceptingShareChecks(
        [this](const brelloc::pipe::PipeMessageBase& m) { return client->SendPipeMessage(m); });
    auto* keeper = new brelloc::conf::ShareCheckDialog(frame, accepting);
    keeper->Show();
    ASSERT_TRUE(checkLogon(keeper, "//nas.example/docs", "ann", "sh4re-Secret"));
    EXPECT_EQ(ShareState::Accepted, keeper->GetState());
    Press(keeper->store);
    ASSERT_TRUE(PumpUntil([&] { return keeper->GetState() != ShareState::Storing; },
                          "the service's answer to the logon"));
    EXPECT_EQ(ShareState::Stored, keeper->GetState()) << keeper->outcome->GetLabel();
    EXPECT_TRUE(keeper->password->GetValue().empty()) << "wiped once the service took it";
    Settle(keeper);
    Screenshot(keeper, "conf/options/share-kept");
    EXPECT_EQ("ann", Stored("network_user", "\\\\nas.example\\docs"));
    ExpectStoredSealed("network_auth", "\\\\nas.example\\docs", "sh4re-Secret");

    // The kept logon is listed, and forgotten by the service on request: user and password.
    ASSERT_NE(nullptr, keeper->registered);
    ASSERT_EQ(1, keeper->registered->GetItemCount());
    EXPECT_EQ((std::vector<wxString>{"\\\\nas.example\\docs"}), keeper->registeredShares);
    // Shown as the desktop shows a folder on the network: its name and server, with an icon.
    EXPECT_EQ("docs (//nas.example)", keeper->registered->GetItemText(0));
    wxListItem row;
    row.SetId(0);
    row.SetMask(wxLIST_MASK_IMAGE);
    ASSERT_TRUE(keeper->registered->GetItem(row));
    EXPECT_GE(row.GetImage(), 0) << "the theme's icon";
    Settle(keeper);
    Screenshot(keeper, "conf/options/share-listed");
    Press(keeper->forget);
    ASSERT_TRUE(PumpUntil([&] { return keeper->GetState() != ShareState::Forgetting; },
                          "the service's answer to the forgetting"));
    EXPECT_EQ(ShareState::Forgotten, keeper->GetState()) << keeper->outcome->GetLabel();
    EXPECT_EQ(0, keeper->registered->GetItemCount());
    EXPECT_EQ("(none)", Stored("network_user", "\\\\nas.example\\docs"));
    EXPECT_EQ("(none)", Stored("network_auth", "\\\\nas.example\\docs"));
    Settle(keeper);
    Screenshot(keeper, "conf/options/share-forgotten");
    keeper->Destroy();

    // Opened for the local backup's destination: its path is fixed, no list, and the logon the
    // service accepted is handed to the options, which send it only with their save; Undo
    // leaves the logon the service keeps as it was.
    auto* destination =
        new brelloc::conf::ShareCheckDialog(frame, accepting, "//nas.example/copies", true);
    destination->Show();
    EXPECT_FALSE(destination->share->IsEnabled());
    EXPECT_EQ(nullptr, destination->registered);
    Settle(destination);
    Screenshot(destination, "conf/options/share-destination");
    for (const bool save : {false, true}) {
        destination->Show();
        destination->user->SetValue(save ? "bob" : "eve");
        destination->password->SetValue("c0pies-Secret");
        destination->Check();
        ASSERT_TRUE(PumpUntil([&] { return destination->GetState() != ShareState::Checking; },
                              "the answer on the destination"));
        Press(destination->store);
        EXPECT_EQ(ShareState::Chosen, destination->GetState()) << destination->outcome->GetLabel();
        EXPECT_TRUE(destination->password->GetValue().empty());
        const brelloc::conf::NetworkShareCredentialStore::Logon chosen = destination->TakeLogon();
        EXPECT_EQ("//nas.example/copies", chosen.share);
        EXPECT_EQ("c0pies-Secret", chosen.password);
        panel->KeepLocalBackupShareLogon(chosen);
        EXPECT_EQ("(none)", Stored("localb_network_user", "\\\\nas.example\\copies"))
            << "nothing kept before the save";
        EXPECT_TRUE(panel->IsModified());
        Press(save ? panel->SaveButton() : panel->UndoButton());
        ASSERT_TRUE(PumpUntil([&] { return !panel->Model().AwaitingResults(); },
                              "the service's answer to the destination's logon"));
        EXPECT_FALSE(panel->IsModified()) << panel->StatusText();
        EXPECT_EQ(save ? "bob" : "(none)",
                  Stored("localb_network_user", "\\\\nas.example\\copies"));
    }
    ExpectStoredSealed("network_auth", "\\\\nas.example\\copies", "c0pies-Secret");
    EXPECT_EQ("(none)", Stored("network_user", "\\\\nas.example\\copies"));
    destination->Destroy();

    // The proxy, through its dialog: a manual proxy needs its address before OK.
    brelloc::conf::ProxyDialog* dialog = panel->OpenProxyDialog(false);
    ASSERT_NE(nullptr, dialog);
    ASSERT_TRUE(PumpUntil([&] { return dialog->ScriptsKnown(); }, "whether scripts run here"));
    Settle(dialog);
    Screenshot(dialog, "conf/options/proxy");
    // Automatic detection finds nothing here, and a script cannot run without its helper beside
    // the program (none beside this test's): each says so when chosen.
    for (const int kind : {3, 4}) {
        dialog->type->SetSelection(kind);
        Command(dialog->type, wxEVT_RADIOBOX, kind);
        EXPECT_FALSE(dialog->problem->GetLabel().empty()) << kind;
        Settle(dialog);
        Screenshot(dialog, kind == 3 ? "conf/options/proxy-detect" : "conf/options/proxy-script");
    }
    dialog->type->SetSelection(1);
    Command(dialog->type, wxEVT_RADIOBOX, 1);
    Press(dialog->ok);
    EXPECT_TRUE(dialog->IsShown()) << "a manual proxy needs its address";
    EXPECT_FALSE(dialog->problem->GetLabel().empty());
    EXPECT_EQ(-999, StoredNumber("options", "proxytype")) << "nothing saved";
    Settle(dialog);
    Screenshot(dialog, "conf/options/proxy-incomplete");
    // A proxy that lets through only who gives it a user name and password (Basic).
    testing_support::TinyProxy proxy("BasicAuth ann pr0xy-Secret");
    const std::string address = "127.0.0.1:" + std::to_string(proxy.port());
    dialog->address->SetValue(address);  // sends the text event, as typing does
    EXPECT_FALSE(dialog->user->IsEnabled()) << "no sign-in chosen";
    Choose(dialog->authType, brelloc::conf::ProxyOptions::UserAndPassword);
    EXPECT_TRUE(dialog->user->IsEnabled());
    EXPECT_TRUE(dialog->password->IsEnabled());
    Press(dialog->ok);
    EXPECT_TRUE(dialog->IsShown()) << "this sign-in needs its user name";
    dialog->user->SetValue("ann");
    dialog->password->SetValue("pr0xy-Secret");
    EXPECT_TRUE(dialog->problem->GetLabel().empty()) << dialog->problem->GetLabel();
    Settle(dialog);
    Screenshot(dialog, "conf/options/proxy-changed");
    Press(dialog->ok);
    EXPECT_TRUE(dialog->password->GetValue().empty());
    ASSERT_TRUE(PumpUntil([&] { return !panel->Model().AwaitingResults(); },
                          "the service's answer to the proxy password"));
    EXPECT_FALSE(panel->Model().proxy.PasswordEdited()) << "wiped once the service took it";
    EXPECT_EQ("All changes are saved.", panel->StatusText());
    EXPECT_EQ(1, StoredNumber("options", "proxytype"));
    EXPECT_EQ(2, StoredNumber("options", "proxyauthtype")) << "the user name and password";
    EXPECT_EQ(address, Stored("options", "proxy"));
    EXPECT_EQ("ann", Stored("options", "proxyuser"));
    ExpectStoredSealed("userinfo", "proxypass", "pr0xy-Secret");
    // Opened again, the dialog shows that sign-in, and OK alone keeps it.
    dialog = panel->OpenProxyDialog(false);
    EXPECT_EQ(brelloc::conf::ProxyOptions::UserAndPassword, dialog->authType->GetSelection());
    Press(dialog->ok);
    EXPECT_EQ(2, StoredNumber("options", "proxyauthtype"));

    // The next backup goes through that proxy (without the bandwidth limit, taken off again in
    // the page).
    Tick(performance.throttle, false);
    Press(panel->SaveButton());
    EXPECT_EQ("0:86400:-1:62", Stored("options", "throttle"));
    std::string tree = (fs::path(home) / "options-tree.XXXXXX").string();
    ASSERT_NE(nullptr, ::mkdtemp(tree.data()));
    testing_support::writeWhole(fs::path(tree) / "notes.txt", testing_support::patterned(50000));
    ASSERT_EQ(0, services->Activate()) << service->CliOutput();
    testing_support::writeWhole(
        service->root() / "tree.set",
        "SET\nname: Tree\nguid: {5a3e1c00-0000-4000-8000-000000000055}\nselected: yes\n\nPATHS\n"
        "include: " +
            tree + "\n");
    ASSERT_EQ(0, service->Cli({"/addbackupset", (service->root() / "tree.set").string()}))
        << service->CliOutput();
    bool finished = false;
    std::uint32_t backupResult = 0;
    const auto onMessage = [&finished, &backupResult](wxPipeMessageEvent& event) {
        event.Skip();
        if (!finished && event.GetMessage() != nullptr &&
            event.GetMessage()->id == brelloc::pipe::PipeMessageId::QM_FINISH_BACKUP) {
            finished = true;
            backupResult = event.GetMessage()->int1;
        }
    };
    wxTheApp->Bind(wxEVT_PIPE_MESSAGE, onMessage);
    ASSERT_EQ(0, service->Cli({"/backup"})) << service->CliOutput();
    const bool ended = PumpUntil([&] { return finished; }, "the backup's end");
    wxTheApp->Unbind(wxEVT_PIPE_MESSAGE, onMessage);
    ASSERT_TRUE(ended);
    EXPECT_EQ(0u, backupResult) << "signed in to the proxy";
    // The backup's connections went to the proxy (the service logs each connection it opens).
    const std::string log = service->Log();
    const std::size_t started = log.find("Starting backup: ");
    ASSERT_NE(std::string::npos, started);
    const std::string toProxy = "127.0.0.1:" + std::to_string(proxy.port()) + ")";
    EXPECT_NE(std::string::npos, log.find(toProxy, started))
        << "no connection to the proxy at " << proxy.port();

    // The upload speed, measured by the service against the storage test service.
    brelloc::conf::BandwidthTestDialog* speed = panel->OpenBandwidthTest(false);
    ASSERT_NE(nullptr, speed);
    Settle(speed);
    Screenshot(speed, "conf/options/bandwidth");
    Press(speed->startStop);
    ASSERT_TRUE(PumpUntil([&] { return speed->Run().Ended(); }, "the bandwidth test's end"));
    EXPECT_EQ(0, speed->Run().Result());
    const std::int64_t rate = speed->Run().BitsPerSecond();
    EXPECT_GT(rate, 0);
    EXPECT_NE(wxNOT_FOUND, speed->results->GetLabel().Find("kbit/s")) << speed->results->GetLabel();
    Settle(speed);
    Screenshot(speed, "conf/options/bandwidth-measured");
    EXPECT_TRUE(PumpUntil([&] { return Stored("cache", "bandwidth") == std::to_string(rate); },
                          "the measured rate stored by the service"))
        << Stored("cache", "bandwidth");
    speed->Close();

    // A failure's dialog: a failure of the network offers the proxy settings, another does not.
    brelloc::conf::ErrorDialog* failure = panel->OpenErrorDialog(EC_PROXY_ERROR, false);
    ASSERT_NE(nullptr, failure);
    EXPECT_NE(nullptr, failure->proxyLink);
    EXPECT_FALSE(failure->message->GetLabel().empty());
    Settle(failure);
    Screenshot(failure, "conf/options/error-proxy");
    failure = panel->OpenErrorDialog(brelloc::conf::kServiceUnreachable, false);
    EXPECT_EQ(nullptr, failure->proxyLink);
    Settle(failure);
    Screenshot(failure, "conf/options/error");
    failure->Close();
}

// The mobile rules page and the choice of what is left out, saved through the main window's
// selection: the rules land in conf.dat, the selection's model re-reads the choice, and the
// service is asked to look at every file and set again.
TEST_F(OptionsDisplay, MobileRulesAndWhatIsLeftOutReachTheSelection) {
    using brelloc::conf::RequestKind;
    {
        SettingsSection options("options", true);
        ASSERT_TRUE(options.SetBool("enablemobilerulestab", true));
    }
    const fs::path manager = service->root() / "mobile-manager.service";
    testing_support::writeWhole(manager, "");
    brelloc::conf::SetMobileManagerServiceFileForTesting(manager.string());
    // Owned by the frame, as the main window owns it: it goes after the panel.
    auto* selection = new brelloc::conf::SelectionSession(service->root() / "scancache.dat", false);
    frame->SetClientObject(selection);
    std::vector<RequestKind> results;
    selection->Listen([&](const brelloc::conf::SelectionResult& r) { results.push_back(r.kind); });
    selection->Start();

    // Made before the store was read, as the main window makes it: nothing to edit until then.
    OptionsPanel* panel = MakePanel(selection);
    brelloc::conf::SetMobileManagerServiceFileForTesting(
        "/usr/share/dbus-1/system-services/org.freedesktop.ModemManager1.service");
    brelloc::conf::MobileRulesPanel* mobile = panel->MobileRules();
    ASSERT_NE(nullptr, mobile);
    ASSERT_FALSE(selection->Loaded());
    EXPECT_FALSE(mobile->addButton->IsEnabled());
    ASSERT_TRUE(PumpUntil([&] { return selection->Loaded() && mobile->addButton->IsEnabled(); },
                          "the selection"));
    Shoot(panel, OptionsPanel::kMobileRulesPage, "mobile-page");
    Press(mobile->addButton);
    Tick(mobile->allowRestores, false);
    EXPECT_TRUE(panel->HasNetworkRuleChanges());
    // What is left out follows the box before it is saved.
    Tick(panel->Preferences().Box("graylist"), true);
    EXPECT_TRUE(OptionsSettings::GetGrayList());
    Shoot(panel, OptionsPanel::kMobileRulesPage, "mobile-page-changed");

    Press(panel->SaveButton());
    ASSERT_TRUE(PumpUntil(
        [&] {
            return !panel->HasNetworkRuleChanges() &&
                   std::count(results.begin(), results.end(), RequestKind::ApplyGraylist) == 1;
        },
        "the rules saved and the selection following the choice"));
    EXPECT_EQ("All changes are saved.", panel->StatusText());
    EXPECT_EQ("Rule 1|0|home;roaming|GPRS;EDGE;3G;HSDPA\n",
              testing_support::sqliteShell(
                  ConfigurationFilePath(),
                  "SELECT n.name, r.allow_restores, r.carrier, r.bearer FROM network_rules r "
                  "JOIN network_rule_names n ON n.network_rule_id = r.id"));
    EXPECT_EQ(1, StoredNumber("options", "graylist"));
    EXPECT_EQ(1, StoredNumber("state", "fs_scan"));
    EXPECT_EQ(1, StoredNumber("state", "set_scan"));

    // Saved once: saving again writes nothing more and asks nothing more.
    EXPECT_FALSE(panel->IsModified());
    EXPECT_FALSE(panel->SaveButton()->IsEnabled());
}

// A user outside the admin group: every setting of the machine shows locked, the user's own
// preferences stay theirs to change and save.
class OptionsDisplayNotAdministrator : public OptionsDisplay {};

TEST_F(OptionsDisplayNotAdministrator, TheMachinesSettingsShowLocked) {
    ASSERT_TRUE(brelloc::conf::IsProcessUnelevated()) << "run outside the admin group";
    OptionsPanel* panel = MakePanel();
    ASSERT_TRUE(PumpUntil([&] { return !panel->Networks().Loading(); }, "the network list"));
    auto& schedule = panel->Schedule();
    auto& performance = panel->Performance();
    auto& local = panel->LocalBackup();
    for (wxWindow* control : std::vector<wxWindow*>{
             schedule.automatic, schedule.scheduled, schedule.maxLoad, schedule.suspend,
             schedule.onBattery, performance.throttle, performance.factor, local.location,
             local.enabled, local.archiveLimit.box, local.shareLogon, panel->Networks().list}) {
        EXPECT_FALSE(control->IsEnabled()) << control->GetName();
    }
    auto& preferences = panel->Preferences();
    auto& notifications = panel->Notifications();
    for (const auto& row : brelloc::conf::PreferenceOptions::Rows()) {
        wxCheckBox* box =
            row.notifications ? notifications.Box(row.name) : preferences.Box(row.name);
        ASSERT_NE(nullptr, box) << row.name;
        EXPECT_EQ(row.userLayer, box->IsEnabled()) << row.name;
    }
    EXPECT_TRUE(notifications.warningDays->IsEnabled()) << "the user's own";
    EXPECT_FALSE(notifications.debugLog->IsEnabled()) << "the machine's";
    ShootEveryPage(panel, "locked-");
    // No way to the proxy settings this user may not change.
    brelloc::conf::ErrorDialog* failure = panel->OpenErrorDialog(EC_PROXY_ERROR, false);
    ASSERT_NE(nullptr, failure);
    EXPECT_EQ(nullptr, failure->proxyLink);
    Settle(failure);
    Screenshot(failure, "conf/options/locked-error-proxy");
    failure->Close();

    // The user's own preferences are saved; nothing of the machine is asked for. Automatic
    // sign-in, on for the machine, is the user's to turn off.
    EXPECT_TRUE(preferences.autoLogin->IsEnabled());
    Tick(preferences.autoLogin, false);
    Tick(notifications.Box("quotawarn"), false);
    EXPECT_TRUE(panel->IsModified());
    Press(panel->SaveButton());
    EXPECT_FALSE(panel->Model().AwaitingResults());
    EXPECT_EQ("All changes are saved.", panel->StatusText());
    SettingsSection fresh("options", true);
    EXPECT_FALSE(SettingsAccess::GetBool(&fresh, "quotawarn", true, true));
    std::int32_t value = -1;
    EXPECT_TRUE(fresh.ReadInt(fresh.UserKey(), "autologin", value));
    EXPECT_EQ(0, value);
    EXPECT_FALSE(fresh.ReadInt(fresh.MachineKey(), "autologin", value))
        << "the machine's untouched";
}

// ---- the dialogs and the mobile rules page, without the service ----

class OptionsDialogs : public SettingsTestRoot {
protected:
    void SetUp() override {
        SettingsTestRoot::SetUp();
        brelloc::guitesting::QuietToolkit();
        frame = new wxFrame(nullptr, wxID_ANY, "Options", wxDefaultPosition, wxSize(760, 620));
    }
    void TearDown() override {
        frame->Destroy();
        wxTheApp->ProcessPendingEvents();
        SettingsTestRoot::TearDown();
    }
    // The tab filling the frame, with no service to send to.
    OptionsPanel* MakePanel() {
        auto* panel =
            new OptionsPanel(frame, [](const brelloc::pipe::PipeMessageBase&) { return false; });
        auto* sizer = new wxBoxSizer(wxVERTICAL);
        sizer->Add(panel, 1, wxEXPAND);
        frame->SetSizer(sizer);
        frame->Show();
        return panel;
    }
    wxFrame* frame = nullptr;
};

// The tab opens at the cost of the page it shows: each other page is made when first opened,
// shows what is stored (a forced value locked) and changes nothing by being made; a save writes
// only what a control changed, and Undo reaches the pages made so far.
TEST_F(OptionsDialogs, EachPageIsMadeWhenFirstOpenedAndChangesNothingByThat) {
    using brelloc::conf::OptionsPanel;
    {
        SettingsSection options("options", true);
        ASSERT_TRUE(options.SetForced("throttle", true));
        ASSERT_TRUE(options.SetBool("localbackupuserenabled", true));
    }
    OptionsPanel* panel = MakePanel();
    const std::pair<int, const char*> others[] = {{OptionsPanel::kSchedulePage, "schedule"},
                                                  {OptionsPanel::kPerformancePage, "performance"},
                                                  {OptionsPanel::kLocalBackupPage, "localbackup"},
                                                  {OptionsPanel::kNetworksPage, "networks"},
                                                  {OptionsPanel::kPreferencesPage, "preferences"}};
    EXPECT_NE(nullptr, wxWindow::FindWindowByName("notifications", panel)) << "the first page";
    for (const auto& [id, name] : others) {
        EXPECT_EQ(nullptr, wxWindow::FindWindowByName(name, panel)) << name << " not opened";
    }
    // Undo before the other pages are made.
    Select(panel->Schedule().scheduled);
    Press(panel->UndoButton());
    EXPECT_FALSE(panel->IsModified());
    EXPECT_TRUE(panel->Schedule().automatic->GetValue());

    Select(panel->Schedule().scheduled);
    // Each page has its help page; those without one of their own, the options'.
    testing_support::TempDir brandFolder;
    const fs::path brand = brandFolder.path() / "oem.dat";
    testing_support::writeWhole(brand,
                                "string - 21140 https://help.example/\n"
                                "string - 21147 options\nstring - 21148 schedule\n"
                                "string - 21149 bandwidth\nstring - 21150 local\n"
                                "string - 21151 preferences\nstring - 21153 networks\n");
    ASSERT_TRUE(Branding::LoadFrom(brand));
    EXPECT_EQ("https://help.example/options", panel->GetHelpAddress()) << "notifications";
    const std::map<std::string, wxString> help = {{"schedule", "schedule"},
                                                  {"performance", "bandwidth"},
                                                  {"localbackup", "local"},
                                                  {"networks", "networks"},
                                                  {"preferences", "preferences"}};
    for (const auto& [id, name] : others) {
        brelloc::guitesting::ClickButton(panel->Pages().Button(id));
        wxWindow* page = panel->Pages().FindShownPage();
        ASSERT_NE(nullptr, page) << name;
        EXPECT_EQ(name, page->GetName());
        EXPECT_EQ("https://help.example/" + help.at(name), panel->GetHelpAddress());
    }
    Branding::Unload();
    EXPECT_FALSE(panel->Performance().throttle->IsEnabled()) << "forced, on a page made late";
    EXPECT_TRUE(panel->LocalBackup().enabled->GetValue()) << "as stored";
    Settle(frame);
    Screenshot(frame, "conf/options/preferences-made-late");
    Press(panel->SaveButton());
    EXPECT_EQ("All changes are saved.", panel->StatusText());
    EXPECT_EQ(0, StoredNumber("scheduling", "automatic"));
    EXPECT_EQ(1, StoredNumber("options", "localbackupuserenabled"));
    for (const auto& [section, name] :
         {std::pair{"options", "localbackupmaxarchivesize"},
          std::pair{"scheduling", "scheduled_time"}, std::pair{"scheduling", "automatic_max_load"},
          std::pair{"options", "loglevel"}, std::pair{"options", "warning_days"}}) {
        EXPECT_EQ("(none)", Stored(section, name)) << name << ": untouched, not written";
    }
}

// The programs' language is the user's own choice among the brand's languages; a stored code
// the brand does not name is kept until another is chosen, and a new one is announced.
TEST_F(OptionsDialogs, TheLanguageIsChosenAmongTheBrandsAndStoredForTheUser) {
    testing_support::TempDir brandFolder;
    const fs::path brand = brandFolder.path() / "oem.dat";
    testing_support::writeWhole(brand,
                                "string - 21191 English\nstring de 21191 Deutsch\n"
                                "string fr 21191 Fran\xc3\xa7"
                                "ais\nstring it 1002 Brelloc\n");
    ASSERT_TRUE(Branding::LoadFrom(brand));
    ASSERT_TRUE(OptionsSettings::Section()->WriteString(OptionsSettings::Section()->UserKey(),
                                                        "mui", "xx"));
    OptionsPanel* panel = MakePanel();
    // A brand without a help page: a failure's dialog offers no help link.
    brelloc::conf::ErrorDialog* failure =
        panel->OpenErrorDialog(brelloc::conf::kServiceUnreachable, false);
    EXPECT_EQ(nullptr, failure->helpLink);
    failure->Close();
    auto& preferences = panel->Preferences();
    ASSERT_EQ(3u, preferences.language->GetCount()) << "a language without a name is left out";
    EXPECT_EQ("Deutsch", preferences.language->GetString(1));
    EXPECT_EQ(0, preferences.language->GetSelection()) << "a code the brand does not name";
    Tick(preferences.Box("notify"), false);
    {
        brelloc::guitesting::AlertAnswers answers({});
        Press(panel->SaveButton());
        EXPECT_TRUE(answers.asked.empty()) << "the language did not change";
    }
    wxString stored;
    ASSERT_TRUE(OptionsSettings::Section()->ReadString(OptionsSettings::Section()->UserKey(), "mui",
                                                       stored));
    EXPECT_EQ("xx", stored) << "kept";

    Choose(preferences.language, 1);
    panel->Pages().SelectTab(OptionsPanel::kPreferencesPage);
    Settle(frame);
    Screenshot(frame, "conf/options/preferences-language");
    // The user's status program is asked to start again in the new language.
    platform::DesktopProgramListener status;
    ASSERT_TRUE(status.Listen(platform::productCodeName() + "stat"));
    std::string heard;
    std::thread listening([&] {
        uid_t sender = 0;
        if (status.Accept(nullptr, 60000, &heard, &sender)) {
            status.Answer(0);
        }
    });
    {
        brelloc::guitesting::AlertAnswers answers({wxID_OK}, "conf/options/language-changed");
        Press(panel->SaveButton());
        EXPECT_EQ(1u, answers.asked.size());
    }
    listening.join();
    EXPECT_EQ(platform::kRestartRequest, heard);
    ASSERT_TRUE(OptionsSettings::Section()->ReadString(OptionsSettings::Section()->UserKey(), "mui",
                                                       stored));
    EXPECT_EQ("de", stored);
    EXPECT_FALSE(OptionsSettings::Section()->ReadString(OptionsSettings::Section()->MachineKey(),
                                                        "mui", stored))
        << "the user's own";
    Branding::Unload();
}

// A failure's dialog links to the brand's help page on its code, the code's detail in the
// address percent-encoded.
TEST_F(OptionsDialogs, AFailureLinksToTheBrandsHelpPageOnItsCode) {
    testing_support::TempDir brandFolder;
    const fs::path brand = brandFolder.path() / "oem.dat";
    testing_support::writeWhole(brand,
                                "string - 1371 Get help with \"%1\"\n"
                                "string - 1372 https://help.example/error\n"
                                "string - 1374 %1?code=%2&text=%3&%4\n");
    ASSERT_TRUE(Branding::LoadFrom(brand));
    OptionsPanel* panel = MakePanel();
    brelloc::conf::ErrorDialog* failure = panel->OpenErrorDialog(EC_PROXY_ERROR, false);
    ASSERT_NE(nullptr, failure->helpLink);
    const wxString address = failure->helpLink->GetURL();
    EXPECT_TRUE(address.StartsWith("https://help.example/error?code=")) << address;
    EXPECT_EQ(wxNOT_FOUND, address.Find(' ')) << address;
    // A brand without the code's texts: the link names the code.
    EXPECT_EQ("Get help with \"error 0x80000016\"", failure->helpLink->GetLabel());
    Settle(failure);
    Screenshot(failure, "conf/options/error-help");
    failure->Close();
    Branding::Unload();
}

// The local backup page warns of a location it cannot use or that is part of what is backed
// up, while local backup is on.
TEST_F(OptionsDialogs, TheLocalBackupLocationIsCheckedAgainstTheDiskAndTheSelection) {
    using brelloc::conf::LocalBackupPage;
    using brelloc::conf::OptionsModel;
    testing_support::TempDir disk;
    const wxString folder = disk.path().string();
    const wxString selected = (disk.path() / "documents").string();
    std::filesystem::create_directory(disk.path() / "documents");
    ASSERT_TRUE(OptionsSettings::Section()->SetBool("localnetworkbackup", true));
    OptionsModel model;
    model.Load();
    std::vector<wxString> logonsAsked;
    wxString kept;  // what the logon dialog answers
    auto* page = new LocalBackupPage(
        frame, model, [] {}, [] {}, [&](const wxString& path) { return path == selected; },
        [&](const wxString& share) {
            logonsAsked.push_back(share);
            return kept;
        },
        {"/media/u/STICK/", folder});
    // The detected disks, then the entry that adds a share.
    ASSERT_EQ(3u, page->location->GetCount());
    EXPECT_EQ("/media/u/STICK/", page->location->GetString(0));
    EXPECT_EQ(LocalBackupPage::kAddShare, page->location->GetString(2));
    frame->Show();
    page->SetSize(frame->GetClientSize());
    const struct {
        bool on;
        wxString location;
        const char* warning;  // empty: none shown
    } cases[] = {
        {true, folder, ""},
        {true, selected, "part of what you back up"},
        {true, folder + "/missing", "cannot use"},
        {true, "relative/folder", "cannot use"},
        {false, selected, ""},
        {true, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.location + (c.on ? " on" : " off"));
        Tick(page->enabled, c.on);
        page->location->SetValue(c.location);
        EXPECT_EQ(*c.warning != '\0', page->locationStatus->IsShown());
        EXPECT_TRUE(page->locationStatus->GetLabel().Contains(c.warning))
            << page->locationStatus->GetLabel();
        if (c.location == selected && c.on) {
            Settle(frame);
            Screenshot(frame, "conf/options/localbackup-in-selection");
        }
    }

    // The share logon asked for is that of a location's share, else of a share to be named.
    ASSERT_NE(nullptr, page->shareLogon);
    for (const wxString& location : {folder, wxString("//nas.example/copies/backups/here")}) {
        page->location->SetValue(location);
        Press(page->shareLogon);
    }
    EXPECT_EQ((std::vector<wxString>{"", "//nas.example/copies"}), logonsAsked);

    // The add-share entry: a share whose logon the service keeps becomes the location, in
    // place of one added before; without one the location stays.
    const auto chooseAddShare = [&] {
        page->location->SetSelection(page->location->FindString(LocalBackupPage::kAddShare));
        wxCommandEvent chosen(wxEVT_COMBOBOX, page->location->GetId());
        chosen.SetString(LocalBackupPage::kAddShare);
        chosen.SetEventObject(page->location);
        page->location->GetEventHandler()->ProcessEvent(chosen);
    };
    Tick(page->enabled, true);
    page->location->SetValue(folder);
    chooseAddShare();
    EXPECT_EQ(folder, page->location->GetValue());
    EXPECT_EQ(folder, model.localBackup.location.Get());
    for (const wxString share : {"//nas.example/copies", "//nas.example/other"}) {
        kept = share;
        chooseAddShare();
        EXPECT_EQ(share, page->location->GetValue());
        EXPECT_EQ(share, model.localBackup.location.Get());
        EXPECT_FALSE(page->locationStatus->IsShown()) << "a share is the service's to check";
    }
    EXPECT_EQ(4u, page->location->GetCount()) << "one added share at a time";
    EXPECT_EQ("//nas.example/other", page->location->GetString(2));
    Settle(frame);
    Screenshot(frame, "conf/options/localbackup-share");
    page->Destroy();
    ASSERT_TRUE(OptionsSettings::Section()->SetBool("localnetworkbackup", false));
}

// A limit shows as a whole number and a unit: a stored size the page cannot show exactly stays
// as stored until its controls change; unticked, the value empties and the unit is GB again;
// the value takes digits only.
TEST_F(OptionsDialogs, TheLocalBackupLimitsShowAsAWholeNumberAndAUnit) {
    using brelloc::conf::kMegabyte;
    using brelloc::conf::LocalBackupPage;
    using brelloc::conf::OptionsModel;
    const struct {
        std::int64_t stored;
        bool ticked;
        const char* value;
        int unit;  // 0 MB, 1 GB
    } cases[] = {
        {-1, false, "", 1},
        {512 * 1024, false, "", 1},  // below 1 MiB: no limit
        {700 * kMegabyte, true, "700", 0},
        {1536 * kMegabyte, true, "1", 1},
        {4096 * kMegabyte, true, "4", 1},
    };
    frame->Show();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        {
            SettingsSection options("options", true);
            ASSERT_TRUE(options.SetInt64("localbackupmaxfilesizetoarchive", c.stored));
            ASSERT_TRUE(options.SetBool("localbackupuserenabled", true));
        }
        OptionsModel model;
        model.Load();
        auto* page = new LocalBackupPage(
            frame, model, [] {}, [] {});
        const LocalBackupPage::SizeLimitRow& row = page->fileLimit;
        EXPECT_EQ(c.ticked, row.box->GetValue());
        EXPECT_EQ(c.value, row.value->GetValue());
        EXPECT_EQ(c.unit, row.unit->GetSelection());
        EXPECT_EQ(c.ticked, row.value->IsEnabled());
        EXPECT_FALSE(model.IsModified()) << "shown, not changed";
        if (c.stored == 1536 * kMegabyte) {
            page->SetSize(frame->GetClientSize());
            Settle(frame);
            Screenshot(frame, "conf/options/localbackup-limits");
            // The unit changed: the value as shown now.
            Choose(row.unit, 0);
            EXPECT_EQ(kMegabyte, model.localBackup.maxFileSizeToArchive.Get());
            row.value->SetValue("");
            EXPECT_EQ(0, model.localBackup.maxFileSizeToArchive.Get()) << "an empty value";
            row.value->SetValue("2048");
            EXPECT_EQ(2048 * kMegabyte, model.localBackup.maxFileSizeToArchive.Get());
            Tick(row.box, false);
            EXPECT_EQ("", row.value->GetValue());
            EXPECT_EQ(1, row.unit->GetSelection());
            EXPECT_FALSE(row.value->IsEnabled());
            EXPECT_EQ(-1, model.localBackup.maxFileSizeToArchive.Get());
            Tick(row.box, true);
            EXPECT_EQ("1", row.value->GetValue()) << "the stored limit back";
            EXPECT_EQ(kMegabyte * 1024, model.localBackup.maxFileSizeToArchive.Get());
            const auto* digits = dynamic_cast<const wxTextValidator*>(row.value->GetValidator());
            ASSERT_NE(nullptr, digits);
            for (const char* typed : {"1e5", "-1", "+2", "1.5", "1,5", "12a"}) {
                EXPECT_FALSE(digits->IsValid(typed).empty()) << typed;
            }
            EXPECT_TRUE(digits->IsValid("999999").empty());
        }
        page->Destroy();
    }
}

// Without a location to choose (no disk detected, shares not allowed) the page says so; local
// backup cannot be turned on where the only location is a configured one no disk holds, but
// stays switchable where it is on already or where nothing is configured.
TEST_F(OptionsDialogs, TheLocalBackupPageSaysWhenNoLocationCanBeChosen) {
    using brelloc::conf::LocalBackupPage;
    using brelloc::conf::OptionsModel;
    const struct {
        const char* configured;
        bool on;
        std::vector<wxString> disks;
        bool notice;
        bool switchable;
    } cases[] = {
        {"", false, {}, true, true},
        {"/nowhere/disk", false, {}, true, false},
        {"/nowhere/disk", true, {}, true, true},
        {"/nowhere/disk", false, {"/media/u/STICK"}, false, true},
        {"/media/u/STICK", false, {"/media/u/STICK"}, false, true},
    };
    frame->Show();
    for (const auto& c : cases) {
        SCOPED_TRACE(wxString(c.configured) + (c.on ? " on" : " off"));
        {
            SettingsSection options("options", true);
            ASSERT_TRUE(options.SetString("localbackuppath", c.configured));
            ASSERT_TRUE(options.SetBool("localbackupuserenabled", c.on));
        }
        OptionsModel model;
        model.Load();
        auto* page = new LocalBackupPage(
            frame, model, [] {}, [] {}, {}, {}, c.disks);
        EXPECT_EQ(c.notice, page->noLocation != nullptr);
        EXPECT_EQ(c.switchable, page->enabled->IsEnabled());
        if (c.notice) {
            EXPECT_EQ(*c.configured == '\0', page->noLocation->IsShown())
                << "shown while no location is";
        }
        if (c.notice && (*c.configured == '\0' || !c.switchable)) {
            page->SetSize(frame->GetClientSize());
            Settle(frame);
            Screenshot(frame, c.switchable ? "conf/options/localbackup-no-location"
                                           : "conf/options/localbackup-unlisted-only");
        }
        page->Destroy();
    }
}

// The links to the store and its archive are enabled only while the folder exists and this
// user may enter it; a link opens its folder in the file manager.
TEST_F(OptionsDialogs, TheFolderLinksOpenOnlyFoldersThisUserMayEnter) {
    using brelloc::conf::LocalBackupPage;
    using brelloc::conf::OptionsModel;
    testing_support::TempDir disk;
    ASSERT_TRUE(RootSettings::SetLocalBackupDirectoryName("Backups"));
    ASSERT_TRUE(RootSettings::SetMachineName("pc1"));
    std::vector<wxString> opened;
    brelloc::conf::SetFolderOpenerForTesting([&](const wxString& folder) {
        opened.push_back(folder);
        return true;
    });
    OptionsModel model;
    model.Load();
    frame->Show();
    auto* page = new LocalBackupPage(
        frame, model, [] {}, [] {});
    page->SetSize(frame->GetClientSize());
    const fs::path store = disk.path() / "Backups/pc1";
    const fs::path archive = disk.path() / "Backups/pc1-history";
    enum State { kMissing, kEnterable, kShutOut };
    const struct {
        State store, archive;
    } cases[] = {
        {kMissing, kMissing},   {kEnterable, kMissing}, {kEnterable, kEnterable},
        {kEnterable, kShutOut}, {kShutOut, kShutOut},
    };
    const auto make = [](const fs::path& folder, State state) {
        if (state == kMissing) {
            fs::remove_all(folder);
            return;
        }
        fs::create_directories(folder);
        fs::permissions(folder, state == kEnterable ? fs::perms(0750) : fs::perms::none);
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.store << c.archive);
        make(store, c.store);
        make(archive, c.archive);
        page->location->SetValue(disk.path().string());
        page->UpdateFolderLinks();  // the folders changed, not the location
        EXPECT_EQ(c.store == kEnterable, page->backupFolderLink->IsEnabled());
        EXPECT_EQ(c.archive == kEnterable, page->archiveFolderLink->IsEnabled());
        if (page->backupFolderIcon != nullptr) {
            EXPECT_EQ(c.store == kEnterable, page->backupFolderIcon->IsEnabled());
        }
        if (c.store == kEnterable && c.archive == kShutOut) {
            Settle(frame);
            Screenshot(frame, "conf/options/localbackup-links");
        }
    }
    // A share's folders are the service's to reach.
    page->location->SetValue("//nas.example/copies");
    EXPECT_FALSE(page->backupFolderLink->IsEnabled());
    page->location->SetValue(disk.path().string());
    fs::permissions(store, fs::perms(0750));
    // A folder made while the page was out of sight (the archive comes with the first local
    // copy) is found when it is shown again.
    fs::permissions(archive, fs::perms(0750));
    make(archive, kMissing);
    page->UpdateFolderLinks();
    ASSERT_FALSE(page->archiveFolderLink->IsEnabled());
    page->Hide();
    make(archive, kEnterable);
    page->Show();
    EXPECT_TRUE(page->archiveFolderLink->IsEnabled());
    wxHyperlinkEvent click(page->backupFolderLink, page->backupFolderLink->GetId(), wxString());
    page->backupFolderLink->GetEventHandler()->ProcessEvent(click);
    EXPECT_EQ(std::vector<wxString>{wxString(store.string())}, opened);
    fs::permissions(store.parent_path(), fs::perms(0750));
    fs::permissions(archive, fs::perms(0750));
    page->Destroy();
    brelloc::conf::SetFolderOpenerForTesting(nullptr);
}

// A share's check waits for the answer about exactly its path (another letter case is another
// request's), and a logon without a user is the share's guest's.
TEST_F(OptionsDialogs, AShareCheckTakesOnlyTheAnswerForItsPathAndSignsOnAsGuestWithoutAUser) {
    using brelloc::pipe::PipeMessageId;
    using State = brelloc::conf::ShareCheckDialog::State;
    frame->Show();
    wxString sentUser = "(none)";
    auto* dialog =
        new brelloc::conf::ShareCheckDialog(frame, [&](const brelloc::pipe::PipeMessageBase& m) {
            if (const auto* check =
                    dynamic_cast<const brelloc::pipe::ValidateShareCredentialsPipeMessage*>(&m)) {
                sentUser = check->user;
            }
            return true;
        });
    dialog->Show();
    dialog->share->SetValue("//nas.example/Docs");
    dialog->Check();
    EXPECT_EQ("Guest", sentUser);
    const auto answer = [](const wxString& share) {
        wxPipeMessageEvent event(brelloc::pipe::PipeMessage(
            PipeMessageId::QM_VALIDATE_SHARE_CREDS_RESULT, 0, 0, 0, share));
        wxTheApp->AddPendingEvent(event);
        wxTheApp->ProcessPendingEvents();
    };
    answer("\\\\nas.example\\docs");
    EXPECT_EQ(State::Checking, dialog->GetState()) << "another path's answer";
    answer("\\\\nas.example\\Docs");
    EXPECT_EQ(State::Accepted, dialog->GetState());
    dialog->Destroy();
}

// A bandwidth schedule the page cannot show whole is kept while untouched; once a control
// changes, the page and the panel say that saving replaces it, and Undo keeps it. Its days are
// those of its rule in force now: here the weekend's line on a weekend day, else the week's.
TEST_F(OptionsDialogs, AScheduleThePageCannotShowIsKeptOrItsReplacementSaid) {
    const wxString stored = "0:86400:64000:65\n0:86400:128000:62";
    const int today = wxDateTime::Now().GetWeekDay();  // 0 Sunday
    const int daysInForce = (65 & (1 << today)) != 0 ? 65 : 62;
    {
        SettingsSection options("options", true);
        ASSERT_TRUE(options.SetString("throttle", stored));
    }
    OptionsPanel* panel = MakePanel();
    auto& performance = panel->Performance();
    panel->Pages().SelectTab(OptionsPanel::kPerformancePage);
    EXPECT_TRUE(performance.hiddenRules->IsShown());
    EXPECT_TRUE(performance.hiddenRules->GetLabel().Contains("stays as it is"))
        << performance.hiddenRules->GetLabel();
    EXPECT_FALSE(panel->IsModified());
    for (int k = 0; k < 7; ++k) {
        EXPECT_EQ((daysInForce & (1 << k)) != 0, performance.days[k]->GetValue()) << k;
    }
    Settle(frame);
    Screenshot(frame, "conf/options/performance-hidden-rules");

    Slide(performance.rate, 3);
    EXPECT_TRUE(performance.hiddenRules->GetLabel().Contains("Saving replaces"))
        << performance.hiddenRules->GetLabel();
    EXPECT_TRUE(panel->StatusText().Contains("replaces the stored bandwidth schedule"))
        << panel->StatusText();
    Settle(frame);
    Screenshot(frame, "conf/options/performance-hidden-rules-replaced");
    Press(panel->UndoButton());
    EXPECT_TRUE(performance.hiddenRules->GetLabel().Contains("stays as it is"));
    EXPECT_EQ(stored, Stored("options", "throttle"));

    // Replaced knowingly: what is stored now is what the page shows.
    Slide(performance.rate, 3);
    Press(panel->SaveButton());
    EXPECT_EQ(wxString::Format("0:86400:256000:%d", daysInForce), Stored("options", "throttle"));
    EXPECT_FALSE(performance.hiddenRules->IsShown());
}

// The tab looks the connections up when built: a networks page made after the answer shows them
// at once, and a page made before shows them when the answer comes.
TEST_F(OptionsDialogs, TheNetworksPageShowsConnectionsLookedUpBeforeOrAfterItWasMade) {
    using brelloc::conf::NetworkConnections;
    using brelloc::conf::NetworksPage;
    SKIP_WITHOUT_NETWORK_MANAGER_STAND_IN();
    NetworksPage* early = nullptr;
    NetworkConnections connections([&] { early->ShowConnections(); });
    early = new NetworksPage(frame, connections, {}, {});
    ASSERT_TRUE(PumpUntil([&] { return !connections.Loading(); }, "the network connections"));
    auto* late = new NetworksPage(frame, connections, {}, {});
    for (NetworksPage* page : {early, late}) {
        ASSERT_EQ(static_cast<int>(connections.Rows().size()), page->list->GetItemCount());
        // Each named as the desktop's network manager names its connection and its adapter,
        // each in its column; the kind's column is there, hidden.
        for (int i = 0; i < page->list->GetItemCount(); ++i) {
            const auto& row = connections.Rows()[static_cast<std::size_t>(i)];
            EXPECT_EQ(wxString(brelloc::guitesting::kDesktopNetwork) + " " + row.interfaceName,
                      page->list->GetItemText(i, NetworksPage::kNetworkColumn));
            EXPECT_EQ(row.interfaceName, page->list->GetItemText(i, NetworksPage::kAdapterColumn));
            EXPECT_EQ("dbusmock",
                      page->list->GetItemText(i, NetworksPage::kAdapterDescriptionColumn));
            EXPECT_EQ(wxString::Format("%u", row.interfaceType),
                      page->list->GetItemText(i, NetworksPage::kTypeColumn));
            EXPECT_TRUE(page->list->IsItemChecked(i)) << "none restricted";
        }
        EXPECT_EQ(0, page->list->GetColumnWidth(NetworksPage::kTypeColumn));
    }
    frame->Show();
    late->SetSize(frame->GetClientSize());
    Settle(frame);
    Screenshot(frame, "conf/options/networks-named");
    late->Destroy();

    if (connections.Rows().empty()) {
        early->Destroy();
        return;
    }
    // Unticked, a connection's id goes to the filter at once; ticked again, it leaves it.
    const wxString id = connections.Rows()[0].connectionId;
    if (!id.empty()) {
        early->list->CheckItem(0, false);
        EXPECT_EQ(id, Stored("options", "net_connfilter"));
        early->list->CheckItem(0, true);
        EXPECT_EQ("", Stored("options", "net_connfilter"));
        EXPECT_TRUE(early->problem->GetLabel().empty()) << early->problem->GetLabel();
    }

    // A kind of connection the administrator restricted shows unticked, and stays so.
    const auto& restricted = connections.Rows()[0];
    ASSERT_TRUE(OptionsSettings::Section()->SetString(
        "net_iftype", wxString::Format("%u", restricted.interfaceType)));
    early->ShowConnections();
    EXPECT_FALSE(early->list->IsItemChecked(0));
    EXPECT_TRUE(early->problem->GetLabel().Contains("Greyed")) << "said before any click";
    const wxString filter = Stored("options", "net_connfilter");
    early->list->CheckItem(0, true);
    EXPECT_FALSE(early->list->IsItemChecked(0));
    EXPECT_TRUE(early->problem->GetLabel().Contains("restricted")) << early->problem->GetLabel();
    EXPECT_EQ(filter, Stored("options", "net_connfilter")) << "nothing written";
    frame->Show();
    early->SetSize(frame->GetClientSize());
    Settle(frame);
    Screenshot(frame, "conf/options/networks-restricted-kind");
    early->Destroy();
}

NetworkRule Rule(const char* name, std::int32_t lockedPriority, std::uint32_t carrier,
                 std::uint32_t bearer) {
    NetworkRule rule;
    rule.names[wxString()] = name;
    rule.lockedPriority = lockedPriority;
    rule.carrier = carrier;
    rule.bearer = bearer;
    return rule;
}

void SelectRow(wxListCtrl* list, long row) {
    list->SetItemState(row, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
    wxListEvent event(wxEVT_LIST_ITEM_SELECTED, list->GetId());
    event.SetEventObject(list);
    event.m_itemIndex = row;
    list->ProcessWindowEvent(event);
}

TEST_F(OptionsDialogs, MobileRulesAreEditedAndServerRulesStayAsTheyAre) {
    using namespace brelloc::conf;
    NetworkRule abroad = Rule("Abroad", 0, 2, 15);
    abroad.disallowBackupsLargerThan = 1536 * 1024;  // under 2 MiB: shows 1
    abroad.allowRestores = false;
    NetworkRulesEditor rules;
    rules.Reset({Rule("Provider", -1, 3, 3), abroad, Rule("Provider roaming", 1, 2, 15)});
    int changes = 0;
    auto* panel = new MobileRulesPanel(frame, rules, false, [&] { ++changes; });
    frame->Show();
    Settle(frame);
    Screenshot(frame, "conf/options/mobile");
    ASSERT_EQ(3, panel->list->GetItemCount());
    EXPECT_EQ("roaming, slow and fast", panel->list->GetItemText(1, 1));
    EXPECT_EQ("Not allowed", panel->list->GetItemText(1, 3));
    EXPECT_FALSE(panel->removeButton->IsEnabled());  // nothing selected

    // A server rule: shown, not editable.
    SelectRow(panel->list, 0);
    EXPECT_EQ("Provider", panel->name->GetValue());
    EXPECT_TRUE(panel->slow->GetValue());
    for (wxWindow* w : std::vector<wxWindow*>{panel->removeButton, panel->name, panel->backups,
                                              panel->backupLimit, panel->allowRestores}) {
        EXPECT_FALSE(w->IsEnabled()) << w->GetName();
    }
    // The user's rule: its values, every control editable.
    SelectRow(panel->list, 1);
    EXPECT_TRUE(panel->removeButton->IsEnabled());
    EXPECT_TRUE(panel->roaming->GetValue());
    EXPECT_TRUE(panel->anyBearer->GetValue());
    EXPECT_TRUE(panel->backupLimit->GetValue());
    EXPECT_EQ(1, panel->backupLimitValue->GetValue());
    EXPECT_FALSE(panel->restoreLimit->GetValue());
    EXPECT_FALSE(panel->restoreLimitValue->IsEnabled());
    EXPECT_FALSE(rules.IsModified());
    EXPECT_EQ(0, changes);

    // A new rule goes after the leading server rule, named and selected.
    Press(panel->addButton);
    ASSERT_EQ(4, panel->list->GetItemCount());
    EXPECT_EQ(1, panel->Selected());
    EXPECT_EQ("Rule 1", panel->list->GetItemText(1, 0));
    panel->name->SetValue("Slow links");  // as typing does: a text event
    Choose(panel->backups, static_cast<int>(Backups::ManualOnly));
    Select(panel->fast);
    Tick(panel->restoreLimit, true);
    EXPECT_EQ(0, rules.At(1).disallowRestoresLargerThan);  // 0, not the control's first 10
    SpinTo(panel->restoreLimitValue, 5);
    Tick(panel->restoreWarning, true);
    const NetworkRule& added = rules.At(1);
    EXPECT_EQ((std::map<wxString, wxString>{{"", "Slow links"}}), added.names);
    EXPECT_FALSE(added.allowAutoBackups);
    EXPECT_TRUE(added.allowManualBackups);
    EXPECT_EQ(3u, added.carrier);
    EXPECT_EQ(12u, added.bearer);
    EXPECT_EQ(5 * 1048576, added.disallowRestoresLargerThan);
    EXPECT_TRUE(added.warnRestores);
    EXPECT_EQ("Slow links", panel->list->GetItemText(1, 0));
    EXPECT_EQ("Manual only", panel->list->GetItemText(1, 2));
    EXPECT_TRUE(rules.IsModified());
    EXPECT_GT(changes, 0);
    Settle(frame);
    Screenshot(frame, "conf/options/mobile-changed");

    // Removed again: the list is as stored once more.
    Press(panel->removeButton);
    EXPECT_EQ(3, panel->list->GetItemCount());
    EXPECT_FALSE(rules.IsModified());

    // The whole page locked: nothing can be added or changed, every rule still listed.
    panel->Destroy();
    auto* locked = new MobileRulesPanel(frame, rules, true, [&] { ++changes; });
    frame->Layout();
    EXPECT_FALSE(locked->addButton->IsEnabled());
    SelectRow(locked->list, 1);
    EXPECT_EQ("Abroad", locked->name->GetValue());
    EXPECT_FALSE(locked->name->IsEnabled());
    EXPECT_FALSE(locked->removeButton->IsEnabled());
    Settle(frame);
    Screenshot(frame, "conf/options/mobile-locked");
}

TEST_F(OptionsDialogs, ScanningFilesShowsThePhaseAndEndsWhenTheSelectionIsLoaded) {
    using brelloc::conf::ScanningFilesDialog;
    frame->Show();
    brelloc::conf::LoaderProgress loader;
    int finished = 0;
    int cancelled = 0;
    bool abandon = false;
    auto* dialog = new ScanningFilesDialog(
        frame, &loader, [&] { ++finished; }, [&](wxWindow*) { return abandon; },
        [&] { ++cancelled; });
    dialog->Show();
    loader.phase = 4;
    loader.count = 1234;
    const wxString counting = ScanningFilesDialog::PhaseText(4, 1234);
    ASSERT_TRUE(PumpUntil([&] { return dialog->phase->GetLabel() == counting; }, "the phase"));
    Settle(dialog);
    Screenshot(dialog, "conf/options/scanning-files");

    // No to the question: loading goes on.
    Press(dialog->cancel);
    EXPECT_TRUE(dialog->IsShown());
    EXPECT_EQ(0, cancelled);
    // Progress values other than "loaded" change nothing.
    for (int value : {1, 2, 4, 7}) {
        dialog->OnLoadProgress(value);
    }
    EXPECT_FALSE(dialog->Finished());
    dialog->OnLoadProgress(ScanningFilesDialog::kSelectionLoaded);
    ASSERT_TRUE(PumpUntil([&] { return !dialog->IsShown(); }, "the dialog's end"));
    EXPECT_EQ(1, finished);
    dialog->Destroy();

    // Yes: the setup is abandoned.
    abandon = true;
    auto* second = new ScanningFilesDialog(
        frame, nullptr, [&] { ++finished; }, [&](wxWindow*) { return abandon; },
        [&] { ++cancelled; });
    second->Show();
    ASSERT_TRUE(PumpUntil([&] { return second->phase->GetLabel().empty(); }, "no loader's phase"));
    Press(second->cancel);
    EXPECT_EQ(1, cancelled);
    EXPECT_FALSE(second->IsShown());
    EXPECT_EQ(1, finished);
    second->Destroy();
}

TEST_F(OptionsDialogs, MoreStorageSignsInAgainAndEndsOnlyOnItsFinalAnswer) {
    using brelloc::conf::UpdateQuotaDialog;
    frame->Show();
    std::vector<std::uint32_t> sent;
    wxString user = "(none sent)";
    bool reachable = true;
    std::vector<std::int32_t> errors;
    auto* dialog = new UpdateQuotaDialog(
        frame, "More storage",
        [&](const brelloc::pipe::PipeMessageBase& m) {
            sent.push_back(m.MessageId());
            if (const auto* login = dynamic_cast<const brelloc::pipe::LoginPipeMessage*>(&m)) {
                user = login->username;
                EXPECT_TRUE(login->password.empty());
                EXPECT_FALSE(login->firstTime);
            }
            return reachable;
        },
        [&](std::int32_t code) { errors.push_back(code); });
    dialog->Show();
    Settle(dialog);
    Screenshot(dialog, "conf/options/more-storage");

    // The service cannot be reached: told, and the dialog stays ready.
    reachable = false;
    Press(dialog->ok);
    EXPECT_EQ(std::vector<std::int32_t>{brelloc::conf::kServiceUnreachable}, errors);
    EXPECT_FALSE(dialog->Waiting());
    EXPECT_TRUE(dialog->ok->IsEnabled());

    reachable = true;
    sent.clear();
    Press(dialog->ok);
    EXPECT_EQ(std::vector<std::uint32_t>{22u}, sent);
    EXPECT_TRUE(user.empty()) << "the service's stored user";
    EXPECT_TRUE(dialog->Waiting());
    EXPECT_FALSE(dialog->ok->IsEnabled());
    Settle(dialog);
    Screenshot(dialog, "conf/options/more-storage-waiting");
    // Steps on the way keep it waiting; a failure is shown and OK may be pressed again.
    for (std::int32_t step :
         {UpdateQuotaDialog::kLoginInProgress, UpdateQuotaDialog::kLoginPending}) {
        dialog->OnLoginResult(step);
        EXPECT_TRUE(dialog->Waiting()) << step;
    }
    wxLoginResultEvent failed;
    failed.result = 5;
    wxTheApp->QueueEvent(failed.Clone());
    ASSERT_TRUE(PumpUntil([&] { return !dialog->Waiting(); }, "the sign-in's answer"));
    EXPECT_EQ(5, errors.back());
    EXPECT_TRUE(dialog->IsShown());
    // An answer while not waiting (another window's sign-in) is not this dialog's.
    dialog->OnLoginResult(0);
    EXPECT_TRUE(dialog->IsShown());

    Press(dialog->ok);
    dialog->OnLoginResult(0);
    EXPECT_FALSE(dialog->IsShown());
    // Gone: an answer posted after it went reaches nobody.
    dialog->Destroy();
    wxTheApp->ProcessPendingEvents();
    wxLoginResultEvent late;
    wxTheApp->QueueEvent(late.Clone());
    wxTheApp->ProcessPendingEvents();
}

// Whether configuration scripts run is learnt on the dialog's worker: the dialog is there at
// once, says that it is finding out, and shows the helper's answer when it comes.
TEST_F(OptionsDialogs, TheProxyDialogLearnsWhetherScriptsRunWithoutWaitingForIt) {
    using brelloc::conf::ProxyDialog;
    using brelloc::conf::ProxyOptions;
    frame->Show();
    ProxyOptions proxy;
    proxy.Load();
    const struct {
        const char* helper;
        bool runs;
        const char* shot;
    } cases[] = {{PAC_HELPER_PATH, true, "proxy-script-runs"},
                 {"/nonexistent/brellocpac", false, "proxy-script-cannot-run"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.helper);
        platform::setProxyScriptHelperPathForTesting(c.helper);
        proxy.pacUrl.Set("https://proxy.example/proxy.pac");  // Cancel takes it back
        auto* dialog = new ProxyDialog(frame, proxy, {});
        dialog->Show();
        EXPECT_FALSE(dialog->ScriptsKnown()) << "asked off the GUI thread";
        dialog->type->SetSelection(ProxyOptions::Script);
        Command(dialog->type, wxEVT_RADIOBOX, ProxyOptions::Script);
        EXPECT_TRUE(dialog->problem->GetLabel().Contains("Finding out"))
            << dialog->problem->GetLabel();
        ASSERT_TRUE(PumpUntil([&] { return dialog->ScriptsKnown(); }, "the helper's answer"));
        EXPECT_EQ(c.runs, dialog->problem->GetLabel().empty()) << dialog->problem->GetLabel();
        EXPECT_EQ(c.runs, !dialog->type->GetString(ProxyOptions::Script).Contains("cannot run"));
        Settle(dialog);
        Screenshot(dialog, std::string("conf/options/") + c.shot);
        Press(dialog->cancel);
        dialog->Destroy();
        // Asked once a process: the next dialog knows at once.
        auto* again = new ProxyDialog(frame, proxy, {});
        EXPECT_TRUE(again->ScriptsKnown());
        again->Destroy();
    }
    // Closed before the answer came: the answer reaches no dialog.
    platform::setProxyScriptHelperPathForTesting(PAC_HELPER_PATH + std::string(".gone"));
    auto* closed = new ProxyDialog(frame, proxy, {});
    EXPECT_FALSE(closed->ScriptsKnown());
    closed->Destroy();
    wxTheApp->ProcessPendingEvents();
    ASSERT_TRUE(PumpUntil([] { return platform::proxyScriptHelperKnown().has_value(); },
                          "the late answer"));
    wxTheApp->ProcessPendingEvents();
    platform::setProxyScriptHelperPathForTesting(std::string());
}

// The user's own proxy settings come into the dialog with one button; a stored sign-in with a
// user name and password shows as such, with its boxes open.
TEST_F(OptionsDialogs, TheProxyDialogImportsTheUsersSettingsAndShowsTheStoredSignIn) {
    using brelloc::conf::ProxyDialog;
    using brelloc::conf::ProxyOptions;
    frame->Show();
    for (const char* name : {"HTTP_PROXY", "HTTPS_PROXY", "https_proxy", "NO_PROXY"}) {
        ::unsetenv(name);
    }
    ::setenv("http_proxy", "http://proxy.example:3128", 1);
    ::setenv("no_proxy", "localhost,.example.org", 1);
    ASSERT_TRUE(OptionsSettings::Section()->SetInt("proxyauthtype", 2));
    ASSERT_TRUE(OptionsSettings::Section()->SetString("proxyuser", "ann"));
    ProxyOptions proxy;
    proxy.Load();
    auto* dialog = new ProxyDialog(frame, proxy, {});
    dialog->Show();
    EXPECT_EQ(ProxyOptions::UserAndPassword, dialog->authType->GetSelection());
    EXPECT_FALSE(dialog->user->IsEnabled()) << "no proxy chosen yet";
    Press(dialog->importButton);
    ::unsetenv("http_proxy");
    ::unsetenv("no_proxy");
    EXPECT_EQ(ProxyOptions::Manual, dialog->type->GetSelection());
    EXPECT_EQ(ProxyOptions::Manual, proxy.type.Get());
    EXPECT_TRUE(dialog->address->GetValue().StartsWith("http=proxy.example:3128!"))
        << dialog->address->GetValue();
    EXPECT_TRUE(dialog->address->GetValue().Contains("*.example.org"))
        << dialog->address->GetValue();
    EXPECT_EQ(dialog->address->GetValue(), proxy.proxy.Get());
    EXPECT_TRUE(dialog->user->IsEnabled());
    EXPECT_TRUE(dialog->password->IsEnabled());
    Settle(dialog);
    Screenshot(dialog, "conf/options/proxy-imported");
    EXPECT_FALSE(proxy.authType.Modified()) << "the stored sign-in is kept";
    Press(dialog->cancel);
    dialog->Destroy();
}

TEST_F(OptionsDialogs, TheMobileUpgradeWarningIsTurnedOffAndOnByItsBox) {
    frame->Show();
    auto* dialog = new brelloc::conf::MobileUpgradeDialog(frame);
    dialog->Show();
    Settle(dialog);
    Screenshot(dialog, "conf/options/mobile-upgrade");
    EXPECT_TRUE(brelloc::conf::GetMobileUpgradeWarn());
    Tick(dialog->dontWarn, true);
    EXPECT_FALSE(brelloc::conf::GetMobileUpgradeWarn());
    Tick(dialog->dontWarn, false);
    EXPECT_TRUE(brelloc::conf::GetMobileUpgradeWarn());
    dialog->Destroy();
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    wxSetAssertHandler(&brelloc::guitesting::FailOnToolkitAssert);
    return brelloc::guitesting::RunToolkitTests(argc, argv);
}
