// The system-state restore wizard on a virtual display over fixtures: Linux has no writers, so
// no backup holds system state; the test answers for the service (its staging answers, the
// restore's progress and end) and stands the service's rows in state.dat in a private root.
// The service's own side of staging is the requests tests'. Every page and dialog leaves a
// screenshot in screenshots/conf/restore/ of the build folder.
#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/checkbox.h>
#include <wx/checklst.h>
#include <wx/gauge.h>
#include <wx/log.h>
#include <wx/radiobut.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/wxsqlite3.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <vector>

#include "conf/restore/restore_progress.h"
#include "conf/restore/shown_window.h"
#include "conf/restore/system_state.h"
#include "conf/restore/system_state_wizard.h"
#include "conf/wizard/token_refresh.h"
#include "gui/testing/display.h"
#include "gui/widgets/alert_box.h"
#include "platform/locations.h"
#include "service/db/database.h"
#include "service/db/state_database.h"
#include "service/db/vss_restore_database.h"
#include "service/pipe/pipe_events.h"
#include "service/pipe/pipe_message.h"
#include "service/settings/brandeddefaults.h"
#include "testing/support/testing.h"

namespace {

using brelloc::conf::RestoreProgressDialog;
using brelloc::conf::SystemStateWizard;
using brelloc::gui::AlertBox;
using brelloc::guitesting::PumpUntil;
using brelloc::guitesting::Screenshot;
using brelloc::guitesting::Settle;
using brelloc::pipe::PipeMessage;
using Id = brelloc::pipe::PipeMessageId;

// Static storage keeps this alive for the whole run; main hands it to RunWindowTests.
std::chrono::milliseconds g_longestStall{0};

// Stands for the folder the service would name in its answer. It is passed around as text and
// compared, so the tests do not create it on disk.
constexpr char kFolder[] = "/var/lib/brelloc/vssrestore/brellocrestore_Ab12Cd";

// The service's answer to a staging request.
void Answer(std::uint32_t result, std::int64_t restoreId, const wxString& text) {
    // The result goes in `int1`, the request being answered in `value` and the restore's id in
    // `int2`, which is where ReadStagingAnswer looks for them. QueueEvent takes over the event and
    // returns at once, so the wizard sees the answer when the event loop next runs, as in
    // PumpUntil.
    wxTheApp->QueueEvent(new wxPipeMessageEvent(
        PipeMessage(Id::QM_REQUEST_RESULT, result, brelloc::pipe::toU32(Id::QM_STAGE_SYSTEM_STATE),
                    static_cast<std::uint32_t>(restoreId), text)));
}

// Queues any other message from the service, such as progress or the restore's end. Like Answer,
// it needs the event loop to run before its effect can be checked.
void Tell(const PipeMessage& message) {
    wxTheApp->QueueEvent(new wxPipeMessageEvent(message));
}

// A staging restore the service queued.
void QueuedRestore(std::int64_t id) {
    // Writes straight to the state database under the test's private root, so the root variable
    // must be set and CheckStateDb must have run before. The row has no start, end or result yet,
    // which is how a restore still waiting looks.
    wxSQLite3Database db;
    db.Open(wxString::FromUTF8(DataFilePath("state.dat").string()));
    wxSQLite3Statement s = db.PrepareStatement(
        "INSERT INTO restores(restore_id, request_time, machine_id, machine_alias, "
        "encryption_key, internal, requester) VALUES (?, 1, '', '', '', 1, 0)");
    s.Bind(1, wxLongLong(id));
    s.ExecuteUpdate();
}

// The service ended it with `result`.
void EndedRestore(std::int64_t id, int result) {
    wxSQLite3Database db;
    db.Open(wxString::FromUTF8(DataFilePath("state.dat").string()));
    // Changes an existing row, so QueuedRestore must have added the same id first; otherwise the
    // update matches nothing and the restore never appears to end.
    wxSQLite3Statement s = db.PrepareStatement(
        "UPDATE restores SET start_time = 2, end_time = 3, result = ? WHERE restore_id = ?");
    s.Bind(1, result);
    s.Bind(2, wxLongLong(id));
    s.ExecuteUpdate();
}

// Looks the dialog up afresh at each call and gives null while none is shown, so it can serve as a
// PumpUntil condition.
RestoreProgressDialog* ShownProgress() {
    return brelloc::conf::ShownWindow<RestoreProgressDialog>();
}

// Presses the wizard's forward button by handing its handler a click, so the direct effects are in
// place on return. A made-up event is not held back by a disabled button, hence the check that a
// user could press it. The assertions leave this function, not the calling test.
void Next(SystemStateWizard* wizard) {
    wxWindow* next = wizard->FindWindow(wxID_FORWARD);
    ASSERT_NE(next, nullptr);
    ASSERT_TRUE(next->IsEnabled());
    wxCommandEvent click(wxEVT_BUTTON, wxID_FORWARD);
    click.SetEventObject(next);
    next->GetEventHandler()->ProcessEvent(click);
}

// A wizard whose messages to the service land in `sent`.
SystemStateWizard* NewWizard(std::int64_t backupTime, std::vector<PipeMessage>& sent) {
    // The wizard sends through this callback instead of a pipe. It holds `sent` by reference, so
    // the vector must outlive the wizard: the tests declare it first and end with Close.
    return new SystemStateWizard(
        nullptr, backupTime, [&sent](const brelloc::pipe::PipeMessageBase& message) {
            // Messages of other types are dropped from the record but still reported as sent.
            // Indices into `sent` therefore count generic messages.
            if (auto* generic = dynamic_cast<const PipeMessage*>(&message)) {
                sent.push_back(*generic);
            }
            return true;
        });
}

// Destroys the wizard and waits until it is gone.
void Close(SystemStateWizard* wizard) {
    // Destroy puts off the deletion of a top-level window until the event loop is idle, so the
    // loop has to be pumped here. Otherwise the wizard could outlive the locals its callbacks
    // refer to.
    bool gone = false;
    wizard->Bind(wxEVT_DESTROY, [&gone, wizard](wxWindowDestroyEvent& event) {
        // Destroy events of child windows travel up to the wizard as well, so the event's own
        // object is compared; the first child to go would otherwise end the wait early.
        gone = gone || event.GetEventObject() == wizard;
        event.Skip();
    });
    wizard->Destroy();
    ASSERT_TRUE(PumpUntil([&] { return gone; }, "the wizard's end"));
}

// Walks the whole wizard once: source, sets, ready, progress and results pages. Each step checks
// the message sent, plays the service's answer, then waits for the page that should follow.
TEST(SystemStateWizard, StagesListsChoosesRestoresAndReportsEachSet) {
    testing_support::TempDir root;
    ::setenv(platform::kLocationRootVariable, root.path().c_str(), 1);
    // SetActiveTarget returns the previous target, which the caller must delete. Logging to stderr
    // keeps wx from showing log messages in dialogs that nobody would close.
    delete wxLog::SetActiveTarget(new wxLogStderr);
    ASSERT_TRUE(CheckStateDb());
    // Restore 1 has already ended when the wizard starts to wait for it, so the metadata stage
    // passes straight through. Restore 2 stays open, which gives the test time to see the staging
    // dialog before it ends that restore itself.
    QueuedRestore(1);
    EndedRestore(1, 0);
    QueuedRestore(2);

    std::vector<PipeMessage> sent;
    SystemStateWizard* wizard = NewWizard(1000, sent);
    std::vector<wxString> asked;
    // Runs in place of a user at the alert box, and the returned id is the button pressed. It
    // refers to locals of the test, so it is taken out again before they go.
    AlertBox::SetAnswerForTesting([&](AlertBox& box) {
        asked.push_back(box.Message());
        Settle(&box);
        Screenshot(&box, "conf/restore/system-state-writer-failure");
        return wxID_YES;
    });
    wizard->Start();
    Settle(wizard);
    EXPECT_TRUE(wizard->StageNowRadio()->GetValue());
    EXPECT_FALSE(wizard->FolderText()->IsEnabled());
    Screenshot(wizard, "conf/restore/system-state-source");

    // Staging now: the service makes the folder and queues the metadata's restore.
    Next(wizard);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].id, Id::QM_STAGE_SYSTEM_STATE);
    EXPECT_EQ(sent[0].value, 1000u);
    EXPECT_TRUE(sent[0].text.empty());
    // Checked before the answer is queued: pressing Next has sent the request but must not turn
    // the page yet.
    EXPECT_EQ(wizard->GetCurrentPage(), wizard->SourcePage()) << "the page waits for the answer";
    Answer(0, 1, kFolder);
    // Two more messages are due, the start of the staging restore and then the listing, so waiting
    // for the second message alone would be too early.
    ASSERT_TRUE(PumpUntil([&] { return sent.size() >= 3; }, "the staging restore's end"));
    EXPECT_EQ(sent[1].id, Id::QM_BEGIN_RESTORE);
    EXPECT_EQ(sent[2].id, Id::QM_STAGE_SYSTEM_STATE);
    EXPECT_EQ(sent[2].text, kFolder) << "then the sets staged there";
    EXPECT_EQ(wizard->Folder(), kFolder);

    // The sets page lists only the system-state sets, as named.
    Answer(0, 0,
           "4:1|Documents\n5:3|[VSS] System state\n7:7|[VSS] Registry\n9:103|[VSS] Directory\n");
    ASSERT_TRUE(
        PumpUntil([&] { return wizard->GetCurrentPage() == wizard->SetsPage(); }, "the sets page"));
    // Set 4 has flags 1, without the second of the two low bits, and is left out. Sets 5, 7 and 9
    // remain as items 0, 1 and 2.
    ASSERT_EQ(wizard->SetList()->GetCount(), 3u);
    EXPECT_EQ(wizard->SetList()->GetString(0), "[VSS] System state");
    EXPECT_FALSE(wizard->FindWindow(wxID_FORWARD)->IsEnabled()) << "nothing chosen yet";
    wizard->SetList()->Check(0);
    wizard->SetList()->Check(1);
    // Check changes the box without sending an event, so the wizard is told by hand. One event
    // after both changes is enough for it to enable the forward button.
    wxCommandEvent toggled(wxEVT_CHECKLISTBOX, wizard->SetList()->GetId());
    toggled.SetInt(1);
    wizard->SetList()->GetEventHandler()->ProcessEvent(toggled);
    Settle(wizard);
    Screenshot(wizard, "conf/restore/system-state-sets");

    // Going on: the writer failure is asked about, the request written, the sets staged.
    Next(wizard);
    // Flags 7 are 1 + 2 + 4, and the 4 marks a failed writer. Set 5 has flags 3, so exactly one
    // question is expected and it names Registry.
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_NE(asked[0].find("[VSS] Registry"), wxString::npos);
    ASSERT_TRUE(PumpUntil([&] { return sent.size() >= 4; }, "the sets' staging request"));
    // Items 0 and 1 were checked, so the folder is followed by their set ids 5 and 7, not by list
    // positions.
    EXPECT_EQ(sent[3].text, wxString(kFolder) + "\n5\n7");
    EXPECT_GE(wizard->RequestId(), 0);
    Answer(0, 2, kFolder);
    ASSERT_TRUE(PumpUntil([&] { return ShownProgress() != nullptr; }, "the staging dialog"));
    Settle(ShownProgress());
    Screenshot(ShownProgress(), "conf/restore/system-state-staging");
    EXPECT_EQ(wizard->GetCurrentPage(), wizard->SetsPage()) << "until the staging restore ends";
    // The dialog has been waiting on this row. Ending it with result 0 is what lets the wizard
    // move on to the ready page.
    EndedRestore(2, 0);
    ASSERT_TRUE(PumpUntil([&] { return wizard->GetCurrentPage() == wizard->ReadyPage(); },
                          "the ready page"));
    Settle(wizard);
    Screenshot(wizard, "conf/restore/system-state-ready");

    // The restore: progress moves the gauge, its end brings the results.
    Next(wizard);
    ASSERT_EQ(wizard->GetCurrentPage(), wizard->ProgressPage());
    ASSERT_TRUE(PumpUntil([&] { return sent.back().id == Id::QM_BEGIN_VSS_RESTORE; },
                          "the restore's start"));
    EXPECT_EQ(static_cast<std::int64_t>(sent.back().value), wizard->RequestId());
    // The 64-bit type puts the percentage in the message's `value`.
    Tell(PipeMessage(Id::QM_VSS_RESTORE_PROGRESS, std::uint64_t{40}));
    wxGauge* gauge = wizard->Gauge();
    ASSERT_TRUE(PumpUntil([&] { return gauge->GetValue() == 40; }, "the gauge at 40"));
    Settle(wizard);
    // The forward button is enabled on this page, as Next itself asserts, but pressing it must
    // leave the page as it is.
    Next(wizard);
    EXPECT_EQ(wizard->GetCurrentPage(), wizard->ProgressPage()) << "only the restore's end leaves";
    Screenshot(wizard, "conf/restore/system-state-progress");
    {
        VssRestoreDatabase records;
        // Set 5 gets component result 2 and the restart flag; set 7 gets result 1, writer error -7
        // and flag 0x2, without which the error is not reported. The final 0 is the overall
        // result. The records are written before the finish message, which carries no results
        // itself.
        records.FinishVssRestore({{5, 2, 0, 0x1}, {7, 1, -7, 0x2}}, wizard->RequestId(), 0);
    }
    Tell(PipeMessage(Id::QM_FINISH_VSS_RESTORE));
    // Waits for the text too, so that the report is not read while the page is up but still blank.
    ASSERT_TRUE(PumpUntil(
        [&] {
            return wizard->GetCurrentPage() == wizard->ResultsPage() &&
                   !wizard->Report()->GetValue().empty();
        },
        "the results"));
    const wxString report = wizard->Report()->GetValue();
    EXPECT_NE(report.find("[VSS] System state: restored completely"), wxString::npos) << report;
    EXPECT_NE(report.find("[VSS] Registry: restored in part"), wxString::npos) << report;
    EXPECT_NE(report.find("The writer reported error -7."), wxString::npos) << report;
    EXPECT_NE(report.find("the system state was restored."), wxString::npos) << report;
    ASSERT_TRUE(PumpUntil([&] { return !wizard->FindWindow(wxID_BACKWARD)->IsEnabled(); },
                          "no way back from the results"));
    EXPECT_TRUE(wizard->FindWindow(wxID_FORWARD)->IsEnabled());
    Settle(wizard);
    Screenshot(wizard, "conf/restore/system-state-results");

    AlertBox::SetAnswerForTesting(nullptr);
    Close(wizard);
}

