// The scheduler's calls to the account service: the connection check before an interrupted
// backup is retried, and the weekly keep-alive record. Each runs on a fiber of the scheduler's
// I/O manager (whose threads are its own) with a fresh wrapper on non-interactive retries,
// while the calling thread waits for its answer.
//
// Threads: the scheduler thread; never on a thread of `ioManager`. Nothing throws.
#pragma once

#include <functional>

namespace Veltan {
class IOManager;
}

namespace brelloc::app {

// The history record type of a keep-alive report.
inline constexpr int kKeepAliveRecordType = 13;

// True when a connection to the account service could be opened. `stopping` (may be empty)
// aborts the wrapper's next request once it answers true.
bool CheckAccountConnection(Veltan::IOManager& ioManager, const std::function<bool()>& stopping);
// Checks the connection, then sends one keep-alive history record with the machine id and
// drops the idle connections; true when the service accepted the record.
bool SendKeepAliveRecord(Veltan::IOManager& ioManager, const std::function<bool()>& stopping);

}  // namespace brelloc::app
