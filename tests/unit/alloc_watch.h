/*
 * Records the size of the biggest allocation the sanitizer runtime reports while recording is
 * switched on. Constructing an AllocWatch installs the hooks, zeroes the maximum and switches
 * recording on; destroying it switches recording off, while the hooks stay in place. The flag and
 * the maximum are static, so watches whose lives overlap share them.
 */
#ifndef TAVLO_TESTS_ALLOC_WATCH_H
#define TAVLO_TESTS_ALLOC_WATCH_H

// The largest single allocation made while a watch lives. Sanitizer builds
// only (their allocator has the hooks); elsewhere available() is false.

#include <atomic>
#include <cstddef>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TAVLO_ALLOC_WATCH 1
extern "C" int __sanitizer_install_malloc_and_free_hooks(
    void (*malloc_hook)(const volatile void*, size_t), void (*free_hook)(const volatile void*));
#endif

class AllocWatch {
public:
    AllocWatch()
    {
        install();
        largest_seen().store(0);
        active().store(true);
    }
    ~AllocWatch() { active().store(false); }
    size_t largest() const { return largest_seen().load(); }

    static bool available()
    {
#ifdef TAVLO_ALLOC_WATCH
        return true;
#else
        return false;
#endif
    }

private:
    static std::atomic<bool>& active()
    {
        static std::atomic<bool> on{false};
        return on;
    }
    static std::atomic<size_t>& largest_seen()
    {
        static std::atomic<size_t> size{0};
        return size;
    }
    static void on_malloc(const volatile void*, size_t size)
    {
        if (!active().load())
            return;
        size_t seen = largest_seen().load();
        // A failed exchange reloads seen, so the loop ends once another thread has stored a size
        // at least as large.
        while (size > seen && !largest_seen().compare_exchange_weak(seen, size)) {
        }
    }
    static void on_free(const volatile void*) {}
    static void install()
    {
#ifdef TAVLO_ALLOC_WATCH
        // The static runs the installation once, however many watches are made.
        static bool installed = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) != 0;
        (void)installed;
#else
        (void)&on_malloc;
        (void)&on_free;
#endif
    }
};

#endif
