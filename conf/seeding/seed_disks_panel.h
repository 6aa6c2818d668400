// The seeding disks as the wizard's page and the seeding dialog show them: a text that says
// what seeding does, the list of attached seeding disks (asked of the service, which alone can
// read the disks' labels) and notes below it. The list follows the disks as they come and go:
// a change of the mount table or a reconnection asks again, keeping the user's checks.
//
// Choosing hands the checked disks to the service, which marks each with its seeding id and
// records them as this machine's seeding targets; the answer comes back through the
// application's pipe events and is dropped once the panel is gone. GUI thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <wx/panel.h>

#include "service/pipe/pipe_message.h"
#include "service/pipe/seed_devices.h"

class wxStaticText;

namespace brelloc::conf {

class PipeListener;
class SeedDeviceList;

class SeedDisksPanel : public wxPanel {
public:
    using Send = std::function<bool(const pipe::PipeMessageBase&)>;

    // `notes`: the texts under the list, one static text each.
    SeedDisksPanel(wxWindow* parent, Send send, const std::vector<wxString>& notes);
    ~SeedDisksPanel() override;

    // Asks the service for the attached disks again (the first answer checks every disk, later
    // ones keep the checks); false when the service is not reached.
    bool AskForDisks();
    // The service's last list, and the disks checked in it.
    const std::vector<pipe::SeedDeviceRow>& Disks() const { return m_disks; }
    std::vector<wxString> Checked() const;
    // Called after each list the service sent.
    void OnListed(std::function<void()> listed) { m_listed = std::move(listed); }

    // Hands `drives` to the service; `done` gets 0 or the failure's code (see seeding_logic.h).
    // A second call while one is out is ignored.
    void Choose(const std::vector<wxString>& drives, std::function<void(std::uint32_t)> done);
    bool Choosing() const { return static_cast<bool>(m_done); }

    SeedDeviceList* List() const { return m_list; }
    wxStaticText* Intro() const { return m_intro; }

private:
    void OnMessage(const pipe::PipeMessage& message);
    void OnConnection(bool connected);
    void Finish(std::uint32_t code);

    Send m_send;
    wxStaticText* m_intro = nullptr;
    SeedDeviceList* m_list = nullptr;
    std::vector<pipe::SeedDeviceRow> m_disks;
    bool m_filled = false;
    std::function<void()> m_listed;
    std::function<void(std::uint32_t)> m_done;
    class MountChanges;
    std::unique_ptr<MountChanges> m_mounts;
    // Last: unbound first, so that no answer reaches a panel being destroyed.
    std::unique_ptr<PipeListener> m_listener;
};

// The intro above the list: what seeding is, or how to choose once disks are listed.
wxString SeedIntroText(bool disksListed);

}  // namespace brelloc::conf
