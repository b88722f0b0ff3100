/*
 * Binds each Platform entry to this build's function of the same name. Because of constinit, the
 * table is filled at compile time, so code that runs during static initialization already sees it
 * complete.
 */
#include "platform/platform.h"

namespace sorvik::platform {

constinit const Platform kSystem = {
    .openRegion = openRegion,
    .closeRegion = closeRegion,
    .lockRegion = lockRegion,
    .unlockRegion = unlockRegion,
    .takeSaveTurn = takeSaveTurn,
    .endSaveTurn = endSaveTurn,
    .sharersInOwnPidNamespace = sharersInOwnPidNamespace,
    .ownSharer = ownSharer,
    .sharerState = sharerState,
    .readSharers = readSharers,
    .noteHandedOut = noteHandedOut,
    .handedOutRecords = handedOutRecords,
    .readFile = readFile,
    .replaceFile = replaceFile,
    .listProcesses = listProcesses,
    .listWindows = listWindows,
    .currentTime = currentTime,
    .steadyTime = steadyTime,
    .hostAddress = hostAddress,
};

}  // namespace sorvik::platform
