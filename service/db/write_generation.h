// A store's count of the rows written to some of its tables, so that a job that kept a store's
// generation knows, by reading one row, that the tables hold exactly what it saw then without
// reading them again. Each connection that writes such a table counts through triggers of its
// own (temporary: the file's schema stays as other programs know it) in the same transaction as
// each write, so a transaction rolled back (a crash, a failure) takes the count back with its
// rows. The file's schema version is part of the generation: a table dropped or made again
// (which no row trigger sees) changes it.
//
// The identity is a random value given when the count is made: counts of two identities never
// compare.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class wxSQLite3Database;

struct WriteGeneration {
    std::string identity;  // empty: the store does not count writes now
    std::int64_t count = 0;

    bool Known() const { return !identity.empty(); }
    bool operator==(const WriteGeneration& other) const {
        return identity == other.identity && count == other.count;
    }
    bool operator!=(const WriteGeneration& other) const { return !(*this == other); }
};

// Makes this connection count the rows it inserts, updates and deletes in each of `tables` that
// exists; every connection that writes them calls it once opened. The store's count is made
// with the first call (a write); later calls write nothing to the file.
// Throws the wrapper's exception on failure.
void CountWritesTo(wxSQLite3Database& db, const std::vector<std::string>& tables);

// The store's generation: unknown (empty identity) unless every one of `tables` is there and
// counted by this connection. Throws the wrapper's exception on failure.
WriteGeneration ReadWriteGeneration(wxSQLite3Database& db, const std::vector<std::string>& tables);
