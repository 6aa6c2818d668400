// The system-state restore wizard on a virtual display over fixtures: Linux has no writers, so
// no backup holds system state; the test answers for the service (its staging answers, the
// restore's progress and end) and stands the service's rows in state.dat in a private root.
// The service's own side of staging is the requests tests'. Every page and dialog leaves a
// screenshot in screenshots/conf/restore/ of the build folder.
#include <gtest/gtest.h>
#include <wx/app.h>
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
#include "conf/restore/system_state.h"
#include "conf/restore/system_state_wizard.h"
#include "gui/testing/display.h"
#include "gui/widgets/alert_box.h"
#include "platform/locations.h"
#include "service/db/database.h"
#include "service/db/state_database.h"
#include "service/db/vss_restore_database.h"
#include "service/pipe/pipe_events.h"
#include "service/pipe/pipe_message.h"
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

std::chrono::milliseconds g_longestStall{0};

constexpr char kFolder[] = "/var/lib/brelloc/vssrestore/brellocrestore_Ab12Cd";

// The service's answer to a staging request.
void Answer(std::uint32_t result, std::int64_t restoreId, const wxString& text) {
    wxTheApp->QueueEvent(new wxPipeMessageEvent(
        PipeMessage(Id::QM_REQUEST_RESULT, result, brelloc::pipe::toU32(Id::QM_STAGE_SYSTEM_STATE),
                    static_cast<std::uint32_t>(restoreId), text)));
}

void Tell(const PipeMessage& message) {
    wxTheApp->QueueEvent(new wxPipeMessageEvent(message));
}

// A staging restore the service queued.
void QueuedRestore(std::int64_t id) {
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
    wxSQLite3Statement s = db.PrepareStatement(
        "UPDATE restores SET start_time = 2, end_time = 3, result = ? WHERE restore_id = ?");
    s.Bind(1, result);
    s.Bind(2, wxLongLong(id));
    s.ExecuteUpdate();
}

RestoreProgressDialog* ShownProgress() {
    for (wxWindow* window : wxTopLevelWindows) {
        auto* dialog = dynamic_cast<RestoreProgressDialog*>(window);
        if (dialog != nullptr && dialog->IsShown()) {
            return dialog;
        }
    }
    return nullptr;
}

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
    return new SystemStateWizard(
        nullptr, backupTime, [&sent](const brelloc::pipe::PipeMessageBase& message) {
            if (auto* generic = dynamic_cast<const PipeMessage*>(&message)) {
                sent.push_back(*generic);
            }
            return true;
        });
}

// Destroys the wizard and waits until it is gone.
void Close(SystemStateWizard* wizard) {
    bool gone = false;
    wizard->Bind(wxEVT_DESTROY, [&gone, wizard](wxWindowDestroyEvent& event) {
        gone = gone || event.GetEventObject() == wizard;
        event.Skip();
    });
    wizard->Destroy();
    ASSERT_TRUE(PumpUntil([&] { return gone; }, "the wizard's end"));
}

TEST(SystemStateWizard, StagesListsChoosesRestoresAndReportsEachSet) {
    testing_support::TempDir root;
    ::setenv(platform::kLocationRootVariable, root.path().c_str(), 1);
    delete wxLog::SetActiveTarget(new wxLogStderr);
    ASSERT_TRUE(CheckStateDb());
    QueuedRestore(1);
    EndedRestore(1, 0);
    QueuedRestore(2);

    std::vector<PipeMessage> sent;
    SystemStateWizard* wizard = NewWizard(1000, sent);
    std::vector<wxString> asked;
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
    EXPECT_EQ(wizard->GetCurrentPage(), wizard->SourcePage()) << "the page waits for the answer";
    Answer(0, 1, kFolder);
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
    ASSERT_EQ(wizard->SetList()->GetCount(), 3u);
    EXPECT_EQ(wizard->SetList()->GetString(0), "[VSS] System state");
    EXPECT_FALSE(wizard->FindWindow(wxID_FORWARD)->IsEnabled()) << "nothing chosen yet";
    wizard->SetList()->Check(0);
    wizard->SetList()->Check(1);
    wxCommandEvent toggled(wxEVT_CHECKLISTBOX, wizard->SetList()->GetId());
    toggled.SetInt(1);
    wizard->SetList()->GetEventHandler()->ProcessEvent(toggled);
    Settle(wizard);
    Screenshot(wizard, "conf/restore/system-state-sets");

    // Going on: the writer failure is asked about, the request written, the sets staged.
    Next(wizard);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_NE(asked[0].find("[VSS] Registry"), wxString::npos);
    ASSERT_TRUE(PumpUntil([&] { return sent.size() >= 4; }, "the sets' staging request"));
    EXPECT_EQ(sent[3].text, wxString(kFolder) + "\n5\n7");
    EXPECT_GE(wizard->RequestId(), 0);
    Answer(0, 2, kFolder);
    ASSERT_TRUE(PumpUntil([&] { return ShownProgress() != nullptr; }, "the staging dialog"));
    Settle(ShownProgress());
    Screenshot(ShownProgress(), "conf/restore/system-state-staging");
    EXPECT_EQ(wizard->GetCurrentPage(), wizard->SetsPage()) << "until the staging restore ends";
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
    Tell(PipeMessage(Id::QM_VSS_RESTORE_PROGRESS, std::uint64_t{40}));
    wxGauge* gauge = wizard->Gauge();
    ASSERT_TRUE(PumpUntil([&] { return gauge->GetValue() == 40; }, "the gauge at 40"));
    Settle(wizard);
    Next(wizard);
    EXPECT_EQ(wizard->GetCurrentPage(), wizard->ProgressPage()) << "only the restore's end leaves";
    Screenshot(wizard, "conf/restore/system-state-progress");
    {
        VssRestoreDatabase records;
        records.FinishVssRestore({{5, 2, 0, 0x1}, {7, 1, -7, 0x2}}, wizard->RequestId(), 0);
    }
    Tell(PipeMessage(Id::QM_FINISH_VSS_RESTORE));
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

TEST(SystemStateWizard, AFolderThatIsNoStagingFolderIsRefusedAndThePageStays) {
    testing_support::TempDir root;
    ::setenv(platform::kLocationRootVariable, root.path().c_str(), 1);
    delete wxLog::SetActiveTarget(new wxLogStderr);
    ASSERT_TRUE(CheckStateDb());
    std::vector<PipeMessage> sent;
    SystemStateWizard* wizard = NewWizard(-1, sent);
    std::vector<wxString> told;
    AlertBox::SetAnswerForTesting([&](AlertBox& box) {
        told.push_back(box.Message());
        Settle(&box);
        Screenshot(&box, told.size() == 1 ? "conf/restore/system-state-no-staging-folder"
                                          : "conf/restore/system-state-refused");
        return wxID_OK;
    });
    wizard->Start();
    wizard->EarlierFolderRadio()->SetValue(true);
    wxCommandEvent chosen(wxEVT_RADIOBUTTON, wizard->EarlierFolderRadio()->GetId());
    chosen.SetInt(1);
    wizard->EarlierFolderRadio()->GetEventHandler()->ProcessEvent(chosen);
    EXPECT_TRUE(wizard->FolderText()->IsEnabled());
    wizard->FolderText()->SetValue("/home/someone/planted");
    Next(wizard);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].text, "/home/someone/planted");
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

}  // namespace

int main(int argc, char** argv) {
    return brelloc::guitesting::RunWindowTests(argc, argv, "SystemStateWizard", g_longestStall);
}
