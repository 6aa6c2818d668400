// Whether a file goes as a patch against its stored version or whole, and what the job's
// announced sizes and the file's details learn from that choice.
//
// Pure: the prepare thread gathers the evidence (a comparison of the file's blocks with its
// stored signature, or the blocks the change monitor recorded) and carries the choice out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace upload {

// How a file's changed blocks are learned.
enum class ChangeEvidence {
    none,       // not at all: the file goes whole
    signature,  // by comparing the file's blocks with its stored signature
    journal,    // from the blocks the change monitor recorded
};

// For a file in state `state` (0 whole, 1 patch, anything else unknown) with a stored version
// (`hasBaseline`) on a local disk or not: a patch state without a stored version is taken as
// whole by the caller first. `journalHasBlocks`: the change monitor recorded which blocks of a
// patch-state file changed (read only for that state).
ChangeEvidence EvidenceFor(int state, bool hasBaseline, bool localPath, bool journalHasBlocks);

struct PatchChoice {
    bool patch = false;
    // Added to the job's announced prepare and send sizes; none: the announcement stands.
    std::optional<std::int64_t> sizeChange;
    // The details' flags: these cleared, then these set.
    std::uint32_t clearFlags = 0;
    std::uint32_t setFlags = 0;
    // The details' patch size: left, set to `patchSize`, or to the entry's own file size.
    enum class PatchSizeFrom {
        unchanged,
        value,
        entryFileSize
    } patchSizeFrom = PatchSizeFrom::unchanged;
    std::int64_t patchSize = 0;
    // The patch takes the read its blocks were compared in, and its size that read's length
    // (the file may have changed size since it was opened).
    bool takesRead = false;
};

// `scannedAsPatch`: the file's state was the patch state (its sizes were announced as a
// patch's). `found`: the evidence was had (a signature comparison can fail: stored signature
// missing or not the stored version's, file not read whole). `changedBlocks`: 4096-byte blocks
// found changed; `baselineSize` the stored version's size; `threshold` the share of the stored
// version, in percent, above which the file goes whole.
PatchChoice ChoosePatchOrWhole(ChangeEvidence evidence, bool scannedAsPatch, bool found,
                               std::size_t changedBlocks, std::int64_t baselineSize,
                               double threshold);

}  // namespace upload
