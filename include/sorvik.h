/* Sorvik: a table of controlled programs shared by every process on the
 * machine that loads the library, and the calls through which those
 * processes decide together how many copies of each program may run.
 *
 * Every call but GetTaskList is serialised against every other call of
 * every process by one inter-process lock; GetTaskList reads only the
 * process list, never the table, and takes no lock, and the calls a signal
 * handler makes inside another call of its thread take none either (below).
 * Names are NUL-terminated 8-bit strings; they are compared with the
 * letters A-Z folded to a-z and every other byte as is.
 *
 * On Windows the library reads process names and window titles through the
 * wide (UTF-16) interfaces and hands them on in UTF-8, the encoding of the
 * configuration file: taskName and windowTitle are UTF-8 there, and a title
 * is cut between whole characters. A record matches a running program
 * whether the file holds its name in UTF-8 or in the ANSI code page (where
 * that code page holds every character of it); two different names never
 * match each other, since UTF-8 holds every character.
 *
 * A process that could not get the table when the library loaded (on Linux:
 * its user is not in the run directory's group, the directory is missing,
 * or the table's files do not check out while others use them; on Windows:
 * an object under the table's names is of another size or layout, or
 * belongs to another user; on both, the wait below ran out) is answered
 * as if the library had not loaded: the three questions, processLogIn and
 * processLogOut answer 0; the administration calls (ReloadProcessTable and
 * SaveProcessTable too) change nothing and answer SORVIK_NO_RECORD (2) with
 * errno telling why; the accessors and lists answer as for an empty table;
 * processActive, processMsg and processMsgReset answer 1. A process that runs out of descriptors or
 * memory while it loads the library is answered so too, never ended.
 *
 * The calls that recount (the three questions, the administration calls
 * on an existing record, RefreshAllSorvikStr) count what the calling
 * process can see. When it cannot list every process (on Linux: no /proc,
 * no descriptor or memory left, other users' processes closed to it by
 * hidepid=1), no count changes: processCanExecute and
 * IsProcessMustReExecute answer 0, processIsExecuting answers from the
 * stored count, DeleteOneProcess refuses with SORVIK_COPIES_RUN,
 * ModifyOneProcess and addOneProcess judge by the stored count,
 * RefreshAllSorvikStr answers 0 and the lists are empty. When it sees only
 * part of the processes (hidepid=2 and the user outside the gid= group of
 * /proc; a PID namespace's own /proc while processes outside it share the
 * table), a recount raises a stored count but never lowers one.
 *
 * A call made while its own thread is already inside a call of this library
 * (from a signal handler that interrupted one, or from a handler that
 * interrupted such a handler) never waits for the lock and never allocates:
 * it answers at once. Such a call is answered so:
 *   processLogOut, processActive, processMsg and processMsgReset answer 1
 *     and leave their change to the interrupted call, which makes it as the
 *     call itself would have, just before it lets go of the lock or, when it
 *     holds none, just before it returns; should the process end first, the
 *     next recount no longer counts it. Eight changes wait at a time: the
 *     call whose change finds no room answers 0 and changes nothing. So
 *     does a processLogOut under a null name or one longer than a record
 *     holds. A logout answered 1 gives a slot back only if the process
 *     holds one when it is made.
 *   processLogIn and the three questions answer 0, counting nothing.
 *   addOneProcess, ModifyOneProcess, DeleteOneProcess, ReloadProcessTable
 *     and SaveProcessTable change nothing and answer SORVIK_NO_RECORD,
 *     leaving errno as it was.
 *   The accessors, the lists and RefreshAllSorvikStr answer as for an empty
 *     table: 0, NULL or -1.
 * A handler that interrupted no call of the library calls as any code does:
 * its calls wait for the lock while another thread or process holds it (up
 * to the bound below), and the questions, the lists, RefreshAllSorvikStr
 * and the administration calls allocate memory, so are no safer there than
 * malloc. A handler must
 * not leave an interrupted call by longjmp: the call would keep the lock
 * for ever.
 *
 * No call waits for another process longer than the site's bound (5 seconds
 * unless the site was built with another): the table's lock, the turn to
 * save the file, and, while the library loads, the first loader's building
 * of the table. Past it, a call fails closed and leaves errno ETIMEDOUT:
 *   processLogIn and the three questions answer 0, counting nothing; the
 *     accessors, the lists and RefreshAllSorvikStr answer as for an empty
 *     table.
 *   processLogOut, processActive, processMsg and processMsgReset answer 1
 *     and keep their change, which the process's next call that gets the
 *     lock makes (as for a call from a handler above).
 *   addOneProcess, ModifyOneProcess, DeleteOneProcess and
 *     ReloadProcessTable answer SORVIK_NO_RECORD when they could not change
 *     the table; an administration call whose change is made but whose save
 *     could not wait answers SORVIK_NOT_SAVED. The change stays in the table
 *     and reaches the file with the next call of any process once the turn
 *     is free, or when the last process lets the table go.
 *   A library that could not build or open the table at load answers every
 *     call as without a table.
 *
 * On Windows another program (a scanner, a backup tool, an editor) may hold
 * the configuration file so that nobody can read it. Reads and saves wait
 * such a hold out for about a second. A table first loaded while the hold
 * lasted longer holds none of the file's records: every save is refused
 * (SORVIK_NOT_SAVED, errno EACCES), every call that gets the lock leaves
 * errno EACCES, and a call at most a second later reads the file again; the
 * first that gets it takes its records in, as a reload would, keeping what
 * was added meanwhile for the next save to write.
 *
 * Besides the results 2 and 3 of the administration calls (ReloadProcessTable
 * and SaveProcessTable among them), ETIMEDOUT and the EACCES of a table
 * without its file's records above, no call changes errno. */
