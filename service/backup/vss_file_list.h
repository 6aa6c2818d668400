// The list of the files of every shadow-copy set's writer components, kept in the scan cache so
// that the configuration program can show and size those sets. Built outside a job by the
// service's VSS-file-list thread, and by a job when the state asks for it.
//
// Linux has no live writers: the requester knows none, so no set is added and the list is
// emptied of nothing; writer records from elsewhere (saved documents) are listed the same way.
// Nothing throws but std::bad_alloc.
#pragma once

#include <functional>

#include "service/db/set_contents.h"
#include "service/job/scan_data.h"
#include "service/snapshot/writer_metadata.h"

class ConfigurationStore;

// Writes the list from the components of `writers` that were added, filed under the set that
// asks for each (the component itself, or its whole writer); nothing when `stopping` turns
// true. Files are found on the live file system below each descriptor's folder, links never
// followed, the writer's exclude files left out.
void CollectVssSetFiles(SetContents& cache, const WriterSet& writers,
                        const ConfigurationStore& store, const std::function<bool()>& stopping);

// The files of every selected component, under the index of the set that asks for it, each
// read where `readPathOf` maps its live folder (the snapshot's path); for the backup job.
void CollectSelectedComponentFiles(const WriterSet& writers, const ConfigurationStore& store,
                                   const std::function<wxString(const wxString&)>& readPathOf,
                                   VssComponentFileMap& files);

// The whole build; true when a list was written. `onlyIfWritersChanged`: only when the
// writers' sets changed.
bool BuildVssFileList(bool onlyIfWritersChanged);
