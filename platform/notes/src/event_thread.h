// One thread of the process that sleeps in poll() on descriptors the
// families hand it, so that a waiting call can be woken by what it cannot
// wait on itself (a waiting get sleeps on its queue's futex word): the death
// of another process (a pidfd), a message of another process (a FIFO), a
// signal handler (Notify). It wakes only when one of them is ready; nothing
// in it runs on a timer.
//
// The thread is started by the first Start or Watch and lives as long as the
// process; it blocks every signal. A forked child has no such thread: its
// first Start makes one of its own, and the watches it inherited are dropped
// (their descriptors closed) without their handlers running.
#pragma once

#include <cstdint>
#include <functional>

namespace notes_internal {
namespace event_thread {

// Runs on the event thread with the watched descriptor when it is readable,
// hung up or in error. It must read what is there or Unwatch, or it runs
// again at once. The descriptor stays open while it runs.
using Handler = std::function<void(int fd)>;

// Starts the thread when this process has none; false when it cannot be
// started (no descriptor or thread to be had).
bool Start();

// Hands fd to the thread, which polls it for reading and closes it after
// Unwatch. Returns the watch's id, or 0 when the thread cannot be started
// (fd then stays the caller's).
uint64_t Watch(int fd, Handler handler);

// Ends the watch and closes its descriptor. When it returns, the handler is
// not running and will not run again, except when called from the handler
// itself. Unknown ids (0, ended watches, a parent's watches in a forked
// child) are ignored. Never call it holding a lock that a handler takes.
void Unwatch(uint64_t id);

// Async-signal-safe. Makes the thread call every hook given to AddNotifyHook
// soon (once for any number of Notify calls before it gets to them). Does
// nothing while this process has no event thread.
void Notify();

// Registers a hook for Notify (once; the same hook again is ignored). Hooks
// run on the event thread.
void AddNotifyHook(void (*hook)());

}  // namespace event_thread
}  // namespace notes_internal
