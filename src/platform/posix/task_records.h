/* What the task iterator writes, one record a process and a closing record,
 * read back by the library (task_iterator.cc). Compiled both into the BPF
 * program, against the kernel's own types, and into the library, so it
 * names no type but the fixed-width ones each side defines. Little-endian,
 * packed as laid out: every field lies at a multiple of its size. */
#ifndef SORVIK_PLATFORM_POSIX_TASK_RECORDS_H
#define SORVIK_PLATFORM_POSIX_TASK_RECORDS_H

/* Bumped whenever a record's layout or meaning changes: a library reads
 * only what its own version wrote, and walks /proc otherwise. */
#define SORVIK_TASK_RECORDS_VERSION 1

#define SORVIK_TASK_RECORD 0x6b736174u /* "task" */
#define SORVIK_TASK_CLOSING 0x646e6574u /* "tend" */

/* The longest file name a directory entry holds (NAME_MAX). */
#define SORVIK_TASK_EXE_MAX 255

/* One process, as its thread-group leader shows it: the numbers the first
 * PID namespace gives it and its parent, the kernel's own flags and exit
 * state, the live threads of its group (the leader counted while it has not
 * been reaped) and the kernel's name, cut to 15 bytes and NUL-terminated.
 * `exeLength` bytes of the executable's own file name follow the record,
 * without NUL, where the name holds 15 bytes and so may have been cut; 0 when
 * it is whole or the leader holds no memory map any more (it ended while
 * other threads run, or is a kernel thread). */
struct sorvik_task_record {
    __u32 kind; /* SORVIK_TASK_RECORD */
    __u32 processId;
    __u32 parentId;
    __u32 flags;
    __u32 exitState;
    __u32 threads;
    __u32 exeLength;
    char name[16];
    __u32 reserved;
};

/* Written once, after the last record, when the walk went through every
 * task: its absence means the answer is not whole. `namespaceLevel` is the
 * depth of the reader's PID namespace, 0 for the first: the iterator shows
 * the tasks of that namespace, numbered as the first one numbers them. */
struct sorvik_task_closing {
    __u32 kind; /* SORVIK_TASK_CLOSING */
    __u32 version;
    __u32 namespaceLevel;
    __u32 reserved;
};

#endif
