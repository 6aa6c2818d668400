// The reader of saved writer metadata documents: the XML a backup keeps per writer as
// "VSS/<writer id>/WriterMetadata.xml", read back into a writer record for a restore or for the
// information dump.
//
// The document is outside input. It is read by the project's bounded XML parser; any markup
// declaration ("<!": a DOCTYPE, an entity declaration, a comment, a CDATA section) refuses the
// whole document, and references other than the five predefined entities and character
// references are refused, so no entity is ever expanded and nothing outside the text is read.
// Documents larger than kMaxWriterDocumentBytes are refused unread.
//
// Elements read (others are skipped with their content): WRITER_METADATA holding
// IDENTIFICATION (writerId, instanceId, friendlyName, usage, dataSource), EXCLUDE_FILES,
// BACKUP_LOCATIONS with FILE_GROUP and DATABASE components (logicalPath, componentName, caption,
// restoreMetadata, notifyOnBackupComplete, selectable) and their FILE_LIST, DATABASE_FILES and
// DATABASE_LOGFILES descriptors (path, filespec, alternatePath, recursive), and RESTORE_METHOD
// (method, service, userProcedure, writerRestore, rebootRequired) with its
// ALTERNATE_LOCATION_MAPPING descriptors. Enumerated values are their names or numbers;
// booleans "yes"/"no" (or "true"/"false", "1"/"0").
//
// Pure functions; nothing throws but std::bad_alloc.
#pragma once

#include <cstddef>
#include <string>

#include <wx/string.h>

#include "service/snapshot/writer_metadata.h"

inline constexpr std::size_t kMaxWriterDocumentBytes = 16 * 1024 * 1024;

// Reads one document into `writer`. False with `why` set when the document is refused or names
// no usable writer (no valid writer id; exclude files or components reported and none
// readable); descriptors or components that cannot be read are left out with a warning.
bool ParseWriterDocument(const std::string& xml, WriterRecord& writer, wxString& why);

// Appends the writer of a saved document to `writers`; false (logged) when it is refused.
bool LoadWriterDocument(WriterSet& writers, const std::string& xml);

// A GUID text with or without braces, in any case, as lower case without braces; empty when
// the text is no GUID.
wxString NormalizeGuidText(const wxString& text);
