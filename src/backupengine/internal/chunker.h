// Internal to package backupengine: how the chunker sizes its buffer.
#pragma once

#include <cstddef>

#include "backupengine/chunker.h"

namespace holdrim::backupengine {

// The buffer size for the options: ExpectedSize when it is positive and below the effective maximum,
// otherwise the effective maximum. A stream that turns out longer than expected widens the buffer to the
// effective maximum once, so its cut positions are those of a maximum-size buffer.
size_t resolveBufferSize(const ChunkerOptions& options);

}  // namespace holdrim::backupengine
