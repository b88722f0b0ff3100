/* Preloaded into a program (LD_PRELOAD), stops it with SIGSTOP inside one
 * call of the C library, once, as a debugger, a job control key or a hung
 * disk would stop it there:
 *
 *   SORVIK_TEST_STOP_IN=fsync        the first fsync (a save's, of its temporary)
 *   SORVIK_TEST_STOP_IN=open:SUFFIX  the first open of a path that ends in SUFFIX
 *                                    (the configuration file, read by the loader
 *                                    that builds the table)
 *
 * Once continued, the call goes on as it would have. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static atomic_int stopped;

static void stopIf(const char *call, const char *path) {
    const char *want = getenv("SORVIK_TEST_STOP_IN");
    if (!want) return;
    const size_t callLength = strlen(call);
    if (strncmp(want, call, callLength) != 0) return;
    if (want[callLength] == ':') {
        const char *suffix = want + callLength + 1;
        const size_t length = strlen(path), suffixLength = strlen(suffix);
        if (!path || length < suffixLength || strcmp(path + length - suffixLength, suffix) != 0) return;
    } else if (want[callLength] != '\0') {
        return;
    }
    if (atomic_exchange(&stopped, 1) == 0) raise(SIGSTOP);
}

int fsync(int fd) {
    static int (*next)(int);
    if (!next) next = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
    stopIf("fsync", "");
    return next(fd);
}

#define OPEN_AT(name)                                                                     \
    int name(int directory, const char *path, int flags, ...) {                           \
        static int (*next)(int, const char *, int, mode_t);                               \
        if (!next) next = (int (*)(int, const char *, int, mode_t))dlsym(RTLD_NEXT, #name); \
        mode_t mode = 0;                                                                  \
        if (flags & (O_CREAT | O_TMPFILE)) {                                              \
            va_list rest;                                                                 \
            va_start(rest, flags);                                                        \
            mode = va_arg(rest, mode_t);                                                  \
            va_end(rest);                                                                 \
        }                                                                                 \
        stopIf("open", path);                                                             \
        return next(directory, path, flags, mode);                                        \
    }
#define OPEN(name)                                                                        \
    int name(const char *path, int flags, ...) {                                          \
        static int (*next)(const char *, int, mode_t);                                    \
        if (!next) next = (int (*)(const char *, int, mode_t))dlsym(RTLD_NEXT, #name);     \
        mode_t mode = 0;                                                                  \
        if (flags & (O_CREAT | O_TMPFILE)) {                                              \
            va_list rest;                                                                 \
            va_start(rest, flags);                                                        \
            mode = va_arg(rest, mode_t);                                                  \
            va_end(rest);                                                                 \
        }                                                                                 \
        stopIf("open", path);                                                             \
        return next(path, flags, mode);                                                   \
    }
OPEN(open)
OPEN(open64)
OPEN_AT(openat)
OPEN_AT(openat64)
