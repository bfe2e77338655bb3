#pragma once
// Ctrl-C and SIGTERM for the command-line programs. The signals are blocked in
// the calling thread, and so in every thread started after it (job threads,
// the PassThru libraries' threads), and one thread of its own takes them with
// sigwait: a handler running on whichever thread the kernel picks can be held
// back for as long as that thread sits in a call (sanitizer runtimes defer it).
#include <atomic>

namespace brisa::platform {

// Counts each SIGINT and SIGTERM in count (the first aborts a job, a second
// skips its fail procedure). Call once, before any other thread starts.
void watchInterrupts(std::atomic<int>& count);

}  // namespace brisa::platform
