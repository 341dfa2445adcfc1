// The working copy in fixed global memory: allocated by the shell, released by the job.
#pragma once

#include "job/working_copy.h"

// A NUL-terminated copy of text, or null when the allocation fails.
char* AllocateWorkingCopy(const char* text);

class GlobalMemory : public WorkingCopyMemory {
  public:
    void Release(char* copy) override;
};
