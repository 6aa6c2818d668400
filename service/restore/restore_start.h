// How the service starts restore jobs: the next pending request of the queue with its keys
// and its requester's rights, and the protection of the keys that requests carry.
//
// Any thread; nothing throws but std::bad_alloc.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "service/restore/restore_agent.h"

namespace brelloc::restore {

// The keys of a request: its own key (or, when it brings none, the stored user key) as the
// first Blowfish key and, for accounts that use AES, as the AES key; then the legacy keys;
// then the built-in key, which only reads existing data.
RestoreKeys BuildRestoreKeys(const std::string& requestKey);

// The next pending request of the queue as a job, null when none is pending. A request whose
// requester is unknown is finished at once as refused and yields no job.
// `adminGroup`: the members besides uid 0 who restore as administrators (the pipe's).
// `localSource`, when given, is asked once per job for the local backup's store as a source.
std::unique_ptr<RestoreAgent> CreateNextRestoreJob(
    pipe::JobToken& token, pipe::ThreadSafePipeMessageQueue* queue,
    RestoreDownloadsFactory downloads, const std::string& adminGroup,
    const std::function<std::shared_ptr<LocalRestoreSource>()>& localSource = {});

// Keys of queued requests are sealed with the stored-value cipher (machine scope) in the
// queue, so that they survive a restart of the service and never lie in the file in clear.
void InstallRestoreKeyProtection();

}  // namespace brelloc::restore
