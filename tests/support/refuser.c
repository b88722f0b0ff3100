/* Runs a program under a seccomp filter that answers EPERM for one kind of
 * call, as a container runtime or a hardened service unit may:
 *
 *   sorvik_refuser flock|shared-mmap|open-for-writing|open-directory PROGRAM [ARG...]
 *
 * Every other call goes through, so that the program starts and finds the
 * one refusal where the library meets it. */
#include <errno.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#if defined(__x86_64__)
#define ARCH AUDIT_ARCH_X86_64
#elif defined(__aarch64__)
#define ARCH AUDIT_ARCH_AARCH64
#elif defined(__i386__)
#define ARCH AUDIT_ARCH_I386
#else
#error "no seccomp architecture for this machine"
#endif

#define LOAD(field) BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, field))
/* The low 32 bits of argument N (the machines above are little-endian). */
#define LOAD_ARG(n) BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args) + 8 * (n))
#define ALLOW BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW)
#define REFUSE BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA))

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s flock|shared-mmap|open-for-writing|open-directory PROGRAM [ARG...]\n", argv[0]);
        return 2;
    }
    /* Each filter: the architecture, then the call's number (jump over the
     * refusal when it differs), then, where the flags decide, the flags. */
    struct sock_filter flock_filter[] = {
        LOAD(arch), BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ARCH, 1, 0), ALLOW,
        LOAD(nr), BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_flock, 0, 1), REFUSE, ALLOW,
    };
    struct sock_filter mmap_filter[] = {
        LOAD(arch), BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ARCH, 1, 0), ALLOW,
        LOAD(nr), BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_mmap, 1, 0), ALLOW,
        LOAD_ARG(3), BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, MAP_SHARED, 0, 1), REFUSE, ALLOW,
    };
    struct sock_filter writing_filter[] = {
        LOAD(arch), BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ARCH, 1, 0), ALLOW,
        LOAD(nr), BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat, 1, 0), ALLOW,
        LOAD_ARG(2), BPF_STMT(BPF_ALU | BPF_AND | BPF_K, O_ACCMODE),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, O_RDWR, 0, 1), REFUSE, ALLOW,
    };
    struct sock_filter directory_filter[] = {
        LOAD(arch), BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ARCH, 1, 0), ALLOW,
        LOAD(nr), BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat, 1, 0), ALLOW,
        LOAD_ARG(2), BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, O_DIRECTORY, 0, 1), REFUSE, ALLOW,
    };
    struct sock_fprog program;
#define USE(f) (program.len = sizeof f / sizeof f[0], program.filter = f)
    if (strcmp(argv[1], "flock") == 0) USE(flock_filter);
    else if (strcmp(argv[1], "shared-mmap") == 0) USE(mmap_filter);
    else if (strcmp(argv[1], "open-for-writing") == 0) USE(writing_filter);
    else if (strcmp(argv[1], "open-directory") == 0) USE(directory_filter);
    else {
        fprintf(stderr, "%s: no such refusal: %s\n", argv[0], argv[1]);
        return 2;
    }
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
        perror("seccomp");
        return 2;
    }
    execv(argv[2], argv + 2);
    perror(argv[2]);
    return 127;
}
