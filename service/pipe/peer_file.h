// Files the service writes on behalf of a pipe client.
//
// The service runs as root; a path a client names must not let it write where the client
// could not. OpenNewFileAsPeer creates the file with the client's file-system identity
// (setfsuid/setfsgid, which change only the calling thread, unlike seteuid), refusing an
// existing name and a final symbolic link, owner-only (0600).
//
// Threads: any; the identity switch is undone before it returns. Errors: -1 with errno.
#pragma once

#include <sys/types.h>

#include <string>

namespace brelloc::pipe {

int OpenNewFileAsPeer(const std::string& path, uid_t uid, gid_t gid);

}  // namespace brelloc::pipe