// Two refusals in one run, told apart by the result in the answer. After either one the wizard
// must still be on the source page and ready for another try.
TEST(SystemStateWizard, AFolderThatIsNoStagingFolderIsRefusedAndThePageStays) {
    testing_support::TempDir root;
    ::setenv(platform::kLocationRootVariable, root.path().c_str(), 1);
    delete wxLog::SetActiveTarget(new wxLogStderr);
    ASSERT_TRUE(CheckStateDb());
    std::vector<PipeMessage> sent;
    // No particular backup time is given here, unlike the 1000 of the test before.
    SystemStateWizard* wizard = NewWizard(-1, sent);
    std::vector<wxString> told;
    AlertBox::SetAnswerForTesting([&](AlertBox& box) {
        told.push_back(box.Message());
        Settle(&box);
        // The message is recorded before the picture is taken, so the size is 1 at the first
        // refusal and 2 at the second, giving each its own file.
        Screenshot(&box, told.size() == 1 ? "conf/restore/system-state-no-staging-folder"
                                          : "conf/restore/system-state-refused");
        return wxID_OK;
    });
    wizard->Start();
    wizard->EarlierFolderRadio()->SetValue(true);
    // SetValue selects the button without an event. The event sent by hand is what makes the
    // wizard enable the folder field.
    wxCommandEvent chosen(wxEVT_RADIOBUTTON, wizard->EarlierFolderRadio()->GetId());
    chosen.SetInt(1);
    wizard->EarlierFolderRadio()->GetEventHandler()->ProcessEvent(chosen);
    EXPECT_TRUE(wizard->FolderText()->IsEnabled());
    wizard->FolderText()->SetValue("/home/someone/planted");
    Next(wizard);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].text, "/home/someone/planted");
    // A refusal has no restore id and no folder. The wizard turns 267 into the message about the
    // staging folder, and 5 below into the one about administrators.
    Answer(267, 0, wxString());
    ASSERT_TRUE(PumpUntil([&] { return !told.empty(); }, "the refusal"));
    EXPECT_NE(told[0].find("not a staging folder"), wxString::npos);
    EXPECT_EQ(wizard->GetCurrentPage(), wizard->SourcePage());

    // A user outside the admin group is told so.
    wizard->StageNowRadio()->SetValue(true);
    Next(wizard);
    ASSERT_EQ(sent.size(), 2u);
    Answer(5, 0, wxString());
    ASSERT_TRUE(PumpUntil([&] { return told.size() == 2; }, "the refusal to a user"));
    EXPECT_EQ(told[1], "Only an administrator can restore the system state.");
    EXPECT_EQ(wizard->GetCurrentPage(), wizard->SourcePage());

    AlertBox::SetAnswerForTesting(nullptr);
    Close(wizard);
}

