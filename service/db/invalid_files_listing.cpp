/*
 * Turns a storage listing into the callback form that a table refresh consumes, one overload
 * choosing options and versions, the other binding a client.
 */
#include "service/db/invalid_files_listing.h"

InvalidFilesHelper::Lister InvalidVersionsListing(StorageListing listing) {
    return [listing](const InvalidFilesHelper::Found& found) {
        Cobrin::HalvexClient::ListOptions options;
        options.recurse = true;
        options.includeVersions = true;
        options.includeDirectories = false;
        options.filterValidFiles = "invalid_files_only";
        listing(options, [&](const Cobrin::NamedObject& object) {
            for (const Cobrin::NamedObject::Version& version : object.versions) {
                // A listed object can carry valid versions too, so each version's own flag
                // decides: with 100 valid and 200 invalid, only 200 is reported.
                if (version.invalidFile)
                    found(wxString::FromUTF8(object.fullpath),
                          wxString::FromUTF8(version.versionId));
            }
        });
    };
}

InvalidFilesHelper::Lister InvalidVersionsListing(Cobrin::HalvexClient& client) {
    return InvalidVersionsListing([&client](const Cobrin::HalvexClient::ListOptions& options,
                                            const Cobrin::HalvexClient::ListCallback& callback) {
        client.list(options, callback);
    });
}
