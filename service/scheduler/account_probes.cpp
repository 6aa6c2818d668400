/*
 * Runs account-service requests on a fiber of the given I/O manager and blocks the caller on a
 * future until the result is in. Both public calls hand their work to RunProbe, which supplies the
 * QVL and turns an exception into false. Calling from the manager's own thread could block the
 * thread the fiber needs.
 */
#include "service/scheduler/account_probes.h"

#include <wx/log.h>

#include <future>
#include <list>
#include <memory>

#include "service/connect/qvl.h"
#include "service/db/history.h"
#include "service/log/servicelog.h"
#include "service/results/errorcodes.h"
#include "service/settings/rootsettings.h"
#include "veltan/iomanager_iocp.h"

namespace brelloc::app {

namespace {

bool RunProbe(Veltan::IOManager& ioManager, const std::function<bool()>& stopping,
              const std::function<bool(QVL&)>& probe) {
    std::promise<bool> answer;
    std::future<bool> result = answer.get_future();
    // Capturing locals by reference works because result.get() keeps this frame alive until the
    // fiber has answered.
    ioManager.schedule([&] {
        AttachThreadToServiceLog();
        bool ok = false;
        try {
            QVL qvl(&ioManager, true);
            if (stopping) {
                qvl.SetAbortCheck([&stopping] { return stopping() ? EC_SERVICE_STOPPING : 0; });
            }
            ok = probe(qvl);
        } catch (...) {
            wxLogError("The account-service probe failed unexpectedly");
        }
        // Outside the try block, so a failed probe also releases the waiting caller.
        answer.set_value(ok);
    });
    return result.get();
}

}  // namespace

bool CheckAccountConnection(Veltan::IOManager& ioManager, const std::function<bool()>& stopping) {
    return RunProbe(ioManager, stopping, [](QVL& qvl) { return qvl.CheckConnection(); });
}

bool SendKeepAliveRecord(Veltan::IOManager& ioManager, const std::function<bool()>& stopping) {
    auto record = std::make_shared<HistoryEntry>();
    record->type = kKeepAliveRecordType;
    record->SetScheduleInfo();
    return RunProbe(ioManager, stopping, [&record](QVL& qvl) {
        if (!qvl.CheckConnection()) {
            return false;
        }
        ReportedTransfers reported;
        qvl.LogTransfers({record}, RootSettings::GetMachineId(), reported);
        qvl.DropIdleConnections();
        // An empty set after LogTransfers means the record was not accepted.
        return !reported.empty();
    });
}

}  // namespace brelloc::app
