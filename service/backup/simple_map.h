// "simple.map": the listing of a backup's sets ("CATEGORIES": "<id>:<flags>|<name>") and of
// every selected file with the ids of the sets that select it ("FILES": "<path>|<id>,<id>").
// UTF-8, LF line ends, byte for byte as the restore programs read it. Written by the scan,
// uploaded with the job, deleted when the job ends.
//
// The file is written line by line into a new file that replaces the old one only when every
// byte was written: a failed write leaves no short listing to upload, and a job of many files
// holds no copy of the listing in memory. A path that a line cannot carry (a line feed in it,
// or a line over 64 KiB) is left out and logged. Job thread only.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <wx/string.h>

#include "service/job/scan_data.h"

class ConfigurationStore;
class VSSHelper;

// Hands the listing to `put` piece by piece, in order; stops when `put` answers false.
bool FormatSimpleMap(const ConfigurationStore& store, const SetMembershipMap& membership,
                     VSSHelper* snapshot, const wxString& installLanguage,
                     const std::function<bool(std::string_view)>& put);
// The text of the listing.
std::string FormatSimpleMap(const ConfigurationStore& store, const SetMembershipMap& membership,
                            VSSHelper* snapshot, const wxString& installLanguage);
// Writes `GetDataFilePath(5)`; false after logging "Failed to create simple.map".
bool WriteSimpleMap(const ConfigurationStore& store, const SetMembershipMap& membership,
                    VSSHelper* snapshot);
