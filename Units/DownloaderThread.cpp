// Being written; see the header for the contract.
#include "Units/DownloaderThread.h"
