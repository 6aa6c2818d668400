#include "service/upload/patch_choice.h"

#include "service/job/scan_data.h"
#include "service/upload/upload_log.h"

namespace upload {

ChangeEvidence EvidenceFor(int state, bool hasBaseline, bool localPath, bool journalHasBlocks) {
    if (state == 0) {
        // Network files have no change journal: their signature tells what changed.
        return hasBaseline && !localPath ? ChangeEvidence::signature : ChangeEvidence::none;
    }
    if (state == 1) {
        return journalHasBlocks ? ChangeEvidence::journal : ChangeEvidence::signature;
    }
    return ChangeEvidence::none;
}

PatchChoice ChoosePatchOrWhole(ChangeEvidence evidence, bool scannedAsPatch, bool found,
                               std::size_t changedBlocks, std::int64_t baselineSize,
                               double threshold) {
    using details_flags::kPatch;
    using details_flags::kWhole;
    using From = PatchChoice::PatchSizeFrom;
    PatchChoice choice;
    if (evidence == ChangeEvidence::none) {
        return choice;
    }
    const std::int64_t bytes = static_cast<std::int64_t>(changedBlocks) * kBlock;
    // A stored version of 0 bytes gives an infinite share, or none at all (NaN) when nothing
    // changed: the comparisons below keep the journal's patch and the signature's whole upload.
    const double share = static_cast<double>(bytes) * 100.0 / static_cast<double>(baselineSize);
    if (evidence == ChangeEvidence::signature) {
        if (found && share <= threshold) {
            choice.patch = true;
            choice.sizeChange = bytes - baselineSize;
            if (!scannedAsPatch) {
                choice.clearFlags = kWhole;
                choice.setFlags = kPatch;
            }
            choice.patchSizeFrom = From::value;
            choice.patchSize = bytes;
            choice.takesRead = true;
        } else if (scannedAsPatch) {
            choice.clearFlags = kPatch;
            choice.setFlags = kWhole;
            choice.patchSizeFrom = From::entryFileSize;
        }
        return choice;
    }
    if (!(share > threshold)) {
        choice.patch = true;
        return choice;
    }
    choice.sizeChange = baselineSize - bytes;
    choice.clearFlags = kPatch;
    choice.setFlags = kWhole;
    choice.patchSizeFrom = From::value;
    choice.patchSize = baselineSize;
    return choice;
}

}  // namespace upload
