/* A task iterator that answers what the library must not take for a process
 * list, pinned by the tests where the real one belongs. For every task it
 * writes a record of a made-up process named `fake_name` (a copy of no
 * running program), and then, by `answer`, a closing that spoils the whole,
 * or none, or a whole and good one, to show the record would have counted. */
#include "vmlinux.h"

#include <bpf/bpf_helpers.h>

#include "task_records.h"

char LICENSE[] SEC("license") = "Dual BSD/GPL";

enum answer {
    text_lines,      /* text, as a debugging iterator prints */
    no_closing,      /* records, never closed */
    other_version,   /* closed by another version of the records */
    other_namespace, /* closed for a reader in another PID namespace */
    cut_short,       /* a record cut short before the closing */
    well_formed,     /* records and a good closing: the fake processes count */
};

const volatile int answer = text_lines;
const volatile char fake_name[16] = {};

SEC("iter/task")
int garbage_tasks(struct bpf_iter__task *ctx) {
    struct seq_file *seq = ctx->meta->seq;
    struct task_struct *task = ctx->task;
    if (answer == text_lines) {
        static const char line[] = "garbage\n";
        bpf_seq_write(seq, line, sizeof line - 1);
        return 0;
    }
    if (!task) {
        struct sorvik_task_closing closing = {
            .kind = SORVIK_TASK_CLOSING,
            .version = SORVIK_TASK_RECORDS_VERSION,
        };
        if (answer == no_closing) return 0;
        if (answer == other_version) closing.version += 1;
        if (answer == other_namespace) closing.namespaceLevel = 1;
        if (answer == cut_short) bpf_seq_write(seq, &closing, 6);
        bpf_seq_write(seq, &closing, sizeof closing);
        return 0;
    }
    if (task->pid != task->tgid) return 0;
    struct sorvik_task_record record = {
        .kind = SORVIK_TASK_RECORD,
        .processId = 4000000 + (__u32)task->tgid,
        .parentId = 1,
        .threads = 1,
    };
    for (int i = 0; i < 15; ++i) record.name[i] = fake_name[i];
    bpf_seq_write(seq, &record, sizeof record);
    return 0;
}
