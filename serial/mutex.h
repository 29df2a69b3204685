// A mutex of the C library's threads. The driver takes its locks through
// this rather than std::mutex, whose failure path lives in the C++ run-time
// library: a host must not need a C++ run-time of a matching version to
// load the driver.
#ifndef TCLINK_SERIAL_MUTEX_H
#define TCLINK_SERIAL_MUTEX_H

#include <pthread.h>

namespace tclink {

// Statically initialised, usable before and after any constructor runs.
struct Mutex {
    pthread_mutex_t native = PTHREAD_MUTEX_INITIALIZER;
};

// Holds the mutex for the life of the scope. Locking a valid, statically
// initialised default mutex cannot fail short of a corrupted program.
class MutexLock {
 public:
    explicit MutexLock(Mutex &mutex) : mutex_(mutex) { pthread_mutex_lock(&mutex_.native); }
    ~MutexLock() { pthread_mutex_unlock(&mutex_.native); }
    MutexLock(const MutexLock &) = delete;
    MutexLock &operator=(const MutexLock &) = delete;

 private:
    Mutex &mutex_;
};

}  // namespace tclink

#endif  // TCLINK_SERIAL_MUTEX_H