#ifndef SORVIK_H
#define SORVIK_H

#include <errno.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#  if defined(SORVIK_BUILDING_DLL)
#    define SORVIK_API __declspec(dllexport)
#  else
#    define SORVIK_API
#  endif
#  if defined(_M_IX86) || defined(__i386__)
#    define SORVIK_CALL __stdcall
#  else
#    define SORVIK_CALL
#  endif
#else
#  define SORVIK_API __attribute__((visibility("default")))
#  define SORVIK_CALL
#endif

/* One controlled program: 152 bytes, the layout every client relies on. */
typedef struct ProStru {
    char proName[100];      /* as configured; may carry a backslash-separated directory */
    uint8_t hostAddr[4];    /* this host's IPv4 address, network byte order */
    int32_t permitExeCount; /* copies that may run at once */
    int32_t minExeCount;    /* copies that must run */
    int32_t exeCount;       /* copies running, as of the last recount, login or logout */
    int32_t activeTime;     /* last liveness report: the low 32 bits of the seconds since 1970 UTC
                               (negative from 2038; read it as the nearest moment with those bits),
                               by the reporting process's clock; 0 never, -1 after a reset */
    int32_t userParamA;     /* stored and saved for the caller, never interpreted */
    int32_t userParamB;     /* stored and saved for the caller, never interpreted */
    int32_t presetValue;    /* always 100 */
    char message[20];       /* last message the program left */
} ProStru;

/* One running process: 172 bytes. Lists of them belong to the caller, who
 * passes room for SORVIK_MAX_TASKS entries. */
typedef struct _TASK_LIST {
    uint32_t processId;
    uint32_t window;        /* a visible top-level window of the process, or 0 */
    char taskName[100];     /* executable file name without directory and last extension */
    char windowTitle[64];   /* that window's title */
} _TASK_LIST;

#define SORVIK_MAX_RECORDS 350
#define SORVIK_MAX_TASKS 500

