// The wizard's seeding page: the attached seeding disks, every one checked at first. It is
// offered (as the last page) while the sign-in switched seeding on and a seeding disk is
// attached; its list follows the disks as they come and go. Finish takes the checked disks
// (nothing checked asks for a disk and stays); the wizard's apply hands them to the service,
// which marks them and records them as this machine's seeding targets, once the key and the
// configuration are settled: a failed apply records no disk.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "conf/wizard/config_wizard.h"

class wxStaticText;

namespace brelloc::conf {

class SeedDisksPanel;
class wxWrappingSizer;

class SeedingPage : public WizardPagePanel {
public:
    explicit SeedingPage(ConfigWizard* wizard);

    // The sign-in's seeding mode (0: no seeding).
    void SetSeedingMode(std::uint8_t mode);
    SeedDisksPanel* Disks() const { return m_disks; }
    wxStaticText* Status() const { return m_status; }

    // The disks taken at Finish, handed to the service; `done` gets whether it recorded them
    // (a failure is shown on the page).
    void Record(std::function<void(bool)> done);

    bool LeaveForward() override;
    void Entered() override;

private:
    void UpdateOffer();

    SeedDisksPanel* m_disks = nullptr;
    wxStaticText* m_status = nullptr;
    wxWrappingSizer* m_statusRow = nullptr;
    std::uint8_t m_mode = 0;
    std::vector<wxString> m_chosen;  // the disks checked at Finish
};

}  // namespace brelloc::conf
