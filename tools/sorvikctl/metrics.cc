// sorvikctl metrics: the table in the Prometheus text exposition format
// (0.0.4), for node_exporter's textfile collector or any scraper.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>


#include "commands.h"
#include "listing.h"
#include "metrics_output.h"
#include "waits.h"
#include "records.h"
#include "utf8_text.h"

namespace sorvikctl {
namespace {

// A label value: valid UTF-8, with the three characters the format
// reserves escaped.
std::string labelValue(const std::string &bytes) {
    std::string out;
    for (const char c : validUtf8(bytes)) {
        if (c == '\\') out += "\\\\";
        else if (c == '"') out += "\\\"";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
    return out;
}

struct Metric {
    const char *name;
    const char *help;
    // The sample's value for a record, or false when it has none.
    bool (*value)(const ProStru &, const ReportAge &, long long *);
};

const Metric kPerRecord[] = {
    {"sorvik_running_copies", "Copies of the program running, recounted from the process list.",
     [](const ProStru &f, const ReportAge &, long long *v) { return *v = f.exeCount, true; }},
    {"sorvik_permitted_copies", "Copies of the program that may run at once.",
     [](const ProStru &f, const ReportAge &, long long *v) { return *v = f.permitExeCount, true; }},
    {"sorvik_minimum_copies", "Copies of the program that must run.",
     [](const ProStru &f, const ReportAge &, long long *v) { return *v = f.minExeCount, true; }},
    {"sorvik_below_minimum", "1 when fewer copies run than the minimum, so that a copy must be started, else 0.",
     [](const ProStru &f, const ReportAge &, long long *v) {
         return *v = f.exeCount < f.minExeCount ? 1 : 0, true;
     }},
    // Never reported (0) and reset (-1) are no time; every other stamp is,
    // from 2038 on too, when the 32-bit field reads negative.
    {"sorvik_last_active_timestamp_seconds",
     "When the program last reported itself alive, in seconds since 1970, as its own clock told it.",
     [](const ProStru &, const ReportAge &age, long long *v) {
         return *v = age.stamp, age.kind == ReportAge::reported;
     }},
    {"sorvik_last_active_age_seconds",
     "Seconds since the program last reported itself alive, on the machine's steady clock where the library "
     "noted it, which a step of the wall clock does not move.",
     [](const ProStru &, const ReportAge &age, long long *v) {
         return *v = age.seconds, age.kind == ReportAge::reported;
     }},
};

std::string exposition(const std::vector<Record> &records) {
    const std::vector<ReportAge> ages = reportAges(records);
    std::string text;
    text += "# HELP sorvik_records Records in the table of controlled programs.\n";
    text += "# TYPE sorvik_records gauge\n";
    text += "sorvik_records " + std::to_string(records.size()) + "\n";
    for (const Metric &metric : kPerRecord) {
        text += std::string("# HELP ") + metric.name + " " + metric.help + "\n";
        text += std::string("# TYPE ") + metric.name + " gauge\n";
        for (size_t i = 0; i < records.size(); ++i) {
            const Record &record = records[i];
            long long value = 0;
            if (!metric.value(record.fields, ages[i], &value)) continue;
            // The index keeps the series apart when two records share a name.
            text += std::string(metric.name) + "{name=\"" + labelValue(record.name) + "\",index=\"" +
                    std::to_string(record.index) + "\"} " + std::to_string(value) + "\n";
        }
    }
    return text;
}


}  // namespace

int writeMetrics(const std::string &outputPath) {
    // Every process holds at least itself: no process seen means no list.
    errno = 0;
    const int32_t running = RefreshAllSorvikStr();
    if (gaveUp("count the copies")) return kGaveUp;
    if (running == 0) {
        std::fprintf(stderr, "sorvikctl metrics: the running processes could not be listed; nothing written\n");
        return kNo;
    }
    const std::string text = exposition(readRecords());
    if (outputPath.empty()) {
        std::fwrite(text.data(), 1, text.size(), stdout);
        return std::fflush(stdout) == 0 ? kYes : kNo;
    }
    if (!replaceWhole(outputPath, text)) {
        std::fprintf(stderr, "sorvikctl metrics: %s could not be written: %s; it is left as it was\n",
                     outputPath.c_str(), std::strerror(errno));
        return kNo;
    }
    return kYes;
}

}  // namespace sorvikctl
