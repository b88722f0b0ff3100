#include "census/recount.h"

#include <algorithm>
#include <cstdlib>
#include <initializer_list>

#include "census/census.h"
#include "census/copy_names.h"
#include "census/cut_names.h"
#include "table/accessors.h"
#include "table/names.h"
#include "table/scratch.h"

namespace sorvik {
namespace {

RunningCopy copyOf(const Task &task) { return RunningCopy{task.processId, task.parentId}; }

void byProcess(RunningCopy *copies, size_t count) {
    std::sort(copies, copies + count,
              [](const RunningCopy &a, const RunningCopy &b) { return a.processId < b.processId; });
}

void recountInto(Client *client, ProTable *table, const RecordCopies *batch, size_t size, Coverage coverage,
                 const platform::SharerSeats &seats) SORVIK_REQUIRES(kTableLock) {
    Attachment &attachment = client->attachment;
    recountTallies(&attachment.journal->tallies, table, batch, size, coverage, seats, *attachment.platform,
                   &attachment.region);
}

// What a recount of every record answers: the processes it saw, at most as
// many as a task list holds; 0 for a snapshot that failed.
int32_t tasksSeen(const TaskSnapshot &snapshot) {
    if (snapshot.coverage == Coverage::failed) return 0;
    const size_t tasks = snapshot.tasks.size();
    return tasks > SORVIK_MAX_TASKS ? SORVIK_MAX_TASKS : static_cast<int32_t>(tasks);
}

}  // namespace

void recountOne(Client *client, ProTable *table, int32_t index, const TaskSnapshot &snapshot) {
    if (snapshot.coverage == Coverage::failed || !client->attachment.journal) return;
    const CopyNames names = copyNamesOf(table->records[index]);
    auto *copies = static_cast<RunningCopy *>(std::malloc(sizeof(RunningCopy) * (snapshot.tasks.size() + 1)));
    Scratch<platform::SharerSeats> seats;
    if (!copies || !seats.get()) {
        std::free(copies);
        return;
    }
    size_t count = 0;
    for (const Task &task : snapshot.tasks)
        if (names.holds(fieldView(task.taskName, sizeof task.taskName)) ||
            (task.otherName[0] != '\0' && names.holds(fieldView(task.otherName, sizeof task.otherName))))
            copies[count++] = copyOf(task);
    byProcess(copies, count);
    client->attachment.platform->readSharers(&client->attachment.region, seats.get());
    const RecordCopies batch{index, copies, count};
    recountInto(client, table, &batch, 1, snapshot.coverage, *seats.get());
    std::free(copies);
}

int32_t recountAll(Client *client, ProTable *table, const TaskSnapshot &snapshot) {
    if (snapshot.coverage == Coverage::failed) return 0;
    const int32_t answer = tasksSeen(snapshot);
    // Without a table there is nothing to count for: the answer is what runs.
    if (!table || !client->attachment.journal) return answer;
    // Each task is hashed once, and counted for every record that counts it,
    // so the cost is one pass over the tasks and one over the records.
    Scratch<CopyNameIndex> index(table);
    Scratch<platform::SharerSeats> seats;
    const auto records = static_cast<size_t>(recordsInUse(table));
    // The copies of record r are copies[start[r] .. start[r + 1] - 1]; end[r]
    // is where the next of them goes, filled from the end back.
    auto *start = static_cast<size_t *>(std::calloc(2 * (records + 1), sizeof(size_t)));
    size_t *end = start ? start + records + 1 : nullptr;
    RunningCopy *copies = nullptr;
    bool ready = index.get() && seats.get() && start;
    if (ready) {
        // A name in two encodings is two byte strings, never one record's.
        for (const Task &task : snapshot.tasks)
            for (const char *name : {task.taskName, task.otherName})
                if (name[0] != '\0')
                    index.get()->forEachRecord(fieldView(name, sizeof task.taskName),
                                               [start](int32_t r) { ++start[r + 1]; });
        for (size_t r = 0; r < records; ++r) start[r + 1] += start[r];
        for (size_t r = 0; r < records; ++r) end[r] = start[r + 1];
        copies = static_cast<RunningCopy *>(std::malloc(sizeof(RunningCopy) * (start[records] + 1)));
        ready = copies != nullptr;
    }
    if (ready) {
        for (const Task &task : snapshot.tasks)
            for (const char *name : {task.taskName, task.otherName})
                if (name[0] != '\0')
                    index.get()->forEachRecord(fieldView(name, sizeof task.taskName),
                                               [&](int32_t r) { copies[--end[r]] = copyOf(task); });
        RecordCopies *batch = static_cast<RecordCopies *>(std::malloc(sizeof(RecordCopies) * (records + 1)));
        ready = batch != nullptr;
        if (ready) {
            for (size_t r = 0; r < records; ++r) {
                batch[r] = RecordCopies{static_cast<int32_t>(r), copies + start[r], start[r + 1] - start[r]};
                byProcess(copies + start[r], start[r + 1] - start[r]);
            }
            client->attachment.platform->readSharers(&client->attachment.region, seats.get());
            recountInto(client, table, batch, records, snapshot.coverage, *seats.get());
        }
        std::free(batch);
    }
    std::free(copies);
    std::free(start);
    return ready ? answer : 0;
}

int32_t recountAll(Client *client) {
    const CensusOutcome<int32_t> outcome =
        withCensus(client, everyRecord, [client](ProTable *table, TaskSnapshot *snapshot) SORVIK_REQUIRES(kTableLock) {
            return snapshot ? recountAll(client, table, *snapshot) : 0;
        });
    if (outcome.why != NoTable::noRegion) return outcome.result;
    // Without a region there is nothing to count for: the answer is what runs.
    TaskSnapshot snapshot;
    takeSnapshot(&snapshot, *client->attachment.platform);
    return tasksSeen(snapshot);
}

}  // namespace sorvik
