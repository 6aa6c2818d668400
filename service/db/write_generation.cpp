/*
 * Counts row writes with temporary triggers that raise a single counter row in the store, and
 * reads that row back as a generation. CheckTables serves both sides: CountWritesTo makes only the
 * triggers it finds missing, and ReadWriteGeneration gives no generation unless this connection
 * has them all. The triggers end with the connection or with their table, so CountWritesTo must
 * run again after either is made anew.
 */
#include "service/db/write_generation.h"

#include <wx/wxsqlite3.h>

#include <algorithm>

#include "service/db/database.h"

namespace {

// One trigger is made for each; the 3 in CheckTables must match their number.
const char* const kOperations[] = {"INSERT", "UPDATE", "DELETE"};

// Table "counted" gives "counted_written_INSERT". Creation and lookup both use this name.
wxString TriggerName(const std::string& table, const char* operation) {
    return wxString::FromUTF8(table + "_written_" + operation);
}

// For each of `tables`: whether it exists, and whether this connection counts its writes.
struct TableCounting {
    bool present = false;
    bool counted = false;
};

// The answers come in the order of `tables`, which CountWritesTo relies on when it pairs them by
// index.
std::vector<TableCounting> CheckTables(wxSQLite3Database& db,
                                       const std::vector<std::string>& tables) {
    wxSQLite3Statement triggers = db.PrepareStatement(
        "SELECT count(*) FROM temp.sqlite_master WHERE type='trigger' AND name=? AND "
        "tbl_name=?");
    wxSQLite3Statement table = db.PrepareStatement(
        "SELECT count(*) FROM main.sqlite_master WHERE type='table' AND name=?");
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
        // Two triggers out of three would let one kind of write pass uncounted.
        check.counted = check.present && found == 3;
        result.push_back(check);
    }
    return result;
}

}  // namespace

// Tables that do not exist are skipped without an error, and stay uncounted until a later call
// finds them. The check runs before the savepoint, so a repeated call returns without writing.
void CountWritesTo(wxSQLite3Database& db, const std::vector<std::string>& tables) {
    const std::vector<TableCounting> checked = CheckTables(db, tables);
    const bool haveCount = db.TableExists("write_generation");
    if (haveCount && std::none_of(checked.begin(), checked.end(),
                                  [](const TableCounting& c) { return c.present && !c.counted; })) {
        return;
    }
    RunInSavepoint(db, "count_writes", [&] {
        if (!haveCount) {
            db.ExecuteUpdate(
                "CREATE TABLE IF NOT EXISTS main.write_generation (identity BLOB NOT NULL, count "
                "INTEGER NOT NULL)");
            // Leaves exactly one row, whatever the table held, with a new identity.
            db.ExecuteUpdate("DELETE FROM main.write_generation WHERE 1");
            db.ExecuteUpdate("INSERT INTO main.write_generation VALUES (randomblob(16), 0)");
        }
        for (std::size_t i = 0; i < tables.size(); ++i) {
            if (!checked[i].present || checked[i].counted) {
                continue;
            }
            for (const char* operation : kOperations) {
                // The trigger fires once per row, so deleting three rows adds 3. Its body names
                // write_generation without "main." because SQLite forbids qualified names there.
                db.ExecuteUpdate(wxString::Format(
                    "CREATE TEMP TRIGGER IF NOT EXISTS %s AFTER %s ON main.%s BEGIN UPDATE "
                    "write_generation SET count=count+1; END",
                    QuoteIdentifier(TriggerName(tables[i], operation)), operation,
                    QuoteIdentifier(wxString::FromUTF8(tables[i]))));
            }
        }
    });
}

WriteGeneration ReadWriteGeneration(wxSQLite3Database& db, const std::vector<std::string>& tables) {
    WriteGeneration generation;
    // One read transaction: the triggers checked, the count and the schema of the same state.
    RunInSavepoint(db, "read_generation", [&] {
        const std::vector<TableCounting> checked = CheckTables(db, tables);
        if (!db.TableExists("write_generation") ||
            !std::all_of(checked.begin(), checked.end(),
                         [](const TableCounting& c) { return c.counted; })) {
            return;
        }
        // The file's own schema: the connection's temporary triggers have a version apart.
        const int schema = db.ExecuteScalar("PRAGMA main.schema_version");
        // Two rows are enough to tell a single row from several.
        wxSQLite3ResultSet row =
            db.ExecuteQuery("SELECT hex(identity), count FROM main.write_generation LIMIT 2");
        if (row.NextRow()) {
            // The schema version is joined to the random identity, so a changed schema makes
            // generations differ even at equal counts.
            generation.identity = row.GetString(0).utf8_string() + "/" + std::to_string(schema);
            generation.count = row.GetInt64(1).GetValue();
            // More than one row is no state CountWritesTo makes: not to be trusted.
            if (row.NextRow()) {
                generation = WriteGeneration();
            }
        }
        row.Finalize();
    });
    return generation;
}
