/* The task iterator: a BPF program that walks every task of the reader's PID
 * namespace and writes, for each process, what the library's process walk
 * reads from /proc/PID/stat and the executable link (task_records.h). The
 * library reads it through the link that `sorvikctl census install` pins;
 * each read runs the walk afresh, inside the kernel, at a fraction of what
 * opening, reading and closing a /proc file a process costs. */
#include "vmlinux.h"

#include <bpf/bpf_core_read.h>
#include <bpf/bpf_helpers.h>

#include "task_records.h"

/* bpf_seq_write and the kernel reads are offered only to GPL programs. */
char LICENSE[] SEC("license") = "Dual BSD/GPL";

struct record_with_exe {
    struct sorvik_task_record record;
    char exe[SORVIK_TASK_EXE_MAX + 1];
};

SEC("iter/task")
int sorvik_tasks(struct bpf_iter__task *ctx) {
    struct seq_file *seq = ctx->meta->seq;
    struct task_struct *task = ctx->task;
    if (!task) {
        /* The walk has gone through every task. */
        struct task_struct *reader = bpf_get_current_task_btf();
        struct sorvik_task_closing closing = {
            .kind = SORVIK_TASK_CLOSING,
            .version = SORVIK_TASK_RECORDS_VERSION,
            .namespaceLevel = BPF_CORE_READ(reader, thread_pid, level),
        };
        bpf_seq_write(seq, &closing, sizeof closing);
        return 0;
    }
    /* A process is its thread-group leader, which lasts as long as any of
     * its threads does (a zombie while the others run). */
    if (task->pid != task->tgid) return 0;

    struct record_with_exe out;
    __builtin_memset(&out.record, 0, sizeof out.record);
    out.record.kind = SORVIK_TASK_RECORD;
    out.record.processId = task->tgid;
    out.record.parentId = BPF_CORE_READ(task, real_parent, tgid);
    out.record.flags = task->flags;
    out.record.exitState = task->exit_state;
    out.record.threads = BPF_CORE_READ(task, signal, nr_threads);
    bpf_probe_read_kernel_str(out.record.name, sizeof out.record.name, task->comm);

    __u32 length = 0;
    /* Only a name of 15 bytes may have been cut. */
    if (out.record.name[14] != '\0' && out.record.name[15] == '\0') {
        struct file *exe = BPF_CORE_READ(task, mm, exe_file);
        if (exe) {
            const unsigned char *name = BPF_CORE_READ(exe, f_path.dentry, d_name.name);
            long got = bpf_probe_read_kernel_str(out.exe, sizeof out.exe, name);
            if (got > 1) length = (__u32)(got - 1);
        }
    }
    out.record.exeLength = length;
    if (length > SORVIK_TASK_EXE_MAX) return 0;
    bpf_seq_write(seq, &out, sizeof out.record + length);
    return 0;
}
