// TempStream: a new temporary file, open for reading and writing as a FileStream.
//
// The file is created in one step under a fresh name (`prefix` followed by eight hexadecimal
// digits and ".tmp"), exclusively and readable by its owner only, and the stream keeps that
// very file open: no other process can slip a file or link in under the name. With
// `deleteOnClose` the name is removed when the handle is closed (by the stream, or at
// destruction; a crash leaves the file).
//
// Where: an absolute prefix ("/var/tmp/x") names its folder itself. Otherwise the folder is the
// variable "veltan.tempdir" or, when that is blank, the system's temporary folder ($TMPDIR or
// /tmp), and a prefix with a '/' appends what comes before its last '/' to that folder as it is
// (no separator added). A missing folder is created, level by level, and the creation tried
// once more.
//
// Ownership, threads, I/O manager and scheduler: as FileStream; path() gives the file's path.
//
// Throws: the exception that the last error maps to (that of the creation, or of making a
// missing folder), with errinfo_api_function "GetTempFileNameW", after a log line at ERROR;
// InvalidUnicodeException for a prefix or folder that is not UTF-8.
#pragma once

#include <memory>
#include <string>

#include "veltan/streams/file.h"

namespace Veltan {

class TempStream : public FileStream {
public:
    using ptr = std::shared_ptr<TempStream>;

    TempStream(const std::string& prefix, bool deleteOnClose, IOManager* ioManager = nullptr,
               Scheduler* scheduler = nullptr);
};

}  // namespace Veltan
