// The installer session of the Debian package: its maintainer scripts run one action at a time
// through the runner (`brellocsetup-run ACTION NAME=VALUE...`), which calls this.
//
// Properties come from the command line; log lines go to standard output; a question is
// answered No (a package is configured without asking); a scheduled action runs at once with
// its data as "CustomActionData", but a rollback is only reported, since the package manager
// undoes nothing. Three steps of the package are not actions: "--start-service NAME" asks a
// stopped service's launcher to start it again, "--end-service NAME" ends its launcher (the
// removal, where no service manager does), "--pending-deletions" deletes what
// ProcessConfigData listed.
//
// Thread safety: the runner's main thread. Nothing throws (std::bad_alloc aside).
#pragma once

namespace brelloc::setup {

// The runner's exit code: 0 when the action succeeded, 1 (with the action's last message on
// standard error) when it failed, 2 for a wrong command line.
int runActionCommand(int argc, char** argv);

}  // namespace brelloc::setup
