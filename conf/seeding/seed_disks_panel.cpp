/*
 * Keeps a list of attached seeding disks in step with the service over an asynchronous pipe.
 * Requests go out through the supplied send function and answers come back through the listener,
 * which refills the list or completes a pending choice. The stored completion callback doubles as
 * the flag that a choice is out, so one choice at most runs at a time. A new list is requested on
 * construction, on a mount change and on reconnection.
 */
#include "conf/seeding/seed_disks_panel.h"

#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/timer.h>

#include "conf/controls/seed_device_list.h"
#include "conf/options/pipe_listener.h"
#include "conf/seeding/seeding_logic.h"
#include "platform/volumes.h"
#include "service/branding/branding.h"

namespace brelloc::conf {

namespace {

// How often the panel looks for a disk mounted or unmounted (a look costs no wait).
constexpr int kMountCheckMs = 1000;

wxString ProductName() {
    const wxString text = Branding::GetText(1002);
    return text.empty() ? wxString("Backup") : text;
}

}  // namespace

wxString SeedIntroText(bool disksListed) {
    return disksListed ? wxString::Format(
                             "Choose the disks %s writes your first backup to. Once it is "
                             "written, ship them; your files then reach your account "
                             "without a long upload.",
                             ProductName())
                       : wxString::Format(
                             "%s can write your first backup to a disk that you ship, "
                             "instead of uploading it. Attach a seeding disk to use it.",
                             ProductName());
}

// Follows the mount table on a timer while the panel lives; a change asks for the list again.
class SeedDisksPanel::MountChanges : public wxTimer {
public:
    // The timer starts at once but ticks only while an event loop runs. The panel owns this
    // object, so the reference stays valid for the timer's life.
    explicit MountChanges(SeedDisksPanel& panel) : m_panel(panel) { Start(kMountCheckMs); }
    void Notify() override {
        if (m_watch.changed()) {
            m_panel.AskForDisks();
        }
    }

private:
    SeedDisksPanel& m_panel;
    platform::MountTableWatch m_watch;
};

SeedDisksPanel::SeedDisksPanel(wxWindow* parent, Send send, const std::vector<wxString>& notes)
    : wxPanel(parent, wxID_ANY), m_send(std::move(send)) {
    auto* column = new wxBoxSizer(wxVERTICAL);
    m_intro = new wxStaticText(this, wxID_ANY, SeedIntroText(false), wxDefaultPosition,
                               wxDefaultSize, 0, "intro");
    m_intro->Wrap(440);
    column->Add(m_intro, 0, wxEXPAND | wxBOTTOM, 12);
    m_list = new SeedDeviceList(this);
    m_list->SetMinSize(wxSize(440, 120));
    // The mount path tells two disks of the same label apart: room for it.
    m_list->SetColumnWidth(0, 270);
    m_list->SetColumnWidth(1, 166);
    column->Add(m_list, 1, wxEXPAND | wxBOTTOM, 12);
    for (const wxString& note : notes) {
        auto* text =
            new wxStaticText(this, wxID_ANY, note, wxDefaultPosition, wxDefaultSize, 0, "note");
        text->Wrap(440);
        column->Add(text, 0, wxEXPAND | wxBOTTOM, 6);
    }
    SetSizer(column);
    // Both callbacks capture the panel, so the listener is created after the widgets they touch
    // and is the first thing the destructor releases.
    m_listener = std::make_unique<PipeListener>(
        [this](const pipe::PipeMessage& message) { OnMessage(message); },
        [this](bool connected) { OnConnection(connected); });
    m_mounts = std::make_unique<MountChanges>(*this);
    // The result can be ignored: if the service is not reached yet, OnConnection asks again once
    // it is.
    AskForDisks();
}

SeedDisksPanel::~SeedDisksPanel() {
    m_listener.reset();
    m_mounts.reset();
}

bool SeedDisksPanel::AskForDisks() {
    // True means only that the request went out; the disks arrive later in OnMessage. An empty
    // send function counts as unreachable instead of throwing.
    return m_send && m_send(pipe::PipeMessage(pipe::PipeMessageId::QM_GET_SEED_DEVICES));
}

std::vector<wxString> SeedDisksPanel::Checked() const {
    return m_list->ChosenPaths();
}

void SeedDisksPanel::Choose(const std::vector<wxString>& drives,
                            std::function<void(std::uint32_t)> done) {
    if (m_done) {
        return;
    }
    // Stored before sending, so that whatever ends the request finds a callback to complete. A
    // failed send completes it right here, inside the caller's own call.
    m_done = std::move(done);
    if (!m_send || !m_send(pipe::PipeMessage(pipe::PipeMessageId::QM_SELECT_SEED_DEVICES,
                                             pipe::FormatSeedDrives(drives)))) {
        Finish(kSeedServiceUnreachable);
    }
}

void SeedDisksPanel::Finish(std::uint32_t code) {
    // Clears the member before calling, so Choosing() is already false inside the callback and it
    // may start another choice. A second Finish for the same request finds nothing to call.
    auto done = std::move(m_done);
    m_done = nullptr;
    if (done) {
        done(code);
    }
}

void SeedDisksPanel::OnMessage(const pipe::PipeMessage& message) {
    using Id = pipe::PipeMessageId;
    if (message.id == Id::QM_GET_SEED_DEVICES) {
        m_disks = pipe::ParseSeedDeviceRows(message.text);
        // The current checks are read before SetDevices replaces the rows. m_filled is still false
        // for the first answer only; even an empty first list sets it, so a disk attached
        // afterwards is treated as part of a later answer.
        m_list->SetDevices(SeedListRows(m_disks, m_list->ChosenPaths(), m_filled));
        m_filled = true;
        m_intro->SetLabel(SeedIntroText(!m_disks.empty()));
        m_intro->Wrap(440);
        Layout();
        if (m_listed) {
            m_listed();
        }
    } else if (message.id == Id::QM_REQUEST_RESULT &&
               message.value == pipe::toU32(Id::QM_SELECT_SEED_DEVICES) && m_done) {
        // Results carry the id of the request they answer in value and the outcome in int1, where
        // 0 is success. Without a pending choice the result is ignored.
        Finish(message.int1);
    }
}

void SeedDisksPanel::OnConnection(bool connected) {
    if (connected) {
        AskForDisks();  // the service restarted: the disks may have changed meanwhile
    } else if (m_done) {
        // A lost connection ends the pending choice with an error, so the caller is not left
        // waiting for an answer.
        Finish(kSeedServiceUnreachable);
    }
}

}  // namespace brelloc::conf
