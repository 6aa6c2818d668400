#include "service/db/write_generation.h"

#include <wx/wxsqlite3.h>

#include <algorithm>

#include "service/db/database.h"

namespace {

const char* const kOperations[] = {"INSERT", "UPDATE", "DELETE"};

wxString TriggerName(const std::string& table, const char* operation) {
    return wxString::FromUTF8(table + "_written_" + operation);
}

// For each of `tables`: whether it exists, and whether all its triggers do.
struct TableCounting {
    bool present = false;
    bool counted = false;
};

std::vector<TableCounting> CheckTables(wxSQLite3Database& db,
                                       const std::vector<std::string>& tables) {
    wxSQLite3Statement triggers = db.PrepareStatement(
        "SELECT count(*) FROM sqlite_master WHERE type='trigger' AND name=? AND tbl_name=?");
    wxSQLite3Statement table =
        db.PrepareStatement("SELECT count(*) FROM sqlite_master WHERE type='table' AND name=?");
    std::vector<TableCounting> result;
    for (const std::string& name : tables) {
        const wxString text = wxString::FromUTF8(name);
        TableCounting check;
        table.Bind(1, text);
        check.present = table.ExecuteScalar() > 0;
        table.Reset();
        int found = 0;
        for (const char* operation : kOperations) {
            triggers.Bind(1, TriggerName(name, operation));
            triggers.Bind(2, text);
            found += triggers.ExecuteScalar();
            triggers.Reset();
        }
        check.counted = check.present && found == 3;
        result.push_back(check);
    }
    return result;
}

}  // namespace

void CountWritesTo(wxSQLite3Database& db, const std::vector<std::string>& tables) {
    const std::vector<TableCounting> checked = CheckTables(db, tables);
    if (std::none_of(checked.begin(), checked.end(),
                     [](const TableCounting& c) { return c.present && !c.counted; }) &&
        db.TableExists("write_generation")) {
        return;
    }
    // A savepoint, so that a caller's transaction holds this one too.
    db.ExecuteUpdate("SAVEPOINT count_writes");
    try {
        db.ExecuteUpdate(
            "CREATE TABLE IF NOT EXISTS write_generation (identity BLOB NOT NULL, count INTEGER "
            "NOT NULL)");
        for (std::size_t i = 0; i < tables.size(); ++i) {
            if (!checked[i].present) {
                continue;
            }
            for (const char* operation : kOperations) {
                db.ExecuteUpdate(wxString::Format(
                    "CREATE TRIGGER IF NOT EXISTS %s AFTER %s ON %s BEGIN UPDATE write_generation "
                    "SET count=count+1; END",
                    QuoteIdentifier(TriggerName(tables[i], operation)), operation,
                    QuoteIdentifier(wxString::FromUTF8(tables[i]))));
            }
        }
        // Writes before the triggers were there went uncounted: no earlier count stands.
        db.ExecuteUpdate("DELETE FROM write_generation WHERE 1");
        db.ExecuteUpdate("INSERT INTO write_generation VALUES (randomblob(16), 0)");
        db.ExecuteUpdate("RELEASE count_writes");
    } catch (const wxSQLite3Exception&) {
        try {
            db.ExecuteUpdate("ROLLBACK TO count_writes");
            db.ExecuteUpdate("RELEASE count_writes");
        } catch (const wxSQLite3Exception&) {
        }
        throw;
    }
}

WriteGeneration ReadWriteGeneration(wxSQLite3Database& db,
                                    const std::vector<std::string>& tables) {
    WriteGeneration generation;
    // One read transaction: the triggers checked and the count read of the same state.
    db.ExecuteUpdate("SAVEPOINT read_generation");
    try {
        const std::vector<TableCounting> checked = CheckTables(db, tables);
        if (db.TableExists("write_generation") &&
            std::all_of(checked.begin(), checked.end(),
                        [](const TableCounting& c) { return c.counted; })) {
            wxSQLite3ResultSet row =
                db.ExecuteQuery("SELECT hex(identity), count FROM write_generation LIMIT 2");
            if (row.NextRow()) {
                generation.identity = row.GetString(0).utf8_string();
                generation.count = row.GetInt64(1).GetValue();
                // More than one row is no state the triggers make: not to be trusted.
                if (row.NextRow()) {
                    generation = WriteGeneration();
                }
            }
            row.Finalize();
        }
        db.ExecuteUpdate("RELEASE read_generation");
    } catch (const wxSQLite3Exception&) {
        try {
            db.ExecuteUpdate("RELEASE read_generation");
        } catch (const wxSQLite3Exception&) {
        }
        throw;
    }
    return generation;
}
