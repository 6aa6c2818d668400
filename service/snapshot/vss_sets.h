// The predefined backup sets of the snapshot writers the service knows: one set per writer, or
// one per selectable component for writers whose components are chosen one by one. Each set
// names its writer (or component) as "VSS/<writer id>/*" (or "VSS/<writer id>/<component>")
// in its component tree, and its name begins with "[VSS] ", which marks shadow-copy sets.
//
// Linux has no live writers, so a backup finds none to offer sets for; the sets come only
// from writer records read elsewhere (saved documents). Nothing throws but std::bad_alloc.
#pragma once

#include <wx/string.h>

#include "service/snapshot/writer_metadata.h"

class ConfigurationStore;

// The row of a known writer, or -1.
int KnownWriterIndex(const wxString& writerId);
// The id of a component's set: the writer id's bytes in their in-memory order, combined by
// exclusive or with the MD5 of the component name's UTF-16LE code units.
wxString ComponentSetId(const wxString& writerId, const wxString& componentName);
// "[VSS] " + the branding text, then " - " + the suffix when there is one.
wxString VssSetName(unsigned textId, const wxString& suffix, const std::string& language = {});
// The name a component's set shows: its caption, or for a GUID-named component its logical
// path, else its name.
wxString ComponentDisplayName(const WriterComponent& c);

bool AddWriterSet(ConfigurationStore& store, int row);
bool AddComponentSet(ConfigurationStore& store, int row, const wxString& componentName,
                     const wxString& displayName);
bool IsVssSetSelected(const wxString& writerId, const ConfigurationStore& store);

// Adds the missing sets for the known writers among `writers`; true when one was added.
bool EnsureVssBackupSets(const WriterSet& writers, ConfigurationStore& store);