#ifdef __cplusplus
#  define SORVIK_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#  define SORVIK_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif
SORVIK_STATIC_ASSERT(sizeof(ProStru) == 152, "ProStru is 152 bytes");
SORVIK_STATIC_ASSERT(offsetof(ProStru, hostAddr) == 100, "ProStru.hostAddr");
SORVIK_STATIC_ASSERT(offsetof(ProStru, permitExeCount) == 104, "ProStru.permitExeCount");
SORVIK_STATIC_ASSERT(offsetof(ProStru, minExeCount) == 108, "ProStru.minExeCount");
SORVIK_STATIC_ASSERT(offsetof(ProStru, exeCount) == 112, "ProStru.exeCount");
SORVIK_STATIC_ASSERT(offsetof(ProStru, activeTime) == 116, "ProStru.activeTime");
SORVIK_STATIC_ASSERT(offsetof(ProStru, userParamA) == 120, "ProStru.userParamA");
SORVIK_STATIC_ASSERT(offsetof(ProStru, userParamB) == 124, "ProStru.userParamB");
SORVIK_STATIC_ASSERT(offsetof(ProStru, presetValue) == 128, "ProStru.presetValue");
SORVIK_STATIC_ASSERT(offsetof(ProStru, message) == 132, "ProStru.message");
SORVIK_STATIC_ASSERT(sizeof(_TASK_LIST) == 172, "_TASK_LIST is 172 bytes");
SORVIK_STATIC_ASSERT(offsetof(_TASK_LIST, window) == 4, "_TASK_LIST.window");
SORVIK_STATIC_ASSERT(offsetof(_TASK_LIST, taskName) == 8, "_TASK_LIST.taskName");
SORVIK_STATIC_ASSERT(offsetof(_TASK_LIST, windowTitle) == 108, "_TASK_LIST.windowTitle");

/* Reading the table by index. An index is valid when it lies in
 * 0 .. GetControllableProcessNum() - 1; any other index gives NULL or -1.
 * The pointers lead into the live shared record: never free them. */
SORVIK_API int32_t SORVIK_CALL GetControllableProcessNum(void);
SORVIK_API ProStru *SORVIK_CALL GetProcessStruAt(int32_t index);
SORVIK_API char *SORVIK_CALL GetProcessNameAt(int32_t index); /* the part after the last backslash */
SORVIK_API int32_t SORVIK_CALL GetProcessPermitExeCountAt(int32_t index);
SORVIK_API int32_t SORVIK_CALL GetProcessMinExeCountAt(int32_t index);

/* Administration. Each answers one of these: */
/* done and saved */
#define SORVIK_DONE 0
/* refused: copies run that the change contradicts; a negative permit allows
 * none, as 0 does */
#define SORVIK_COPIES_RUN 1
/* no such record; for an addition, the table is full or the name cannot be
 * stored: empty, over 99 characters, holding white space or ending in a
 * backslash */
#define SORVIK_NO_RECORD 2
/* changed in the table, but the file was not written; the old file is
 * intact, and errno tells why: SORVIK_FILE_CHANGED when the file was changed
 * since the table last read or wrote it (by hand, say), which a save would
 * undo, until ReloadProcessTable takes the file into the table or
 * SaveProcessTable writes the table over it; EINVAL when a record holds a
 * name that would not read back, written into it through GetProcessStruAt;
 * while the table lacks records the file holds, until the table is loaded
 * afresh or the file reloaded: the reason the file could not be read when the
 * table was loaded, EBADMSG when reading stopped at an entry it could not
 * take, EFBIG when the file held more than 350 entries or 16 MiB */
#define SORVIK_NOT_SAVED 3
/* The errno of a change not saved because the file changed: ESTALE; where
 * the C runtime has none (Windows), Winsock's number for it, WSAESTALE. */
#if defined(ESTALE)
#  define SORVIK_FILE_CHANGED ESTALE
#else
#  define SORVIK_FILE_CHANGED 10070
#endif
/* Modify and delete find the record by the part of its name after the last
 * backslash, an addition by its whole name; both ignore the case of ASCII
 * letters. */
SORVIK_API int32_t SORVIK_CALL addOneProcess(const char *name, int32_t minExeCount, int32_t permitExeCount,
                                             int32_t userParamA, int32_t userParamB);
SORVIK_API int32_t SORVIK_CALL ModifyOneProcess(const char *name, int32_t minExeCount, int32_t permitExeCount);
SORVIK_API int32_t SORVIK_CALL DeleteOneProcess(const char *name);

