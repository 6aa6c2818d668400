#include "service/upload/patch_choice.h"

#include <gtest/gtest.h>

#include <optional>

#include "service/job/scan_data.h"

namespace upload {
namespace {

using details_flags::kPatch;
using details_flags::kWhole;
using From = PatchChoice::PatchSizeFrom;

TEST(PatchChoice, EachStateGathersItsOwnEvidence) {
    struct Case {
        int state;
        bool hasBaseline, local, journalHasBlocks;
        ChangeEvidence expected;
    };
    const Case cases[] = {
        // Whole state: only a network file with a stored version is compared.
        {0, true, false, false, ChangeEvidence::signature},
        {0, true, true, false, ChangeEvidence::none},
        {0, false, false, false, ChangeEvidence::none},
        // Patch state: the journal's blocks where it has them, else the signature.
        {1, true, true, true, ChangeEvidence::journal},
        {1, true, true, false, ChangeEvidence::signature},
        {1, true, false, false, ChangeEvidence::signature},
        // Unknown state: whole.
        {15, true, false, true, ChangeEvidence::none},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(EvidenceFor(c.state, c.hasBaseline, c.local, c.journalHasBlocks), c.expected)
            << "state " << c.state << " baseline " << c.hasBaseline << " local " << c.local
            << " blocks " << c.journalHasBlocks;
    }
}

TEST(PatchChoice, PatchOrWholeWithWhatTheFiguresAndDetailsLearn) {
    struct Case {
        const char* what;
        ChangeEvidence evidence;
        bool scannedAsPatch, found;
        std::size_t blocks;
        std::int64_t baselineSize;
        PatchChoice expected;
    };
    auto patch = [](std::optional<std::int64_t> sizeChange, std::uint32_t clear, std::uint32_t set,
                    From from, std::int64_t patchSize, bool takesRead) {
        return PatchChoice{true, sizeChange, clear, set, from, patchSize, takesRead};
    };
    auto whole = [](std::optional<std::int64_t> sizeChange, std::uint32_t clear, std::uint32_t set,
                    From from, std::int64_t patchSize) {
        return PatchChoice{false, sizeChange, clear, set, from, patchSize, false};
    };
    // Threshold 50%: of a stored 40960 bytes (10 blocks), 5 blocks may change.
    const Case cases[] = {
        {"nothing known", ChangeEvidence::none, false, true, 0, 40960,
         whole({}, 0, 0, From::unchanged, 0)},
        // A whole-state file found mostly unchanged goes as a patch: its announced whole size
        // drops to the changed blocks, its details say patch.
        {"signature, whole state, few blocks", ChangeEvidence::signature, false, true, 5, 40960,
         patch(20480 - 40960, kWhole, kPatch, From::value, 20480, true)},
        {"signature, whole state, many blocks", ChangeEvidence::signature, false, true, 6, 40960,
         whole({}, 0, 0, From::unchanged, 0)},
        {"signature, whole state, not compared", ChangeEvidence::signature, false, false, 0, 40960,
         whole({}, 0, 0, From::unchanged, 0)},
        // A patch-state file whose blocks the journal did not know.
        {"signature, patch state, few blocks", ChangeEvidence::signature, true, true, 2, 40960,
         patch(8192 - 40960, 0, 0, From::value, 8192, true)},
        {"signature, patch state, many blocks", ChangeEvidence::signature, true, true, 9, 40960,
         whole({}, kPatch, kWhole, From::entryFileSize, 0)},
        {"signature, patch state, not compared", ChangeEvidence::signature, true, false, 0, 40960,
         whole({}, kPatch, kWhole, From::entryFileSize, 0)},
        // The journal's blocks: the scan announced the patch, a whole upload announces the rest.
        {"journal, few blocks", ChangeEvidence::journal, true, true, 5, 40960,
         patch({}, 0, 0, From::unchanged, 0, false)},
        {"journal, many blocks", ChangeEvidence::journal, true, true, 7, 40960,
         whole(40960 - 28672, kPatch, kWhole, From::value, 40960)},
        // An empty stored version: no change is a patch by the journal, a whole upload by the
        // signature; any change goes whole.
        {"journal, empty version, nothing changed", ChangeEvidence::journal, true, true, 0, 0,
         patch({}, 0, 0, From::unchanged, 0, false)},
        {"journal, empty version, a block changed", ChangeEvidence::journal, true, true, 1, 0,
         whole(-4096, kPatch, kWhole, From::value, 0)},
        {"signature, empty version, nothing changed", ChangeEvidence::signature, false, true, 0, 0,
         whole({}, 0, 0, From::unchanged, 0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const PatchChoice got =
            ChoosePatchOrWhole(c.evidence, c.scannedAsPatch, c.found, c.blocks, c.baselineSize, 50);
        EXPECT_EQ(got.patch, c.expected.patch);
        EXPECT_EQ(got.sizeChange, c.expected.sizeChange);
        EXPECT_EQ(got.clearFlags, c.expected.clearFlags);
        EXPECT_EQ(got.setFlags, c.expected.setFlags);
        EXPECT_EQ(got.patchSizeFrom, c.expected.patchSizeFrom);
        EXPECT_EQ(got.patchSize, c.expected.patchSize);
        EXPECT_EQ(got.takesRead, c.expected.takesRead);
    }
}

}  // namespace
}  // namespace upload
