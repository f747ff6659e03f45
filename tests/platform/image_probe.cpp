// A program whose own image the image readers are tried on. Built with
// CARRY_RESOURCES_MARK it carries the mark of a program that expects appended resources.
#ifdef CARRY_RESOURCES_MARK
#include "platform/format/ProgramMark.h"

PLATFORM_RESOURCES_EXPECTED_MARK;
#endif

int main() { return 0; }
