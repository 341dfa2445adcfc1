// The command tail as the C runtime's start-up cuts it from the process's command line.
#pragma once

// Skips the program's name (a quoted one up to and past its closing quote, an unquoted one up
// to the first byte of 0x20 or less), then every byte from 0x01 to 0x20. Null stays null.
const char* CutCommandTail(const char* commandLine);
