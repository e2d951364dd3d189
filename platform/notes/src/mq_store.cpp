/*
 * Operates on a mapped queue file. InitQueueFile lays out a fresh mapping and QueueFileValid
 * checks an existing one. QueueLock takes the robust mutex and runs Rebuild first when the last
 * holder died. AppendMessage, TakeFirstMessage and CopyMessages run under that lock and walk the
 * same chunk chains, bounding each walk and giving ERR_MQ_STORE on an out-of-range index. A reader
 * passes the wakeSeq value it last saw to SleepOnQueue, so a put that raised wakeSeq in the
 * meantime makes the futex wait return at once.
 */
#include "mq_store.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#include "fault.h"
#include "os_error.h"

namespace notes_internal {
namespace mq {

// Fault rule names checked by CrashPoint; arming one ends the process while it holds the queue
// mutex, partway through a put or a get.
const char *const kPutCrashPoint = "MQPut.DieHoldingLock";
const char *const kGetCrashPoint = "MQGet.DieHoldingLock";

namespace {

const char kMagic[8] = {'V', 'T', 'R', 'A', 'M', 'Q', '0', '1'};

// _exit skips destructors and atexit handlers, so the mutex is never unlocked and the next locker
// gets EOWNERDEAD.
void CrashPoint(const char *name) {
    if (FaultCheck(name) != NOERROR)
        _exit(70);
}

// The futex syscall needs a plain 32-bit address; the header's static_asserts on size and
// lock-freedom let the atomic's storage serve as that word.
uint32_t *FutexWord(QueueFile *q) {
    return reinterpret_cast<uint32_t *>(&q->wakeSeq);
}

// Rebuilds what is derived from the message list: the tail, the counters and
// the free list. A link that leads outside the area, into a chunk already
// seen, or to a chain that does not match its length cuts the list there.
void Rebuild(QueueFile *q) {
    // Marks chunks already claimed by a kept message, so a list that loops or two messages that
    // share a chunk are cut at the second claim.
    std::vector<bool> used(kChunkCount, false);
    uint32_t count = 0, bytes = 0, usedChunks = 0;
    uint32_t prev = kNil;
    uint32_t cur = q->first;
    while (cur != kNil) {
        // A head that is out of range, already claimed or longer than MQ_MAX_MSGSIZE gets need 0
        // and is dropped.
        bool good = cur < kChunkCount && !used[cur] && q->meta[cur].length <= MQ_MAX_MSGSIZE;
        uint32_t need = good ? ChunksFor(q->meta[cur].length) : 0;
        std::vector<uint32_t> chain;
        uint32_t chunk = cur;
        // Follows exactly need links: a 600-byte message needs ChunksFor(600) = 3, so the chain
        // records cur and the next two chunks and uses no link beyond the third.
        for (uint32_t i = 0; good && i < need; i++) {
            if (chunk >= kChunkCount || used[chunk]) {
                good = false;
                break;
            }
            chain.push_back(chunk);
            chunk = q->chunkNext[chunk];
        }
        // Cutting after prev keeps every message before the bad one and drops it and all after it;
        // their chunks fall into the free list below.
        if (!good) {
            if (prev == kNil) {
                q->first = kNil;
            } else {
                q->meta[prev].next = kNil;
            }
            break;
        }
        for (uint32_t c : chain)
            used[c] = true;
        // The last chunk's link is not checked by the walk, so it is reset here rather than
        // trusted.
        q->chunkNext[chain.back()] = kNil;
        usedChunks += need;
        count++;
        bytes += q->meta[cur].length;
        prev = cur;
        cur = q->meta[cur].next;
    }
    // prev is the last kept head, or kNil when nothing was kept, so last, count and bytes all
    // describe the cut list.
    q->last = prev;
    q->count = count;
    q->bytes = bytes;
    q->freeList = kNil;
    // Counting down while pushing to the front leaves the free list in ascending order, as
    // InitQueueFile builds it.
    for (uint32_t i = kChunkCount; i-- > 0;) {
        if (used[i])
            continue;
        q->chunkNext[i] = q->freeList;
        q->freeList = i;
    }
    // usedChunks counts only kept chains, so chunks that a dead putter had taken but not linked
    // are free again.
    q->freeChunks = kChunkCount - usedChunks;
    q->recoveries++;
}

}  // namespace

STATUS InitQueueFile(QueueFile *q, const std::string &name, uint32_t quota) {
    std::memcpy(q->magic, kMagic, sizeof kMagic);
    q->version = kLayoutVersion;
    q->layoutSize = sizeof(QueueFile);
    q->creatorPid = static_cast<int32_t>(getpid());
    // No more messages than chunks can exist, since each takes at least one; 0 or anything above
    // kChunkCount becomes 16384, while 100 stays 100.
    q->quota = (quota == 0 || quota > kChunkCount) ? kChunkCount : quota;
    // nameLength keeps the full length while copy stops one byte short of the buffer, leaving the
    // memset's zero as a terminator.
    q->nameLength = static_cast<uint32_t>(name.size());
    std::memset(q->name, 0, sizeof q->name);
    name.copy(q->name, sizeof q->name - 1);
    q->quit.store(0);
    q->wakeSeq.store(0);
    q->waiters.store(0);

    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0)
        return ERR_MQ_STORE;
    // Process-shared so every process mapping the file can lock it; robust so a holder's death
    // gives the next locker EOWNERDEAD instead of a lock that is never freed.
    bool ok = pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED) == 0 &&
              pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST) == 0 &&
              pthread_mutex_init(&q->mutex, &attr) == 0;
    pthread_mutexattr_destroy(&attr);
    if (!ok)
        return ERR_MQ_STORE;

    q->first = q->last = kNil;
    q->count = q->bytes = 0;
    q->recoveries = 0;
    // Chains every chunk into one free list: 0 → 1 → … → 16383 → kNil.
    for (uint32_t i = 0; i < kChunkCount; i++)
        q->chunkNext[i] = i + 1 < kChunkCount ? i + 1 : kNil;
    q->freeList = 0;
    q->freeChunks = kChunkCount;
    return NOERROR;
}

