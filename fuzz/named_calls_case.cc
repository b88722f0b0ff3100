// The input: two bytes (little-endian) giving the length of a configuration
// text, that text, then operations, each an operation byte followed by the
// strings it takes, each a length byte and that many bytes. The calls are
// the exported ones, made as a program makes them, on the process's own
// attachment made afresh for the input through the fuzz platform: its
// configuration file holds the text, its processes are the tasks the input
// starts, and its saves are kept and read back.
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "cases.h"
#include "census/copy_names.h"
#include "census/snapshot.h"
#include "fuzz_platform.h"
#include "library.h"
#include "table/accessors.h"
#include "table/administration.h"
#include "table/config_file.h"
#include "table/names.h"

namespace sorvik::fuzz {
namespace {

struct Input {
    const uint8_t *at;
    const uint8_t *end;

    bool empty() const { return at >= end; }
    uint8_t byte() { return at < end ? *at++ : 0; }
    int32_t number() {
        uint32_t value = 0;
        for (int i = 0; i < 4; ++i) value |= static_cast<uint32_t>(byte()) << (8 * i);
        return static_cast<int32_t>(value);
    }
    // A C string: an embedded NUL ends it early, as it would for a caller.
    std::string text() {
        size_t length = byte();
        if (length > static_cast<size_t>(end - at)) length = static_cast<size_t>(end - at);
        std::string s(reinterpret_cast<const char *>(at), length);
        at += length;
        return s;
    }
};

// The process's attachment for one input, made through the fuzz platform
// and dropped at the end, whatever the input did.
struct Attached {
    bool ok;
    Attached() : ok(attach(processClient(), kBuildSite, fuzzPlatform())) {}
    ~Attached() { detach(processClient()); }
};

// How many records the table holds by its count, as any reader must bound
// it.
int32_t countInUse(const ProTable &table) {
    return table.proCount < 0 ? 0 : table.proCount > kMaxRecords ? kMaxRecords : table.proCount;
}

// What must hold after every call, whatever the calls and the table.
std::string checkTable(const ProTable &table, bool namesCorrupted) {
    if (table.proCount < 0 || table.proCount > kMaxRecords) return "proCount " + std::to_string(table.proCount);
    for (int32_t i = 0; i < kMaxRecords; ++i) {
        const ProStru &r = table.records[i];
        const std::string where = "record " + std::to_string(i) + ": ";
        if (memcmp(r.hostAddr, kFuzzHost, 4) != 0) return where + "hostAddr overwritten";
        if (r.presetValue != kPresetValue) return where + "presetValue overwritten";
        if (!memchr(r.message, '\0', sizeof r.message)) return where + "message unterminated";
        if (!namesCorrupted && !memchr(r.proName, '\0', sizeof r.proName)) return where + "name unterminated";
    }
    return std::string();
}

// Whether a record in use holds a name no file could give back: filled
// through its whole field by a client, or emptied. Nothing else stores one.
bool unsavableNameInUse(const ProTable &table) {
    for (int32_t i = 0; i < countInUse(table); ++i) {
        const ProStru &r = table.records[i];
        if (!memchr(r.proName, '\0', sizeof r.proName) || r.proName[0] == '\0') return true;
    }
    return false;
}

// Why every save of the input's table is refused: the errno of a
// configuration file that was not read to its end, else 0.
int loadRefusal(const std::string &config) {
    auto scratch = std::make_unique<ProTable>();
    fillDefaults(scratch.get(), kFuzzHost);
    return loadErrorOf(parseConfig(config.data(), config.size(), scratch.get()).stop);
}

// What an administration call answered about its save, `error` being
// errno after it: done only with a save that reads back as exactly the
// records in use; refused, with nothing saved, only for the reasons the
// save has.
std::string checkSave(const ProTable &table, int32_t result, int32_t savesBefore, int error, int refusal) {
    const FuzzWorld &world = fuzzWorld();
    const bool saved = world.saves != savesBefore;
    if (result != kDone) {
        if (saved) return "a call that answered " + std::to_string(result) + " saved";
        if (result != kNotSaved) return std::string();
        if (refusal != 0) return error == refusal ? std::string() : "a refused save set errno " + std::to_string(error);
        if (!unsavableNameInUse(table)) return "a save was refused with every name savable";
        return error == EINVAL ? std::string() : "a save refused for a name set errno " + std::to_string(error);
    }
    if (!saved) return "a call answered done without a save";
    if (refusal != 0) return "a table read only in part replaced its file";
    if (unsavableNameInUse(table)) return "a save wrote a name that cannot be read back";
    auto back = std::make_unique<ProTable>();
    fillDefaults(back.get(), kFuzzHost);
    const ConfigReport report = parseConfig(world.saved.data(), world.saved.size(), back.get());
    if (report.stop != ConfigStop::none) return "a saved file does not read back to its end";
    if (back->proCount != countInUse(table)) return "a saved file reads back to another count";
    for (int32_t i = 0; i < back->proCount; ++i) {
        const ProStru &was = table.records[i];
        const ProStru &read = back->records[i];
        if (strcmp(was.proName, read.proName) != 0 || was.minExeCount != read.minExeCount ||
            was.permitExeCount != read.permitExeCount || was.userParamA != read.userParamA ||
            was.userParamB != read.userParamB)
            return "saved record " + std::to_string(i) + " reads back otherwise";
    }
    return std::string();
}

// The task names of the running programs, as a snapshot holds them, with
// each one's process.
struct RunningTask {
    uint32_t processId;
    std::string name;
};
std::vector<RunningTask> runningTasks() {
    std::vector<RunningTask> tasks;
    const std::vector<std::string> &programs = fuzzWorld().programs;
    for (size_t i = 0; i < programs.size(); ++i) {
        char name[sizeof(Task::taskName)];
        if (taskNameOf(programs[i].data(), programs[i].size(), name))
            tasks.push_back({static_cast<uint32_t>(i + 1), name});
    }
    return tasks;
}

// What a recount of record `index` must find: the copies that run by the
// record's copy names, and this process (the fuzz platform's only sharer,
// process 1) when it holds the record's slot without being one of them.
int32_t recounted(int32_t index) {
    const ProTable &table = *fuzzWorld().table;
    const CopyNames names = copyNamesOf(table.records[index]);
    int32_t running = 0;
    bool ownAmong = false;
    for (const RunningTask &task : runningTasks()) {
        if (!names.holds(task.name)) continue;
        ++running;
        ownAmong = ownAmong || task.processId == 1;
    }
    const Tallies &tallies = fuzzWorld().journal->tallies;
    const Hold hold = Hold::of(tallies.holds[0]);
    const bool holds = hold.kind != Hold::idle && hold.tally == static_cast<uint16_t>(tallies.tallyOf[index]);
    return running + (holds && !ownAmong ? 1 : 0);
}

// Whether `task` is a copy of a record in use, by the record's copy names.
bool controllable(const ProTable &table, const std::string &task) {
    for (int32_t i = 0; i < countInUse(table); ++i)
        if (copyNamesOf(table.records[i]).holds(task)) return true;
    return false;
}

std::unique_ptr<_TASK_LIST[]> freshList() {
    // Exactly the room callers are told to give; what it held before must
    // not show through.
    std::unique_ptr<_TASK_LIST[]> list(new _TASK_LIST[SORVIK_MAX_TASKS]);
    memset(list.get(), 0xa5, sizeof(_TASK_LIST) * SORVIK_MAX_TASKS);
    return list;
}

std::string checkTaskList() {
    const std::vector<RunningTask> tasks = runningTasks();
    auto list = freshList();
    const int32_t count = GetTaskList(list.get());
    const size_t expected = tasks.size() < SORVIK_MAX_TASKS ? tasks.size() : SORVIK_MAX_TASKS;
    if (count != static_cast<int32_t>(expected)) return "GetTaskList answered " + std::to_string(count);
    for (int32_t i = 0; i < count; ++i) {
        const _TASK_LIST &entry = list[i];
        if (entry.processId != tasks[i].processId || tasks[i].name != entry.taskName || entry.window != 0 ||
            entry.windowTitle[0] != '\0')
            return "GetTaskList entry " + std::to_string(i) + " is not its process";
    }
    return std::string();
}

// The window and title an entry for `processId` gets, both of one window:
// its last visible window with a title, or where none has one, its last
// visible window and no title.
void windowOf(uint32_t processId, uint32_t *window, std::string *title) {
    *window = 0;
    title->clear();
    if (!fuzzWorld().windows) return;
    for (const FuzzWindow &w : kFuzzWindows) {
        if (w.owner != processId || !w.visible) continue;
        if (w.title[0] == '\0' && !title->empty()) continue;
        *window = w.handle;
        *title = w.title;
    }
}

std::string checkControllableList(const ProTable &table) {
    size_t expected = 0;
    for (const RunningTask &task : runningTasks()) expected += controllable(table, task.name);
    if (expected > SORVIK_MAX_TASKS) expected = SORVIK_MAX_TASKS;
    auto list = freshList();
    const int32_t count = GetControllableTaskList(list.get());
    if (count != static_cast<int32_t>(expected)) return "GetControllableTaskList answered " + std::to_string(count);
    for (int32_t i = 0; i < count; ++i) {
        const _TASK_LIST &entry = list[i];
        const std::string where = "controllable entry " + std::to_string(i) + ": ";
        if (!memchr(entry.taskName, '\0', sizeof entry.taskName) || !controllable(table, entry.taskName))
            return where + "no record has its name";
        if (entry.processId == 0 || entry.processId > fuzzWorld().programs.size()) return where + "no such process";
        if (i > 0 && compareNames(list[i - 1].taskName, entry.taskName) > 0) return where + "out of order";
        uint32_t window;
        std::string title;
        windowOf(entry.processId, &window, &title);
        if (entry.window != window || !memchr(entry.windowTitle, '\0', sizeof entry.windowTitle) ||
            title != entry.windowTitle)
            return where + "not its process's window";
    }
    return std::string();
}

// The accessors of one index agree with the record there, and with the
// count, whatever the index.
std::string checkAccessors(const ProTable &table, int32_t index) {
    const int32_t inUse = countInUse(table);
    if (GetControllableProcessNum() != inUse) return "GetControllableProcessNum disagrees with proCount";
    ProStru *r = GetProcessStruAt(index);
    char *name = GetProcessNameAt(index);
    const int32_t permit = GetProcessPermitExeCountAt(index), minimum = GetProcessMinExeCountAt(index);
    if (index < 0 || index >= inUse) {
        if (r || name || permit != -1 || minimum != -1) return "an accessor answered outside the table";
        return std::string();
    }
    if (r != &table.records[index]) return "GetProcessStruAt is not the record at its index";
    if (!name || name < r->proName || name > r->proName + sizeof r->proName) return "base name outside its record";
    if (permit != r->permitExeCount || minimum != r->minExeCount) return "an accessor disagrees with its record";
    return std::string();
}

// A reload of the file as it stands (the input's text until a save replaced
// it): done only with the table holding exactly the file's records; refused
// with the table as it was, for a file that stops where it does, or for
// copies that run of records the file lacks. `refusal` is then what a file
// not read to its end makes every save answer: none after a reload.
std::string checkReload(const ProTable &table, int *refusal) {
    const int32_t before = countInUse(table);
    std::vector<std::string> names;
    for (int32_t i = 0; i < before; ++i) {
        const ProStru &r = table.records[i];
        names.emplace_back(fieldView(r.proName, sizeof r.proName));
    }
    errno = 0;
    const int32_t result = ReloadProcessTable();
    const int error = errno;
    // The file as the reload read it, after it saved what it could.
    const FuzzWorld &world = fuzzWorld();
    const std::string file = world.saves > 0 ? world.saved : world.configText;
    auto expected = std::make_unique<ProTable>();
    fillDefaults(expected.get(), kFuzzHost);
    const ConfigStop stop = parseConfig(file.data(), file.size(), expected.get()).stop;
    const auto unchanged = [&] {
        if (countInUse(table) != before) return false;
        for (int32_t i = 0; i < before; ++i)
            if (names[static_cast<size_t>(i)] != fieldView(table.records[i].proName, sizeof table.records[i].proName))
                return false;
        return true;
    };
    switch (result) {
        case kDone:
            if (stop != ConfigStop::none) return "a reload took a file that stops";
            if (countInUse(table) != expected->proCount) return "a reload left another count than the file's";
            for (int32_t i = 0; i < expected->proCount; ++i) {
                const ProStru &r = table.records[i], &e = expected->records[i];
                if (strcmp(r.proName, e.proName) != 0 || r.minExeCount != e.minExeCount ||
                    r.permitExeCount != e.permitExeCount || r.userParamA != e.userParamA ||
                    r.userParamB != e.userParamB)
                    return "reloaded record " + std::to_string(i) + " is not the file's";
            }
            *refusal = 0;
            return std::string();
        case kCopiesRun:
            return unchanged() ? std::string() : "a refused reload changed the table";
        case kNotSaved:
            if (stop == ConfigStop::none || error != loadErrorOf(stop)) return "a reload refused a file it could read";
            return unchanged() ? std::string() : "a refused reload changed the table";
    }
    return "a reload answered " + std::to_string(result);
}

}  // namespace

std::string checkNamedCalls(const uint8_t *data, size_t size) {
    Input in{data, data + size};
    size_t configLength = in.byte();
    configLength |= static_cast<size_t>(in.byte()) << 8;
    if (configLength > static_cast<size_t>(in.end - in.at)) configLength = static_cast<size_t>(in.end - in.at);

    FuzzWorld &world = fuzzWorld();
    world = FuzzWorld{};
    world.configText.assign(reinterpret_cast<const char *>(in.at), configLength);
    in.at += configLength;
    int refusal = loadRefusal(world.configText);
    const Attached attached;
    if (!attached.ok || !world.table) return "the fuzz platform's region did not attach";
    ProTable *t = world.table;

    bool countCorrupted = false, namesCorrupted = false;
    while (!in.empty()) {
        const uint8_t op = in.byte() % 16;
        const std::string name = in.text();
        const char *n = name.c_str();
        switch (op) {
            case 0:
                processLogIn(n);
                break;
            case 1:
                processLogOut(n);
                break;
            case 2:
            case 3:
            case 4: {
                const int32_t answer = op == 2 ? processCanExecute(n) : op == 3 ? processIsExecuting(n)
                                                                                  : IsProcessMustReExecute(n);
                const int32_t index = findByBaseName(t, n);
                if (index < 0) {
                    if (answer != (op == 2 ? 1 : 0)) return "an unknown name answered " + std::to_string(answer);
                    break;
                }
                const ProStru &r = t->records[index];
                if (r.exeCount != recounted(index)) return "a recount disagrees with the snapshot";
                const bool expected = op == 2 ? r.exeCount < r.permitExeCount
                                      : op == 3 ? r.exeCount > 0
                                                : r.exeCount < r.minExeCount;
                if (answer != (expected ? 1 : 0)) return "an answer disagrees with the recounted record";
                break;
            }
            case 5:
                if (processMsg(n, in.text().c_str()) != 1) return "processMsg did not answer 1";
                break;
            case 6:
                if (processActive(n) != 1) return "processActive did not answer 1";
                break;
            case 7:
                if (processMsgReset(n) != 1) return "processMsgReset did not answer 1";
                break;
            case 8:
            case 9:
            case 10: {
                const int32_t before = recordsInUse(t), saves = world.saves;
                const bool known = findByBaseName(t, n) >= 0;
                errno = 0;
                int32_t result;
                if (op == 8) {
                    const int32_t minimum = in.number(), permit = in.number(), a = in.number(), b = in.number();
                    result = addOneProcess(n, minimum, permit, a, b);
                    if (result < kDone || result > kNotSaved) return "addition answered " + std::to_string(result);
                } else if (op == 9) {
                    const int32_t minimum = in.number(), permit = in.number();
                    result = ModifyOneProcess(n, minimum, permit);
                } else {
                    result = DeleteOneProcess(n);
                    if (!known && result != kNoRecord) return "a deletion of no record answered " + std::to_string(result);
                    if (known && result != kCopiesRun && recordsInUse(t) != before - 1)
                        return "a deletion did not remove one record";
                }
                const int error = errno;
                const std::string failure = checkSave(*t, result, saves, error, refusal);
                if (!failure.empty()) return failure + " (after operation " + std::to_string(op) + ")";
                break;
            }
            case 11: {
                const std::string failure = checkAccessors(*t, in.number() % 400);
                if (!failure.empty()) return failure;
                break;
            }
            case 12:
                if (world.programs.size() < SORVIK_MAX_TASKS + 20) world.programs.push_back(n);
                break;
            case 13: {
                const size_t tasks = runningTasks().size();
                const int32_t answer = RefreshAllSorvikStr();
                if (answer != static_cast<int32_t>(tasks < SORVIK_MAX_TASKS ? tasks : SORVIK_MAX_TASKS))
                    return "RefreshAllSorvikStr answered " + std::to_string(answer);
                break;
            }
            case 14:
                // A client wrote through the pointers it was handed: any
                // proCount, or a name filling its whole field.
                if (name.size() % 2) {
                    t->proCount = in.number();
                    countCorrupted = true;
                } else {
                    // Its pointer was handed out, when the slot was in use.
                    const int32_t slot = in.byte() % kMaxRecords;
                    exposeRecord(&processClient()->attachment.journal->names, t, slot, true);
                    ProStru &r = t->records[slot];
                    memset(r.proName, name.empty() ? 'x' : name[0], sizeof r.proName);
                    namesCorrupted = true;
                }
                break;
            default: {
                // The lists, with or without a window system; or a reload
                // or a save over the file.
                const int32_t choice = in.number();
                std::string failure;
                if (choice & 4) {
                    failure = checkReload(*t, &refusal);
                } else if (choice & 8) {
                    const int32_t saves = world.saves;
                    errno = 0;
                    const int32_t result = SaveProcessTable();
                    failure = checkSave(*t, result, saves, errno, refusal);
                } else {
                    world.windows = (choice & 2) != 0;
                    failure = choice & 1 ? checkControllableList(*t) : checkTaskList();
                }
                if (!failure.empty()) return failure + " (after operation " + std::to_string(op) + ")";
                break;
            }
        }
        if (countCorrupted) {
            // Every call must still stay inside the table; the count itself
            // is the client's own doing.
            if (t->proCount >= 0 && t->proCount <= kMaxRecords) countCorrupted = false;
            continue;
        }
        const std::string failure = checkTable(*t, namesCorrupted);
        if (!failure.empty()) return failure + " (after operation " + std::to_string(op) + ")";
    }
    return std::string();
}

}  // namespace sorvik::fuzz
