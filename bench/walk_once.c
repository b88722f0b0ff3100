/* The least a census costs as a process of its own: read /proc's entries
 * and, for each process, one openat/read/close of its stat file, the
 * benchmark's floor walk, then exit. first_call.c is measured against it.
 * With "nothing" it only starts and exits. */
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char **argv) {
    if (argc > 1 && strcmp(argv[1], "nothing") == 0) return 0;
    DIR *proc = opendir("/proc");
    if (!proc) return 1;
    char path[40];
    char stat[1024];
    int seen = 0;
    for (struct dirent *entry; (entry = readdir(proc)) != NULL;) {
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
        const size_t length = strlen(entry->d_name);
        if (length > 20) continue;
        memcpy(path, entry->d_name, length);
        memcpy(path + length, "/stat", 6);
        const int fd = openat(dirfd(proc), path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        if (read(fd, stat, sizeof stat) > 0) ++seen;
        close(fd);
    }
    closedir(proc);
    return seen > 0 ? 0 : 1;
}