// The size test comes first, so no header field is read from a short file; a file written with
// another layout fails on layoutSize.
bool QueueFileValid(const QueueFile *q, size_t fileSize, const std::string &name) {
    return fileSize >= sizeof(QueueFile) && std::memcmp(q->magic, kMagic, sizeof kMagic) == 0 &&
           q->version == kLayoutVersion && q->layoutSize == sizeof(QueueFile) &&
           q->nameLength == name.size() && std::memcmp(q->name, name.data(), name.size()) == 0;
}

QueueLock::QueueLock(QueueFile *q) : q_(q), status_(NOERROR) {
    int rc = pthread_mutex_lock(&q->mutex);
    // EOWNERDEAD hands over the lock with the dead holder's change half done; Rebuild runs before
    // pthread_mutex_consistent so the state is repaired before the mutex is marked usable again.
    if (rc == EOWNERDEAD) {
        Rebuild(q);
        rc = pthread_mutex_consistent(&q->mutex);
    }
    // Clearing q_ keeps the destructor from unlocking a mutex that was not taken; callers must
    // check status() before touching the queue.
    if (rc != 0) {
        status_ = ERR_MQ_STORE;
        q_ = nullptr;
    }
}

QueueLock::~QueueLock() {
    if (q_ != nullptr)
        pthread_mutex_unlock(&q_->mutex);
}

STATUS AppendMessage(QueueFile *q, WORD priority, const char *buffer, WORD length) {
    uint32_t need = ChunksFor(length);
    // The quota counts messages and the room counts chunks: with 2 free chunks a 600-byte message,
    // needing 3, is refused even below quota.
    if (q->count >= q->quota || q->freeChunks < need)
        return ERR_MQ_EXCEEDED_QUOTA;

    // Take `need` chunks off the free list with one store; until the message
    // is linked they belong to nobody, and a rebuild would reclaim them.
    uint32_t head = q->freeList;
    uint32_t tail = head;
    // Finds the last chunk to take by following need - 1 free links, checking each index so that a
    // broken free list fails before anything changes.
    for (uint32_t i = 1; i < need; i++) {
        if (tail >= kChunkCount)
            return ERR_MQ_STORE;
        tail = q->chunkNext[tail];
    }
    if (tail >= kChunkCount)
        return ERR_MQ_STORE;
    q->freeList = q->chunkNext[tail];
    q->chunkNext[tail] = kNil;

    uint32_t chunk = head;
    // A zero-length message copies nothing but still holds its one chunk.
    for (uint32_t offset = 0; offset < length; offset += kChunkSize) {
        uint32_t piece = length - offset < kChunkSize ? length - offset : kChunkSize;
        std::memcpy(q->data[chunk], buffer + offset, piece);
        chunk = q->chunkNext[chunk];
    }
    CrashPoint(kPutCrashPoint);

    // Place: after the last message of the same or a more urgent priority.
    uint32_t prev = kNil, next = q->first;
    // Smaller priority values stand earlier. When the tail's value is not greater than the new
    // one, the message goes at the end without a walk.
    if (q->last != kNil && q->meta[q->last].priority <= priority) {
        prev = q->last;
        next = kNil;
    } else {
        // Otherwise the walk passes every message whose value is not greater. With priorities 1,
        // 3, 5, a new 3 lands after the existing 3 and before 5. The steps bound stops a list that
        // loops.
        for (uint32_t steps = 0; next != kNil && q->meta[next].priority <= priority; steps++) {
            if (steps > kChunkCount || next >= kChunkCount)
                return ERR_MQ_STORE;
            prev = next;
            next = q->meta[next].next;
        }
    }
    // The head's meta, with its next link, is complete before the commit store makes it reachable.
    q->meta[head] = MessageMeta{next, priority, length};
    // The message must be complete in memory before the link makes it
    // visible, also to a process that repairs the list after our death.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (prev == kNil) {
        q->first = head;  // commit
    } else {
        q->meta[prev].next = head;  // commit
    }
    // last and the counters change after the commit; if the process dies here, Rebuild derives
    // them again.
    if (next == kNil)
        q->last = head;
    q->count++;
    q->bytes += length;
    q->freeChunks -= need;
    return NOERROR;
}

