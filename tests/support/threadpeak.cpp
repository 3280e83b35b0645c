// Preloaded (LD_PRELOAD) into a tool run by the tests: counts the threads the
// process starts and, when it ends, writes the most that ran at once, the
// main thread included, to the file named by TILESMOOTH_THREAD_PEAK_FILE.
// Every thread the OpenMP runtime or any library starts goes through
// pthread_create, so no thread escapes the count, however short its life.
#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {

std::atomic<int> running{1};
std::atomic<int> peak{1};

struct ThreadStart {
    void* (*routine)(void*);
    void* argument;
};

// A thread that leaves through pthread_exit stays counted: the peak can only
// come out too high, never too low.
void* runCounted(void* data)
{
    const ThreadStart start = *static_cast<ThreadStart*>(data);
    std::free(data);
    void* const result = start.routine(start.argument);
    running.fetch_sub(1);
    return result;
}

__attribute__((destructor)) void writePeak()
{
    const char* path = std::getenv("TILESMOOTH_THREAD_PEAK_FILE");
    if (!path)
        return;
    if (std::FILE* file = std::fopen(path, "w")) {
        std::fprintf(file, "%d\n", peak.load());
        std::fclose(file);
    }
}

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*routine)(void*),
                              void* argument)
{
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const Create create = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
    if (!create)
        return EAGAIN;
    ThreadStart* start = static_cast<ThreadStart*>(std::malloc(sizeof(ThreadStart)));
    if (!start)
        return EAGAIN;
    *start = {routine, argument};
    // Counted before it starts, so that the count is never below the truth.
    const int now = running.fetch_add(1) + 1;
    int seen = peak.load();
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
    const int result = create(thread, attributes, runCounted, start);
    if (result != 0) {
        running.fetch_sub(1);
        std::free(start);
    }
    return result;
}
