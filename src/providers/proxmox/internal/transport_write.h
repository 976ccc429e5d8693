// Internal to package proxmox: helpers shared by the archive transports: the check of an archive's file
// name, the quoting of one shell word for the remote command, the canonical form of an SSH host key
// fingerprint, the volume identifier of a staged archive and a random suffix for temporary names.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "providers/proxmox/transport.h"

namespace holdrim::proxmox {

// Checks a bare archive file name (white space around it ignored for the check):
// empty: "es wurde kein dateiname fuer das archiv angegeben"; with a directory part, ".", "..":
// "der archivname %q darf keinen pfadanteil enthalten"; with "/", a backslash or a NUL byte:
// "der archivname %q enthaelt unzulaessige zeichen".
Status validateArchiveFileName(std::string_view fileName);

// One word for a POSIX shell: the text in single quotes, each single quote inside written as '\''.
std::string quoteShellArgument(std::string_view text);

// Trims, drops a leading "SHA256:" (exact case) and every trailing "=". Letter case is kept: base64 digits
// of another case are another fingerprint.
std::string normalizeSSHFingerprint(std::string_view fingerprint);

// The volume identifier of an archive in a storage's "dump" directory: "<storage>:backup/<name>". Proxmox
// names a volume by its content type ("backup"), not by the directory that content type lives in.
std::string archiveVolumeID(const std::string& storage, const std::string& fileName);

// A random suffix for a temporary file name (16 lower-case hexadecimal digits).
Result<std::string> temporarySuffix();

}  // namespace holdrim::proxmox
