#include "census/recount.h"

#include "census/cut_names.h"
#include "census/folded_names.h"
#include "table/accessors.h"
#include "table/names.h"

namespace sorvik {

int32_t recounted(int32_t stored, int32_t counted, Coverage coverage) {
    switch (coverage) {
        case Coverage::complete:
            return counted;
        case Coverage::partial:
            return counted > stored ? counted : stored;
        case Coverage::failed:
            break;
    }
    return stored;
}

void recountOne(ProTable *table, int32_t index, const TaskSnapshot &snapshot) {
    ProStru &record = table->records[index];
    int32_t count = 0;
    for (const Task &task : snapshot.tasks)
        if (sameName(record.proName, task.taskName, sizeof record.proName)) ++count;
    // One store: no other process ever sees a count half made.
    record.exeCount = recounted(record.exeCount, count, snapshot.coverage);
}

int32_t recountAll(ProTable *table, const TaskSnapshot &snapshot) {
    // Each task is hashed once and counted against the first record of its
    // name, so the cost is one pass over the tasks and one over the records.
    if (snapshot.coverage == Coverage::failed) return 0;
    const RecordNameIndex index(table);
    const int32_t records = recordsInUse(table);
    int32_t copies[kMaxRecords] = {};
    for (const Task &task : snapshot.tasks) {
        const int32_t first = index.find(fieldView(task.taskName, sizeof task.taskName));
        if (first >= 0) ++copies[first];
    }
    for (int32_t i = 0; i < records; ++i) {
        ProStru &record = table->records[i];
        const int32_t first = index.find(baseNameView(record));
        record.exeCount = recounted(record.exeCount, first >= 0 ? copies[first] : 0, snapshot.coverage);
    }
    const size_t tasks = snapshot.tasks.size();
    return tasks > SORVIK_MAX_TASKS ? SORVIK_MAX_TASKS : static_cast<int32_t>(tasks);
}

int32_t recountAll(Client *client) {
    // Only the cut names that could be some record's are looked up in full.
    // The records are those of a moment before the snapshot; should a name
    // have come since that the snapshot does not cover, it is taken again
    // whole.
    const platform::Platform &platform = *client->attachment.platform;
    CutNameKeys keys;
    {
        TableLock lock(client);
        addBaseNames(&keys, lock.table());
    }
    TaskSnapshot snapshot;
    takeSnapshot(&snapshot, platform, &keys);
    {
        TableLock lock(client);
        if (coversBaseNames(keys, lock.table())) {
            if (lock.table()) settleCoverage(&snapshot, &client->attachment);
            return recountAll(lock.table(), snapshot);
        }
    }
    takeSnapshot(&snapshot, platform);
    TableLock lock(client);
    if (lock.table()) settleCoverage(&snapshot, &client->attachment);
    return recountAll(lock.table(), snapshot);
}

}  // namespace sorvik
