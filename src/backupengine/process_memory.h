// How the allocator of a process that runs backups treats memory of chunk size.
#pragma once

namespace holdrim::backupengine {

// Keeps freed chunk-sized memory in the process for the next chunk. By default the C library maps every
// block of a chunk's size anew and unmaps it once freed, and it gives freed memory at the top of its heap
// back to the system at once; every chunk then faults in its pages again, and for a large file that work
// in the kernel costs about as much as writing the chunks. Blocks up to 32 MiB (a whole chunk with its
// frame) come from the heap instead, and up to 256 MiB of free heap stay mapped until the process ends.
// Process-wide: call it once, early in main, in programs that back up or restore.
void KeepChunkMemory();

}  // namespace holdrim::backupengine
