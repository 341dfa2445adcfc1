// Release of the command tail's working copy, whose allocator is the shell's.
#pragma once

class WorkingCopyMemory {
  public:
    virtual ~WorkingCopyMemory() = default;
    virtual void Release(char* copy) = 0;
};
