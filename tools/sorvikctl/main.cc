// sorvikctl: administers the table of controlled programs through the
// library's exported functions, as any client program would.
#include <CLI/CLI.hpp>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "commands.h"

namespace {

using namespace sorvikctl;

// Holds the options and operands of every subcommand in one place. The bodies that command()
// stores read these fields only after parsing, so a field keeps the default set here when its
// option is not given. For example, add without A and B passes -1 and 0, as its help says.
struct Arguments {
    std::string name;
    std::string text;
    int32_t min = 0;
    int32_t permit = 0;
    int32_t a = -1;
    int32_t b = 0;
    bool json = false;
    bool yes = false;
    int count = 0;
    double interval = 1.0;
    KeepOptions keep;
    std::string backoff;
    std::string wait;  // "" without --wait, "true" for --wait alone, else its SECONDS
    int refusedStatus = kNoSlot;
    // Stays -1 unless --slot-fd is given. When it is given, CLI::Range keeps it from 0 to 1<<20.
    int slotFd = -1;
    std::vector<std::string> command;
    std::string output;
};

// A usage error changes nothing: one line naming the fault, one pointing to help.
int usageError(CLI::App &app, const CLI::ParseError &error) {
    // When a subcommand was chosen, `where` names it, so the hint points to that subcommand's own
    // help. Otherwise the message is reworded: "sorvikctl frob" leaves "frob" in remaining() and
    // gives "unknown command 'frob'". A bare "sorvikctl" fails require_subcommand with a
    // RequiredError and gives "no command given".
    const auto chosen = app.get_subcommands();
    std::string where = "sorvikctl";
    std::string what = error.what();
    if (!chosen.empty()) {
        where += " " + chosen.front()->get_name();
    } else if (!app.remaining().empty()) {
        what = "unknown command '" + app.remaining().front() + "'";
    } else if (dynamic_cast<const CLI::RequiredError *>(&error)) {
        what = "no command given";
    }
    std::fprintf(stderr, "%s: %s\nTry '%s --help' for usage.\n", where.c_str(), what.c_str(), where.c_str());
    return kUsage;
}

// CLI11's own messages for these name the range as floating-point numbers.
const CLI::Validator kWholeNumber(
    [](std::string &text) -> std::string {
        int32_t value = 0;
        // from_chars takes no leading '+' or space, and the end check rejects trailing text. So
        // "12x", "+5" and " 5" are not whole numbers, and "3000000000" overflows int32_t and is
        // reported as out of range.
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (error == std::errc::result_out_of_range) return "'" + text + "' is out of range";
        if (error != std::errc() || end != text.data() + text.size()) return "'" + text + "' is not a whole number";
        return "";
    },
    "");

const CLI::Validator kPositive(
    [](std::string &text) -> std::string {
        // kWholeNumber runs first, so std::stol only ever sees text already proven to fit int32_t
        // and cannot throw. "0" and "-3" pass that check but fail the test for above 0.
        const std::string whole = kWholeNumber(text);
        if (!whole.empty()) return whole;
        return std::stol(text) > 0 ? "" : "'" + text + "' is not above 0";
    },
    "POSITIVE");

const CLI::Validator kExitStatus(
    [](std::string &text) -> std::string {
        // An exit status is one byte, so "256", "-1" and "7.5" are all refused. The -1 start value
        // is overwritten whenever from_chars succeeds.
        int value = -1;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (error != std::errc() || end != text.data() + text.size() || value < 0 || value > 255)
            return "'" + text + "' is not a whole number from 0 to 255";
        return "";
    },
    "N");

const CLI::Validator kSeconds(
    [](std::string &text) -> std::string {
        char *end = nullptr;
        // strtod takes forms such as "1e2" and "0x10", and the end check requires all of the text
        // to be used.
        const double value = std::strtod(text.c_str(), &end);
        // !(value > 0) also rejects NaN, which compares false with everything. "inf" fails the
        // 86400 bound.
        if (text.empty() || *end != '\0' || !(value > 0) || value > 86400)
            return "'" + text + "' is not a number of seconds above 0 and at most 86400";
        return "";
    },
    "SECONDS");

// CLI11 gives a flag without a value as "true": a wait with no limit.
const CLI::Validator kWaitSeconds(
    [](std::string &text) -> std::string { return text == "true" ? "" : kSeconds(text); }, "");

// MIN:MAX seconds, MIN at most MAX.
const CLI::Validator kBackoff(
    [](std::string &text) -> std::string {
        // Splits at the first colon. "2:30" gives "2" and "30", which are checked one by one.
        // "1:2:3" leaves "2:3" as MAX, which kSeconds refuses. "5" has no colon and is refused
        // outright.
        const size_t colon = text.find(':');
        std::string min = text.substr(0, colon), max = colon == std::string::npos ? "" : text.substr(colon + 1);
        if (colon == std::string::npos || !kSeconds(min).empty() || !kSeconds(max).empty())
            return "'" + text + "' is not MIN:MAX, two numbers of seconds above 0 and at most 86400";
        // Both halves passed kSeconds, so strtod reads them whole. "60:1" is refused here.
        if (std::strtod(min.c_str(), nullptr) > std::strtod(max.c_str(), nullptr))
            return "'" + text + "': MIN is above MAX";
        return "";
    },
    "MIN:MAX");

// An empty string means --wait was not given. "true" is --wait alone, a wait without limit, and
// gets 0 seconds. Any other text has already passed kSeconds.
RunWait runWait(const std::string &text) {
    if (text.empty()) return RunWait{};
    return RunWait{true, text == "true" ? 0 : std::strtod(text.c_str(), nullptr)};
}

// The callback CLI11 runs for the parsed subcommand only stores `body` in `run`, so nothing is
// done during parsing. This lets main check the attachment between parsing and running. `run` is
// captured by reference and lives in main as long as `app` does.
CLI::App *command(CLI::App &app, std::function<int()> &run, const std::string &name, const std::string &summary,
                  std::function<int()> body) {
    CLI::App *sub = app.add_subcommand(name, summary);
    sub->callback([&run, body] { run = body; });
    return sub;
}

// Each subcommand gets its own required NAME operand, all writing args.name. No clash arises,
// because require_subcommand(1) lets only one of them be parsed.
void needName(CLI::App *sub, Arguments &args, const std::string &what) {
    sub->add_option("NAME", args.name, what)->required();
}

void needLimits(CLI::App *sub, Arguments &args) {
    // Both limits are checked only as whole 32-bit numbers and reach the library as given.
    sub->add_option("MIN", args.min, "copies that must run")->required()->check(kWholeNumber);
    sub->add_option("PERMIT", args.permit, "copies that may run at once")->required()->check(kWholeNumber);
}

}  // namespace

