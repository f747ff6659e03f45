// The unit's earlier name, kept so that code written against it still builds: the File
// record and its operations are declared in Units/File.h.
#pragma once

#include "Units/File.h"