STATUS TakeFirstMessage(QueueFile *q, char *buffer, WORD bufLength, WORD *retLength) {
    uint32_t head = q->first;
    // An empty list has first == kNil and fails this check, so a take on an empty queue gives
    // ERR_MQ_STORE.
    if (head >= kChunkCount)
        return ERR_MQ_STORE;
    WORD length = q->meta[head].length;
    uint32_t need = ChunksFor(length);
    bool fits = length <= bufLength;

    uint32_t chunk = head, tail = head;
    // Walks all need chunks even when the message does not fit, because the tail chunk is needed
    // to hand the whole chain to the free list.
    for (uint32_t offset = 0; offset < need * kChunkSize; offset += kChunkSize) {
        if (chunk >= kChunkCount)
            return ERR_MQ_STORE;
        if (fits && offset < length) {
            uint32_t piece = length - offset < kChunkSize ? length - offset : kChunkSize;
            std::memcpy(buffer + offset, q->data[chunk], piece);
        }
        tail = chunk;
        chunk = q->chunkNext[chunk];
    }

    // Keeps the compiler from moving the copy-out reads past the store that unlinks the message.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    q->first = q->meta[head].next;  // commit
    if (q->first == kNil)
        q->last = kNil;
    // Dying here leaves the chain on neither list; Rebuild frees it because it is no longer
    // reachable from first.
    CrashPoint(kGetCrashPoint);
    // Returns the whole chain at once by linking its tail to the old free head.
    q->chunkNext[tail] = q->freeList;
    q->freeList = head;
    q->freeChunks += need;
    q->count--;
    q->bytes -= length;
    if (retLength != nullptr)
        *retLength = length;
    // The message is gone even on ERR_MQ_BFR_TOO_SMALL; retLength still tells the caller how long
    // it was.
    return fits ? NOERROR : ERR_MQ_BFR_TOO_SMALL;
}

STATUS CopyMessages(const QueueFile *q, std::vector<MessageCopy> *out) {
    out->clear();
    uint32_t cur = q->first;
    // A list can hold at most kChunkCount messages, one chunk each, so a longer walk means a loop.
    for (uint32_t steps = 0; cur != kNil; steps++) {
        if (steps >= kChunkCount || cur >= kChunkCount)
            return ERR_MQ_STORE;
        MessageCopy copy{q->meta[cur].priority, std::string()};
        WORD length = q->meta[cur].length;
        copy.bytes.reserve(length);
        uint32_t chunk = cur;
        for (uint32_t offset = 0; offset < length; offset += kChunkSize) {
            if (chunk >= kChunkCount)
                return ERR_MQ_STORE;
            uint32_t piece = length - offset < kChunkSize ? length - offset : kChunkSize;
            copy.bytes.append(reinterpret_cast<const char *>(q->data[chunk]), piece);
            chunk = q->chunkNext[chunk];
        }
        out->push_back(std::move(copy));
        cur = q->meta[cur].next;
    }
    return NOERROR;
}

void WakeReaders(QueueFile *q) {
    // A count of INT_MAX wakes every waiter on the word, in any process that maps the file.
    syscall(SYS_futex, FutexWord(q), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

void SleepOnQueue(QueueFile *q, uint32_t seen, long timeoutUs) {
    struct timespec ts;
    // FUTEX_WAIT takes a relative timeout: 2500000 µs becomes 2 s and 500000000 ns.
    ts.tv_sec = timeoutUs / 1000000L;
    ts.tv_nsec = (timeoutUs % 1000000L) * 1000L;
    // Not FUTEX_PRIVATE: the word lives in a shared file mapping and the
    // putter may be another process.
    syscall(SYS_futex, FutexWord(q), FUTEX_WAIT, seen, timeoutUs < 0 ? nullptr : &ts, nullptr, 0);
}

}  // namespace mq
}  // namespace notes_internal
