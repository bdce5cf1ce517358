#pragma once

namespace Instora::Archive {

// A remote extraction moves the archive through a chain of 1 MiB buffers in both
// processes (file read, encoding, packet, socket buffers and back). With the C
// library's default thresholds each such buffer is mapped afresh and every page of it
// faults in again, which costs more than the copies themselves. Called once a process
// takes part in a remote extraction, this keeps blocks of that size on the heap and
// lets up to 32 MiB of freed memory stay mapped for the next block.
void keepBlockMemoryMapped();

} // namespace Instora::Archive
