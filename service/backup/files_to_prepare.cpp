/*
 * Decides for each file the scan found whether the job uploads it whole, uploads only its changed
 * blocks or leaves it out. The change log is read first and boiled down to sorted location hashes,
 * which the pass over the files then searches. Chosen files get a details row and a place in the
 * upload queue, while the estimate and the history totals grow in the caller's objects. The file
 * states are updated last, from the chosen files only, so a stopped pass leaves them alone.
 */
#include "service/backup/files_to_prepare.h"

#include <wx/log.h>
#include <wx/tokenzr.h>

#include <algorithm>
#include <functional>
#include <string_view>

#include "platform/errors.h"
#include "service/branding/branding.h"
#include "service/db/changed_files.h"
#include "service/db/file_states.h"
#include "service/db/history.h"
#include "service/db/invalid_files.h"
#include "service/db/sqlite_manifest.h"
#include "service/db/unchanged_pass.h"
#include "service/helpers/filetime.h"
#include "service/job/stopwatch.h"
#include "service/log/logbridge.h"
#include "service/pipe/pipe_message.h"
#include "service/pipe/pipe_thread.h"
#include "service/selection/configuration_store.h"
#include "service/selection/volume_location.h"
#include "service/settings/statesettings.h"

namespace {

using brelloc::pipe::PipeMessage;
using brelloc::pipe::PipeMessageId;

// Progress is optional: without a queue nothing is sent, and a push that throws is swallowed so
// that it cannot end the selection.
void PostSize(const SelectionInputs& in, std::uint64_t size) {
    if (!in.queue) {
        return;
    }
    try {
        in.queue->Push(PipeMessage(PipeMessageId::QM_CALCULATE_SIZE, size));
    } catch (const std::exception&) {
    }
}

// Filling `logged` and searching it must use this same hash. The device's part is multiplied
// before the XOR, so that swapping device and path gives another value and two equal strings do
// not cancel out to zero.
std::size_t LocationHash(const ChangedFilesDatabase::DeviceFile& location) {
    const std::hash<std::wstring_view> hash;
    const std::size_t device =
        hash(std::wstring_view(location.first.wc_str(), location.first.length()));
    return device * 0x9E3779B97F4A7C15ull ^
           hash(std::wstring_view(location.second.wc_str(), location.second.length()));
}

// Whether the manifest's version of the file found since its time `mtime` (seconds) is the one
// stored with `storedSize` and is not invalid, answered from the newest version the file
// states' pass noted in `record` when it could; the manifest is asked only for the rest.
bool IsStoredVersionCurrent(SqliteManifest& manifest, const wxString& full, std::int64_t mtime,
                            const BackupFileRecord& record, std::int64_t storedSize,
                            const DelimitedList& invalid, bool anyInvalid) {
    // A negative time means no newest version was noted for this file, so the manifest has to be
    // asked.
    if (record.newestTime < 0) {
        return manifest.IsVersionCurrent(full, mtime, storedSize, invalid);
    }
    if (record.newestSize != storedSize) {
        return false;
    }
    // A version is invalid by path and time together. With an empty list neither the path nor the
    // time text is built, which counts when every file is asked about.
    return !anyInvalid ||
           !invalid.Contains(full,
                             wxString::Format("%lld", static_cast<long long>(record.newestTime)));
}

}  // namespace

// Takes the last piece of the id that is not a placeholder and cuts two characters off each end:
// "xxDISKyy" gives "DISK". A piece of four characters or fewer gives an empty name, even when an
// earlier piece had given a longer one.
wxString DeviceIdDisplayName(const wxString& uniqueId) {
    wxString result;
    wxStringTokenizer pieces(uniqueId, "\\", wxTOKEN_STRTOK);
    while (pieces.HasMoreTokens()) {
        const wxString piece = pieces.GetNextToken();
        if (piece == "_:" || piece == "__NoDevId__" || piece == "__NoSN__" ||
            piece == "__NoVol__") {
            continue;
        }
        result = piece.length() > 4 ? piece.Mid(2, piece.length() - 4) : wxString();
    }
    return result;
}

