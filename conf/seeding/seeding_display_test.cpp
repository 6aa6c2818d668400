// Seeding by shipped disk on a virtual display, against the real service and the test services
// with an account that seeds: the wizard's seeding page ends the set-up with the checked disks
// recorded by the service, the disk choice dialog follows disks that come and go, and the
// suggestion dialog shows its estimate. Folders stand in for the seeding disks (the platform
// layer's test volumes: a test cannot mount a labelled disk without root). Screenshots go to
// screenshots/conf/seeding/ of the build folder. Runs as a user other than root.
#include <unistd.h>

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <wx/app.h>
#include <wx/button.h>
#include <wx/evtloop.h>
#include <wx/init.h>
#include <wx/log.h>
#include <wx/radiobut.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "conf/app/conf_app.h"
#include "conf/controls/seed_device_list.h"
#include "conf/seeding/seed_dialogs.h"
#include "conf/seeding/seed_disks_panel.h"
#include "conf/wizard/config_wizard.h"
#include "conf/wizard/seeding_page.h"
#include "gui/testing/display.h"
#include "gui/testing/program_service.h"
#include "gui/widgets/stall_probe.h"
#include "service/branding/branding.h"
#include "service/settings/statesettings.h"
#include "testing/support/beside_program.h"
#include "testing/support/service_run.h"
#include "testing/support/testing.h"

namespace {

namespace fs = std::filesystem;
using brelloc::conf::ConfApp;
using brelloc::conf::ConfigWizard;
using brelloc::conf::SeedDisksPanel;
using brelloc::conf::SeedingPage;
using brelloc::conf::SeedPromotionDialog;
using brelloc::conf::SeedSelectDialog;
using brelloc::conf::WizardPage;
using brelloc::guitesting::PumpUntil;
using brelloc::guitesting::Screenshot;
using brelloc::guitesting::Settle;
using testing_support::readWhole;
using testing_support::writeWhole;

// The branding bundle's seeding label (its text 21160), which the service looks for.
constexpr const char* kSeedingLabel = "PelkCorvane";

std::chrono::milliseconds g_longestStall{0};

wxArrayString Ids(const std::vector<std::string>& ids) {
    wxArrayString out;
    for (const std::string& id : ids) {
        out.Add(wxString::FromUTF8(id));
    }
    return out;
}

void Press(wxWindow* button) {
    ASSERT_NE(nullptr, button);
    wxCommandEvent event(wxEVT_BUTTON, button->GetId());
    event.SetEventObject(button);
    button->GetEventHandler()->ProcessEvent(event);
}

void Type(wxWindow* parent, const char* name, const wxString& text) {
    auto* box = dynamic_cast<wxTextCtrl*>(wxWindow::FindWindowByName(name, parent));
    ASSERT_NE(nullptr, box) << name;
    box->SetValue(text);
}

// The rows of a disk list: (mount path, checked).
std::vector<std::pair<std::string, bool>> Rows(const SeedDisksPanel& panel) {
    std::vector<std::pair<std::string, bool>> rows;
    const auto& disks = panel.Disks();
    for (long row = 0; row < panel.List()->GetItemCount(); ++row) {
        rows.emplace_back(
            row < static_cast<long>(disks.size()) ? disks[row].drive.utf8_string() : std::string(),
            panel.List()->IsItemChecked(row));
    }
    return rows;
}

class Seeding : public brelloc::guitesting::ProgramWithService {
protected:
    Seeding() : ProgramWithService(BRELLOCSVC_PATH, "", "\"seeding\": true") {}

    // The disks the service finds: the folders given, with the seeding label, and `other`
    // with another label (never listed).
    void Attach(const std::vector<const testing_support::TempDir*>& disks) {
        std::string lines = "Other\t" + other.path().string() + "\n";
        for (const auto* disk : disks) {
            lines += std::string(kSeedingLabel) + "\t" + disk->path().string() + "\n";
        }
        writeWhole(service->root() / "test-volumes", lines);
    }
    static std::string Drive(const testing_support::TempDir& disk) {
        return disk.path().string() + "/";
    }
    // The id the service wrote onto a disk for this machine.
    static std::string IdOn(const testing_support::TempDir& disk) {
        for (const auto& entry : fs::directory_iterator(disk.path())) {
            if (entry.path().extension() == ".seed") {
                std::string id = readWhole(entry.path() / "seed-dev.id");
                return id.empty() ? id : id.substr(0, id.size() - 1);
            }
        }
        return {};
    }

