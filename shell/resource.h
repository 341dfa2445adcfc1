// Resource numbers shared by the shell's code and its resource script.
#pragma once

#define IDD_ADAPTERVALUE_DIALOG 102
