/*
 * Obtains a token for the request's credentials, asks the server for the account's machines and
 * copies them into one reply. Both steps share one code variable, which starts with the sign-in's
 * result and ends up as the result of the reply. The reply is sent on every path through the
 * listing, with an empty list if the call threw.
 */
#include "service/requests/get_machines_thread.h"

#include <wx/log.h>

#include "service/connect/qvl.h"
#include "service/results/translate.h"
#include "service/settings/machineidentity.h"
#include "service/settings/rootsettings.h"
#include "service/settings/statesettings.h"

namespace brelloc::app {

void GetMachinesThread::Work(Veltan::IOManager& iom) {
    QVL qvl(&iom, false);
    const wxScopedCharBuffer utf8 = m_message.password.utf8_str();
    // 1024 is only the starting capacity: AppendData sets the length and grows the buffer for a
    // longer password.
    wxMemoryBuffer password(1024);
    password.AppendData(utf8.data(), utf8.length());
    qvl.UseLegacyCredentials(m_message.username, StateSettings::GetPartnerId(), password);

    TokenPair token;
    std::uint32_t code =
        static_cast<std::uint32_t>(qvl.GetAuthToken(m_message.username, password, token, false));
    // Logged without returning, so the code stays in place for the reply unless the listing
    // throws.
    if (code != 0) {
        wxLogError("Unable to get backup token: 0x%08x", code);
    }

    auto reply = std::make_unique<pipe::GetMachinesResultPipeMessage>();
    try {
        const Cobrin::QVL::MachineDefinitions machines =
            Cobrin::QVL::getMachines(qvl.GetRequestBroker(), GetQVLBaseURI(),
                                     RootSettings::GetMachineId().ToStdString(wxConvUTF8),
                                     GetComputerNameCached().ToStdString(wxConvUTF8),
                                     GetMachineSidHash().ToStdString(wxConvUTF8),
                                     GetMacAddressHash().ToStdString(wxConvUTF8));
        for (const Cobrin::QVL::MachineDefinition& machine : machines) {
            reply->machines.insert({wxString::FromUTF8(machine.machineId),
                                    wxString::FromUTF8(machine.alias),
                                    wxString::FromUTF8(machine.info), machine.flag});
        }
    } catch (...) {
        // The listing's code replaces that of the sign-in.
        code = static_cast<std::uint32_t>(TranslateCurrentException("Cobrin::QVL::getMachines"));
    }
    if (code != 0) {
        wxLogError("Server didn't properly respond to get machines request: 0x%08x", code);
    }
    reply->result = code;
    Reply(std::move(reply));
}

}  // namespace brelloc::app