// The sign-in dialog on screen, if any.
brelloc::conf::RefreshTokenDialog* ShownSignIn() {
    return brelloc::conf::ShownWindow<brelloc::conf::RefreshTokenDialog>();
}

// Sends a click as Next does, but for any button and without asking whether it is enabled.
void Press(wxWindow* button) {
    ASSERT_NE(button, nullptr);
    wxCommandEvent click(wxEVT_BUTTON, button->GetId());
    click.SetEventObject(button);
    button->GetEventHandler()->ProcessEvent(click);
}

// Picks the set list's items `items` and tells the wizard so.
void Choose(SystemStateWizard* wizard, std::initializer_list<unsigned> items) {
    // Clears earlier choices first, so the result is exactly `items`. Clearing sends no event; the
    // wizard hears of the change through the events for the items checked below, so an empty list
    // would go unnoticed.
    for (unsigned i = 0; i < wizard->SetList()->GetCount(); ++i) {
        wizard->SetList()->Check(i, false);
    }
    for (unsigned item : items) {
        wizard->SetList()->Check(item);
        wxCommandEvent toggled(wxEVT_CHECKLISTBOX, wizard->SetList()->GetId());
        toggled.SetInt(static_cast<int>(item));
        wizard->SetList()->GetEventHandler()->ProcessEvent(toggled);
    }
}