    ConfApp* StartProgram() {
        auto* app = new ConfApp;
        app->SetArgumentsForTesting({});
        EXPECT_TRUE(brelloc::guitesting::StartToolkit(app, "brellocconf"));
        EXPECT_TRUE(app->OnInit());
        // The bundle's texts (product name, size units), as the installed program has them
        // beside it.
        const char* source = std::getenv("BRELLOC_SOURCE_DIR");
        EXPECT_TRUE(source != nullptr &&
                    Branding::LoadFrom(fs::path(source) / "branding" / "oem.dat"));
        return app;
    }
    void EndProgram(ConfApp* app) {
        g_longestStall = std::max(g_longestStall, app->Probe().Longest());
        app->Quit();
        EXPECT_EQ(0, app->OnExit());
        wxEntryCleanup();
    }

    testing_support::TempDir first;
    testing_support::TempDir second;
    testing_support::TempDir other;
};

class SeedingWizard : public Seeding {};

TEST_F(SeedingWizard, EndsOnTheSeedingPageAndTheDialogFollowsTheDisks) {
    Attach({&first});
    service->Start();
    ConfApp* app = StartProgram();
    {
        wxEventLoop loop;
        wxEventLoopActivator active(&loop);
        brelloc::guitesting::AlertAnswers boxes({}, "conf/seeding/alert", wxID_OK);
        ASSERT_TRUE(PumpUntil([&] { return app->Wizard() != nullptr && app->Connected(); },
                              "the wizard of a machine not set up"));
        ConfigWizard* wizard = app->Wizard();
        Type(wizard, "user", "demo@example.com");
        Type(wizard, "password", "demo");
        Press(wizard->FindWindow(wxID_FORWARD));
        // An account that seeds asks for the key on a page of its own.
        ASSERT_TRUE(
            PumpUntil([&] { return wizard->Current() != WizardPage::SignIn && !wizard->Busy(); },
                      "the sign-in"));
        ASSERT_EQ(WizardPage::Encryption, wizard->Current());
        auto* custom =
            dynamic_cast<wxRadioButton*>(wxWindow::FindWindowByName("customtext", wizard));
        ASSERT_NE(nullptr, custom);
        custom->SetValue(true);
        Type(wizard, "keytext", "correct horse battery staple");
        Type(wizard, "keyconfirm", "correct horse battery staple");
        auto* page = static_cast<SeedingPage*>(wizard->Page(WizardPage::Seeding));
        ASSERT_TRUE(PumpUntil([&] { return wizard->Conditions().seedingOffered; },
                              "the seeding disk listed"));
        Press(wizard->FindWindow(wxID_FORWARD));  // the key's confirmation answered OK
        ASSERT_EQ(WizardPage::Seeding, wizard->Current());
        EXPECT_EQ(Rows(*page->Disks()),
                  (std::vector<std::pair<std::string, bool>>{{Drive(first), true}}));
        EXPECT_EQ("Finish", wxStripMenuCodes(wizard->FindWindow(wxID_FORWARD)->GetLabel()));
        Settle(wizard);
        Screenshot(wizard, "conf/seeding/wizard-page");

        // Nothing checked: asked for a disk, and the page stays.
        page->Disks()->List()->CheckItem(0, false);
        const std::size_t before = boxes.asked.size();
        Press(wizard->FindWindow(wxID_FORWARD));
        ASSERT_EQ(before + 1, boxes.asked.size());
        EXPECT_TRUE(boxes.asked.back().Contains("at least one disk"));
        EXPECT_EQ(WizardPage::Seeding, wizard->Current());
        EXPECT_TRUE(StateSettings::GetDataSeedTarget().empty());

        // Checked: the service marks the disk, and the set-up ends in the main window.
        page->Disks()->List()->CheckItem(0, true);
        Press(wizard->FindWindow(wxID_FORWARD));
        ASSERT_TRUE(PumpUntil([&] { return app->Wizard() == nullptr; }, "the set-up's end"))
            << page->Status()->GetLabel();
        EXPECT_FALSE(app->StartingBackup()) << "seeding opens the main window instead";
        EXPECT_TRUE(StateSettings::GetConfigured());
        const std::string firstId = IdOn(first);
        ASSERT_FALSE(firstId.empty());
        EXPECT_EQ(StateSettings::GetDataSeedTarget(), Ids({firstId}));
        EXPECT_TRUE(IdOn(other).empty());

        // The disk choice from the command line: the disk already chosen is listed checked.
        SeedSelectDialog dialog(
            [app](const auto& message) { return app->SendPipeMessage(message); });
        dialog.Show();
        SeedDisksPanel* disks = dialog.Disks();
        ASSERT_TRUE(
            PumpUntil([&] { return disks->List()->GetItemCount() == 1; }, "the disk listed"));
        // A second disk arrives: listed unchecked, the first keeps its check.
        Attach({&first, &second});
        disks->AskForDisks();  // what a change of the mount table does
        ASSERT_TRUE(PumpUntil([&] { return disks->List()->GetItemCount() == 2; },
                              "the second disk listed"));
        EXPECT_EQ(Rows(*disks), (std::vector<std::pair<std::string, bool>>{
                                    {Drive(first), true}, {Drive(second), false}}));
        Settle(&dialog);
        Screenshot(&dialog, "conf/seeding/select-dialog");

        // Nothing checked: asked again, the dialog stays.
        disks->List()->CheckItem(0, false);
        dialog.Choose();
        EXPECT_TRUE(dialog.IsShown());
        EXPECT_TRUE(boxes.asked.back().Contains("at least one disk"));

        // The first disk gone while the dialog is open: the service refuses it, and says so.
        disks->List()->CheckItem(0, true);
        Attach({&second});
        dialog.Choose();
        ASSERT_TRUE(PumpUntil([&] { return !disks->Choosing(); }, "the refusal"));
        EXPECT_TRUE(dialog.IsShown());
        EXPECT_TRUE(dialog.Status()->GetLabel().Contains("no longer attached"));
        EXPECT_EQ(StateSettings::GetDataSeedTarget(), Ids({firstId}));
        Settle(&dialog);
        Screenshot(&dialog, "conf/seeding/select-dialog-refused");

        // Both disks: each keeps or gets its id, and both are the targets.
        Attach({&first, &second});
        disks->AskForDisks();
        ASSERT_TRUE(PumpUntil([&] { return disks->Disks().size() == 2; }, "both disks listed"));
        disks->List()->CheckItem(0, true);
        disks->List()->CheckItem(1, true);
        dialog.Choose();
        ASSERT_TRUE(PumpUntil([&] { return !dialog.IsShown(); }, "the choice taken"))
            << dialog.Status()->GetLabel();
        EXPECT_EQ(IdOn(first), firstId);
        const std::string secondId = IdOn(second);
        ASSERT_FALSE(secondId.empty());
        EXPECT_EQ(StateSettings::GetDataSeedTarget(),
                  Ids({std::min(firstId, secondId), std::max(firstId, secondId)}));
        EXPECT_FALSE(StateSettings::GetSeedFull());
    }
    EndProgram(app);
}

// A process starts the program once (the toolkit's thread module is not made twice).
class SeedingDialogs : public Seeding {};

TEST_F(SeedingDialogs, WithoutADiskAndTheSuggestion) {
    Attach({});
    ASSERT_TRUE(StartSignedIn());
    ConfApp* app = StartProgram();
    {
        wxEventLoop loop;
        wxEventLoopActivator active(&loop);
        brelloc::guitesting::AlertAnswers boxes({}, "conf/seeding/alert-empty", wxID_OK);
        ASSERT_TRUE(PumpUntil([&] { return app->Connected(); }, "the connection"));
        SeedSelectDialog dialog(
            [app](const auto& message) { return app->SendPipeMessage(message); });
        int listed = 0;
        dialog.Disks()->OnListed([&] { ++listed; });
        dialog.Show();
        ASSERT_TRUE(dialog.Disks()->AskForDisks());
        ASSERT_TRUE(PumpUntil([&] { return listed > 0; }, "the empty list"));
        EXPECT_EQ(0, dialog.Disks()->List()->GetItemCount());
        EXPECT_TRUE(dialog.Disks()->Intro()->GetLabel().Contains("Attach a seeding disk"));
        Settle(&dialog);
        Screenshot(&dialog, "conf/seeding/select-dialog-empty");
        dialog.Choose();
        EXPECT_EQ(1u, boxes.asked.size());
        EXPECT_TRUE(dialog.IsShown());
        dialog.Hide();

        // 0 bytes still shows both figures.
        for (const auto& [bytes, seconds, name] :
             std::vector<std::tuple<std::uint64_t, std::uint64_t, const char*>>{
                 {0, 0, "promotion-zero"}, {250ull << 30, 9 * 86400 + 3600, "promotion"}}) {
            SeedPromotionDialog promotion(nullptr, bytes, seconds);
            promotion.Show();
            EXPECT_FALSE(promotion.Estimate().empty());
            Settle(&promotion);
            Screenshot(&promotion, std::string("conf/seeding/") + name);
        }
    }
    EndProgram(app);
}

}  // namespace

int main(int argc, char** argv) {
    return brelloc::guitesting::RunWindowTests(argc, argv, nullptr, g_longestStall);
}
