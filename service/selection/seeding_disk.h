// Seeding disks: locally attached disks, recognised by their volume label, to which a first
// backup is written and then shipped. Each machine that seeds to a disk has its own folder on
// it, named by the machine's container id: "<mount path><container>.seed", holding "dat" (the
// seeded data), "seed-dev.id", "client.ver" and "site" (one line each, UTF-8, ending in a line
// feed).
//
// A drive here is a mount path ending in "/". Everything on the disk is reached through an
// open folder, never following a link and never leaving the disk's device (see
// platform/anchoredfolder.h): the disk is outside data, and the service runs as root.
//
// Failures are reported by the result (false or empty text) and one toolkit log line; nothing
// throws. The container id and the site come from the state settings (`StateSettings::Init`
// must have run). Any thread may call these functions.
#pragma once

#include <wx/string.h>

#include <cstdint>
#include <vector>

struct SeedDevice {
    wxString drive;                // mount path, ending in "/"
    wxString label;                // the volume label (the seeding label)
    std::uint64_t totalBytes = 0;  // 0 unless free space was asked for
    std::uint64_t freeBytes = 0;
};

// The label that marks a seeding disk: the branded text set at start-up, else "PelkCorvane".
wxString SeedingLabel();
void SetSeedingLabel(const wxString& label);

wxString GetSeedMachineDir(const wxString& drive);
bool CreateSeedMachineDirs(const wxString& drive);
bool WriteSeedDeviceId(const wxString& drive, const wxString& id);
wxString ReadSeedDeviceId(const wxString& drive);
// `version` is the client's version as four numbers joined with ".".
bool WriteSeedClientVersion(const wxString& drive, const wxString& version);
bool WriteSeedSite(const wxString& drive);
wxString FindSeedDeviceById(const wxString& id);
bool DeleteSeedMachineFiles(const wxString& drive);
// The attached seeding disks in mount-table order: a fixed or removable (not floppy) volume
// whose label equals the seeding label exactly and whose file system is a local disk one; then,
// in tests, the folders of platform::testVolumes() that carry the label.
void DetectSeedDevices(std::vector<SeedDevice>& devices, bool skipSystemDisks, bool withFreeSpace);
// True for the volume of "/" and for a volume that holds active swap.
bool IsSystemOrPagingDisk(const wxString& drive);
