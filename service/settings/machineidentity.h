// What identifies this machine to the account service: its name, a hash of its machine id, a
// hash of its physical network addresses, and the identifier made of the three (or preset by
// the administrator as the root value "MachineId", see RootSettings::GetMachineId).
//
// The machine id of /etc/machine-id stands in for the machine's account-domain SID; the
// network hash covers the permanent addresses of physical devices only, sorted, so that
// containers, bridges and VPN links coming and going leave it alone. Directory-service values
// (domain GUID, organisational units, principal names) do not exist here and read as empty.
//
// Each value is computed once per process on first use (serialised) and kept; an empty computer
// name is not kept, so the next call asks again. Any thread; nothing throws but bad_alloc.
#pragma once

#include <wx/string.h>

#include <cstddef>
#include <string>

// The host name; empty (and not kept) when it cannot be read.
wxString GetComputerNameCached();
// Lower-case hexadecimal SHA-1 (40 digits) of the machine id's 16 bytes, or of no bytes.
wxString GetMachineSidHash();
// Lower-case hexadecimal SHA-1 over the physical devices' addresses in sorted order.
wxString GetMacAddressHash();
// The SHA-1 identifier over the computer name's UTF-8 bytes and both hashes' 20 bytes.
wxString ComputeMachineId();

// Lower-case hexadecimal text of bytes.
wxString LowerCaseHex(const void* data, size_t size);

// The root value "domain_id" when set (logged as an override), else empty: the machine belongs
// to no directory domain.
wxString GetDomainId();
wxString GetDnsDomainName();
wxString GetComputerOU();
wxString GetUserOU();
wxString GetUserPrincipalName();
// A distinguished name without its first relative name: the text after the first comma that
// is preceded by an even number of backslashes; the whole name when there is none.
wxString StripFirstRelativeName(const wxString& distinguishedName);

// Tests only: reads the machine id and the network devices from these paths instead of
// /etc/machine-id and /sys/class/net (empty restores them), and forgets every kept value.
void SetMachineIdentitySourcesForTesting(const std::string& machineIdPath,
                                         const std::string& netRoot);