/* The configuration file and the table, for administration programs.
 *
 * ReloadProcessTable reads the configuration file into the table, without
 * stopping any program: every record of the file that the table holds under
 * the same whole name (the n-th of a name matched with the n-th) takes the
 * new settings and keeps its running count, liveness report and message;
 * records new in the file come with none; records the file no longer holds
 * go, unless copies of them run (recounted, as for DeleteOneProcess). It is
 * one change under the lock, which the next caller rolls back should the
 * reloading process die in the middle of it, and it ends the refusal of
 * saves of a table loaded without its whole file. Changes that no save had
 * written go with it: their calls answer SORVIK_NOT_SAVED with errno
 * SORVIK_FILE_CHANGED. A permit the file lowers below the copies that run
 * is taken as it stands. It answers
 *   SORVIK_DONE (0) when the table holds what the file holds;
 *   SORVIK_COPIES_RUN (1), changing nothing, when copies run of records the
 *     file no longer holds (or the processes could not be counted);
 *   SORVIK_NO_RECORD (2), changing nothing, when the file cannot be read,
 *     errno telling why (ENOENT when there is none: a reload never takes a
 *     missing file for an empty table), or when no table is there;
 *   SORVIK_NOT_SAVED (3), changing nothing, when reading stopped before the
 *     end of the file: errno EBADMSG for an entry the reader could not take,
 *     EFBIG for more than 350 entries or 16 MiB.
 *
 * SaveProcessTable writes the table over the configuration file, also when
 * the file was changed since the table last read or wrote it: for an
 * administrator who was told so (SORVIK_NOT_SAVED, SORVIK_FILE_CHANGED) and
 * chose the table. SORVIK_DONE (0) once written; SORVIK_NOT_SAVED (3), errno
 * telling why, when it could not be, as for the calls above;
 * SORVIK_NO_RECORD (2) when no table is there. */
SORVIK_API int32_t SORVIK_CALL ReloadProcessTable(void);
SORVIK_API int32_t SORVIK_CALL SaveProcessTable(void);

/* Lists, written into the caller's room for SORVIK_MAX_TASKS entries; the
 * result is the number of entries filled, 0 also on failure and for a NULL
 * list. Every field of a filled entry is written: GetTaskList gives window 0
 * and an empty title; GetControllableTaskList gives the process's window and
 * that window's title where it has them: its last visible window with a
 * title, or where none has one, its last visible window and an empty title.
 * A task's name is its executable's file name
 * without the last extension, the file name as the system has it (on Linux a
 * backslash is part of it). */
SORVIK_API int32_t SORVIK_CALL GetTaskList(_TASK_LIST *list);
SORVIK_API int32_t SORVIK_CALL GetControllableTaskList(_TASK_LIST *list);
/* Recounts the running copies of every record; the result is the number of
 * processes seen, at most SORVIK_MAX_TASKS, 0 when they could not be listed
 * (no count then changes). */
SORVIK_API int32_t SORVIK_CALL RefreshAllSorvikStr(void);

/* Execution admission, 1 for yes and 0 for no. A process holds at most one
 * execution slot at a time. */
SORVIK_API int32_t SORVIK_CALL processLogIn(const char *name);
SORVIK_API int32_t SORVIK_CALL processLogOut(const char *name);
SORVIK_API int32_t SORVIK_CALL processCanExecute(const char *name);
SORVIK_API int32_t SORVIK_CALL processIsExecuting(const char *name);
SORVIK_API int32_t SORVIK_CALL IsProcessMustReExecute(const char *name);

/* Liveness and messages; each answers 1, but for a call from a signal
 * handler whose change finds no room (above). */
SORVIK_API int32_t SORVIK_CALL processActive(const char *name);
SORVIK_API int32_t SORVIK_CALL processMsg(const char *name, const char *text);
SORVIK_API int32_t SORVIK_CALL processMsgReset(const char *name);

#ifdef __cplusplus
}
#endif

#endif /* SORVIK_H */
