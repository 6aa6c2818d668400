// Closing with unsaved changes on a virtual display: the question and the Save button over
// stand-in tabs (every answer, a save that fails, one that ends later, a close that cannot be
// refused), and in the program's main window against the real service, where an option changed
// and not saved is saved by the answer "Yes" or by the Save button, and Cancel asks as the close
// does. The boxes leave screenshots in screenshots/conf/closing/.
#include <unistd.h>

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/button.h>
#include <wx/choice.h>
#include <wx/evtloop.h>
#include <wx/frame.h>
#include <wx/init.h>
#include <wx/radiobut.h>
#include <wx/stattext.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "conf/app/conf_app.h"
#include "conf/app/main_frame.h"
#include "conf/closing/closing_guard.h"
#include "conf/closing/tab_changes.h"
#include "conf/closing/window_place.h"
#include "conf/controls/tabbed_view.h"
#include "conf/options/option_pages.h"
#include "conf/options/options_panel.h"
#include "conf/options/time_of_day_ctrl.h"
#include "conf/quota/quota_area.h"
#include "conf/selection/selection_session.h"
#include "gui/testing/display.h"
#include "gui/testing/program_service.h"
#include "gui/widgets/stall_probe.h"
#include "service/branding/branding.h"
#include "service/pipe/pipe_events.h"
#include "service/settings/settingsaccess.h"
#include "service/settings/settingssection.h"
#include "testing/support/beside_program.h"
#include "testing/support/testing.h"

namespace {

using brelloc::conf::ClosingGuard;
using brelloc::conf::ReadWindowPlace;
using brelloc::conf::RestoreWindowPlace;
using brelloc::conf::SelectionSession;
using brelloc::conf::TabId;
using brelloc::conf::UnsavedChanges;
using brelloc::conf::WindowPlace;
using brelloc::guitesting::AlertAnswers;
using brelloc::guitesting::MainWindowEnd;
using brelloc::guitesting::MainWindowUp;
using brelloc::guitesting::PumpUntil;
using brelloc::guitesting::Screenshot;
using brelloc::guitesting::Settle;
using Saving = UnsavedChanges::Saving;

std::chrono::milliseconds g_longestStall{0};

// Events and idle work served (closed windows go at idle time), for a window that may be gone.
void Drain() {
    for (int i = 0; i < 5; ++i) {
        wxTheApp->ProcessPendingEvents();
        wxEventLoopBase::GetActive()->ProcessIdle();
    }
}

// What a stand-in tab was asked; kept by the test, since the tab goes with its window.
struct TabRecord {
    bool changed = false;
    Saving outcome = Saving::Done;
    int saves = 0;
    int discards = 0;
};

struct StandIn : UnsavedChanges {
    wxString name;
    TabRecord& record;

    StandIn(wxString n, TabRecord& r) : name(std::move(n)), record(r) {}
    wxString Tab() const override { return name; }
    bool HasChanges() const override { return record.changed; }
    void Save() override {
        ++record.saves;
        if (record.outcome == Saving::Done) {
            record.changed = false;
        }
    }
    Saving Saved(wxString& failure) const override {
        if (record.outcome == Saving::Failed) {
            failure = "the disk is full";
        }
        return record.outcome;
    }
    void Discard() override {
        ++record.discards;
        record.changed = false;
    }
};

// A window with the guard and two stand-in tabs; knows when it is gone.
struct Window {
    wxFrame* frame;
    ClosingGuard* guard;
    TabRecord options;
    TabRecord selection;
    bool destroyed = false;

