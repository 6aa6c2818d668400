// The record of the last backup whose file-states pass and choice of files found nothing to
// do, kept in state.dat: the generations of the stores that pass read (the scan cache's
// files, the file states with the invalid versions, the manifest), a digest of the selection
// and settings it ran under, and the figures it counted. A job whose stores are still at those
// generations, under the same digest, would find the same nothing: it takes the figures instead
// of reading every file's rows again. Anything not vouched for this way takes the full pass.
#pragma once

#include <cstdint>
#include <string>

#include "service/db/write_generation.h"

class wxSQLite3Database;

struct UnchangedPass {
    WriteGeneration cache;
    WriteGeneration states;
    WriteGeneration manifest;
    std::string selection;  // digest of the selection and the settings the pass ran under
    std::int64_t files = 0;
    std::int64_t size = 0;

    // Every generation known and a digest given: a record that can vouch for a job.
    bool Complete() const {
        return cache.Known() && states.Known() && manifest.Known() && !selection.empty();
    }
    bool operator==(const UnchangedPass& other) const {
        return cache == other.cache && states == other.states && manifest == other.manifest &&
               selection == other.selection && files == other.files && size == other.size;
    }
};

// Makes the record's table in state.dat when it is missing. The file states make it when they
// open the file, before any generation is read: a table made later would change the schema
// version the recorded generation holds.
void PrepareUnchangedPassTable(wxSQLite3Database& db);
// The stored record; false when there is none or it cannot be read (logged).
bool LoadUnchangedPass(UnchangedPass& pass);
// Replaces the stored record with `pass` (unless it is stored as it is); false on failure
// (logged), which leaves none.
bool SaveUnchangedPass(const UnchangedPass& pass);
// Removes the stored record; writes nothing when there is none.
void ForgetUnchangedPass();