// Returns 0 or the code of the last problem met, since each later one overwrites `result`. A
// problem does not end the pass; the other files are still chosen.
int GetFilesToPrepare(SelectionInputs& in) {
    Stopwatch pacing, database, total;
    std::uint64_t& estimate = *in.estimatedUploadSize;
    estimate = 0;
    HistoryEntry& history = *in.history;
    // Takes the same closing steps as the full pass, with an estimate of 0, a local size of 0 and
    // no pending files, so that what follows finds the same things done without a file being
    // looked at.
    if (in.unchanged) {
        // What the pass over every file found the last time, with the stores as they were.
        history.files += in.unchanged->files;
        history.size += in.unchanged->size;
        PostSize(in, estimate);
        if (in.setUpLocalBackup) {
            in.setUpLocalBackup(0);
        }
        in.fileStates->UpdateFromScan({});
        StateSettings::DeleteFileStatesInitialized();
        return 0;
    }
    JobFiles& chosen = *in.chosen;
    std::size_t stored = 0;
    {
        auto log = ScanPerformanceLog();
        VELTAN_LOG_DEBUG(log) << "BackupAgent::GetFilesToPrepare: backupFiles.count="
                              << in.files->size();
    }
    const bool trace = IsScanLogPathOfInterestSet();
    auto traceLog = ScanTraceLogger();

    // The selected files the change log holds operations of up to the reference time (a hash
    // of each location, sorted): any other file's operations amount to none, so only these
    // are looked up one by one. A hash two locations share only costs a lookup. The log holds
    // every change on the watched file systems, other programs' too: it is read a page at a
    // time and the operations of files the job does not select are cleared page by page, so
    // that a busy machine's log never sits in memory whole.
    std::vector<std::size_t> logged;
    // A log that could not be read whole names too few files: every patchable file is then
    // taken and compared with its stored signature (the full pass), none left out as unchanged.
    bool logUnread = false;
    {
        ChangedFilesDatabase changes;
        std::vector<ChangedFilesDatabase::DeviceFile> unselected;
        logUnread = !changes.VisitChangedFiles(
            in.referenceTime, ChangedFilesDatabase::kPageRows,
            [&](std::vector<ChangedFilesDatabase::DeviceFile>& page) {
                // The vector is reused from page to page, and its old elements were already handed
                // on for clearing.
                unselected.clear();
                for (auto& location : page) {
                    // Selected when the job holds it under any of its paths (a bind mount's
                    // too).
                    const std::vector<wxString> paths =
                        VolumeLocationHelper::GetPathsFromDevice(location);
                    if (std::any_of(paths.begin(), paths.end(), [&](const wxString& path) {
                            return in.files->count(InternedPath(path)) != 0;
                        })) {
                        logged.push_back(LocationHash(location));
                    } else {
                        unselected.push_back(std::move(location));
                    }
                }
                if (!unselected.empty() && in.clearUnselectedChanges) {
                    in.clearUnselectedChanges(unselected,
                                              in.clearUpTo > 0 ? in.clearUpTo : in.referenceTime);
                }
            });
        // The binary search in the file loop needs this order.
        std::sort(logged.begin(), logged.end());
    }
    VolumeLocationHelper::LocationCache locations;
    DelimitedList invalid;
    // An unreadable list does not stop the backup: the error is logged and the pass goes on with
    // what `invalid` holds.
    try {
        InvalidFilesHelper helper;
        helper.Get(invalid);
    } catch (const std::exception& e) {
        wxLogError("Error while getting invalid files list in backup agent: %s", e.what());
    }

    const bool anyInvalid = !invalid.GetAll(false).empty();
    int result = 0;
    std::uint64_t localTotal = 0;
    std::vector<FileStates::ScanRecord> pending;
    ChangedFilesDatabase changes;

    auto storeDetails = [&](const InternedPath&, const HistoryDetailsEntry& entry) {
        if (stored++ % 50000 == 0) {
            auto log = ScanPerformanceLog();
            VELTAN_LOG_DEBUG(log) << "MEMORY GetFilesToPrepare: CNT = " << stored - 1
                                  << " Mem= " << PrivateMegabytes() << "Meg";
        }
        // At most one size message each quarter of a second, however many files pass. It can lag
        // by a file, because whole files outside the delta branch join the estimate after this
        // call; the message after the loop carries the full sum.
        if (pacing.ElapsedSeconds() > 0.25) {
            PostSize(in, estimate);
            pacing.Start();
        }
        chosen.Put(entry);
    };

    for (const auto& [path, record] : *in.files) {
        // Leaves before the file states are updated, dropping `pending`. The 0 is also the value
        // of a pass without problems, so a caller must ask `stop` to tell the two apart.
        if (in.stop.Requested()) {
            return 0;
        }
        // The whole path only for the files that need it: a job with nothing changed asks
        // about every file and needs it for none.
        wxString whole;
        const auto full = [&]() -> const wxString& {
            if (whole.empty()) {
                whole = path.GetFullPath();
            }
            return whole;
        };
        if (IsJobServiceFileName(path)) {
            continue;
        }
        HistoryDetailsEntry entry;
        entry.path = path;
        // Gets a details row and a message but is neither queued nor counted in the history
        // totals, unlike an unreachable file below, which counts as a file but adds no size.
        if (IsPathNotStorable(path)) {
            entry.flags = details_flags::kNameNotStorable;
            storeDetails(path, entry);
            result = kNameNotStorable;
            wxLogWarning("Not backed up: the name cannot be stored (%s)", full());
            if (in.messages) {
                in.messages->push_back({kPathMessage, platform::ERROR_INVALID_NAME, full()});
            }
            continue;
        }
        if (in.unreachable && !in.unreachable->empty() &&
            IsPathUnderFolders(*in.unreachable, full())) {
            entry.flags = details_flags::kUnreachableShare;
            storeDetails(path, entry);
            history.files += 1;
            result = kUnreachable;
            continue;
        }
        const bool traced = trace && MatchesVerboseLogFile(full());
        if (traced) {
            VELTAN_LOG_WARN(traceLog)
                << "scanFile (" << full().utf8_string() << ").filestate=" << record.flags << ".";
        }
        // Whole seconds since 1970 from 100-nanosecond units: a time 25,000,000 units past the
        // Unix epoch gives 2, the fraction being dropped.
        const std::int64_t mtime =
            (record.mtime - static_cast<std::int64_t>(kFileTimeUnixEpoch)) / 10000000;
        const std::uint64_t size = static_cast<std::uint64_t>(record.size);
        // Counted before the choice is made, so the totals also cover files that are then left out
        // as unchanged.
        history.files += 1;
        history.size += record.size;
        entry.fileSize = record.size;
        entry.mtime = mtime;

        if (record.flags & file_flags::kStateDelta) {
            FileChange change;
            if (logUnread) {
                change.kind = FileChange::unknownRanges;
            } else if (!logged.empty()) {
                // With no change logged (no monitor, or nothing changed) no location is needed.
                const auto location = VolumeLocationHelper::GetVolumeLocation(full(), &locations);
                // A file whose hash is not in the log keeps `change` as it was constructed, which
                // saves a database query for each untouched file.
                if (std::binary_search(logged.begin(), logged.end(), LocationHash(location))) {
                    // A file's own reference time wins when there is one, and 0 counts as one;
                    // only a negative value falls back to the job's.
                    const std::int64_t own =
                        in.referenceTimeOf ? in.referenceTimeOf(full()) : std::int64_t{-1};
                    changes.GetFileChanges(location, change, own >= 0 ? own : in.referenceTime);
                }
            }
            if (traced) {
                VELTAN_LOG_WARN(traceLog) << "change event value = (" << change.kind << ","
                                          << change.blocks.size() << "," << change.size << ").";
            }
            bool whole = false;
            // No blocks and a size of -1 mean that the log knows of no change. The file is left
            // out unless the scan itself marked it changed; then the scan is believed, the file
            // goes whole and the history counts a recovered change.
            if (change.kind == FileChange::blocksOnly && change.blocks.empty() &&
                change.size == -1) {
                if (!(record.flags & file_flags::kChanged)) {
                    if (traced) {
                        VELTAN_LOG_WARN(traceLog) << "Neglect file.";
                    }
                    continue;
                }
                auto log = BackupLog();
                VELTAN_LOG_WARN(log)
                    << "File has changes that were not detected by the filter, performing full "
                       "backup:"
                    << full().utf8_string();
                history.changesRecovered += 1;
                StateSettings::SetLastChangesRecovered(GetUnixTimeMs() / 1000);
                whole = true;
            } else if (change.kind == FileChange::blocksOnly) {
                if (record.attributes & 0x4000) {
                    whole = true;
                } else {
                    entry.flags |= details_flags::kPatch;
                    // Three changed blocks make a patch of 3 * 4096 = 12288 bytes. A change of
                    // size alone has no blocks and gives a patch of 0 bytes, yet the file is still
                    // chosen.
                    entry.patchSize = static_cast<std::int64_t>(change.blocks.size()) * 4096;
                    estimate +=
                        EncryptedSize(static_cast<std::uint64_t>(entry.patchSize), in.blockSize);
                }
            } else if (change.kind == FileChange::gone) {
                if (traced) {
                    VELTAN_LOG_WARN(traceLog) << "Neglect file since it's marked DELETE in ops.";
                }
                continue;
            } else {
                // Covers unknownRanges too, so a log that could not be read whole sends the file
                // whole.
                whole = true;
            }
            if (whole) {
                entry.flags |= details_flags::kWhole;
                estimate += EncryptedSize(size, in.blockSize);
            }
            // The local total takes the full size even for a patch: a 10 MB file with three
            // changed blocks adds 10 MB here but only the encrypted size of 12288 bytes to the
            // estimate.
            localTotal += size;
            storeDetails(path, entry);
            chosen.Queue(static_cast<std::uint64_t>(entry.patchSize), path);
            pending.push_back({path, mtime, record.size, 1});
        } else {
            entry.flags = details_flags::kWhole;
            entry.patchSize = record.size;
            // The cheap tests come first, so the manifest is asked only about files it may already
            // hold. The size is compared as EncryptedSize gives it, because that is the form of
            // the stored size. If any test fails, the file is uploaded whole.
            if (!in.rebase && !(record.flags & file_flags::kRebased) &&
                (record.flags & file_flags::kKnown) && in.manifest &&
                IsStoredVersionCurrent(*in.manifest, full(), mtime, record,
                                       static_cast<std::int64_t>(EncryptedSize(size, in.blockSize)),
                                       invalid, anyInvalid)) {
                if (traced) {
                    VELTAN_LOG_WARN(traceLog) << "Newer version found online. Neglect file.";
                }
                continue;
            }
            storeDetails(path, entry);
            chosen.Queue(size, path);
            estimate += EncryptedSize(size, in.blockSize);
            localTotal += size;
            pending.push_back({path, mtime, record.size, 0});
        }
        if (traced) {
            VELTAN_LOG_WARN(traceLog) << "add file to pendingFiles list.";
        }
    }
    LogStageTime("BackupAgent::GetFilesToPrepare: in-memory process done,", total.ElapsedSeconds());
    database.Start();

    // Files on configured drives that are not attached are taken from the manifest. Each such
    // drive with stored files gets one summary row and adds to the history totals, but nothing is
    // queued and the estimate stays as it is.
    if (in.store && in.manifest) {
        for (const auto& [point, drive] : in.store->drives) {
            if (!drive || (drive->flags & ExternalDrive::kAttached)) {
                continue;
            }
            std::int64_t count = 0, bytes = 0;
            wxString root = drive->GetDriveLetter();
            if (!root.EndsWith("/")) {
                root += "/";
            }
            if (!in.manifest->GetExternalDriveTotalFilesAndSize(root, count, bytes) || count <= 0) {
                continue;
            }
            wxString label = Branding::GetText(20345);
            label.Replace("%1", wxString::Format("%lld", static_cast<long long>(count)));
            HistoryDetailsEntry entry;
            // Not a real path: the drive's display name and a text with the file count, joined by
            // a slash so that the row can be shown like a file.
            entry.path = InternedPath(DeviceIdDisplayName(drive->GetUniqueId()) + "/" + label);
            entry.flags = details_flags::kExternalDriveSummary;
            entry.patchSize = entry.fileSize = bytes;
            storeDetails(entry.path, entry);
            history.files += count;
            history.size += bytes;
            // Set after the file loop, so it replaces a code such as kUnreachable from there.
            result = kExternalDriveNotCovered;
        }
    }
    // Sent without the quarter-second limit, so the last size a listener gets is the final one,
    // and a job that chose nothing still reports once.
    PostSize(in, estimate);
    LogStageTime("BackupAgent::GetFilesToPrepare: db  update done,", database.ElapsedSeconds());
    {
        auto log = ScanPerformanceLog();
        VELTAN_LOG_DEBUG(log) << "MEMORY GetFilesToPrepare: before UpdatePendingFiles() = "
                              << PrivateMegabytes() << "Meg";
    }
    if (in.setUpLocalBackup) {
        in.setUpLocalBackup(localTotal);
    }
    // `pending` holds only files that were queued; those left out, unreachable or not storable are
    // not in it. The initialized mark is deleted after this call, so an exception here leaves it
    // in place.
    in.fileStates->UpdateFromScan(pending);
    StateSettings::DeleteFileStatesInitialized();
    LogStageTime("BackupAgent::GetFilesToPrepare: total time:", total.ElapsedSeconds());
    return result;
}
