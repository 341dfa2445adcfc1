# The Windows executable and its Win32 backends.