// Starts three wizards in turn over one stored request: the offer declined, the folder refused by
// the service, and the offer accepted. The first two must leave the stored request as it was, or
// the third would have nothing to offer.
TEST(SystemStateWizard, AnUnfinishedRequestIsOfferedAgainOverItsFolder) {
    testing_support::TempDir root;
    ::setenv(platform::kLocationRootVariable, root.path().c_str(), 1);
    delete wxLog::SetActiveTarget(new wxLogStderr);
    ASSERT_TRUE(CheckStateDb());
    {
        VssRestoreDatabase records;
        const std::int64_t id = records.AddRequest(kFolder, true, {5, 7});
        ASSERT_GE(id, 0);
        // Set 5 is complete (2) and set 7 only partly restored (1), so the request counts as
        // unfinished although its overall result is 0. The scope closes the database before a
        // wizard reads it.
        records.FinishVssRestore({{5, 2, 0, 0}, {7, 1, 0, 0}}, id, 0);
    }
    const wxString listing = "5:3|[VSS] System state\n7:3|[VSS] Registry\n9:3|[VSS] Boot\n";

    // Declined: the wizard stays at its start, staging anew.
    {
        std::vector<PipeMessage> sent;
        SystemStateWizard* wizard = NewWizard(-1, sent);
        int asked = 0;
        AlertBox::SetAnswerForTesting([&](AlertBox&) {
            ++asked;
            return wxID_NO;
        });
        wizard->Start();
        // No button has been pressed: Start itself finds the stored request and asks for the
        // folder's listing before it offers anything.
        ASSERT_TRUE(PumpUntil([&] { return !sent.empty(); }, "the listing of the stored folder"));
        EXPECT_EQ(sent[0].text, kFolder);
        Answer(0, 0, listing);
        ASSERT_TRUE(PumpUntil([&] { return asked == 1; }, "the offer"));
        Settle(wizard);
        EXPECT_EQ(wizard->GetCurrentPage(), wizard->SourcePage());
        EXPECT_TRUE(wizard->StageNowRadio()->GetValue());
        AlertBox::SetAnswerForTesting(nullptr);
        Close(wizard);
    }

    // The stored folder no longer a staging folder: nothing is offered.
    {
        std::vector<PipeMessage> sent;
        SystemStateWizard* wizard = NewWizard(-1, sent);
        int asked = 0;
        AlertBox::SetAnswerForTesting([&](AlertBox&) {
            ++asked;
            // Yes on purpose: if an offer did appear, the wizard would go on to the sets page and
            // the checks below would fail.
            return wxID_YES;
        });
        wizard->Start();
        ASSERT_TRUE(PumpUntil([&] { return !sent.empty(); }, "the listing of the stored folder"));
        Answer(267, 0, wxString());
        // With no offer and no change of page there is nothing on screen to wait for, so the end
        // of the wizard's waiting state marks that the refusal was handled.
        ASSERT_TRUE(PumpUntil([&] { return wizard->Waiting().empty(); }, "the refusal"));
        Settle(wizard);
        EXPECT_EQ(asked, 0);
        EXPECT_EQ(wizard->GetCurrentPage(), wizard->SourcePage());
        AlertBox::SetAnswerForTesting(nullptr);
        Close(wizard);
    }

    // Accepted: the sets page with the unfinished sets checked and the stored flag; the source
    // page names the stored folder, which going back and on again does not list anew.
    std::vector<PipeMessage> sent;
    SystemStateWizard* wizard = NewWizard(-1, sent);
    std::vector<wxString> asked;
    AlertBox::SetAnswerForTesting([&](AlertBox& box) {
        asked.push_back(box.Message());
        Settle(&box);
        Screenshot(&box, "conf/restore/system-state-resume");
        return wxID_YES;
    });
    wizard->Start();
    ASSERT_TRUE(PumpUntil([&] { return !sent.empty(); }, "the listing of the stored folder"));
    Answer(0, 0, listing);
    ASSERT_TRUE(
        PumpUntil([&] { return wizard->GetCurrentPage() == wizard->SetsPage(); }, "the sets page"));
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_NE(asked[0].find(kFolder), wxString::npos) << asked[0];
    ASSERT_EQ(wizard->SetList()->GetCount(), 3u);
    // Of the stored sets 5 and 7, the first is done and stays unchecked. Set 9, the third item, is
    // in the listing but was never part of the request, so it is not checked either.
    EXPECT_FALSE(wizard->SetList()->IsChecked(0)) << "restored completely";
    EXPECT_TRUE(wizard->SetList()->IsChecked(1));
    EXPECT_FALSE(wizard->SetList()->IsChecked(2));
    // The `true` given to AddRequest above comes back as this box's state.
    EXPECT_TRUE(wizard->AuthoritativeBox()->GetValue());
    EXPECT_EQ(wizard->RequestId(), -1) << "the resumed run writes its own request";
    Settle(wizard);
    Screenshot(wizard, "conf/restore/system-state-resumed-sets");

    Press(wizard->FindWindow(wxID_BACKWARD));
    ASSERT_EQ(wizard->GetCurrentPage(), wizard->SourcePage());
    EXPECT_TRUE(wizard->EarlierFolderRadio()->GetValue());
    EXPECT_TRUE(wizard->FolderText()->IsEnabled());
    EXPECT_EQ(wizard->FolderText()->GetValue(), kFolder);
    Next(wizard);
    // Checked without pumping, because no answer from the service is needed: the folder is
    // unchanged and its listing is already there.
    EXPECT_EQ(wizard->GetCurrentPage(), wizard->SetsPage());
    EXPECT_EQ(sent.size(), 1u) << "the folder listed already is not listed again";
    EXPECT_TRUE(wizard->SetList()->IsChecked(1)) << "the choice kept";

    AlertBox::SetAnswerForTesting(nullptr);
    Close(wizard);
}

