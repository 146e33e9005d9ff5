// The images' memory primitives under fw_* names, for the comparison test.
#define FWLIB_MEM_NAME(name) fw_##name
#include "fwlib/mem.cpp"
