// The imaging component's GUIDs are defined here once; every other file
// only declares them.
#include <initguid.h>
#include <wincodec.h>
