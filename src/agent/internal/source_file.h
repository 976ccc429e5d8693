// Opening the files of a backup run (internal to the package). A file is opened so that it can be neither
// a named pipe that blocks the run nor another object than the one discovery listed: no symbolic link is
// followed, the open does not block (the flag is cleared afterwards), the descriptor is not inherited, and
// the opened object must be the regular file with the device and inode that discovery saw.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "agent/discovery.h"
#include "common/error.h"
#include "common/io.h"

namespace holdrim::agent::internal {

// "die datei wurde seit der erkennung ersetzt": the path now names another object (a pipe, a device,
// a different file) than the regular file discovery listed.
extern const Error ErrFileReplaced;

// Opens the discovered file for reading. Errors name the path: "open <path>: <system text>" (a symbolic
// link put in the file's place reads "too many levels of symbolic links") or "<path>: " + ErrFileReplaced.
Result<int> openDiscoveredFile(const DiscoveredEntry& entry);

// A reader over a discovered file that owns its descriptor: given open (fd >= 0), or opened with
// openDiscoveredFile on the first read (fd < 0). The descriptor is closed at the end of the stream, and when
// the reader goes.
// `started`, when given, is told the entry's relative path on the first read.
// `changed`, when given, is told at the end of the stream when the file changed while it was read: the
// bytes read differ from the size discovery saw, or the file's size or modification time differ from
// discovery's now. The problem names the file; the bytes read are what the backup keeps.
std::shared_ptr<Reader> newSourceFileReader(const DiscoveredEntry& entry, int fd,
                                            std::function<void(const std::string& path)> started = {},
                                            std::function<void(DiscoveryProblem problem)> changed = {});

// The problem of a file that changed while it was read (see newSourceFileReader); `after` is the file's
// status once the last byte was read.
DiscoveryProblem changedWhileReadProblem(const DiscoveredEntry& entry, int64_t bytesRead, int64_t sizeAfter,
                                         bool timeChanged);

}  // namespace holdrim::agent::internal