    Window(bool optionsChanged, Saving optionsOutcome, bool selectionChanged = false) {
        options.changed = optionsChanged;
        options.outcome = optionsOutcome;
        selection.changed = selectionChanged;
        frame = new wxFrame(nullptr, wxID_ANY, "Closing", wxDefaultPosition, wxSize(400, 300));
        auto owned = std::make_unique<ClosingGuard>(*frame);
        guard = owned.get();
        guard->Add(std::make_unique<StandIn>("Sets and Files", selection));
        guard->Add(std::make_unique<StandIn>("Options", options));
        // The guard goes with the window, as the main window's does.
        frame->Bind(wxEVT_DESTROY, [this, g = owned.release()](wxWindowDestroyEvent& event) {
            if (event.GetEventObject() == frame) {
                destroyed = true;
                delete g;
            }
            event.Skip();
        });
        frame->Show();
    }
    ~Window() {
        if (!destroyed) {
            frame->Destroy();
            Drain();
        }
    }
    bool Closes() {
        frame->Close();
        Drain();
        return destroyed;
    }
};

TEST(Question, EachAnswerSavesDiscardsOrKeepsTheWindow) {
    struct Case {
        const char* what;
        bool changed;
        Saving outcome;
        std::vector<int> answers;
        bool closes;
        int saves, discards, boxes;
        const char* shot;
    } cases[] = {
        {"nothing changed", false, Saving::Done, {}, true, 0, 0, 0, ""},
        {"cancel", true, Saving::Done, {wxID_CANCEL}, false, 0, 0, 1, "conf/closing/question"},
        {"discard", true, Saving::Done, {wxID_NO}, true, 0, 1, 1, ""},
        {"save", true, Saving::Done, {wxID_YES}, true, 1, 0, 1, ""},
        {"save fails",
         true,
         Saving::Failed,
         {wxID_YES, wxID_OK},
         false,
         1,
         0,
         2,
         "conf/closing/failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AlertAnswers answers(c.answers, c.shot);
        Window window(c.changed, c.outcome);
        EXPECT_EQ(c.closes, window.Closes());
        if (!c.closes) {
            ASSERT_FALSE(window.destroyed);
            EXPECT_FALSE(window.guard->Saving());
        }
        EXPECT_EQ(c.saves, window.options.saves);
        EXPECT_EQ(c.discards, window.options.discards);
        EXPECT_EQ(0, window.selection.saves + window.selection.discards)
            << "a tab without changes is left alone";
        ASSERT_EQ(static_cast<std::size_t>(c.boxes), answers.asked.size());
        if (c.boxes > 0) {
            EXPECT_TRUE(answers.asked[0].Contains("\n- Options") &&
                        !answers.asked[0].Contains("Sets and Files"))
                << "only the changed tab is named: " << answers.asked[0];
        }
        if (c.boxes > 1) {
            EXPECT_TRUE(answers.asked[1].Contains("Options: the disk is full")) << answers.asked[1];
        }
    }
}

// "No" while a check's scan of a large tree runs: the scan stops at once instead of running to
// the end of the tree while the window waits.
TEST(Question, DiscardingStopsAScanThatRuns) {
    // In the home folder (the service leaves out /tmp, and the working folder is not the
    // test user's).
    const char* home = std::getenv("HOME");
    ASSERT_NE(nullptr, home);
    std::string pattern = (std::filesystem::path(home) / "discard.XXXXXX").string();
    ASSERT_NE(nullptr, ::mkdtemp(pattern.data()));
    const std::filesystem::path tree(pattern);
    for (int i = 0; i < 60; ++i) {
        for (int j = 0; j < 50; ++j) {
            std::filesystem::create_directories(tree / std::to_string(i) / std::to_string(j));
        }
    }
    const testing_support::TempDir cache;
    {
        SelectionSession session(cache / "scancache.dat", false);
        std::optional<brelloc::conf::FolderScanResult> scanned;
        const int listener = session.Listen([&](const brelloc::conf::SelectionResult& result) {
            if (result.kind == brelloc::conf::RequestKind::ScanFolders) {
                scanned = result.scan;
            }
        });
        session.Start();
        session.Schedule(brelloc::conf::ScanRequest(tree.string(), true));
        // Waited for on the worker's own flag: a pump of events could let the scan finish.
        constexpr int kScanning = 4;
        const auto deadline = std::chrono::steady_clock::now() + testing_support::kWaitBound;
        while (session.Worker().progressIndex != kScanning &&
               std::chrono::steady_clock::now() < deadline) {
            ::usleep(100);
        }
        ASSERT_EQ(kScanning, session.Worker().progressIndex.load()) << "the scan never began";
        brelloc::conf::SelectionChanges(session)->Discard();
        EXPECT_FALSE(session.Worker().Holds(brelloc::conf::ChangesSelection));
        ASSERT_TRUE(PumpUntil([&] { return scanned.has_value(); }, "the scan's result"));
        EXPECT_TRUE(scanned->stopped)
            << "the scan ran to the end of the tree: " << scanned->folders << " folders";
        session.Unlisten(listener);
    }
    std::filesystem::remove_all(tree);
}

TEST(Question, ASaveThatEndsLaterClosesTheWindowThenAndOnlyThen) {
    AlertAnswers answers({wxID_YES});
    Window window(true, Saving::Waiting, true);
    EXPECT_FALSE(window.Closes());
    ASSERT_EQ(1u, answers.asked.size());
    EXPECT_TRUE(answers.asked[0].EndsWith("\n- Sets and Files\n- Options")) << answers.asked[0];
    EXPECT_TRUE(window.guard->Saving());
    EXPECT_EQ(1, window.selection.saves);
    EXPECT_FALSE(window.Closes()) << "a close while saving waits for the save";
    EXPECT_EQ(1u, answers.asked.size()) << "and asks nothing again";
    window.options.outcome = Saving::Done;
    EXPECT_TRUE(PumpUntil([&] { return window.destroyed; }, "the window's end after the save"));
}

// The window's Save button saves what changed without a question and closes once saved; what
// fails is shown and the window stays.
TEST(Question, TheSaveButtonSavesWithoutAskingThenCloses) {
    struct Case {
        const char* what;
        bool changed;
        Saving outcome;
        bool closes;
        int saves, boxes;
    } cases[] = {
        {"nothing changed", false, Saving::Done, true, 0, 0},
        {"saved", true, Saving::Done, true, 1, 0},
        {"fails", true, Saving::Failed, false, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AlertAnswers answers({wxID_OK});
        Window window(c.changed, c.outcome);
        window.guard->SaveAndClose();
        Drain();
        EXPECT_EQ(c.closes, window.destroyed);
        EXPECT_EQ(c.saves, window.options.saves);
        EXPECT_EQ(0, window.options.discards);
        ASSERT_EQ(static_cast<std::size_t>(c.boxes), answers.asked.size());
        if (c.boxes > 0) {
            EXPECT_TRUE(answers.asked[0].Contains("Options: the disk is full")) << answers.asked[0];
        }
    }
}

TEST(Question, TheSaveButtonWaitsForASaveThatEndsLater) {
    AlertAnswers answers({});
    Window window(true, Saving::Waiting);
    window.guard->SaveAndClose();
    Drain();
    EXPECT_FALSE(window.destroyed);
    EXPECT_TRUE(window.guard->Saving());
    window.guard->SaveAndClose();
    EXPECT_EQ(1, window.options.saves) << "a second click while saving saves nothing again";
    window.options.outcome = Saving::Done;
    EXPECT_TRUE(PumpUntil([&] { return window.destroyed; }, "the window's end after the save"));
    EXPECT_TRUE(answers.asked.empty());
}

// What follows a close (the window's place kept, the rescan asked for) runs once it goes
// through, whatever the answer, and never for a close that was kept from happening.
TEST(Question, TheCloseIsFollowedUpOnlyOnceItGoesThrough) {
    struct Case {
        const char* what;
        bool changed;
        std::vector<int> answers;
        bool forced;
        std::vector<bool> calls;  // byUser of each call
    } cases[] = {
        {"nothing changed", false, {}, false, {true}},
        {"kept open", true, {wxID_CANCEL}, false, {}},
        {"discarded", true, {wxID_NO}, false, {true}},
        {"saved first", true, {wxID_YES}, false, {true}},
        {"the program ends", true, {}, true, {false}},
    };
    for (const Case& c : cases) {
        AlertAnswers answers(c.answers);
        Window window(c.changed, Saving::Done);
        std::vector<bool> calls;
        window.guard->SetOnClose([&](bool byUser) { calls.push_back(byUser); });
        window.frame->Close(c.forced);
        ASSERT_TRUE(PumpUntil([&] { return window.destroyed || !answers.asked.empty(); },
                              "the close handled"));
        Drain();
        if (c.answers == std::vector<int>{wxID_YES}) {
            ASSERT_TRUE(PumpUntil([&] { return window.destroyed; }, "the close after the save"));
        }
        EXPECT_EQ(c.calls, calls) << c.what;
    }
}

TEST(Question, AnEndingProgramClosesWithoutAsking) {
    AlertAnswers answers({});
    Window window(true, Saving::Done);
    window.frame->Close(true);
    Drain();
    EXPECT_TRUE(window.destroyed);
    EXPECT_TRUE(answers.asked.empty());
    EXPECT_EQ(0, window.options.saves);
}

// ---- the program's main window ----

class ProgramClosing : public brelloc::guitesting::ProgramWithService {
protected:
    ProgramClosing() : ProgramWithService(BRELLOCSVC_PATH) {}
};

// The product's brand, as the program finds it beside itself (none is beside the test: the
// program's own start loads nothing more).
bool LoadProductBrand() {
    const char* source = std::getenv("BRELLOC_SOURCE_DIR");
    Branding::Load();
    return source != nullptr &&
           Branding::LoadFrom(std::filesystem::path(source) / "branding" / "oem.dat");
}

// The main window's selection once loaded; null (a failure) when it never loads.
SelectionSession* LoadedSelection(brelloc::conf::MainFrame& frame) {
    auto* selection = dynamic_cast<SelectionSession*>(frame.GetClientObject());
    if (selection == nullptr) {
        ADD_FAILURE() << "the main window has no selection";
        return nullptr;
    }
    return PumpUntil([&] { return selection->Loaded(); }, "the selection loaded") ? selection
                                                                                  : nullptr;
}

void Command(wxWindow* control, wxEventType type, int value) {
    wxCommandEvent event(type, control->GetId());
    event.SetEventObject(control);
    event.SetInt(value);
    control->ProcessWindowEvent(event);
}

// An option changed in the Options tab, not yet saved: the schedule at 21:30.
void ChangeTheSchedule(brelloc::conf::OptionsPanel& options) {
    auto& schedule = options.Schedule();
    schedule.scheduled->SetValue(true);
    Command(schedule.scheduled, wxEVT_RADIOBUTTON, 1);
    for (auto [choice, index] :
         {std::pair{schedule.time->Hours(), 21}, std::pair{schedule.time->Minutes(), 30}}) {
        choice->SetSelection(index);
        Command(choice, wxEVT_CHOICE, index);
    }
}

// The Save button is enabled while a tab holds unsaved changes (idle time updates it).
bool SaveEnabled(brelloc::conf::MainFrame& frame) {
    frame.UpdateWindowUI(wxUPDATE_UI_RECURSE);
    return frame.SaveButton()->IsEnabled();
}

TEST_F(ProgramClosing, AnOptionChangedAndNotSavedIsSavedByTheAnswerYes) {
    ASSERT_TRUE(StartSignedIn());
    // The window closed last on another page of the Options tab.
    {
        SettingsSection options("options", false);
        ASSERT_TRUE(options.WriteInt(options.UserKey(), "optionspaneltab",
                                     brelloc::conf::OptionsPanel::kPreferencesPage));
    }

    auto* app = new brelloc::conf::ConfApp;
    app->SetArgumentsForTesting({"/schedule"});
    brelloc::guitesting::ProgramRun run(app, "brellocconf");
    ASSERT_TRUE(run.Started());
    {
        ASSERT_TRUE(MainWindowUp(*app));
        brelloc::conf::MainFrame* frame = app->Frame();
        auto* options = dynamic_cast<brelloc::conf::OptionsPanel*>(frame->Tabs().FindShownPage());
        ASSERT_NE(nullptr, options) << "the switch opens the Options tab";
        EXPECT_EQ(brelloc::conf::OptionsPanel::kSchedulePage, options->Pages().GetSelection())
            << "at its schedule page";
        ChangeTheSchedule(*options);
        ASSERT_TRUE(options->IsModified());
        EXPECT_EQ(std::vector<wxString>{"Options"}, frame->Closing().ChangedTabs());

        const MainWindowEnd end(*app, frame);
        {
            // Nothing is selected here: the Save that "Yes" starts asks about it first.
            AlertAnswers answers({wxID_CANCEL, wxID_YES, wxID_OK}, "conf/closing/main");
            Command(frame->CancelButton(), wxEVT_BUTTON, 0);
            Drain();
            EXPECT_FALSE(end.Ended()) << "cancelled: the window stays";
            EXPECT_EQ(1u, answers.asked.size()) << "the Cancel button asks as the close does";
            EXPECT_TRUE(options->IsModified());
            frame->Close();
            ASSERT_TRUE(PumpUntil([&] { return end.Ended() && app->Frame() == nullptr; },
                                  "the window's end once saved"));
            ASSERT_EQ(3u, answers.asked.size());
            EXPECT_TRUE(answers.asked[2].Contains("No files are selected")) << answers.asked[2];
        }
        SettingsSection stored("scheduling", true);
        EXPECT_EQ("21:30:00", stored.GetString("scheduled_time", "(none)"));
        g_longestStall = std::max(g_longestStall, app->Probe().Longest());
        EXPECT_EQ(0, app->OnExit());
    }
}

// The program's window over a limited quota: the quota area shows on the selection's tabs only;
// the link that tells a user outside the admin group how to get the rights is not there for an
// administrator; after a saved change of the
// selection the close asks the service to rescan it, and the window's place comes back (kept on
// a monitor when the saved one is on none).
// A suite of its own: the toolkit keeps widgets of its first start for good, so one process
// starts the program once.
class ProgramPlace : public ProgramClosing {};

TEST_F(ProgramPlace, TheWindowKeepsItsPlaceAndTheSavedSelectionIsRescanned) {
    const std::filesystem::path tree = MakeTree("keep");
    ASSERT_FALSE(tree.empty());
    ASSERT_TRUE(StartSignedIn());

    // The account ends in three days: under the product's brand (warning days of its own) the
    // notice shows below the tabs.
    ASSERT_TRUE(LoadProductBrand());
    {
        SettingsSection cache("cache", true);
        ASSERT_TRUE(SettingsAccess::SetTime(&cache, "accountexpiration",
                                            wxDateTime::Now() + wxDateSpan::Days(3), true));
    }

    auto* app = new brelloc::conf::ConfApp;
    app->SetArgumentsForTesting({"/fileselection"});
    brelloc::guitesting::ProgramRun run(app, "brellocconf");
    ASSERT_TRUE(run.Started());
    {
        ASSERT_TRUE(MainWindowUp(*app));
        brelloc::conf::MainFrame* frame = app->Frame();
        SelectionSession* selection = LoadedSelection(*frame);
        ASSERT_NE(nullptr, selection);

        ASSERT_NE(nullptr, frame->Quota()) << "the demo account's quota is limited";
        EXPECT_TRUE(frame->QuotaAreaShown()) << "on the Files tab";
        wxStaticText* notice = frame->ExpiryNoticeText();
        ASSERT_NE(nullptr, notice);
        EXPECT_TRUE(notice->GetLabel().Contains("3")) << notice->GetLabel();
        // Small beside the quota area, larger alone; the account button goes with the area.
        for (auto [tab, shown, points] :
             {std::tuple{TabId::Welcome, false, 11}, std::tuple{TabId::Files, true, 8}}) {
            frame->SelectTab(tab);
            EXPECT_EQ(shown, frame->QuotaAreaShown());
            EXPECT_EQ(points, notice->GetFont().GetPointSize());
            if (frame->AccountButton() != nullptr) {
                EXPECT_EQ(shown, frame->AccountButton()->IsShown());
            }
        }

        // As a click on the folder's box does: its tree scanned, then checked.
        selection->Schedule(brelloc::conf::ScanRequest(tree.string(), true));
        selection->Schedule(brelloc::conf::FolderCheckedRequest(tree.string(), true));
        ASSERT_TRUE(PumpUntil([&] { return frame->Quota()->Shown().selectedShare > 0; },
                              "the selection's share in the gauge"));
        EXPECT_FALSE(frame->SelectionSaved()) << "pending until saved";
        EXPECT_TRUE(selection->HasUnsavedChanges());
        Settle(frame);
        Screenshot(frame, "conf/quota/main-window");

        // The test's user is in the admin group: no link; the box it would open, as shown to
        // others.
        EXPECT_EQ(nullptr, frame->AdministratorLink());
        {
            AlertAnswers answers({wxID_OK}, "conf/closing/administrator");
            frame->ExplainAdministratorRights();
            ASSERT_EQ(1u, answers.asked.size());
            EXPECT_TRUE(answers.asked[0].Contains("sudo adduser ")) << answers.asked[0];
        }

        frame->SetSize(60, 70, 820, 520);
        Settle(frame);
        const wxPoint at = frame->GetPosition();
        // The Save button saves the selection and the option changed meanwhile and closes
        // without a question; it tells that the selection saved applies to a machine already
        // set up.
        brelloc::conf::OptionsPanel* options = nullptr;
        for (wxWindow* child : frame->Tabs().GetChildren()) {
            options =
                options != nullptr ? options : dynamic_cast<brelloc::conf::OptionsPanel*>(child);
        }
        ASSERT_NE(nullptr, options);
        EXPECT_TRUE(SaveEnabled(*frame)) << "the selection is unsaved";
        ChangeTheSchedule(*options);
        EXPECT_TRUE(SaveEnabled(*frame));
        const MainWindowEnd end(*app, frame);
        AlertAnswers told({wxID_OK});
        Command(frame->SaveButton(), wxEVT_BUTTON, 0);
        ASSERT_TRUE(
            PumpUntil([&] { return end.Ended() && app->Frame() == nullptr; }, "the window's end"));
        ASSERT_EQ(1u, told.asked.size());
        EXPECT_TRUE(told.asked[0].Contains("already set up")) << told.asked[0];
        EXPECT_EQ("21:30:00",
                  SettingsSection("scheduling", true).GetString("scheduled_time", "(none)"));

        SettingsSection state("state", true);
        EXPECT_FALSE(state.GetString("configmtime", "").empty());
        EXPECT_TRUE(state.GetBool("set_scan", false));
        const WindowPlace place = ReadWindowPlace();
        ASSERT_TRUE(place.position && place.size);
        EXPECT_EQ(at, *place.position);
        EXPECT_EQ(wxSize(820, 520), *place.size);
        EXPECT_EQ(static_cast<int>(TabId::Files), place.tab);

        auto* again = new wxFrame(nullptr, wxID_ANY, "again");
        RestoreWindowPlace(*again, place, wxSize(960, 600), wxSize(550, 150));
        again->Show();
        Settle(again);
        EXPECT_EQ(at, again->GetPosition());
        EXPECT_EQ(wxSize(820, 520), again->GetSize());
        WindowPlace gone = place;
        gone.position = wxPoint(20000, 20000);  // a monitor unplugged since
        RestoreWindowPlace(*again, gone, wxSize(960, 600), wxSize(550, 150));
        Settle(again);
        const std::vector<wxRect> areas = brelloc::conf::MonitorWorkAreas();
        ASSERT_FALSE(areas.empty());
        EXPECT_TRUE(areas.front().Contains(again->GetPosition())) << again->GetPosition().x;
        again->Destroy();
        Drain();

        g_longestStall = std::max(g_longestStall, app->Probe().Longest());
        EXPECT_EQ(0, app->OnExit());
    }
}

// The Save's questions in the program's window against the real service: nothing selected asks
// first, a selection past the quota warns, Cancel at either keeps the window open with its
// change unsaved; OK saves, tells that the machine is already set up (its selection changed),
// and starts the first backup that the set-up left to the Save.
// The account gives the machine a quota of 10 MiB (in KiB, as the account counts it): the
// program's sign-in at start reads the quota again, so only the account's own figure holds.
class ProgramSave : public ProgramClosing {
protected:
    std::string NewMachine() const override { return "\"quota\": 10240"; }
};

TEST_F(ProgramSave, TheSaveAsksAboutTheSelectionThenStartsTheFirstBackup) {
    const std::filesystem::path tree = MakeTree("save");
    ASSERT_FALSE(tree.empty());
    ASSERT_TRUE(StartSignedIn());
    ASSERT_TRUE(LoadProductBrand());

    auto* app = new brelloc::conf::ConfApp;
    app->SetArgumentsForTesting({"/schedule"});
    brelloc::guitesting::ProgramRun run(app, "brellocconf");
    ASSERT_TRUE(run.Started());
    {
        ASSERT_TRUE(MainWindowUp(*app));
        brelloc::conf::MainFrame* frame = app->Frame();
        SelectionSession* selection = LoadedSelection(*frame);
        ASSERT_NE(nullptr, selection);
        ASSERT_EQ(0, selection->Totals().files) << "the demo account selects nothing here";
        auto* options = dynamic_cast<brelloc::conf::OptionsPanel*>(frame->Tabs().FindShownPage());
        ASSERT_NE(nullptr, options);
        ChangeTheSchedule(*options);
        bool backupStarted = false;
        app->Bind(wxEVT_PIPE_MESSAGE, [&](wxPipeMessageEvent& event) {
            backupStarted = backupStarted || (event.GetMessage() != nullptr &&
                                              event.GetMessage()->id ==
                                                  brelloc::pipe::PipeMessageId::QM_START_BACKUP);
            event.Skip();
        });
        const MainWindowEnd end(*app, frame);
        {
            AlertAnswers answers({wxID_CANCEL}, "conf/closing/save-nothing-selected");
            Command(frame->SaveButton(), wxEVT_BUTTON, 0);
            Drain();
            ASSERT_EQ(1u, answers.asked.size());
            EXPECT_TRUE(answers.asked[0].Contains("No files are selected")) << answers.asked[0];
            EXPECT_FALSE(end.Ended());
            EXPECT_TRUE(options->IsModified()) << "nothing saved after Cancel";
        }

        selection->Schedule(brelloc::conf::ScanRequest(tree.string(), true));
        selection->Schedule(brelloc::conf::FolderCheckedRequest(tree.string(), true));
        ASSERT_TRUE(PumpUntil(
            [&] { return selection->HasUnsavedChanges() && selection->Totals().files > 0; },
            "the selection changed"));
        {
            AlertAnswers answers({wxID_YES, wxID_CANCEL}, "conf/closing/save-over-quota");
            frame->Close();  // the close's "Yes" goes through the same questions
            Drain();
            ASSERT_EQ(2u, answers.asked.size());
            EXPECT_TRUE(answers.asked[1].Contains("do not fit")) << answers.asked[1];
            EXPECT_FALSE(end.Ended());
            EXPECT_TRUE(options->IsModified());
        }
        // The set-up's "Configure first": the Save starts the first backup.
        app->AskFirstBackupAtSave();
        {
            AlertAnswers answers({wxID_OK, wxID_OK}, "conf/closing/save-kept");
            Command(frame->SaveButton(), wxEVT_BUTTON, 0);
            ASSERT_TRUE(PumpUntil([&] { return end.Ended() && app->Frame() == nullptr; },
                                  "the window's end once saved"));
            ASSERT_EQ(2u, answers.asked.size());
            EXPECT_TRUE(answers.asked[0].Contains("do not fit")) << answers.asked[0];
            EXPECT_TRUE(answers.asked[1].Contains("already set up")) << answers.asked[1];
        }
        EXPECT_EQ("21:30:00",
                  SettingsSection("scheduling", true).GetString("scheduled_time", "(none)"));
        EXPECT_FALSE(app->FirstBackupAtSave());
        ASSERT_TRUE(PumpUntil([&] { return backupStarted; }, "the first backup's start"));
        g_longestStall = std::max(g_longestStall, app->Probe().Longest());
        EXPECT_EQ(0, app->OnExit());
    }
}

}  // namespace

int main(int argc, char** argv) {
    return brelloc::guitesting::RunWindowTests(argc, argv, "Question", g_longestStall);
}
