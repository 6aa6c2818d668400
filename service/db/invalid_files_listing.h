// The storage service's listing of invalid versions as InvalidFilesHelper::UpdateInvalidList
// takes it: every version that the service flags invalid_file, with its object's full path.
#pragma once

#include <functional>

#include "cobrin/storage/halvexclient.h"
#include "service/db/invalid_files.h"

// Runs a listing with the given options, calling back per object (HalvexClient::list's shape).
using StorageListing = std::function<void(const Cobrin::HalvexClient::ListOptions&,
                                          const Cobrin::HalvexClient::ListCallback&)>;

// Recursive, with versions, without folders, only files with invalid versions.
InvalidFilesHelper::Lister InvalidVersionsListing(StorageListing listing);
// Over `client`, which must outlive the lister.
InvalidFilesHelper::Lister InvalidVersionsListing(Cobrin::HalvexClient& client);
