/* A controlled program's start in its least form: it loads the library,
 * asks once whether it may run, and exits. The benchmark starts it as a
 * whole process, beside walk_once.c, while it holds the table itself.
 *
 * It loads the bench site's build by its whole path, as the loader finds an
 * installed library through its cache with one open: linked against the
 * build tree's copy instead, the loader would first look for it in a dozen
 * hardware-specific folders of the tree, which no installed program does. */
#include <dlfcn.h>
#include <stdint.h>

int main(int argc, char **argv) {
    if (argc < 2) return 2;
    void *library = dlopen(SORVIK_BENCH_LIBRARY, RTLD_NOW);
    if (!library) return 3;
    int32_t (*processCanExecute)(const char *) = (int32_t(*)(const char *))dlsym(library, "processCanExecute");
    if (!processCanExecute) return 3;
    return processCanExecute(argv[1]) == 1 ? 0 : 1;
}
