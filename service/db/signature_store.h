// Where a file's delta signature is kept: the `rdiff` column of its file-state row. Older
// installations kept signatures beside the files in alternate data streams; files here have
// none, so there is nothing to read or delete there.
//
// The bytes read back are untrusted and go through ReadRdiffSignature (helpers/deltasignature.h).
// Nothing throws but bad_alloc; the calling thread's FileStates is used as it is.
#pragma once

#include <wx/mstream.h>
#include <wx/stream.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "service/db/file_states.h"
#include "service/db/manifest_entry.h"
#include "service/helpers/deltasignature.h"

// A stream over a copy of the stored signature; null when the file has none.
std::unique_ptr<wxInputStream> OpenSignatureStream(const PathString& file, FileStates& states);
// OpenSignatureStream, then ReadRdiffSignature with both sizes from the header.
bool ReadAdsSignature(const PathString& file, FileStates& states, SignatureHeader& header,
                      wxMemoryBuffer& digests);
// The stored signature as a stream to continue writing: its magic and header checked and read
// into `header`, the write position and `length` at 60 (after the header).
bool LoadSignatureForAppend(const PathString& file, std::int64_t& length, FileStates& states,
                            SignatureHeader& header, std::unique_ptr<wxMemoryOutputStream>& stream);
// Writes `header` over the stream's first header, stores the whole stream as the file's
// signature and then removes any older copies. False when the database refused it.
bool StoreSignature(wxMemoryOutputStream& stream, const PathString& file, FileStates& states,
                    const SignatureHeader& header);
// Removes the signature copies kept beside the file by older versions: none exist here.
bool DeleteAdsSignature(const PathString& file);

// What keeps a stored signature from describing the manifest's version `entry`: one line per
// differing field of the header ("<field> rdiffheader = <signature's>, manifest = <entry's>",
// the digest as 40 lower-case hexadecimal digits); empty when backup time, size, modification
// time, patch size and digest all agree. Digests of another version would mark the wrong ranges.
std::vector<std::string> SignatureConflicts(const SignatureHeader& header,
                                            const ManifestEntry& entry);
