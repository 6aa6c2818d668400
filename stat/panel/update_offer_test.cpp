/*
 * Runs the update decision over a table of offers and contexts and compares the step returned with
 * the one expected. Several rows differ from another in a single flag, which pins the order of the
 * checks as well as their results.
 */
#include "stat/panel/update_offer.h"

#include <gtest/gtest.h>

namespace {

using namespace brelloc::stat;

TEST(UpdateOffer, WhatAnOfferLeadsTo) {
    // In four 16-bit parts this is 2.15.0.1. It is not zero, so the rows with a last ignored
    // version of 0 have declined nothing.
    constexpr std::uint64_t kVersion = 0x0002000F00000001ULL;
    const struct {
        const char* name;
        // The rows fill both structs by position: version, required, manualInstall, then
        // autoUpdate, installAsked, administrator, lastIgnoredVersion. Reordering the bool fields
        // would still compile but change what the rows mean.
        UpdateOffer offer;
        UpdateOfferContext context;
        UpdateStep step;
    } cases[] = {
        {"automatic, administrator",
         {kVersion, false, false},
         {true, false, true, 0},
         UpdateStep::Install},
        {"automatic, asked already this run",
         {kVersion, true, false},
         {true, true, true, 0},
         UpdateStep::Nothing},
        {"automatic, no right: silent even when required",
         {kVersion, true, false},
         {true, false, false, 0},
         UpdateStep::Nothing},
        {"manual install without automatic updates",
         {kVersion, false, true},
         {false, false, true, kVersion},
         UpdateStep::Install},
        {"declined before",
         {kVersion, false, false},
         {false, false, true, kVersion},
         UpdateStep::Nothing},
        {"declined before but required now",
         {kVersion, true, false},
         {false, false, true, kVersion},
         UpdateStep::AskUser},
        {"another version than the declined one",
         {kVersion, false, false},
         {false, false, true, kVersion - 1},
         UpdateStep::AskUser},
        {"required, no right",
         {kVersion, true, false},
         {false, false, false, 0},
         UpdateStep::NoRights},
        {"optional, no right",
         {kVersion, false, false},
         {false, false, false, 0},
         UpdateStep::Nothing},
        // Asking once a run holds for the automatic path only: the dialog asks every time.
        {"asked already, automatic off",
         {kVersion, false, false},
         {false, true, true, 0},
         UpdateStep::AskUser},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DecideUpdateStep(c.offer, c.context), c.step) << c.name;
    }
}

}  // namespace
