// A store's count of the rows written to some of its tables, kept by triggers in the same
// transaction as each write: whoever writes (any object, any process, an older build), the
// count moves with the rows, and a transaction rolled back (a crash, a failure) takes both
// back together. A job that kept a store's generation knows, by reading one row, that the
// tables hold exactly what it saw then, without reading them again.
//
// The identity is a random value given whenever counting starts (a new file, a table made
// again, which drops its triggers): counts of two identities never compare.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class wxSQLite3Database;

struct WriteGeneration {
    std::string identity;  // hexadecimal; empty: the store does not count writes now
    std::int64_t count = 0;

    bool Known() const { return !identity.empty(); }
    bool operator==(const WriteGeneration& other) const {
        return identity == other.identity && count == other.count;
    }
    bool operator!=(const WriteGeneration& other) const { return !(*this == other); }
};

// Makes the store count the rows inserted, updated and deleted in each of `tables` that
// exists. Writes nothing when every trigger is there already, so that opening a store costs
// no transaction; when one has to be made, counting starts again under a new identity.
// Throws the wrapper's exception on failure.
void CountWritesTo(wxSQLite3Database& db, const std::vector<std::string>& tables);

// The store's generation for `tables`: unknown (empty identity) unless every one of them has
// all its triggers. Throws the wrapper's exception on failure.
WriteGeneration ReadWriteGeneration(wxSQLite3Database& db, const std::vector<std::string>& tables);
