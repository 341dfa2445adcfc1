// The process's entry: the tail is cut from the command line by the start-up rule itself,
// since the C runtime's own cutting treats quotes differently.
#include "framework/application.h"
#include "framework/command_tail.h"

int WINAPI WinMain(HINSTANCE hInstance, HINSTANCE, LPSTR, int) {
    return AfxWinMain(hInstance, const_cast<LPSTR>(CutCommandTail(GetCommandLineA())));
}
