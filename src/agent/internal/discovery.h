// Internal to package agent: the names discovery gives special file types.
#pragma once

#include <string>

namespace holdrim::agent {

// The display name of a special file type (socket, named pipe, devices) from the st_mode type bits.
std::string describeObjectType(unsigned mode);

}  // namespace holdrim::agent
