// The shadow-copy information dump for support: every writer the requester knows, with its
// components, files and restore method, as text. The command line's "vssinfo" writes it to
// "vssinfo.txt" in the service's data folder (and shows it).
//
// Linux has no live writers, so the dump of this machine lists none; the text of saved or
// fixture writers is the same format. Nothing throws but std::bad_alloc.
#pragma once

#include <string>

#include "service/snapshot/writer_metadata.h"

// The dump's lines for `writers`, each ending in CR LF.
std::string FormatVssInfo(const WriterSet& writers);

// On a thread of its own, which the caller waits for: initialises a requester for backup and
// writes the dump of its writers to the data folder's "vssinfo.txt" (replaced whole: written
// beside it and renamed over it). False, leaving an earlier file as it was, when the requester
// could not be initialised or the file not written. `text` receives what was written.
bool RunVssInfoDump(std::string* text = nullptr);
