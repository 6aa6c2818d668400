// Loading the configuration program's model from conf.dat.
//
// The program reads conf.dat; the service writes it. A file that is not there yet gives an
// empty model and is not created. A file SQLite reports as corrupt (or not a database) is
// reported as such, so that the user may be offered to move it aside (never to delete it: it
// holds every backup set); any other failure (busy, unreadable) is an error to show, with the
// file left alone.
#pragma once

#include <filesystem>
#include <memory>

#include <wx/string.h>

class ConfigurationStore;

namespace brelloc::conf {

struct ModelLoad {
    // Denied: this user may not read it (the administrators' store); an empty view, no error.
    enum class Outcome { Loaded, Missing, Corrupt, Failed, Denied };
    Outcome outcome = Outcome::Failed;
    wxString error;                             // for Corrupt, Failed and Denied
    std::unique_ptr<ConfigurationStore> store;  // Loaded only
};

// Loads conf.dat (`path` empty: the live one).
ModelLoad LoadModel(const std::filesystem::path& path = {});

// Renames a corrupt conf.dat to "<name>.corrupt-<n>" beside it (the first n not taken); the
// new path, or empty when it could not be moved (logged). Nothing is ever deleted.
std::filesystem::path MoveModelAside(const std::filesystem::path& path);

}  // namespace brelloc::conf
