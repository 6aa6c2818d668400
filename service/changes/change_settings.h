// The settings the change monitor reads and writes, behind plain functions: the files of the
// monitor include the platform's file layer, whose access-right names collide with the
// registry layer's that the settings sections bring in.
//
// Any thread; nothing throws.
#pragma once

namespace ChangeSettings {
// state "recoverfilestates": a file-state recovery is due.
bool RecoverFileStates();
void SetRecoverFileStates(bool due);
// state "set_scan" and "fs_scan" both set: the next backup walks sets and base folders in
// full. SetFullScanDue sets both.
bool FullScanDue();
void SetFullScanDue();
// state "fixfiltercase".
bool FixFilterCase();
void ClearFixFilterCase();
// userinfo "encryption_type".
int EncryptionType();
}  // namespace ChangeSettings