int main(int argc, char **argv) {
    CLI::App app{"Administers the Sorvik table of controlled programs shared by the programs of this machine.",
                 "sorvikctl"};
    // Exactly one subcommand. Giving none raises the RequiredError that usageError turns into "no
    // command given".
    app.require_subcommand(1);
    app.footer("Exit status: add, modify and delete give the library's result (0 done, 1 refused, 2 no such record "
               "or name not storable, 3 not saved); reload gives 0 done, 1 refused because copies run of records the "
               "file no longer holds, 2 the file cannot be read, 3 it can be read only in part; save gives 0, 1 "
               "when not confirmed, 3 when not saved; can-execute, is-executing and must-reexecute give 0 for yes "
               "and 1 for no; active, msg and reset give 0, or 2 when no record has the name; run gives its "
               "command's status, or 250 (or the N of --refused-status) when no slot was free; keep gives 0 once "
               "stopped by a signal, 2 when no record has the name, or 75 when another keep keeps it; metrics gives "
               "0, or 1 when it could not write; a usage error gives 64; 69 when this process cannot open the shared "
               "table (the message says why and how to mend it).");
    // Declared before the subcommands because every stored body captures them by reference.
    Arguments args;
    std::function<int()> run;

    CLI::App *list = command(app, run, "list", "Show the table, with the running copies recounted",
                             [&] { return listTable(args.json); });
    // list, tasks and controlled each have their own --json flag, all writing the one args.json.
    list->add_flag("--json", args.json, "print JSON for scripts");
    CLI::App *tasks = command(app, run, "tasks", "List the running processes",
                              [&] { return listTasks(false, args.json); });
    tasks->add_flag("--json", args.json, "print JSON for scripts");
    CLI::App *controlled = command(app, run, "controlled", "List the running processes the table controls",
                                   [&] { return listTasks(true, args.json); });
    controlled->add_flag("--json", args.json, "print JSON for scripts");
    CLI::App *watch = command(app, run, "watch", "Redraw the table every second until interrupted",
                              [&] { return watchTable(args.count, args.interval); });
    // args.count stays 0 unless --count gives a value of at least 1.
    watch->add_option("--count", args.count, "stop after N redraws")->check(kPositive);
    watch->add_option("--interval", args.interval, "seconds between redraws (default 1)")->check(kSeconds);

    CLI::App *add = command(app, run, "add", "Add a record, or change the settings of the record of that name",
                            [&] { return addRecord(args.name, args.min, args.permit, args.a, args.b); });
    needName(add, args, "the program's name, as its processes are named (it may carry a directory)");
    needLimits(add, args);
    // Optional operands after MIN and PERMIT, so "add prog 1 3" keeps A at -1 and B at 0.
    add->add_option("A", args.a, "first number kept for the caller (default -1)")->check(kWholeNumber);
    add->add_option("B", args.b, "second number kept for the caller (default 0)")->check(kWholeNumber);
    CLI::App *modify = command(app, run, "modify", "Change a record's limits",
                               [&] { return modifyRecord(args.name, args.min, args.permit); });
    needName(modify, args, "the record's name, without directory");
    needLimits(modify, args);
    CLI::App *remove = command(app, run, "delete", "Delete a record", [&] { return deleteRecord(args.name); });
    needName(remove, args, "the record's name, without directory");
    command(app, run, "reload", "Read the configuration file into the table, without stopping any program",
            [] { return reloadFile(); })
        ->footer("Exit status: 0 done; 1 refused, copies run of records the file no longer holds; 2 the file cannot "
                 "be read; 3 it can be read only up to the line named. Nothing changes unless 0.");
    CLI::App *save = command(app, run, "save", "Write the table over the configuration file, also one edited since",
                             [&] { return saveTable(args.yes); });
    save->add_flag("--yes", args.yes, "write over a file that was changed without asking");
    save->footer("Exit status: 0 saved; 1 not confirmed, nothing written; 3 not saved (the words say why).");

    const struct {
        const char *name;
        const char *summary;
        Question question;
    } questions[] = {
        {"can-execute", "Exit 0 when another copy may start, else 1", Question::canExecute},
        {"is-executing", "Exit 0 when a copy runs, else 1", Question::isExecuting},
        {"must-reexecute", "Exit 0 when fewer copies run than the minimum, else 1", Question::mustReExecute},
    };
    for (const auto &q : questions) {
        // Each body captures its own Question by value and args by reference. Each of the three
        // subcommands therefore asks its own question about the name parsed later.
        const Question question = q.question;
        needName(command(app, run, q.name, q.summary, [&args, question] { return ask(question, args.name); }), args,
                 "the program's name");
    }
    needName(command(app, run, "active", "Record a liveness report for a program now",
                     [&] { return reportActive(args.name); }),
             args, "the program's name");
    CLI::App *msg = command(app, run, "msg", "Leave a message (up to 19 characters) for a program",
                            [&] { return leaveMessage(args.name, args.text); });
    needName(msg, args, "the program's name");
    msg->add_option("TEXT", args.text, "the message")->required();
    needName(command(app, run, "reset", "Clear a program's running count, message and liveness report",
                     [&] { return resetRunState(args.name); }),
             args, "the program's name");

    CLI::App *runIt = command(app, run, "run", "Take a slot of NAME, run COMMAND while holding it, give it back",
                              [&] {
                                  return runCommand(args.name, runWait(args.wait), args.refusedStatus, args.slotFd,
                                                    args.command);
                              });
    // A flag with an optional value: alone it arrives as "true", and with "=SECONDS" as the
    // number, both passed by kWaitSeconds. Without it, args.wait stays empty.
    runIt->add_flag("--wait", args.wait, "when no slot is free, wait for one (at most SECONDS)")
            ->check(kWaitSeconds)
            ->option_text("[=SECONDS]");
    runIt->add_option("--refused-status", args.refusedStatus,
                      "exit with N instead of 250 when no slot is free, to tell a refusal from a command that "
                      "itself exits 250")
            ->check(kExitStatus)
            ->option_text("N");
    runIt->add_option("--slot-fd", args.slotFd,
                      "once the slot is taken, write a line to descriptor N and close it (keep starts its copies "
                      "so, to count each from its login)")
            ->check(CLI::Range(0, 1 << 20))
            ->option_text("N");
    needName(runIt, args, "the program's name, as its record holds it");
    // Gathers every remaining argument, in order, as the command and its arguments.
    runIt->add_option("COMMAND", args.command, "the command and its arguments, after --")->required();
    runIt->footer("Exit status: COMMAND's own, 128+N when signal N ended it, 126 or 127 when it cannot be run, "
                  "125 when run itself failed, 250 (or N of --refused-status) when no slot was free (or none freed "
                  "within SECONDS).");
    CLI::App *keep = command(app, run, "keep", "Keep NAME's minimum of copies of COMMAND running, started as run does",
                             [&] {
                                 // This runs after parsing, so kBackoff has already proven that a
                                 // colon and two valid numbers exist. Without --backoff, the
                                 // fields keep the values KeepOptions holds.
                                 if (!args.backoff.empty()) {
                                     const size_t colon = args.backoff.find(':');
                                     // strtod stops at the colon, so "2:30" gives a MIN of 2 here
                                     // and a MAX of 30 from the text after the colon.
                                     args.keep.backoffMin = std::strtod(args.backoff.c_str(), nullptr);
                                     args.keep.backoffMax = std::strtod(args.backoff.c_str() + colon + 1, nullptr);
                                 }
                                 return keepRunning(args.name, args.keep, args.command);
                             });
    // --stale and --grace write straight into args.keep. --backoff goes through args.backoff first
    // because it holds two numbers.
    keep->add_option("--stale", args.keep.stale,
                     "restart the copies it started, one at a time, when the record's last liveness report is older")
            ->check(kSeconds)
            ->option_text("SECONDS");
    keep->add_option("--backoff", args.backoff, "the pause before a start after an exit, doubling (default 1:60)")
            ->check(kBackoff)
            ->option_text("MIN:MAX");
    keep->add_option("--grace", args.keep.grace, "seconds from SIGTERM to SIGKILL when it stops a copy (default 10)")
            ->check(kSeconds)
            ->option_text("SECONDS");
    keep->add_flag("--enforce", args.keep.enforce,
                   "stop its newest copies above the permit, and all of them when the record is deleted");
    needName(keep, args, "the record's name, without directory");
    keep->add_option("COMMAND", args.command, "the command and its arguments, after --")->required();
    keep->footer("Exit status: 0 when stopped by SIGTERM, SIGINT or SIGHUP, every copy ended and every slot given "
                 "back; 2 when no record has the name; 64 for a usage error; 75 when another keep already keeps "
                 "NAME on this machine; 125 when keep itself failed (its lock could not be had).");
    CLI::App *metrics = command(app, run, "metrics", "Write the table in the Prometheus text format",
                                [&] { return writeMetrics(args.output); });
    metrics->add_option("--output", args.output, "replace FILE whole instead of printing")->option_text("FILE");

    // Kept outside Arguments. IsMember lets only install, remove or status through.
    std::string censusAction;
    CLI::App *censusCommand = command(app, run, "census",
                                      "Install, remove or show the task iterator the library counts processes "
                                      "with (root)",
                                      [&] { return census(censusAction); });
    censusCommand->add_option("ACTION", censusAction, "install, remove or status")
            ->required()
            ->check(CLI::IsMember({"install", "remove", "status"}));
    censusCommand->footer("install loads the task iterator and pins it where this site's library looks for it, "
                          "in a bpffs it mounts when none is there, readable by root and the group of the run "
                          "directory alone; remove unpins it; status says whether one answers. Exit status: 0 "
                          "done (status: one answers), 1 not.");

    try {
        // Validators run during parsing, so a bad value raises a ParseError before any body is
        // stored.
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &e) {
        // CLI11 derives its help requests from ParseError, so they are caught first. Caught later,
        // --help would be reported as a usage error with status 64. app.exit prints the help and
        // gives its status.
        return app.exit(e);
    } catch (const CLI::CallForAllHelp &e) {
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        return usageError(app, e);
    }
    // The iterator is set up at boot, before anyone uses the table.
    if (censusCommand->parsed()) return run();
    // The check takes the table's lock like any call, so the watch starts first.
    watchTheLock();
    // A nonzero status, such as 69 when the shared table cannot be opened, ends the process before
    // the command runs.
    if (const int status = checkAttachment()) return status;
    // Parsing succeeded with exactly one subcommand, so its callback has set `run`.
    return run();
}
