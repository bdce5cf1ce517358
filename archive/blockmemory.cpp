#include "archive/blockmemory.h"

#include <mutex>

#include <malloc.h>

namespace Instora::Archive {

void keepBlockMemoryMapped()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // Above the largest packet of a block (1 MiB of data plus its framing).
        mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024);
        mallopt(M_TRIM_THRESHOLD, 32 * 1024 * 1024);
    });
}

} // namespace Instora::Archive