// Covers what must happen once per run and what is repeated: a second pass over the source page
// fills the same folder and lists it again, but asks for no second sign-in and keeps the chosen
// sets. It ends with the directory service question in both kinds of boot.
TEST(SystemStateWizard, BackAndOnAgainFillsTheSameFolderAndSignsInOnce) {
    testing_support::TempDir root;
    ::setenv(platform::kLocationRootVariable, root.path().c_str(), 1);
    delete wxLog::SetActiveTarget(new wxLogStderr);
    ASSERT_TRUE(CheckStateDb());
    // An account that signs in with its password: the service needs a restore token.
    BrandedSettingsDefaults brand = GetBrandedSettingsDefaults();
    // The defaults are shared by the whole process, so the old ones are kept and put back at the
    // end; later tests would otherwise be asked to sign in.
    const BrandedSettingsDefaults before = brand;
    brand.oauthHost = "oauth.example";
    SetBrandedSettingsDefaults(brand);

    std::vector<PipeMessage> sent;
    SystemStateWizard* wizard = NewWizard(1000, sent);
    // Fixes the answer, so the test does not depend on how the machine running it was started.
    wizard->SetRescueBootForTesting(false);
    std::vector<wxString> asked;
    AlertBox::SetAnswerForTesting([&](AlertBox& box) {
        asked.push_back(box.Message());
        Settle(&box);
        Screenshot(&box, "conf/restore/system-state-directory");
        return wxID_NO;
    });
    wizard->Start();
    Settle(wizard);

    // The sign-in comes before anything is staged.
    Next(wizard);
    ASSERT_TRUE(PumpUntil([] { return ShownSignIn() != nullptr; }, "the sign-in"));
    EXPECT_TRUE(sent.empty());
    brelloc::conf::RefreshTokenDialog* form = ShownSignIn();
    Settle(form);
    Screenshot(form, "conf/restore/system-state-sign-in");
    auto* user = dynamic_cast<wxTextCtrl*>(wxWindow::FindWindowByName("user", form));
    auto* password = dynamic_cast<wxTextCtrl*>(wxWindow::FindWindowByName("password", form));
    ASSERT_NE(user, nullptr);
    ASSERT_NE(password, nullptr);
    user->SetValue("demo@example.com");
    password->SetValue("secret");
    // The form is submitted through the button with id 100 and then waits. The result event queued
    // next stands in for the server's reply, and 0 lets the wizard go on to stage.
    Press(form->FindWindow(100));
    ASSERT_TRUE(form->Waiting());
    wxTheApp->QueueEvent(new wxRefreshTokenResultEvent(0));
    ASSERT_TRUE(PumpUntil([&] { return !sent.empty(); }, "the staging request"));
    EXPECT_EQ(sent[0].value, 1000u);
    EXPECT_TRUE(sent[0].text.empty()) << "a new folder";
    Answer(0, 0, kFolder);
    // The answer named restore id 0, so there is no staging restore to start or wait for and the
    // listing is the very next message. In the first test, id 1 brought a restore start in
    // between.
    ASSERT_TRUE(PumpUntil([&] { return sent.size() == 2; }, "the listing"));
    Answer(0, 0, "5:3|[VSS] System state\n9:103|[VSS] Directory\n");
    ASSERT_TRUE(
        PumpUntil([&] { return wizard->GetCurrentPage() == wizard->SetsPage(); }, "the sets page"));
    Choose(wizard, {0});

    // Back and on: the same folder is filled up (what a cut-short restore left out), no second
    // sign-in; the choice of sets stays.
    Press(wizard->FindWindow(wxID_BACKWARD));
    ASSERT_EQ(wizard->GetCurrentPage(), wizard->SourcePage());
    Next(wizard);
    ASSERT_TRUE(PumpUntil([&] { return sent.size() == 3; }, "the staging request"));
    EXPECT_EQ(ShownSignIn(), nullptr) << "signed in once a run";
    EXPECT_EQ(sent[2].text, kFolder);
    // Together with the folder in the text, the 1 marks the form made by
    // StageMissingMetadataRequest, which fills an existing folder instead of asking for a new one.
    EXPECT_EQ(sent[2].int1, 1u);
    Answer(0, 0, kFolder);
    ASSERT_TRUE(PumpUntil([&] { return sent.size() == 4; }, "the listing"));
    Answer(0, 0, "5:3|[VSS] System state\n9:103|[VSS] Directory\n");
    ASSERT_TRUE(
        PumpUntil([&] { return wizard->GetCurrentPage() == wizard->SetsPage(); }, "the sets page"));
    EXPECT_TRUE(wizard->SetList()->IsChecked(0));

    // The directory service's set is asked about in a normal boot; No keeps the page.
    Choose(wizard, {0, 1});
    Next(wizard);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_NE(asked[0].find("directory service"), wxString::npos);
    Settle(wizard);
    EXPECT_EQ(wizard->GetCurrentPage(), wizard->SetsPage());
    // Still the count from before: answering No must not send the sets' staging request.
    EXPECT_EQ(sent.size(), 4u);

    // Started in the rescue target, where it does not run: no question.
    wizard->SetRescueBootForTesting(true);
    Next(wizard);
    ASSERT_TRUE(PumpUntil([&] { return sent.size() == 5; }, "the sets' staging request"));
    // The count stays at the one question from the normal boot, and the same choice now goes
    // through to staging.
    EXPECT_EQ(asked.size(), 1u);
    EXPECT_EQ(ShownSignIn(), nullptr);
    EXPECT_EQ(sent[4].text, wxString(kFolder) + "\n5\n9");

    AlertBox::SetAnswerForTesting(nullptr);
    Close(wizard);
    SetBrandedSettingsDefaults(before);
}

}  // namespace

// The tests queue events on wxTheApp and pump its loop, so they run through RunWindowTests instead
// of a plain gtest main.
int main(int argc, char** argv) {
    return brelloc::guitesting::RunWindowTests(argc, argv, "SystemStateWizard", g_longestStall);
}
